/*
 * Pins the JSON text of the startup diagnostics record, the sharing and reset of that record
 * through its provider, and the codes of the startup trail. The record tests compare whole dumped
 * strings, so key order matters as much as values. Each trail case takes a notifier from a new
 * container, lets writeTrail handle one code, then checks two results: the list the provider holds
 * and the events handed to the callback.
 */
#include "client/features/auth/providers/startup_diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/providers/providers.h"

namespace zorv::auth {
namespace {

using Json = nlohmann::ordered_json;

TEST(StartupDiagnostics, FreshRecordHasOnlyTheTwoFlags) {
    EXPECT_EQ(StartupDiagnostics{}.toJson().dump(), R"({"offline":false,"timeout":false})");
}

// Fields are assigned in a scrambled order to show that output order doesn't depend on it: timeout
// is set first and printed last. doh is set to false and still appears, so a field counts as set
// by having been assigned, not by being true.
TEST(StartupDiagnostics, SetFieldsFollowTheirOrderAndFlagsComeLast) {
    StartupDiagnostics facts;
    facts.timeout = true;
    facts.login = "timeout";
    facts.doh = false;
    facts.region = "china";
    facts.endpoint = "api.example";
    EXPECT_EQ(facts.toJson().dump(),
              R"({"region":"china","endpoint":"api.example","doh":false,"login":"timeout",)"
              R"("offline":false,"timeout":true})");
}

TEST(StartupDiagnostics, ResetPublishesAFreshRecord) {
    providers::ProviderContainer container;
    auto first = container.read(startupDiagnosticsProvider);
    first->offline = true;  // writers change the shared record in place
    EXPECT_TRUE(container.read(startupDiagnosticsProvider)->offline);
    auto fresh = container.notifier(startupDiagnosticsProvider)->reset();
    // reset returns the very record that later reads give, and the offline flag set on `first`
    // doesn't carry over to it.
    EXPECT_NE(fresh, first);
    EXPECT_EQ(container.read(startupDiagnosticsProvider), fresh);
    EXPECT_FALSE(fresh->offline);
}

struct TrailCase {
    const char* name;
    const char* code;
    const char* stage;  // null: not a sign-in step
    const char* status;
};

class TrailTest : public ::testing::TestWithParam<TrailCase> {};

TEST_P(TrailTest, CodeIsAppendedAndRecordedWithItsStage) {
    providers::ProviderContainer container;
    auto trail = container.notifier(startupTrailProvider);
    // An entry placed beforehand shows that writeTrail appends to the list instead of replacing
    // it. It is added directly on the notifier, so the callback never sees it.
    trail->add(QStringLiteral("KC"));
    std::vector<Json> records;
    writeTrail(*trail, [&](diagnostics::DiagnosticEvent event, const Json& data) {
        EXPECT_EQ(event, diagnostics::DiagnosticEvent::authStage);
        records.push_back(data);
    }, QString::fromUtf8(GetParam().code));

    EXPECT_EQ(container.read(startupTrailProvider),
              (std::vector<QString>{QStringLiteral("KC"), QString::fromUtf8(GetParam().code)}));
    if (!GetParam().stage) {
        EXPECT_TRUE(records.empty());
        return;
    }
    EXPECT_EQ(records, (std::vector<Json>{{{"stage", GetParam().stage},
                                           {"status", GetParam().status},
                                           {"source", "app"}}}));
}

// A code must match exactly: "chkvnet" has a plain letter v where the real code has U+2717, so it
// joins the trail but produces no event. The same ending can serve two stages, as "EP:v4" and
// "alt:v4" both give default_v4.
INSTANTIATE_TEST_SUITE_P(
    Codes, TrailTest,
    ::testing::Values(
        TrailCase{"EndpointAssigned", "EP:assigned", "endpoint", "assigned"},
        TrailCase{"EndpointV4", "EP:v4", "endpoint", "default_v4"},
        TrailCase{"AlternativeV4", "alt:v4", "endpoint_fallback", "default_v4"},
        TrailCase{"AlternativeV6", "alt:v6", "endpoint_fallback", "default_v6"},
        TrailCase{"AlternativeAssigned", "alt:assigned", "endpoint_fallback", "assigned"},
        TrailCase{"DohResolved", "DoH\u2713", "api_dns", "resolved"},
        TrailCase{"DohFailed", "DoH\u2717", "api_dns", "failed"},
        TrailCase{"JwtCached", "JWT\u2713", "credentials", "cached"},
        TrailCase{"JwtMissing", "JWT\u2013", "credentials", "missing"},
        TrailCase{"NoCredentials", "noCreds", "credentials", "missing"},
        TrailCase{"CheckOk", "chk\u2713", "session_check", "authenticated"},
        TrailCase{"CheckUnauthorized", "chk:401", "session_check", "unauthorized"},
        TrailCase{"CheckNetworkFailed", "chk\u2717net", "session_check", "network_failed"},
        TrailCase{"LoginOk", "login\u2713", "login", "authenticated"},
        TrailCase{"LoginFailed", "login\u2717", "login", "failed"},
        TrailCase{"LoginTimeout", "login\u2717to", "login", "timeout"},
        TrailCase{"RestoreTimeout", "\u23f110s", "restore", "timeout"},
        TrailCase{"Offline", "offline", "restore", "offline"},
        TrailCase{"WelcomeCode", "GL", nullptr, nullptr},
        TrailCase{"LookAlikeAscii", "chkvnet", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::auth
