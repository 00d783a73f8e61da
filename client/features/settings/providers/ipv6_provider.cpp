/*
 * Settles whether IPv6 servers are listed and lets the user change that. A build takes the stored
 * preference or else works out a default, and a change first waits for a running build, then
 * writes the preference and publishes the new state. Waiting changes are woken from the
 * state-change hook, which passes over loading states.
 */
#include "client/features/settings/providers/ipv6_provider.h"

#include <memory>

#include "client/shared/network/geo_detector.h"
#include "client/shared/network/ipv6_detector.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"

namespace zorv::settings {

const providers::AsyncNotifierProvider<Ipv6EnabledNotifier> ipv6EnabledProvider{"ipv6Enabled"};

namespace {

QCoro::Task<bool> derivedDefault() {
    vpn::GeoRegion region = vpn::GeoRegion::china;
    if (const auto decision = vpn::GeoDetector::cachedDecision()) {
        region = decision->region;
    } else {
        vpn::GeoDetector detector;
        region = co_await detector.detect();
    }
    if (region != vpn::GeoRegion::china) co_return false;
    co_return vpn::Ipv6Detector().hasGlobalIpv6();
}

}  // namespace

QCoro::Task<bool> Ipv6EnabledNotifier::build(providers::Ref ref) {
    const auto preferences = ref.read(shared::preferencesProvider);
    // The test is whether a value is stored, not what it is, so a stored false also skips the
    // detection.
    if (const auto stored = preferences->getBool(kEnableIpv6Preference)) co_return *stored;
    const bool derived = co_await derivedDefault();
    co_return derived;
}

void Ipv6EnabledNotifier::stateDidChange(const std::optional<providers::AsyncValue<bool>>&,
                                         const providers::AsyncValue<bool>& next) {
    if (next.isLoading()) return;
    // The list is emptied before anyone is woken, so a waiter added during the loop goes into the
    // new list and not the one being iterated.
    auto waiters = std::move(settledWaiters_);
    settledWaiters_.clear();
    for (auto& waiter : waiters) waiter.complete();
}

QCoro::Task<void> Ipv6EnabledNotifier::set(bool value) {
    // Keeps the notifier alive across the await, since its members are used afterwards.
    auto keep = std::static_pointer_cast<Ipv6EnabledNotifier>(shared_from_this());
    if (state().isLoading()) {
        async::Completer<void> settled;
        settledWaiters_.push_back(settled);
        co_await settled.future();
    }
    if (isDisposed()) co_return;
    // Without a current value there is nothing to compare with, so the write goes ahead.
    const bool* current = state().valueOrNull();
    if (current && *current == value) co_return;
    const auto preferences = ref().read(shared::preferencesProvider);
    if (!preferences->setBool(kEnableIpv6Preference, value)) {
        throw CodedError("preferences_write_failed");
    }
    setState(providers::AsyncValue<bool>::data(value));
}

}  // namespace zorv::settings
