/*
 * Checks how a locale is read from text and turned into an interface language. A requested locale,
 * a platform name, a saved tag and a Qt locale each have their own entry point, and their rules
 * differ: matchSupportedLocale() falls back to zh-TW, while initialLocaleFor() falls back to
 * English. Two parameterized suites walk tables of named cases, and the plain tests cover saved
 * tags, replaced language codes and the way back from Qt.
 */
#include <gtest/gtest.h>

#include "client/l10n/app_locale.h"
#include "client/l10n/s.h"

namespace zorv::l10n {
namespace {

// Script comes before country, so a country without a script needs an empty middle argument, as in
// locale("zh", "", "CN").
AppLocale locale(const char* language, const char* script = "", const char* country = "") {
    return AppLocale{QString::fromLatin1(language), QString::fromLatin1(script),
                     QString::fromLatin1(country)};
}

struct MatchCase {
    const char* name;
    std::optional<AppLocale> requested;
    const char* resolved;
};

class LocaleMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LocaleMatchTest, ResolvesToOneOfTheFive) {
    EXPECT_EQ(matchSupportedLocale(GetParam().requested).tag(),
              QString::fromLatin1(GetParam().resolved));
}

// A bare "ja" gains its country and "ko-KR" loses it, since the result is the supported tag and
// not the request. For zh-Hant-HK the script decides, giving zh-TW although the country is another
// one.
INSTANTIATE_TEST_SUITE_P(
    Rules, LocaleMatchTest,
    ::testing::Values(MatchCase{"Exact", locale("zh", "", "CN"), "zh-CN"},
                      MatchCase{"KoreanWithCountry", locale("ko", "", "KR"), "ko"},
                      MatchCase{"JapaneseAlone", locale("ja"), "ja-JP"},
                      MatchCase{"ChineseScriptAndOtherCountry", locale("zh", "Hant", "HK"), "zh-TW"},
                      MatchCase{"ChineseScriptTaiwan", locale("zh", "Hant", "TW"), "zh-TW"},
                      MatchCase{"EnglishUs", locale("en", "", "US"), "en"},
                      MatchCase{"Unsupported", locale("fr", "", "FR"), "zh-TW"},
                      MatchCase{"NothingRequested", std::nullopt, "zh-TW"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InitialCase {
    const char* name;
    const char* platform;
    const char* initialTag;
};

class InitialLocaleTest : public ::testing::TestWithParam<InitialCase> {};

// A spoken language keeps its full platform form: zh-Hant-TW stays as it is and is not shortened
// to zh-TW. The encoding suffix of a POSIX name is dropped, and iw-IL ends in English.
TEST_P(InitialLocaleTest, KeepsTheSpokenPlatformLocaleWholeElseEnglish) {
    EXPECT_EQ(initialLocaleFor(AppLocale::fromPlatformName(QString::fromLatin1(GetParam().platform)))
                  .tag(),
              QString::fromLatin1(GetParam().initialTag));
}

INSTANTIATE_TEST_SUITE_P(
    Platform, InitialLocaleTest,
    ::testing::Values(InitialCase{"TraditionalChinese", "zh-Hant-TW", "zh-Hant-TW"},
                      InitialCase{"PosixName", "ja_JP.UTF-8", "ja-JP"},
                      InitialCase{"KoreanAlone", "ko", "ko"},
                      InitialCase{"German", "de-DE", "en"},
                      InitialCase{"DeprecatedHebrew", "iw-IL", "en"},
                      InitialCase{"Empty", "", "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SavedLocale, SplitsAtDashesAndKeepsLanguageAndCountry) {
    EXPECT_EQ(AppLocale::fromSavedTag(QStringLiteral("ja-JP")), locale("ja", "", "JP"));
    EXPECT_EQ(AppLocale::fromSavedTag(QStringLiteral("ko")), locale("ko"));
    // The second part is taken as the country whatever it holds, so "Hant" lands there, the script
    // stays empty and "TW" is dropped.
    EXPECT_EQ(AppLocale::fromSavedTag(QStringLiteral("zh-Hant-TW")), locale("zh", "", "Hant"));
    EXPECT_EQ(AppLocale::fromSavedTag(QString()), std::nullopt);
}

TEST(DeprecatedLanguages, ReadInTheirReplacedForm) {
    // The last pair shows that a code with no replacement still comes back in lower case.
    for (const auto& [old, current] :
         {std::pair{"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"EN", "en"}})
        EXPECT_EQ(replacedLanguage(QString::fromLatin1(old)), QString::fromLatin1(current));
}

// What a screen passes (its control's Qt locale) reads back as the interface language it came
// from, so lookups through QML never fall into English by accident.
TEST(QmlLookup, QtLocaleOfEachInterfaceLanguageReadsItsOwnTexts) {
    for (const AppLocale& supported : supportedLocales()) {
        EXPECT_EQ(STexts::interfaceLocaleOf(supported.toQLocale()).tag(), supported.tag());
    }
}

}  // namespace
}  // namespace zorv::l10n
