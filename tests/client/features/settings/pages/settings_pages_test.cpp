// The language page and the licences page pushed over the tab shell of the root window,
// signed in at the account service stand-in and driven by objectName.

#include "client/features/settings/pages/language_rules.h"
#include "client/features/settings/pages/licenses_page_controller.h"
#include "tests/client/features/settings/pages/pushed_page_fixture.h"

namespace zorv::settings {
namespace {

// Checks the language rule on its own, then drives the language and licence pages inside the
// signed-in root window. A window test signs in, pushes one page, presses rows by object name and
// compares what follows: the marks on the rows, the requests recorded by the service, the locale
// in the container and the links handed to the opener. The sign-in has to come before the push,
// since the page is laid over the running shell. The order of this list matters twice: it matches
// the row indices expected from the rule, and markedRows() reports in it.
const char* const kLangs[] = {"zh-tw", "zh-cn", "en", "ko", "ja-jp"};

// The platform name has to match a row as a whole, with no fallback to a related language. "zh-TW"
// gives row 0, while "zh" and "zh-Hant-TW" give none; "en" gives row 2, but "en-US" gives none.
TEST(LanguageRules, OnlyAnExactLocaleMarksARow) {
    struct Case {
        const char* platformName;
        std::optional<std::size_t> marked;
    };
    const Case cases[] = {
        {"zh-TW", 0},      {"zh-CN", 1},       {"en", 2},         {"ko", 3},
        {"ja-JP", 4},      {"zh", std::nullopt}, {"zh-Hant-TW", std::nullopt},
        {"en-US", std::nullopt}, {"ja", std::nullopt}, {"ko-KR", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platformName);
        EXPECT_EQ(markedLanguageRow(l10n::AppLocale::fromPlatformName(c.platformName)), c.marked);
    }
}

class SettingsPagesTest : public testing::PushedPageTest {
protected:
    // Returns a list instead of a single code, so that two marks at once would show up as a
    // failure. A row that item() does not find is left out just like an unmarked one.
    std::vector<std::string> markedRows() {
        std::vector<std::string> marked;
        for (const char* lang : kLangs) {
            QQuickItem* row = item(QStringLiteral("language.") + QLatin1String(lang));
            if (row != nullptr && row->property("marked").toBool()) marked.push_back(lang);
        }
        return marked;
    }
    int localeRequests() {
        int count = 0;
        // The comparison adds 1 for a match and 0 otherwise, over all requests the service has
        // recorded.
        for (const auto& request : service_.service().requests())
            count += request.method == "POST" && request.path == "/users/updatelocale";
        return count;
    }
};

TEST_F(SettingsPagesTest, TheCheckMarkFollowsTheExactInterfaceLocale) {
    startSignedIn();
    ASSERT_NE(push("LanguagePage {}", QStringLiteral("language.page")), nullptr);
    EXPECT_EQ(text(QStringLiteral("language.page.title")), QStringLiteral("Language / 語言"));
    EXPECT_EQ(text(QStringLiteral("language.zh-tw.label")), QStringLiteral("繁體中文"));
    EXPECT_EQ(text(QStringLiteral("language.ja-jp.label")), QStringLiteral("日本語"));

    struct Case {
        const char* platformName;
        std::vector<std::string> marked;
    };
    const Case cases[] = {
        {"zh-TW", {"zh-tw"}}, {"ko", {"ko"}}, {"zh", {}}, {"zh-Hant-TW", {}}, {"en-US", {}},
    };
    // The page stays open while the locale changes, so the marks have to follow live. Going from
    // "ko" to "zh" also shows that an old mark is removed when no row matches.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platformName);
        speak(l10n::AppLocale::fromPlatformName(c.platformName));
        EXPECT_EQ(markedRows(), c.marked);
    }
}

TEST_F(SettingsPagesTest, ChoosingTheCurrentLanguageStillTellsTheServiceAndCloses) {
    // The locale is overridden because "en-US", with which the app is started, marks no row. Only
    // with plain "en" is the pressed row the current one.
    startSignedIn({l10n::localeProvider.overrideWithValue(locale("en"))});
    ASSERT_NE(push("LanguagePage {}", QStringLiteral("language.page")), nullptr);
    ASSERT_EQ(markedRows(), std::vector<std::string>{"en"});

    press(QStringLiteral("language.en"));
    EXPECT_TRUE(gone(QStringLiteral("language.page")));
    // The page may be gone before the request has reached the service, so the count is waited for,
    // not read once.
    ASSERT_TRUE(pumpUntil([&] { return localeRequests() == 1; }));
    // Takes the newest request to be the locale change, so no other request may follow it here.
    const auto sent = service_.service().requests().back();
    EXPECT_TRUE(sent.hadBearer);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(service_.service().account(email().toStdString())->lang, "en");
    EXPECT_EQ(container_->read(l10n::localeProvider), locale("en"));
}

TEST_F(SettingsPagesTest, ChoosingAnotherLanguageSwitchesTheInterface) {
    startSignedIn({l10n::localeProvider.overrideWithValue(locale("en"))});
    ASSERT_NE(push("LanguagePage {}", QStringLiteral("language.page")), nullptr);
    press(QStringLiteral("language.ja-jp"));
    EXPECT_TRUE(gone(QStringLiteral("language.page")));
    ASSERT_TRUE(pumpUntil([&] { return localeRequests() == 1; }));
    // The service keeps the lower-case row code "ja-jp", whereas the interface uses the tag
    // "ja-JP".
    EXPECT_EQ(service_.service().account(email().toStdString())->lang, "ja-jp");
    EXPECT_EQ(container_->read(l10n::localeProvider), locale("ja-JP"));
    EXPECT_EQ(state()->localeTag(), QStringLiteral("ja-JP"));
}

TEST_F(SettingsPagesTest, ALicenceOpensOnlyWhenTheBrowserCanOpenIt) {
    startSignedIn();
    ASSERT_NE(push("LicensesPage {}", QStringLiteral("licenses.page")), nullptr);
    EXPECT_EQ(text(QStringLiteral("licenses.page.title")), QStringLiteral("Open Source Licenses"));
    const std::pair<const char*, const char*> shown[] = {{"Xray-core", "MPL-2.0"},
                                                        {"libXray", "MPL-2.0"},
                                                        {"hev-socks5-tunnel", "MIT"},
                                                        {"Public Suffix List", "MPL-2.0"}};
    for (int i = 0; i < 4; ++i) {
        QQuickItem* row = item(QStringLiteral("licenses.%1").arg(i));
        ASSERT_NE(row, nullptr) << i;
        EXPECT_EQ(row->property("title").toString(), QString::fromLatin1(shown[i].first));
        EXPECT_EQ(row->property("subtitle").toString(), QString::fromLatin1(shown[i].second));
        EXPECT_EQ(row->property("trailing").toString(), QStringLiteral("external"));
    }

    // Forces the answer "cannot open": the link is asked about once, and nothing may be opened.
    opener_->canOpenOverride = false;
    press(QStringLiteral("licenses.0"));
    EXPECT_EQ(opener_->canOpenAsked, QList<QUrl>{QUrl(QStringLiteral("https://github.com/XTLS/Xray-core"))});
    EXPECT_TRUE(opener_->opened.isEmpty());

    // Drops the forced answer. Nothing has been opened so far, so the list compared below holds
    // just the four presses that follow.
    opener_->canOpenOverride.reset();
    for (int i = 0; i < 4; ++i) press(QStringLiteral("licenses.%1").arg(i));
    QList<QUrl> expected;
    // Built in table order and compared with the press order, which proves that row i opens entry
    // i. A fifth table entry would need the loops above to be extended.
    for (const LicenseEntry& entry : kLicenseEntries) expected.append(QUrl(QString::fromLatin1(entry.url)));
    EXPECT_EQ(opener_->opened, expected);
    EXPECT_NE(item(QStringLiteral("licenses.page")), nullptr) << "the page stays";
}

// Pictures of both pages in every language for a person to look at.
TEST_F(SettingsPagesTest, ScreenshotsInEveryLanguage) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    startSignedIn();
    window_->resize(420, 860);
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        speak(language);
        ASSERT_NE(push("LanguagePage {}", QStringLiteral("language.page")), nullptr);
        save(language, "53-settings-language");
        // The page must be gone before the next push, or the lookup by name could find the page of
        // the previous round.
        state()->popPage();
        ASSERT_TRUE(gone(QStringLiteral("language.page")));
        ASSERT_NE(push("LicensesPage {}", QStringLiteral("licenses.page")), nullptr);
        save(language, "54-settings-licenses");
        state()->popPage();
        ASSERT_TRUE(gone(QStringLiteral("licenses.page")));
    }
}

}  // namespace
}  // namespace zorv::settings
