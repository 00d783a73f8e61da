/*
 * Turns locale names from different sources into AppLocale values and picks the interface language
 * from them. A platform name goes through fromPlatformName and then initialLocaleFor, while a
 * stored tag goes through fromSavedTag. matchSupportedLocale resolves a parsed locale to an entry
 * of the supportedLocales table. Both selection functions compare languages through
 * replacedLanguage, so old codes and upper-case spellings are handled in one place.
 */
#include "client/l10n/app_locale.h"

#include <QStringList>
#include <array>

namespace zorv::l10n {

namespace {

// Tests ASCII ranges rather than QChar::isLetter, which would also accept letters of other
// scripts. Empty text passes, so callers check the length first.
bool isAsciiLetters(const QString& text) {
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

bool isAsciiDigits(const QString& text) {
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

}  // namespace

QString AppLocale::tag() const {
    QString result = language;
    if (!script.isEmpty()) result += QLatin1Char('-') + script;
    if (!country.isEmpty()) result += QLatin1Char('-') + country;
    return result;
}

// Splitting keeps empty parts, so an empty tag gives one empty part and is caught by the front()
// test, as is "-TW". Case is left as given; matchSupportedLocale evens it out when comparing.
std::optional<AppLocale> AppLocale::fromSavedTag(const QString& tag) {
    const QStringList parts = tag.split(QLatin1Char('-'));
    if (parts.isEmpty() || parts.front().isEmpty()) return std::nullopt;
    AppLocale locale;
    locale.language = parts.front();
    if (parts.size() >= 2) locale.country = parts.at(1);
    return locale;
}

AppLocale AppLocale::fromPlatformName(const QString& name) {
    QString normalised = name;
    // Separators are unified and the encoding cut off before splitting: "de_DE.UTF-8@euro" becomes
    // "de-DE". Without the cut the second part would be "DE.UTF", which is no country, and DE
    // would be lost.
    normalised.replace(QLatin1Char('_'), QLatin1Char('-'));
    // A POSIX name may carry an encoding or modifier ("de_DE.UTF-8@euro").
    normalised = normalised.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QStringList parts = normalised.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    AppLocale locale;
    if (parts.isEmpty()) return locale;
    locale.language = parts.front().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        // A script counts only before a country, and the first match of each kind wins.
        // "ZH_hant_tw" gives zh, Hant, TW; "es-419" gives es with country 419; in "zh-TW-Hant" the
        // last part is skipped.
        if (locale.script.isEmpty() && locale.country.isEmpty() && part.size() == 4 &&
            isAsciiLetters(part)) {
            locale.script = part.left(1).toUpper() + part.mid(1).toLower();
        } else if (locale.country.isEmpty() &&
                   ((part.size() == 2 && isAsciiLetters(part)) ||
                    (part.size() == 3 && isAsciiDigits(part)))) {
            locale.country = part.toUpper();
        }
    }
    return locale;
}

QLocale AppLocale::toQLocale() const {
    return QLocale(tag());
}

// The result is lower case even when nothing is replaced: "IW" gives "he" and "EN" gives "en".
QString replacedLanguage(const QString& language) {
    static const std::array<std::pair<const char*, const char*>, 5> kReplaced{{
        {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};
    const QString lower = language.toLower();
    for (const auto& [old, current] : kReplaced) {
        if (lower == QLatin1String(old)) return QString::fromLatin1(current);
    }
    return lower;
}

// The order carries meaning: the first entry is the default, and the first entry of a language
// answers for countries not listed. Each entry's tag() must equal a language key used in addRows,
// or its texts would not be found. The array is static, so the span and references into it stay
// valid.
std::span<const AppLocale> supportedLocales() {
    static const std::array<AppLocale, 5> kSupported{{
        {QStringLiteral("zh"), {}, QStringLiteral("TW")},
        {QStringLiteral("zh"), {}, QStringLiteral("CN")},
        {QStringLiteral("en"), {}, {}},
        {QStringLiteral("ko"), {}, {}},
        {QStringLiteral("ja"), {}, QStringLiteral("JP")},
    }};
    return kSupported;
}

const AppLocale& matchSupportedLocale(const std::optional<AppLocale>& requested) {
    const auto supported = supportedLocales();
    if (!requested) return supported.front();
    const QString language = replacedLanguage(requested->language);
    const QString country = requested->country.toUpper();
    // The exact pass runs to its end before the looser one; otherwise zh-CN would stop at zh-TW.
    // zh-HK finds no exact entry and takes zh-TW, the first zh; en-GB takes en, and ja without a
    // country takes ja-JP.
    for (const AppLocale& candidate : supported) {
        if (candidate.language == language && candidate.country == country) return candidate;
    }
    for (const AppLocale& candidate : supported) {
        if (candidate.language == language) return candidate;
    }
    return supported.front();
}

// The replaced language serves only for the test; the platform value is returned unchanged, script
// and country included. A platform locale de-DE gives plain en.
AppLocale initialLocaleFor(const AppLocale& platform) {
    const QString language = replacedLanguage(platform.language);
    if (language == QLatin1String("zh") || language == QLatin1String("ko") ||
        language == QLatin1String("ja") || language == QLatin1String("en"))
        return platform;
    return AppLocale{QStringLiteral("en"), {}, {}};
}

}  // namespace zorv::l10n
