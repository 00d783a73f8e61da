/*
 * Checks the text lookup and the tables it reads. The lookup tests ask S::of() for a tag and a key
 * and compare the result with a literal or with another language's text, which pins down the order
 * of fallback; S::fill() is then tried on texts found that way. The last test bypasses the lookup
 * and walks the raw rows, so a gap that the fallback would hide from a user still shows up there.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <map>
#include <set>
#include <string>

#include "client/l10n/s.h"
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

struct LookupCase {
    const char* name;
    const char* tag;
    const char* key;
    const char* expected;  // nullptr: the text of `expectedFrom` for the key
    const char* expectedFrom = nullptr;
};

class TextLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(TextLookupTest, FallsBackFromTheLanguageToEnglishToTheKey) {
    const LookupCase& c = GetParam();
    const QString got = S::of(QString::fromLatin1(c.tag), QString::fromLatin1(c.key));
    if (c.expected != nullptr) {
        EXPECT_EQ(got.toStdString(), c.expected);
    } else {
        EXPECT_EQ(got, S::of(QString::fromLatin1(c.expectedFrom), QString::fromLatin1(c.key)));
        // Equality alone would prove little when a language is compared with itself, as in the
        // "ko" row for allow_lan_title. Differing from the English text shows that the lookup did
        // not fall back.
        if (std::string(c.expectedFrom) != "en") {
            EXPECT_NE(got, S::of(QStringLiteral("en"), QString::fromLatin1(c.key)));
        }
    }
}

// S::of() wants the exact tag and does no locale matching: "zh-Hant-TW", "ja" and "ko-KR" all read
// English, so callers have to resolve the locale first. An unknown key comes back as itself.
INSTANTIATE_TEST_SUITE_P(
    Order, TextLookupTest,
    ::testing::Values(
        LookupCase{"OwnLanguageMainTable", "zh-TW", "tab_servers", "伺服器"},
        LookupCase{"EnglishText", "en", "err_wrong_password", "Incorrect email or password"},
        LookupCase{"KoreanLacksSecureDnsReadsEnglish", "ko", "secure_dns_title", "Secure DNS"},
        LookupCase{"JapaneseLacksMostAntiPhishing", "ja-JP", "ap_title", nullptr, "en"},
        LookupCase{"SupplementaryTableInOwnLanguage", "ko", "allow_lan_title", nullptr, "ko"},
        LookupCase{"ScriptTagReadsEnglish", "zh-Hant-TW", "tab_servers", "Servers"},
        LookupCase{"LanguageWithoutCountryReadsEnglish", "ja", "tab_servers", "Servers"},
        LookupCase{"CountryOnKoreanReadsEnglish", "ko-KR", "tab_servers", "Servers"},
        LookupCase{"UnknownTagSupplementaryReadsEnglish", "fr", "allow_lan_title", nullptr, "en"},
        LookupCase{"UnknownKeyIsTheKey", "en", "mac_proxy_write_failed", "mac_proxy_write_failed"},
        LookupCase{"UnknownKeyInAnyLanguage", "zh-CN", "no_such_key", "no_such_key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The one anti-phishing text Japanese has is its own.
TEST(TextLookup, JapaneseKeepsItsOneAntiPhishingText) {
    EXPECT_NE(S::of(QStringLiteral("ja-JP"), QStringLiteral("ap_whitelist_failed")),
              S::of(QStringLiteral("en"), QStringLiteral("ap_whitelist_failed")));
}

TEST(TextLookup, PlaceholdersAreReplacedEverywhere) {
    EXPECT_EQ(S::fill(S::of(QStringLiteral("en"), QStringLiteral("dev_mode_platforms")),
                      QStringLiteral("platforms"), QStringLiteral("iOS")),
              QStringLiteral("Platforms: iOS"));
    // The placeholder may stand in this text more than once, so the check is that none is left
    // after one fill.
    const QString twice =
        S::of(QStringLiteral("en"), QStringLiteral("control_center_guide_step3_shortcut_body"));
    EXPECT_FALSE(S::fill(twice, QStringLiteral("number"), QStringLiteral("2"))
                     .contains(QStringLiteral("{number}")));
}

// A multiset keeps repeats but not order: a translation may move its placeholders around, yet a
// text with {number} twice does not match one that has it once.
std::multiset<QString> placeholders(const char* text) {
    static const QRegularExpression pattern(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
    std::multiset<QString> found;
    auto it = pattern.globalMatch(QString::fromUtf8(text));
    while (it.hasNext()) found.insert(it.next().captured());
    return found;
}

// Counts per language, no key twice, no key in both tables, the same placeholders in every
// language, and only the documented gaps in Korean and Japanese.
TEST(TextTables, AreCompleteAndConsistent) {
    std::span<const TextRow> (*const mainFamilies[])() = {
        tabAndStatusTexts, accountAndPlanTexts, resetTrafficTexts, settingsTexts,
        updateTexts,       signInTexts,         developerModeTexts, diagnosticsTexts,
        macProxyTexts,     windowsTexts,        shortcutTexts,      secureDnsTexts,
        antiPhishingTexts};
    std::map<std::string, int> mainCounts;
    // Shared by both passes below, so a key that sits in a main family and again in the LAN
    // sharing texts is reported as a duplicate.
    std::set<std::string> keys;
    auto check = [&](const TextRow& row, std::map<std::string, int>& counts) {
        const std::string key = row.key;
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
        // For "ap_title" this is true and both ko and jaJP must be null; for "tab_servers" or
        // "ap_whitelist_failed" it is false and both must be set. The gap is required, not just
        // tolerated, so adding such a translation means changing this rule and the counts.
        const bool mayLack = (key.rfind("secure_dns_", 0) == 0 || key.rfind("ap_", 0) == 0) &&
                             key != "ap_whitelist_failed";
        EXPECT_EQ(row.ko == nullptr, mayLack) << key;
        EXPECT_EQ(row.jaJP == nullptr, mayLack) << key;
        const auto expected = placeholders(row.en);
        for (const char* text : {row.zhTW, row.zhCN, row.ko, row.jaJP}) {
            if (text == nullptr) continue;
            EXPECT_FALSE(QString::fromUtf8(text).isEmpty()) << key;
            EXPECT_EQ(placeholders(text), expected) << key;
        }
        // The loop above skips null texts, so the two Chinese columns are required here. A failure
        // leaves the lambda before the row is counted.
        ASSERT_NE(row.zhTW, nullptr) << key;
        ASSERT_NE(row.zhCN, nullptr) << key;
        ++counts["en"];
        ++counts["zh-TW"];
        ++counts["zh-CN"];
        if (row.ko != nullptr) ++counts["ko"];
        if (row.jaJP != nullptr) ++counts["ja-JP"];
    };
    for (auto family : mainFamilies) {
        for (const TextRow& row : family()) check(row, mainCounts);
    }
    // Korean and Japanese each lack 79 of the 359 main texts. A row added to or removed from a
    // family changes these numbers.
    EXPECT_EQ(mainCounts, (std::map<std::string, int>{
                              {"en", 359}, {"zh-TW", 359}, {"zh-CN", 359}, {"ko", 280}, {"ja-JP", 280}}));
    std::map<std::string, int> supplementaryCounts;
    for (const TextRow& row : lanSharingTexts()) check(row, supplementaryCounts);
    EXPECT_EQ(supplementaryCounts, (std::map<std::string, int>{
                                       {"en", 50}, {"zh-TW", 50}, {"zh-CN", 50}, {"ko", 50}, {"ja-JP", 50}}));
    // 359 main keys and 50 supplementary ones, with no overlap.
    EXPECT_EQ(keys.size(), 409u);
}

}  // namespace
}  // namespace zorv::l10n
