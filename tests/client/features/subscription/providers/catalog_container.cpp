/*
 * Builds the provider container for the catalog tests, replacing the client, storage, coordinator,
 * bridge, session, clock and sign-in providers with the parts it is given. The client and clock
 * come in as raw pointers, so whoever owns them must keep them alive longer than the container.
 */
#include "tests/client/features/subscription/providers/catalog_fixture.h"

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"

namespace zorv::subscription::testing {

std::unique_ptr<providers::ProviderContainer> makeCatalogContainer(CatalogParts parts) {
    std::vector<providers::Override> overrides;
    overrides.push_back(api::apiClientProvider.overrideWithValue(parts.client));
    overrides.push_back(shared::platformSecureStorageProvider.overrideWithValue(parts.store));
    overrides.push_back(shared::preferencesProvider.overrideWithValue(parts.preferences));
    overrides.push_back(
        vpn::accountRuntimeCleanupCoordinatorProvider.overrideWithValue(parts.coordinator));
    overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(parts.bridge));
    overrides.push_back(vpn::vpnSessionControlProvider.overrideWithValue(parts.session));
    overrides.push_back(subscriptionClockProvider.overrideWithValue(parts.clock));
    // This override takes a factory, which may run after this function has returned. It therefore
    // captures its own copy of the signed-in user and not a reference to parts, and sets it before
    // handing out the notifier.
    overrides.push_back(auth::authNotifierProvider.overrideWith([signedIn = parts.signedIn] {
        auto notifier = std::make_shared<TestAuthNotifier>();
        notifier->initial = signedIn;
        return notifier;
    }));
    return std::make_unique<providers::ProviderContainer>(std::move(overrides));
}

}  // namespace zorv::subscription::testing
