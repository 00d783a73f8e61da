#pragma once

#include "platform/providers/state_provider.h"

namespace zorv::core {

// Home tab indexes of the tab shell.
inline constexpr int kDashboardTab = 0;
inline constexpr int kServerListTab = 1;
inline constexpr int kSettingsTab = 2;

// The selected home tab (starts on the dashboard; sign-out goes back to it). The app's tab shell
// shows it and sets it.
extern const providers::StateProvider<int> activeTabProvider;

}  // namespace zorv::core
