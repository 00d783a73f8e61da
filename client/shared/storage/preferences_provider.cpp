/*
 * Opens the preferences store on first request and serves that same store to direct callers and
 * provider readers.
 */
#include "client/shared/storage/preferences_provider.h"

#include "platform/storage/app_paths.h"

namespace zorv::shared {

std::shared_ptr<storage::Preferences> appPreferences() {
    static std::shared_ptr<storage::Preferences> store;
    // A throwing open leaves store null, which makes the retry possible.
    if (!store) store = storage::openPreferences(storage::AppPaths::fromEnvironment());
    return store;
}

const providers::Provider<std::shared_ptr<storage::Preferences>> preferencesProvider{
    "preferences", [](providers::Ref&) { return appPreferences(); }};

}  // namespace zorv::shared
