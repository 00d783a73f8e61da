/*
 * Decides whether an experimental feature is on by combining the developer-mode switch with the
 * platform identity.
 */
#include "client/features/developer_mode/experimental_feature.h"

#include "client/features/developer_mode/developer_mode_provider.h"
#include "platform/providers/provider_container.h"

namespace zorv::developer {

const providers::ProviderFamily<providers::Provider<bool>, ExperimentalFeature>
    experimentalFeatureEnabledProvider{
        "experimentalFeatureEnabled", [](providers::Ref& ref, const ExperimentalFeature& feature) {
            const auto developerMode = ref.watch(developerModeProvider);
            const bool* on = developerMode.valueOrNull();
            if (!on || !*on) return false;
            const auto platform = ref.watch(appPlatformProvider);
            // With macOS as the platform (bit 1 << 2 = 4) and a feature listed for iOS alone (mask
            // 1 << 1 = 2), 4 & 2 is 0 and the feature stays off even in developer mode.
            return platform.has_value() && feature.existsOn(*platform);
        }};

}  // namespace zorv::developer
