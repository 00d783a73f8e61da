/*
 * Turns changes of provider state into tab switches, a notice signal and a route change. Three
 * plain functions compare a previous with a next value and decide whether a change counts; start()
 * subscribes the listeners that call them and act on the answer. The selected tab makes a round
 * trip: selectTab() writes the provider, and the tab listener copies the value back into
 * currentTab_ and signals it.
 */
#include "client/app/app_shell_controller.h"

#include "client/core/active_tab_provider.h"
#include "client/core/app_navigator.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/providers/provider_container.h"

namespace zorv::app {

bool shutdownFailureSwitchesTab(
    bool windowsIdentity, const std::optional<providers::AsyncValue<vpn::VpnStatusPtr>>& previous,
    const providers::AsyncValue<vpn::VpnStatusPtr>& next) {
    if (!windowsIdentity) return false;
    // Two levels can be empty here: the async value may hold nothing, and the status pointer it
    // holds may itself be null.
    const auto* now = next.valueOrNull();
    if (now == nullptr || *now == nullptr ||
        (*now)->shutdownPhase != vpn::VpnShutdownPhase::failed)
        return false;
    const auto* before = previous ? previous->valueOrNull() : nullptr;
    // Only the step into failed counts. A further status that is still failed gives false, so a
    // user who has since picked another tab is not pulled back.
    return before == nullptr || *before == nullptr ||
           (*before)->shutdownPhase != vpn::VpnShutdownPhase::failed;
}

bool overageNoticeDue(const std::optional<int>& previous, int next) {
    // 2 then 3 gives true; 3 then 3, 3 then 0, or a first value of 3 gives false.
    return previous.has_value() && *previous < next;
}

bool accountWentAway(
    const std::optional<providers::AsyncValue<std::optional<auth::UserModel>>>& previous,
    const providers::AsyncValue<std::optional<auth::UserModel>>& next) {
    if (next.isLoading()) return false;
    const auto* now = next.valueOrNull();
    if (now != nullptr && now->has_value()) return false;
    const auto* before = previous ? previous->valueOrNull() : nullptr;
    return before != nullptr && before->has_value();
}

AppShellController::AppShellController(QObject* parent) : QObject(parent) {}

AppShellController::~AppShellController() {
    // The callbacks hold raw pointers to this object or the navigator, so the subscriptions are
    // closed before the members go away.
    authSubscription_.close();
    overageSubscription_.close();
    vpnSubscription_.close();
    tabSubscription_.close();
}

void AppShellController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // Leaving before started_ is set lets a later call try again once a navigator can be found.
    if (started_ || navigator == nullptr) return;
    started_ = true;
    providers::ProviderContainer& container = navigator->container();

    tabSubscription_ = container.listen(
        core::activeTabProvider,
        [this](const std::optional<int>&, const int& tab) {
            // The immediate first call also lands here; if the provider's tab equals the initial
            // 0, no signal is emitted.
            if (tab == currentTab_) return;
            currentTab_ = tab;
            emit currentTabChanged();
        },
        {.fireImmediately = true});

    // 1. Windows only: a failed VPN shutdown shows the dashboard. The identity is fixed for the
    //    build, so under any other one the listener is not registered at all.
    const bool windows = container.read(vpn::vpnPlatformIsWindowsProvider);
    if (windows) {
        vpnSubscription_ = container.listen(
            vpn::vpnNotifierProvider,
            [navigator, windows](const auto& previous, const auto& next) {
                if (shutdownFailureSwitchesTab(windows, previous, next))
                    navigator->container().notifier(core::activeTabProvider)
                        ->setState(core::kDashboardTab);
            });
    }

    // 2. The overage notice, each time the monitor's counter rises.
    overageSubscription_ = container.listen(
        subscription::overageMonitorProvider,
        [this](const std::optional<int>& previous, const int& next) {
            if (overageNoticeDue(previous, next)) emit overageNoticeRequested();
        });

    // 3. Signed out: back to the start route, which routes anew.
    authSubscription_ = container.listen(
        auth::authNotifierProvider, [navigator](const auto& previous, const auto& next) {
            if (accountWentAway(previous, next)) navigator->replaceRoute(QStringLiteral("/"));
        });
}

void AppShellController::selectTab(int index) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // An index outside the tab range is dropped, leaving the provider and the shown tab as they
    // were.
    if (navigator == nullptr || index < core::kDashboardTab || index > core::kSettingsTab) return;
    navigator->container().notifier(core::activeTabProvider)->setState(index);
}

}  // namespace zorv::app
