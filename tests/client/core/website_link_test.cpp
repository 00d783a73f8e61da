// The website link: which brand's site the user is sent to, and the redirect address.

#include "client/core/website_link.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <memory>
#include <optional>

#include "client/shared/network/geo_detector.h"
#include "platform/async/coded_error.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::core {
namespace {

// What opening the preferences gives: a store without a remembered brand, a store with one, or an
// exception.
enum class Store { empty, remembers, fails };

struct BrandCase {
    const char* label;
    // std::nullopt stands for no account brand. An unrecognised brand is a different case and has
    // its own row below.
    std::optional<QString> accountBrand;
    Store store;
    QString remembered;  // the "user_platform" preference when the store remembers one
    std::optional<vpn::GeoRegion> cachedRegion;
    QString expected;
};

class WebsitePlatformTest : public ::testing::TestWithParam<BrandCase> {};

TEST_P(WebsitePlatformTest, ChoosesTheBrand) {
    const BrandCase& c = GetParam();
    auto store = std::make_shared<testing::MemoryPreferences>();
    if (c.store == Store::remembers)
        store->setString(QStringLiteral("user_platform"), c.remembered);
    WebsiteBrandSources sources;
    // The store is captured by shared pointer and handed out on each call; the failing variant
    // throws at the moment of opening, before any key can be read.
    sources.preferences = [store, fails = c.store == Store::fails] {
        if (fails) throw CodedError("app_dir_unavailable");
        return std::static_pointer_cast<storage::Preferences>(store);
    };
    // Without a cached region the source reports no decision, which must not be confused with a
    // decision for the global region.
    sources.cachedDecision = [region = c.cachedRegion]() -> std::optional<vpn::GeoDecision> {
        if (!region) return std::nullopt;
        return vpn::GeoDecision{*region, vpn::GeoSource::storedProbe, false};
    };
    EXPECT_EQ(getWebsitePlatform(c.accountBrand, sources), c.expected);
    // The address has to follow from the same choice of brand. value() throws if the expected name
    // has no redirect address, so a mistyped row fails too.
    EXPECT_EQ(getWebsiteUrl(c.accountBrand, sources), websiteRedirectUrl(c.expected).value());
}

const QString kVel = QStringLiteral("velmarsh");
const QString kZorv = QStringLiteral("zorvvpn");

// The rows fix the order: account brand, remembered brand, cached region, then kZorv. Two rows
// break the simple pattern: an unknown account brand gives kVel although the store remembers
// kZorv, and a store that cannot open gives kVel although the cached region is global. "Zorvvpn"
// with a capital letter is not recognised, so that row falls through to the region.
INSTANTIATE_TEST_SUITE_P(
    Sources, WebsitePlatformTest,
    ::testing::Values(
        BrandCase{"AccountBrandWins", kZorv, Store::remembers, kVel, vpn::GeoRegion::china, kZorv},
        BrandCase{"UnknownAccountBrandIgnoresPreference", QStringLiteral("other"), Store::remembers,
                  kZorv, std::nullopt, kVel},
        BrandCase{"AccountNeedsNoStore", kZorv, Store::fails, {}, std::nullopt, kZorv},
        BrandCase{"RememberedBrand", std::nullopt, Store::remembers, kVel, vpn::GeoRegion::global,
                  kVel},
        BrandCase{"UnknownRememberedBrandFallsToRegion", std::nullopt, Store::remembers,
                  QStringLiteral("Zorvvpn"), vpn::GeoRegion::china, kVel},
        BrandCase{"CachedChina", std::nullopt, Store::empty, {}, vpn::GeoRegion::china, kVel},
        BrandCase{"CachedGlobal", std::nullopt, Store::empty, {}, vpn::GeoRegion::global, kZorv},
        BrandCase{"NothingKnown", std::nullopt, Store::empty, {}, std::nullopt, kZorv},
        BrandCase{"StoreCannotOpen", std::nullopt, Store::fails, {}, vpn::GeoRegion::global, kVel}),
    [](const auto& info) { return std::string(info.param.label); });

// Nothing in this program makes a region decision, so the process has none to read.
TEST(WebsitePlatform, ReadsTheProcessDecisionWithoutDetecting) {
    auto store = std::make_shared<testing::MemoryPreferences>();
    // cachedDecision keeps its default here, so the lookup falls back on the decision held by the
    // process itself.
    WebsiteBrandSources sources;
    sources.preferences = [store] { return std::static_pointer_cast<storage::Preferences>(store); };
    EXPECT_EQ(getWebsitePlatform(std::nullopt, sources), kZorv);
    // Still empty after the lookup: asking for the brand must not start a region detection.
    EXPECT_FALSE(vpn::GeoDetector::cachedDecision().has_value());
}

struct OriginCase {
    const char* label;
    const char* env;  // nullptr: unset
    const char* origin;
};

class RedirectOriginTest : public ::testing::TestWithParam<OriginCase> {
protected:
    // The variable belongs to the whole process, so it is removed after each case and cannot reach
    // the tests that follow.
    void TearDown() override { qunsetenv(kWebsiteRedirectEnv); }
};

TEST_P(RedirectOriginTest, GivesTheRedirectAddresses) {
    const OriginCase& c = GetParam();
    if (c.env) {
        qputenv(kWebsiteRedirectEnv, c.env);
    } else {
        // Cleared explicitly, since the environment the test was started from might carry the
        // variable.
        qunsetenv(kWebsiteRedirectEnv);
    }
    const QString origin = QString::fromLatin1(c.origin);
    EXPECT_EQ(websiteRedirectOrigin(), origin);
    EXPECT_EQ(websiteRedirectUrl(kVel), origin + "/go/kalo");
    EXPECT_EQ(websiteRedirectUrl(kZorv), origin + "/go/zorv");
    // An unknown brand has no address at all; it is not sent to a default brand's page.
    EXPECT_EQ(websiteRedirectUrl(QStringLiteral("other")), std::nullopt);
}

// The accepted origin loses its trailing slash and keeps its port, 8443. Plain http, a path, user
// information or text that is no address each bring back the built-in origin as a whole rather
// than a repaired version of the setting.
INSTANTIATE_TEST_SUITE_P(
    Settings, RedirectOriginTest,
    ::testing::Values(
        OriginCase{"BuiltIn", nullptr, kDefaultWebsiteRedirectOrigin},
        OriginCase{"Configured", "https://links.test:8443/", "https://links.test:8443"},
        OriginCase{"PlainHttpRefused", "http://links.test", kDefaultWebsiteRedirectOrigin},
        OriginCase{"PathRefused", "https://links.test/x", kDefaultWebsiteRedirectOrigin},
        OriginCase{"UserRefused", "https://a@links.test", kDefaultWebsiteRedirectOrigin},
        OriginCase{"NotAUrl", "links", kDefaultWebsiteRedirectOrigin}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zorv::core
