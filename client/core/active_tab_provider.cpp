/*
 * Defines the state holding the selected home tab, which starts at index 0.
 */
#include "client/core/active_tab_provider.h"

namespace zorv::core {

const providers::StateProvider<int> activeTabProvider{"activeTab",
                                                      [](providers::Ref&) { return kDashboardTab; }};

}  // namespace zorv::core
