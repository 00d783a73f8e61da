// The container of the sign-in tests, shared by every test program that signs in.

#include "tests/client/features/auth/providers/auth_session_fixture.h"

#include "client/core/app_lifecycle_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"

namespace zorv::auth::testing {

std::unique_ptr<providers::ProviderContainer> makeSessionContainer(SessionParts parts) {
    std::vector<providers::Override> overrides;
    overrides.push_back(api::apiClientProvider.overrideWithValue(parts.client));
    overrides.push_back(shared::platformSecureStorageProvider.overrideWithValue(parts.store));
    overrides.push_back(shared::preferencesProvider.overrideWithValue(parts.preferences));
    // The cast to the base class gives the override a pointer of the interface type instead of the
    // recording class.
    overrides.push_back(vpn::accountRuntimeCleanupCoordinatorProvider.overrideWithValue(
        std::static_pointer_cast<vpn::AccountRuntimeCleanupCoordinator>(parts.coordinator)));
    overrides.push_back(core::appLifecycleProvider.overrideWithValue(
        std::static_pointer_cast<sys::AppLifecycle>(parts.lifecycle)));
    overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(parts.bridge));
    overrides.push_back(authEnvironmentProvider.overrideWithValue(parts.environment));
    overrides.push_back(authLoginDiagnosticsFactoryProvider.overrideWithValue(parts.traces));
    // Extra overrides go in last and in the order given; they are moved out, which is fine as
    // parts is this function's own copy.
    for (auto& extra : parts.extra) overrides.push_back(std::move(extra));
    return std::make_unique<providers::ProviderContainer>(std::move(overrides));
}

}  // namespace zorv::auth::testing
