/*
 * Looks up interface texts by key and language tag. On first use the row tables are gathered into
 * two hash tables, indexed by language tag and then by key, and every lookup reads those. QML
 * calls arrive with a Qt locale, which is first mapped back to a supported locale and then follows
 * the same path.
 */
#include "client/l10n/s.h"

#include <QHash>

#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {

namespace {

using TextMap = QHash<QString, const char*>;
using Table = QHash<QString, TextMap>;

// Null Korean or Japanese texts get no entry, which lets the lookup go on to English. A key that
// occurs again replaces the earlier text, so the order of the families decides. Only the pointers
// are stored, so the texts must live as long as the tables.
void addRows(Table& table, std::span<const TextRow> rows) {
    for (const TextRow& row : rows) {
        const QString key = QString::fromUtf8(row.key);
        table[QStringLiteral("en")].insert(key, row.en);
        table[QStringLiteral("zh-TW")].insert(key, row.zhTW);
        table[QStringLiteral("zh-CN")].insert(key, row.zhCN);
        if (row.ko != nullptr) table[QStringLiteral("ko")].insert(key, row.ko);
        if (row.jaJP != nullptr) table[QStringLiteral("ja-JP")].insert(key, row.jaJP);
    }
}

struct Tables {
    Table main;
    Table supplementary;

    Tables() {
        for (const auto family :
             {tabAndStatusTexts, accountAndPlanTexts, resetTrafficTexts, settingsTexts,
              updateTexts, signInTexts, developerModeTexts, diagnosticsTexts, macProxyTexts,
              windowsTexts, shortcutTexts, secureDnsTexts, antiPhishingTexts})
            addRows(main, family());
        addRows(supplementary, lanSharingTexts());
    }
};

// Built once on the first call, then only read.
const Tables& tables() {
    static const Tables kTables;
    return kTables;
}

const char* find(const Table& table, const QString& tag, const QString& key) {
    const auto language = table.constFind(tag);
    if (language == table.constEnd()) return nullptr;
    const auto text = language->constFind(key);
    return text == language->constEnd() ? nullptr : *text;
}

}  // namespace

QString S::of(const QString& tag, const QString& key) {
    const Tables& t = tables();
    const QString english = QStringLiteral("en");
    // An unknown tag reads the English map of the main table first.
    const QString& mainTag = t.main.contains(tag) ? tag : english;
    // The first non-null text wins, so an empty string counts as a text and ends the search. For
    // "ap_title" in "ko" the first two lookups give null and main["en"] answers.
    for (const char* text : {find(t.main, mainTag, key), find(t.supplementary, tag, key),
                             find(t.main, english, key), find(t.supplementary, english, key)}) {
        if (text != nullptr) return QString::fromUtf8(text);
    }
    return key;
}

QString S::of(const AppLocale& locale, const QString& key) {
    return of(locale.tag(), key);
}

// Handles one name per call; a text with two placeholders needs two calls, and a later call also
// sees what an earlier one inserted.
QString S::fill(QString text, const QString& name, const QString& value) {
    return text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
}

// QLocale::name() adds a default country, so the tag "ko" comes back as "ko_KR". That has no exact
// match and resolves to "ko" by language alone. The returned reference points into the static
// table, not to the local value.
const AppLocale& STexts::interfaceLocaleOf(const QLocale& locale) {
    AppLocale requested;
    const QString name = locale.name();  // "zh_TW", "en_US", "C"
    requested.language = name.section(QLatin1Char('_'), 0, 0);
    requested.country = name.section(QLatin1Char('_'), 1, 1);
    return matchSupportedLocale(requested);
}

QString STexts::of(const QLocale& locale, const QString& key) const {
    return S::of(interfaceLocaleOf(locale), key);
}

QString STexts::fill(const QLocale& locale, const QString& key, const QString& name,
                     const QString& value) const {
    return S::fill(of(locale, key), name, value);
}

}  // namespace zorv::l10n
