#include "client/features/vpn/providers/secure_dns_providers.h"

#include <QString>
#include <memory>

#include "client/features/developer_mode/experimental_feature.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {
// Secure DNS needs an iOS newer than this one.
constexpr int kNewestIosWithoutSecureDns = 16;
}  // namespace

const providers::Provider<bool> secureDnsAvailableProvider{
    "secureDnsAvailable", [](providers::Ref& ref) {
        if (!ref.watch(
                developer::experimentalFeatureEnabledProvider(developer::kDnsOnlyModeFeature)))
            return false;
        const auto version = ref.watch(iosMajorVersionProvider);
        const std::optional<int>* major = version.valueOrNull();
        return major && major->has_value() && **major > kNewestIosWithoutSecureDns;
    }};

const providers::AsyncNotifierProvider<SecureDnsSelectionNotifier> secureDnsSelectionProvider{
    "secureDnsSelection"};

const providers::Provider<bool> secureDnsActiveProvider{
    "secureDnsActive", [](providers::Ref& ref) {
        const bool available = ref.watch(secureDnsAvailableProvider);
        const auto selection = ref.watch(secureDnsSelectionProvider);
        const bool* selected = selection.valueOrNull();
        return available && selected && *selected;
    }};

QCoro::Task<bool> SecureDnsSelectionNotifier::build(providers::Ref ref) {
    const auto preferences = ref.read(shared::preferencesProvider);
    const auto saved = preferences
                           ? preferences->getBool(QString::fromLatin1(kSecureDnsSelectedPreference))
                           : std::nullopt;
    co_return saved.value_or(false);
}

void SecureDnsSelectionNotifier::set(bool value) {
    // Kept alive while listeners of the new state run, whoever drops the provider meanwhile.
    auto keep = std::static_pointer_cast<SecureDnsSelectionNotifier>(shared_from_this());
    if (isDisposed()) return;
    if (const bool* current = state().valueOrNull(); current && *current == value) return;
    // Looked up first: a listener of the new state may drop this provider.
    const auto preferences = ref().read(shared::preferencesProvider);
    // The switch follows the tap at once; the save comes after.
    setState(providers::AsyncValue<bool>::data(value));
    if (!preferences ||
        !preferences->setBool(QString::fromLatin1(kSecureDnsSelectedPreference), value)) {
        throw CodedError("preferences_write_failed");
    }
}

bool isSecureDnsSession(const VpnStatusPtr& status) {
    return status && status->state == VpnState::connected &&
           status->serverName == kSecureDnsServerName;
}

bool markSecureDnsIntroSeen(storage::Preferences& preferences) {
    const QString key = QString::fromLatin1(kSecureDnsIntroSeenPreference);
    if (preferences.getBool(key).value_or(false)) return false;
    // A save that fails only means the introduction may come once more.
    preferences.setBool(key, true);
    return true;
}

bool markSecureDnsIntroSeen() {
    return markSecureDnsIntroSeen(*shared::appPreferences());
}

}  // namespace zorv::vpn
