#include "client/core/active_tab_provider.h"

namespace zorv::core {

// Defined by the app, whose tab shell shows the selected tab.
const providers::StateProvider<int> activeTabProvider{"activeTab",
                                                      [](providers::Ref&) { return kDashboardTab; }};

}  // namespace zorv::core
