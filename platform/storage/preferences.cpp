/*
 * Opens the INI preferences, asking AppPaths for the support directory first so that a newly
 * created one gets owner-only permissions.
 */
#include "platform/storage/preferences.h"

#include "platform/storage/app_paths.h"
#include "platform/storage/ini_preferences.h"

namespace zorv::storage {

std::shared_ptr<Preferences> openPreferences(const AppPaths& paths) {
    const QString dir = paths.applicationSupportDir();
    return std::make_shared<IniPreferences>(dir + QLatin1Char('/') +
                                            QLatin1StringView(kPreferencesFileName));
}

}  // namespace zorv::storage
