/*
 * Follows a server name to its flag picture: countryCode turns the name into a lower-case code,
 * flagAssetName turns the code into an asset path, and FlagCatalog gives QML a file URL. The tests
 * check the naming rules with a table, then check the name table against countryCode itself, and
 * at last load the picture of each code. Whatever has no usable code ends at xx.
 */
#include "client/shared/utils/flags.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSet>
#include <QSvgRenderer>

#include "platform/storage/asset_store.h"

namespace zorv::shared {
namespace {

struct CodeCase {
    const char* label;
    const char* name;  // UTF-8
    const char* code;
};

class CountryCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CountryCodeTest, GivesTheCodeOfTheName) {
    EXPECT_EQ(countryCode(QString::fromUtf8(GetParam().name)),
              QString::fromLatin1(GetParam().code));
}

// Two capitals at the start are the code only if no word character follows: "SG-2" gives sg, while
// "US1 East" and "JP_1" do not match. Otherwise a table name must begin the text, in any letter
// case, so "Korea South" gives kr and "South Korea" gives xx.
INSTANTIATE_TEST_SUITE_P(
    Names, CountryCodeTest,
    ::testing::Values(CodeCase{"PrefixCode", "JP Tokyo 01", "jp"},
                      CodeCase{"PrefixCodeAlone", "DE", "de"},
                      CodeCase{"PrefixCodeBeforePunctuation", "SG-2", "sg"},
                      CodeCase{"PrefixCodeBeforeChinese", "HK\u9999\u6e2f", "hk"},
                      // A code unknown to the table still counts: the letters are the code.
                      CodeCase{"PrefixCodeOutsideTable", "ZZ Test", "zz"},
                      CodeCase{"NoBoundaryAfterLetters", "USA West", "xx"},
                      CodeCase{"DigitIsAWordCharacter", "US1 East", "xx"},
                      CodeCase{"UnderscoreIsAWordCharacter", "JP_1", "xx"},
                      CodeCase{"PatternIsCaseSensitive", "jp-1", "xx"},
                      CodeCase{"TableName", "Hong Kong 3", "hk"},
                      CodeCase{"TableNameAnyCase", "UNITED KINGDOM London", "gb"},
                      CodeCase{"ChineseTableName", "\u9999\u6e2f 2", "hk"},
                      CodeCase{"SimplifiedAndTraditional", "\u7231\u5c14\u5170-1", "ie"},
                      CodeCase{"TableNameBeginsTheName", "Korea South", "kr"},
                      CodeCase{"TableNameInsideTheName", "South Korea", "xx"},
                      CodeCase{"MixedCaseTableName", "United States 5", "us"},
                      CodeCase{"Empty", "", "xx"}, CodeCase{"OneLetter", "J", "xx"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FlagTable, HasEveryEntryWithATwoLetterCode) {
    const auto table = flagNameTable();
    // The size and the two end entries are pinned, so an entry dropped or added by accident shows
    // up.
    ASSERT_EQ(table.size(), 35u);
    EXPECT_STREQ(table.front().name, "singapore");
    EXPECT_STREQ(table.back().code, "IE");
    for (const FlagName& entry : table) {
        // Every name reaches its own code (no earlier entry shadows it).
        EXPECT_EQ(countryCode(QString::fromUtf8(entry.name)),
                  QString::fromLatin1(entry.code).toLower())
            << entry.name;
    }
}

TEST(FlagPictures, EveryCodeHasAPictureThatRenders) {
    // A set, because several names share a code, as the English and Chinese names of Hong Kong do.
    // The code for unknown names is added by hand, since it needs a picture too.
    QSet<QString> codes{QString::fromLatin1(kUnknownFlagCode)};
    for (const FlagName& entry : flagNameTable())
        codes.insert(QString::fromLatin1(entry.code).toLower());
    const auto assets = storage::AssetStore::fromEnvironment();
    for (const QString& code : codes) {
        const QString path = assets.pathOf(flagAssetName(code));
        EXPECT_EQ(flagAssetName(code), QStringLiteral("assets/flags/%1.svg").arg(code));
        QSvgRenderer renderer(path);
        EXPECT_TRUE(renderer.isValid()) << path.toStdString();
        // QFileInfo gives size 0 for a file that does not exist, so this limit alone would pass;
        // the check for a valid picture above catches that.
        EXPECT_LT(QFileInfo(path).size(), 8 * 1024) << path.toStdString();
    }
}

TEST(FlagCatalog, SourceStaysInsideTheFlagsFolder) {
    const FlagCatalog catalog;
    EXPECT_TRUE(catalog.flagSource(QStringLiteral("jp")).toLocalFile().endsWith("/flags/jp.svg"));
    // A code that is not two lower-case letters falls back to xx.svg. Without that, the first
    // entry would lead out of the flags folder.
    for (const char* bad : {"../icon/app_icon", "JP", "j", "", "x/"}) {
        EXPECT_TRUE(
            catalog.flagSource(QString::fromLatin1(bad)).toLocalFile().endsWith("/flags/xx.svg"))
            << bad;
    }
}

}  // namespace
}  // namespace zorv::shared
