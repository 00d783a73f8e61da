/*
 * Gathers account, node catalog, VPN status, secure DNS and shortcut support into one set of
 * display values for the dashboard. Each listener set up by start() stores its part of the input
 * and then calls recompute(), which derives the whole view again from the stored fields and emits
 * viewChanged. Speed readings take the same path, but their subscription exists only while the VPN
 * is connected. The two user actions, switching to the server list and opening the website, read
 * the provider container at the time of the call and do nothing without one.
 */
#include "client/features/dashboard/pages/dashboard_controller.h"

#include <QUrl>

#include "client/core/active_tab_provider.h"
#include "client/core/app_navigator.h"
#include "client/core/url_opener_provider.h"
#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/providers/secure_dns_providers.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/network/geo_detector.h"
#include "platform/providers/provider_container.h"

namespace zorv::dashboard {

DashboardController::DashboardController(QObject* parent) : QObject(parent) {}

// The callbacks capture a bare this, so the subscriptions are ended here, before the fields they
// write to are destroyed.
DashboardController::~DashboardController() {
    speedSubscription_.cancel();
    shortcutSubscription_.close();
    secureDnsSubscription_.close();
    vpnSubscription_.close();
    catalogSubscription_.close();
    authSubscription_.close();
}

// Null when no navigator is found for this object; callers must check.
providers::ProviderContainer* DashboardController::container() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    return navigator == nullptr ? nullptr : &navigator->container();
}

// Falls back to the system clock when there is no container, the environment holds no clock, or
// reading it throws, so callers get a time in every case.
async::WallTime DashboardController::now() const {
    try {
        if (auto* found = container()) {
            const auto clock = found->read(auth::authEnvironmentProvider).clock;
            if (clock) return clock->wallNow();
        }
    } catch (...) {
    }
    return async::Clock::system()->wallNow();
}

void DashboardController::start() {
    providers::ProviderContainer* found = container();
    // A call without a container returns before started_ is set, so start() can be called again
    // later; once it has succeeded, further calls do nothing.
    if (started_ || found == nullptr) return;
    started_ = true;
    providers::ProviderContainer& c = *found;

    using Account = auth::AuthNotifier::Account;
    authSubscription_ = c.listen(
        auth::authNotifierProvider,
        [this](const auto&, const providers::AsyncValue<Account>& next) {
            const Account* held = next.valueOrNull();
            // No account value and a value holding no user both end as an empty user_.
            user_ = held ? *held : std::nullopt;
            recompute();
        },
        {.fireImmediately = true});

    catalogSubscription_ = c.listen(
        subscription::subscriptionNotifierProvider,
        [this](const auto&, const providers::AsyncValue<subscription::SubscriptionState>& next) {
            const auto* state = next.valueOrNull();
            selectedNode_ = state ? state->selectedNode : nullptr;
            recompute();
        },
        {.fireImmediately = true});

    vpnSubscription_ = c.listen(
        vpn::vpnNotifierProvider,
        [this](const auto&, const providers::AsyncValue<vpn::VpnStatusPtr>& next) {
            const auto* status = next.valueOrNull();
            status_ = status ? *status : nullptr;
            // Must run before recompute(), which builds the speed texts from the rates_ that
            // followSpeed() sets or clears.
            followSpeed();
            recompute();
        },
        {.fireImmediately = true});

    secureDnsSubscription_ = c.listen(
        vpn::secureDnsActiveProvider,
        [this](const std::optional<bool>&, const bool& active) {
            secureDnsActive_ = active;
            recompute();
        },
        {.fireImmediately = true});

    shortcutSubscription_ = c.listen(
        vpn::zorvShortcutProvider,
        [this](const auto&, const providers::AsyncValue<vpn::ZorvShortcutState>& next) {
            const auto* state = next.valueOrNull();
            shortcutsSupported_ = state != nullptr && state->supported;
            recompute();
        },
        {.fireImmediately = true});
}

// The meter is watched only while the state is connected.
void DashboardController::followSpeed() {
    const bool connected = status_ && status_->state == vpn::VpnState::connected;
    if (!connected) {
        speedSubscription_.cancel();
        // Dropped so that readings from an ended connection are not shown.
        rates_.reset();
        return;
    }
    // Further status updates while connected keep the running subscription.
    if (speedSubscription_.active()) return;
    providers::ProviderContainer* found = container();
    if (found == nullptr) return;
    try {
        const auto meter = found->read(vpn::speedProvider);
        // Taking the latest reading first gives the recompute() that follows a value without
        // waiting for the next one.
        rates_ = meter->latest();
        speedSubscription_ = meter->subscribe([this](const vpn::SpeedData& rates) {
            rates_ = rates;
            recompute();
        });
    } catch (...) {
        rates_.reset();
    }
}

void DashboardController::recompute() {
    // One instant serves both the guide and the banner, so a block expiring between the two checks
    // cannot make them disagree.
    const async::WallTime at = now();
    label_ = selectedServerLabel(status_, selectedNode_, secureDnsActive_);
    secureDnsCard_ = showsSecureDnsCard(status_);
    secureDnsProviderKey_ = dashboard::secureDnsProviderKey(vpn::GeoDetector::cachedDecision());
    connected_ = status_ && status_->state == vpn::VpnState::connected;
    speed_ = speedTexts(connected_, rates_);
    guidePrompt_ = showsControlCenterGuide(shortcutsSupported_, user_.has_value(),
                                           user_ && user_->isBlocked(at));
    banner_ = blockedBanner(user_, at);
    // Emitted last, once all fields agree, and also when nothing changed.
    emit viewChanged();
}

void DashboardController::showServers() {
    providers::ProviderContainer* found = container();
    if (found == nullptr) return;
    found->notifier(core::activeTabProvider)->setState(core::kServerListTab);
}

void DashboardController::openWebsite() {
    providers::ProviderContainer* found = container();
    // Uses the banner from the last recompute(); without a user there is no platform to choose the
    // address by.
    if (found == nullptr || !user_ || !banner_ || !banner_->tappable) return;
    try {
        const QString url = core::getWebsiteUrl(user_->platform());
        found->read(core::urlOpenerProvider)->open(QUrl(url));
    } catch (...) {
        // A page that cannot be opened is not reported.
    }
}

}  // namespace zorv::dashboard
