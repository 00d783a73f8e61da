#include "client/features/shortcuts/zorv_shortcut_preferences.h"

#include "client/shared/storage/preferences_provider.h"

namespace zorv::vpn {

namespace {

// The Ref outlives the build: each operation reads the store provider afresh, and a disposed
// container fails the operation instead of reaching a dead store.
std::shared_ptr<ZorvShortcutPreferences> makeShortcutPreferences(providers::Ref& ref) {
    providers::Ref kept = ref;
    return std::make_shared<ZorvShortcutPreferences>(
        [kept]() { return kept.read(shared::preferencesProvider); });
}

}  // namespace

const providers::Provider<std::shared_ptr<ZorvShortcutPreferences>> zorvShortcutPreferencesProvider{
    "zorvShortcutPreferences", makeShortcutPreferences};

}  // namespace zorv::vpn
