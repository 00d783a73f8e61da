#pragma once

#include <QString>
#include <array>
#include <optional>

#include "client/l10n/app_locale.h"

namespace zorv::settings {

// One row of the language page: the language's own name, the word the account service keeps
// for it, and the interface locale it selects.
struct LanguageEntry {
    const char* label;  // UTF-8
    const char* lang;
    const char* language;
    const char* country;  // "" for none

    l10n::AppLocale locale() const;
    QString labelText() const { return QString::fromUtf8(label); }
    QString langText() const { return QString::fromLatin1(lang); }
};

// The five interface languages in the order the page lists them.
inline constexpr std::array<LanguageEntry, 5> kLanguageEntries{{
    {"繁體中文", "zh-tw", "zh", "TW"},
    {"简体中文", "zh-cn", "zh", "CN"},
    {"English", "en", "en", ""},
    {"한국어", "ko", "ko", ""},
    {"日本語", "ja-jp", "ja", "JP"},
}};

// The page's fixed title, the same in every language so that anyone can find their own.
inline constexpr char kLanguagePageTitle[] = "Language / 語言";

// The row that carries the check mark for the current interface locale: the entry whose
// locale equals it exactly (language, script and country), so a platform locale such as
// zh-Hant-TW or a bare "zh" marks none.
std::optional<std::size_t> markedLanguageRow(const l10n::AppLocale& current);

}  // namespace zorv::settings
