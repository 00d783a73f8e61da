/*
 * Builds the provider container for the cleanup tests, replacing each collaborator with the
 * matching object from `parts` and installing the real cleanup coordinator on top. Tests keep
 * their own pointers to those parts, so they can observe what the coordinator does to them.
 */
#include "tests/client/features/auth/services/zorv_account_runtime_cleanup_fixture.h"

#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/services/zorv_account_runtime_cleanup.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/providers/providers.h"

namespace zorv::vpn::testing {

QCoro::Task<void> done() {
    co_return;
}

std::unique_ptr<providers::ProviderContainer> makeCleanupContainer(const CleanupParts& parts) {
    std::vector<providers::Override> overrides;
    // Casts to the interface pointer so that the override has the provider's own value type.
    overrides.push_back(shared::preferencesProvider.overrideWithValue(
        std::static_pointer_cast<storage::Preferences>(parts.store)));
    overrides.push_back(vpnSessionControlProvider.overrideWithValue(
        std::static_pointer_cast<VpnSessionControl>(parts.vpn)));
    overrides.push_back(lan::lanSharingControlProvider.overrideWithValue(
        std::static_pointer_cast<lan::LanSharingControl>(parts.lan)));
    overrides.push_back(core::appLifecycleProvider.overrideWithValue(
        std::static_pointer_cast<sys::AppLifecycle>(parts.lifecycle)));
    // Copied out of `parts` because the lambda outlives this call and must not refer to the
    // parameter.
    const auto wakes = parts.wakes;
    overrides.push_back(accountSelectionWakeProvider.overrideWithValue([wakes]() {
        ++*wakes;
        return done();
    }));
    const auto clock = parts.clock;
    // Uses a factory instead of a ready value, since the coordinator needs the container's ref.
    overrides.push_back(
        accountRuntimeCleanupCoordinatorProvider.overrideWith([clock](providers::Ref& ref) {
            return std::static_pointer_cast<AccountRuntimeCleanupCoordinator>(
                std::make_shared<ZorvAccountRuntimeCleanupCoordinator>(
                    ref, clock, kCleanupDisconnectLimit, kCleanupPreferenceStepLimit));
        }));
    return std::make_unique<providers::ProviderContainer>(std::move(overrides));
}

}  // namespace zorv::vpn::testing
