/*
 * Loads the developer-mode switch from the preferences store and writes changes back. The build
 * reads the stored value; set writes first and publishes second, so a refused write never shows up
 * as the new state.
 */
#include "client/features/developer_mode/developer_mode_provider.h"

#include <memory>

#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"

namespace zorv::developer {

const providers::AsyncNotifierProvider<DeveloperModeNotifier> developerModeProvider{
    "developerMode"};

QCoro::Task<bool> DeveloperModeNotifier::build(providers::Ref ref) {
    const auto preferences = ref.read(shared::preferencesProvider);
    if (!preferences) throw CodedError("preferences_unavailable");
    const auto stored = preferences->getBool(QString::fromLatin1(kDeveloperModePreference));
    co_return stored.value_or(false);
}

QCoro::Task<void> DeveloperModeNotifier::set(bool value) {
    // Kept alive across the write, whoever drops the provider meanwhile.
    auto keep = std::static_pointer_cast<DeveloperModeNotifier>(shared_from_this());
    if (isDisposed()) co_return;
    if (const bool* current = state().valueOrNull(); current && *current == value) co_return;
    const auto preferences = ref().read(shared::preferencesProvider);
    // A null store short-circuits past setBool, so both failures end in the same code. Throwing
    // here skips setState.
    if (!preferences ||
        !preferences->setBool(QString::fromLatin1(kDeveloperModePreference), value)) {
        throw CodedError("preferences_write_failed");
    }
    setState(providers::AsyncValue<bool>::data(value));
}

}  // namespace zorv::developer
