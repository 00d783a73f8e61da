#include "client/app/active_tab_provider.h"

namespace zorv::app {

const providers::StateProvider<int> activeTabProvider{"activeTab",
                                                      [](providers::Ref&) { return kDashboardTab; }};

}  // namespace zorv::app
