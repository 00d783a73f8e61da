// The dashboard's derivations as tables: the banner's key, colour and tap, the
// selected-server label, the Secure DNS card, the guide prompt and the speed texts.

#include <gtest/gtest.h>

#include <set>

#include "client/features/dashboard/pages/dashboard_view.h"
#include "client/l10n/s.h"

namespace zorv::dashboard {
namespace {

using std::chrono::days;
using std::chrono::microseconds;

// Midnight UTC on 1 March 2026, handed to the derivations that need the time, so the expiry rows
// give the same result on whatever day the tests run.
const async::WallTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// The floor is needed because std::chrono does not implicitly convert a finer clock tick to
// microseconds. The result is an optional so that it can go straight into the model's expiry
// field.
std::optional<auth::AccountDateTime> at(async::WallTime time) {
    return auth::AccountDateTime{std::chrono::floor<microseconds>(time), true};
}

// The defaults describe an account in good standing, so a row names only what differs. The rows
// use designated initializers, which C++ accepts only in declaration order, so reordering these
// fields can stop the tables from compiling.
struct Account {
    bool enabled = true;
    bool hasPlan = true;     // a plan type
    bool hasExpiry = true;   // an expiry date
    // Has no effect when hasExpiry is false, since user() then sets no date at all.
    bool expired = false;    // the expiry lies in the past
    bool outOfData = false;
};

// Turns the flags into model fields. A missing plan or expiry is a field left at its default,
// which is what the "no plan" rows rely on.
auth::UserModel user(const Account& a) {
    auth::UserModel::Fields fields;
    fields.email = QStringLiteral("a@example.com");
    fields.sid = QStringLiteral("sid");
    if (a.hasPlan) fields.type = QStringLiteral("monthly");
    // With kNow at 1 March 2026, an expired account gets 28 February and a running one 31 March,
    // both well clear of the boundary.
    if (a.hasExpiry) fields.expireDate = at(a.expired ? kNow - days(1) : kNow + days(30));
    fields.enabled = a.enabled;
    fields.isOutOfData = a.outOfData;
    return auth::UserModel(fields);
}

// The rules in order: disabled, no plan, expired, overage, data exhausted. "No plan" needs both
// the type and the expiry to be missing, and overage needs a plan type. The flag changes the key
// only for no plan and overage.
TEST(BlockedBannerMessageKey, FirstRuleThatHoldsForBothBooleans) {
    struct Row {
        const char* name;
        Account account;
        const char* plain;
        const char* store;
    };
    // The last row is an account in good standing and still gets "data_exhausted": this function
    // only picks a key, and whether a banner appears at all is decided in blockedBanner().
    const Row rows[] = {
        {"disabled", {.enabled = false}, "account_disabled", "account_disabled"},
        {"disabled wins over no plan", {.enabled = false, .hasPlan = false, .hasExpiry = false},
         "account_disabled", "account_disabled"},
        {"no expiry and no plan", {.hasPlan = false, .hasExpiry = false}, "service_no_plan",
         "service_no_plan_hint"},
        {"no plan and out of data", {.hasPlan = false, .hasExpiry = false, .outOfData = true},
         "service_no_plan", "service_no_plan_hint"},
        {"expired", {.expired = true}, "service_expired", "service_expired"},
        {"expired and out of data", {.expired = true, .outOfData = true}, "service_expired",
         "service_expired"},
        {"plan type without expiry counts as expired", {.hasExpiry = false}, "service_expired",
         "service_expired"},
        {"overage", {.outOfData = true}, "overage_mode", "overage_mode_store"},
        {"expiry without plan type, out of data", {.hasPlan = false, .outOfData = true},
         "data_exhausted", "data_exhausted"},
        {"otherwise", {}, "data_exhausted", "data_exhausted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One model serves both calls, so a difference between the two keys can come only from the
        // flag.
        const auth::UserModel model = user(row.account);
        EXPECT_EQ(blockedBannerMessageKey(model, false, kNow).toStdString(), row.plain);
        EXPECT_EQ(blockedBannerMessageKey(model, true, kNow).toStdString(), row.store);
    }
}

// The two flags after the key are amber and tappable, in that order. Running out of data takes the
// tap away, except in overage and for an expired account, where the banner stays tappable.
TEST(BlockedBanner, ShownColouredAndTappableAsThePartSays) {
    struct Row {
        const char* name;
        Account account;
        std::optional<BlockedBanner> banner;
    };
    // The keys are the plain ones of the table above: overage gives "overage_mode", not
    // "overage_mode_store".
    const Row rows[] = {
        {"an account in good standing has none", {}, std::nullopt},
        {"overage: amber and tappable", {.outOfData = true},
         BlockedBanner{"overage_mode", true, true}},
        {"out of data without overage: red, not tappable",
         {.hasPlan = false, .outOfData = true}, BlockedBanner{"data_exhausted", false, false}},
        {"disabled, not expired, not out of data: red, tappable", {.enabled = false},
         BlockedBanner{"account_disabled", false, true}},
        {"disabled and out of data: red, not tappable", {.enabled = false, .outOfData = true},
         BlockedBanner{"account_disabled", false, false}},
        {"expired: red, tappable", {.expired = true}, BlockedBanner{"service_expired", false, true}},
        {"expired and out of data: still tappable", {.expired = true, .outOfData = true},
         BlockedBanner{"service_expired", false, true}},
        {"no plan: red, tappable", {.hasPlan = false, .hasExpiry = false},
         BlockedBanner{"service_no_plan", false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares optionals, so a banner where none is expected fails just as a wrong key or flag
        // does.
        EXPECT_EQ(blockedBanner(user(row.account), kNow), row.banner);
    }
    EXPECT_EQ(blockedBanner(std::nullopt, kNow), std::nullopt) << "signed out: no banner";
}

// Resolves the keys through the real English texts, which the key tables above cannot check. The
// three accounts are also rows of the banner table, so each has a banner to dereference.
TEST(BlockedBanner, EnglishTextsOfTheEdgeCases) {
    auto english = [](const BlockedBanner& banner) {
        return l10n::S::of(QStringLiteral("en"), banner.messageKey).toStdString();
    };
    EXPECT_EQ(english(*blockedBanner(user({.outOfData = true}), kNow)),
              "Data used up — overage mode: temporary servers only. Tap to visit our website.");
    EXPECT_EQ(english(*blockedBanner(user({.hasPlan = false, .outOfData = true}), kNow)),
              "Data exhausted");
    EXPECT_EQ(english(*blockedBanner(user({.enabled = false}), kNow)),
              "This account has been disabled. Please contact support.");
}

// Without a server argument the name stays unset, which is different from an empty name. The stamp
// is the fixed kNow.
vpn::VpnStatusPtr status(vpn::VpnState state, std::optional<std::string> server = std::nullopt) {
    vpn::VpnStatus fields;
    fields.state = state;
    fields.serverName = std::move(server);
    return vpn::VpnStatus::stamped(std::move(fields), kNow);
}

// Only the label is filled in, as that is the part of a node the expected labels are made of.
subscription::ProxyNodePtr node(const std::string& label) {
    subscription::ProxyNode::Fields fields;
    fields.label = label;
    return std::make_shared<const subscription::ProxyNode>(fields);
}

// Secure DNS comes first, then the selected node, then the server of a connected status, and last
// the prompt to select one. The secureDnsActive flag counts only while not connected; once
// connected, the status's server name decides.
TEST(SelectedServerLabel, RulesInOrder) {
    using vpn::VpnState;
    struct Row {
        const char* name;
        vpn::VpnStatusPtr status;
        subscription::ProxyNodePtr selected;
        bool secureDnsActive;
        // Holds the Secure DNS mark and then the literal text. An empty label stands for the
        // prompt, so {} goes with "select_node_first".
        SelectedServerLabel label;
        // Empty when the label shows a server's own name, which has no translation key.
        const char* key;
    };
    const Row rows[] = {
        {"no node, not connected", status(VpnState::disconnected), nullptr, false, {},
         "select_node_first"},
        {"no node, no status at all", nullptr, nullptr, false, {}, "select_node_first"},
        {"no node, connecting with a server name", status(VpnState::connecting, "JP Tokyo"),
         nullptr, false, {}, "select_node_first"},
        {"no node while connected: the status's server", status(VpnState::connected, "JP Tokyo"),
         nullptr, false, {false, QStringLiteral("JP Tokyo")}, ""},
        {"the selected node wins over the status",
         status(VpnState::connected, "JP Tokyo"), node("Hong Kong 3"), false,
         {false, QStringLiteral("Hong Kong 3")}, ""},
        {"selected node while disconnected", status(VpnState::disconnected), node("Korea South"),
         false, {false, QStringLiteral("Korea South")}, ""},
        {"Secure DNS session", status(VpnState::connected, "Secure DNS"), node("Hong Kong 3"),
         false, {true, std::nullopt}, "secure_dns_title"},
        {"Secure DNS active, not connected", status(VpnState::connecting), node("Hong Kong 3"),
         true, {true, std::nullopt}, "secure_dns_title"},
        {"Secure DNS active but connected to a node: no Secure DNS label",
         status(VpnState::connected, "JP Tokyo"), node("Hong Kong 3"), true,
         {false, QStringLiteral("Hong Kong 3")}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SelectedServerLabel label = selectedServerLabel(row.status, row.selected,
                                                              row.secureDnsActive);
        EXPECT_EQ(label, row.label);
        EXPECT_EQ(label.textKey().toStdString(), row.key);
        // Both a literal name and the Secure DNS title count as text; only the prompt does not.
        // The std::string makes this a comparison of contents, not of pointers.
        EXPECT_EQ(label.hasText(), std::string(row.key) != "select_node_first");
    }
    EXPECT_EQ(l10n::S::of(QStringLiteral("en"), QStringLiteral("select_node_first")).toStdString(),
              "Please select a server first");
}

// The card needs both the connected state and the server name "Secure DNS"; either one alone, or
// no status, gives none. Without a region decision the provider falls back to the global one.
TEST(SecureDnsCard, OnlyDuringASecureDnsSessionWithTheRegionsProvider) {
    EXPECT_TRUE(showsSecureDnsCard(status(vpn::VpnState::connected, "Secure DNS")));
    EXPECT_FALSE(showsSecureDnsCard(status(vpn::VpnState::connecting, "Secure DNS")));
    EXPECT_FALSE(showsSecureDnsCard(status(vpn::VpnState::connected, "JP Tokyo")));
    EXPECT_FALSE(showsSecureDnsCard(nullptr));
    EXPECT_EQ(secureDnsProviderKey(std::nullopt), QStringLiteral("secure_dns_provider_global"));
    EXPECT_EQ(secureDnsProviderKey(vpn::GeoDecision{vpn::GeoRegion::global}),
              QStringLiteral("secure_dns_provider_global"));
    EXPECT_EQ(secureDnsProviderKey(vpn::GeoDecision{vpn::GeoRegion::china}),
              QStringLiteral("secure_dns_provider_china"));
}

// The arguments are supported, signed in and blocked. Each negative case changes one of them from
// the passing case, so each condition is tested by itself.
TEST(ControlCenterGuide, OnlySupportedSignedInAndNotBlocked) {
    EXPECT_TRUE(showsControlCenterGuide(true, true, false));
    EXPECT_FALSE(showsControlCenterGuide(false, true, false)) << "macOS: never supported";
    EXPECT_FALSE(showsControlCenterGuide(true, false, false));
    EXPECT_FALSE(showsControlCenterGuide(true, true, true));
}

TEST(SpeedTexts, DashesUnlessConnected) {
    // Real speeds are passed in on purpose: the dashes must come from not being connected, not
    // from missing data.
    const SpeedTexts idle = speedTexts(false, vpn::SpeedData{1000, 2000});
    EXPECT_EQ(idle.upload.value, QStringLiteral("--"));
    EXPECT_EQ(idle.download.value, QStringLiteral("--"));
    EXPECT_EQ(idle.upload.accessibleValue, QStringLiteral("0 bps"));
    EXPECT_EQ(idle.download.accessibleValue, QStringLiteral("0 bps"));

    struct Row {
        std::optional<vpn::SpeedData> speed;
        const char* upload;
        const char* download;
        const char* uploadBps;
        const char* downloadBps;
    };
    // Speeds are bytes per second shown as bits: 124 * 8 = 992 bps, and 125 * 8 = 1000 reaches
    // "1.0 Kb". The unit is chosen before rounding, so 124999 * 8 = 999992 stays in Kb and rounds
    // to "1000.0 Kb". Connected without data reads as zero, not dashes.
    const Row rows[] = {
        {std::nullopt, "0 bps", "0 bps", "0 bps", "0 bps"},
        {vpn::SpeedData{124, 125}, "992 bps", "1.0 Kb", "992 bps", "1000 bps"},
        {vpn::SpeedData{125000, 124999}, "1.0 Mb", "1000.0 Kb", "1000000 bps", "999992 bps"},
    };
    for (const Row& row : rows) {
        const SpeedTexts texts = speedTexts(true, row.speed);
        EXPECT_EQ(texts.upload.value.toStdString(), row.upload);
        EXPECT_EQ(texts.download.value.toStdString(), row.download);
        EXPECT_EQ(texts.upload.accessibleValue.toStdString(), row.uploadBps);
        EXPECT_EQ(texts.download.accessibleValue.toStdString(), row.downloadBps);
    }
}

// Positions are fractions with an open upper end, and y stops short of 0.75, while radius and
// opacity may reach their limits.
TEST(SubtleParticles, EighteenDotsInRangeAndTheSameEveryTime) {
    const std::vector<Particle> dots = subtleParticles();
    ASSERT_EQ(dots.size(), 18u);
    // A second call must give equal dots, so the layout cannot come from a freshly seeded
    // generator.
    EXPECT_EQ(dots, subtleParticles());
    std::set<double> xs;
    for (const Particle& dot : dots) {
        EXPECT_GE(dot.x, 0.0);
        EXPECT_LT(dot.x, 1.0);
        EXPECT_GE(dot.y, 0.0);
        EXPECT_LT(dot.y, 0.75);
        EXPECT_GE(dot.radius, 1.2);
        EXPECT_LE(dot.radius, 3.4);
        EXPECT_GE(dot.opacity, 0.06);
        EXPECT_LE(dot.opacity, 0.10);
        xs.insert(dot.x);
    }
    // The set drops equal values, so at least 16 of the 18 dots need an x of their own.
    EXPECT_GT(xs.size(), 15u) << "spread, not stacked";
}

}  // namespace
}  // namespace zorv::dashboard
