/*
 * Turns the table's entries into locales and looks the current locale up among them.
 */
#include "client/features/settings/pages/language_rules.h"

namespace zorv::settings {

l10n::AppLocale LanguageEntry::locale() const {
    // The empty middle field is why a locale with a script matches none.
    return l10n::AppLocale{QString::fromLatin1(language), QString(), QString::fromLatin1(country)};
}

std::optional<std::size_t> markedLanguageRow(const l10n::AppLocale& current) {
    for (std::size_t i = 0; i < kLanguageEntries.size(); ++i) {
        if (kLanguageEntries[i].locale() == current) return i;
    }
    return std::nullopt;
}

}  // namespace zorv::settings
