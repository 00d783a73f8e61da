#include "client/shared/utils/flags.h"

#include <array>

#include "platform/storage/asset_store.h"

namespace zorv::shared {

namespace {

// Latin names first, then the Chinese ones (traditional and simplified forms). Searched in this
// order, so a name that more than one entry begins takes the first.
constexpr std::array<FlagName, 35> kFlagNames{{
    {"singapore", "SG"},
    {"united states", "US"},
    {"japan", "JP"},
    {"korea", "KR"},
    {"hong kong", "HK"},
    {"taiwan", "TW"},
    {"canada", "CA"},
    {"australia", "AU"},
    {"india", "IN"},
    {"germany", "DE"},
    {"france", "FR"},
    {"united kingdom", "GB"},
    {"ireland", "IE"},
    {"netherlands", "NL"},
    {"brazil", "BR"},
    {"\u9999\u6e2f", "HK"},        // 香港
    {"\u53f0\u7063", "TW"},        // 台灣
    {"\u53f0\u6e7e", "TW"},        // 台湾
    {"\u65e5\u672c", "JP"},        // 日本
    {"\u65b0\u52a0\u5761", "SG"},  // 新加坡
    {"\u97d3\u570b", "KR"},        // 韓國
    {"\u97e9\u56fd", "KR"},        // 韩国
    {"\u7f8e\u570b", "US"},        // 美國
    {"\u7f8e\u56fd", "US"},        // 美国
    {"\u5fb7\u570b", "DE"},        // 德國
    {"\u5fb7\u56fd", "DE"},        // 德国
    {"\u82f1\u570b", "GB"},        // 英國
    {"\u82f1\u56fd", "GB"},        // 英国
    {"\u6cd5\u570b", "FR"},        // 法國
    {"\u6cd5\u56fd", "FR"},        // 法国
    {"\u6fb3\u6d32", "AU"},        // 澳洲
    {"\u52a0\u62ff\u5927", "CA"},  // 加拿大
    {"\u5370\u5ea6", "IN"},        // 印度
    {"\u611b\u723e\u862d", "IE"},  // 愛爾蘭
    {"\u7231\u5c14\u5170", "IE"},  // 爱尔兰
}};

bool isUpperAscii(QChar c) {
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
}

bool isAsciiWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'_';
}

}  // namespace

std::span<const FlagName> flagNameTable() {
    return kFlagNames;
}

QString countryCode(const QString& serverName) {
    if (serverName.size() >= 2 && isUpperAscii(serverName[0]) && isUpperAscii(serverName[1]) &&
        (serverName.size() == 2 || !isAsciiWordChar(serverName[2]))) {
        return serverName.left(2).toLower();
    }
    const QString lowered = serverName.toLower();
    for (const FlagName& entry : kFlagNames) {
        if (lowered.startsWith(QString::fromUtf8(entry.name))) {
            return QString::fromLatin1(entry.code).toLower();
        }
    }
    return QString::fromLatin1(kUnknownFlagCode);
}

QString flagAssetName(const QString& code) {
    return QStringLiteral("assets/flags/") + code + QStringLiteral(".svg");
}

QString FlagCatalog::countryCode(const QString& serverName) const {
    return shared::countryCode(serverName);
}

QUrl FlagCatalog::flagSource(const QString& code) const {
    // Only a two-letter code names a file: anything else could reach outside the flags folder.
    const bool wellFormed = code.size() == 2 && code[0] >= QLatin1Char('a') &&
                            code[0] <= QLatin1Char('z') && code[1] >= QLatin1Char('a') &&
                            code[1] <= QLatin1Char('z');
    const QString name = flagAssetName(wellFormed ? code : QString::fromLatin1(kUnknownFlagCode));
    return QUrl::fromLocalFile(storage::AssetStore::fromEnvironment().pathOf(name));
}

}  // namespace zorv::shared
