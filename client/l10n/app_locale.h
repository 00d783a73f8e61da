#pragma once

#include <QLocale>
#include <QString>
#include <optional>
#include <span>

namespace zorv::l10n {

// An interface locale as the app keeps it: a language code with an optional script and an
// optional country, exactly as given (no canonicalisation beyond what fromTag does), so that an
// unsupported locale keeps its tag and reads English.
struct AppLocale {
    QString language;  // "zh", "en", ...
    QString script;    // "Hant", or empty for none
    QString country;   // "TW", or empty for none

    // The subtags joined by "-": language, then script, then country when present
    // ("zh-TW", "en", "zh-Hant-TW").
    QString tag() const;

    // A saved language tag: split at every "-"; one part is the language alone, two or more are
    // language and country (further parts are ignored). Nothing for an empty tag.
    static std::optional<AppLocale> fromSavedTag(const QString& tag);

    // A platform locale name ("zh-Hant-TW", "de_DE", "ko"): language, script (four letters)
    // and country (two letters or three digits), underscores read as "-". Subtags it does not
    // know are skipped.
    static AppLocale fromPlatformName(const QString& name);

    // The Qt locale for number, date and built-in control texts.
    QLocale toQLocale() const;

    bool operator==(const AppLocale&) const = default;
};

// The language code with deprecated subtags replaced ("iw" -> "he", "in" -> "id", "ji" -> "yi",
// "jw" -> "jv", "mo" -> "ro").
QString replacedLanguage(const QString& language);

// The five interface languages in their order: zh-TW, zh-CN, en, ko, ja-JP.
std::span<const AppLocale> supportedLocales();

// The supported locale a requested one resolves to: the first with the same language and
// country (a missing country equals only a missing country), else the first with the same
// language, else (and when none is requested) the first, zh-TW. Languages are compared after
// deprecated-subtag replacement, countries in upper case.
const AppLocale& matchSupportedLocale(const std::optional<AppLocale>& requested);

// The starting interface locale when nothing was saved: the platform locale kept whole when its
// language (after replacement) is zh, ko, ja or en; else English.
AppLocale initialLocaleFor(const AppLocale& platform);

}  // namespace zorv::l10n
