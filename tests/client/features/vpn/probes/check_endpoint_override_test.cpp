// The development override of the connection's check endpoints: which values it takes, and
// that every probe built by the app's providers goes where it points. The process reads the
// environment once, so this executable sets it before anything reads it, and no other test
// shares the executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/shared/diagnostics/diagnostic_app_summary.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "client/shared/network/check_endpoint_override.h"
#include "platform/providers/provider_container.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using Values = std::map<std::string, std::string>;

// The map stands in for the process environment, so one test can try many sets of variables
// without touching the real one. A name that is not in the map comes back as an empty string,
// which makes an unset variable and an empty one look the same to the reader.
CheckEndpointOverrideRead readFrom(const Values& values) {
    return readCheckEndpointOverride([&values](const char* name) {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    });
}

TEST(CheckEndpointOverride, TakesAWholeValidSetAndRejectsAnyOtherWithItsCode) {
    const std::string ca = testing::testCertificates().caCertPath;
    const std::string primary = "https://localhost:18446/generate_204";
    const std::string fallback = "https://127.0.0.1:18446/cdn-cgi/trace";
    // Apart from the two incomplete sets, each rejected set breaks one value and leaves the rest
    // valid, so the expected code can come from that value alone. A new case has to keep to this,
    // since a set with two faults would pin the order in which the reader checks them. No server
    // runs on port 18446 here.
    const struct {
        const char* name;
        Values values;
        const char* rejection;  // empty: taken
    } cases[] = {
        {"all five", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                      {kCheckDnsNameEnv, "check.zorv.test"}, {kCheckCaFileEnv, ca},
                      {kCheckDnsServerEnv, "127.0.0.1:5353"}}, ""},
        {"no name, no CA", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback}}, ""},
        {"no fallback", {{kCheckPrimaryUrlEnv, primary}, {kCheckCaFileEnv, ca}},
         "check_override_incomplete"},
        {"only a CA", {{kCheckCaFileEnv, ca}}, "check_override_incomplete"},
        {"plain http", {{kCheckPrimaryUrlEnv, "http://localhost:1/generate_204"},
                        {kCheckFallbackUrlEnv, fallback}}, "check_override_bad_url"},
        {"user information", {{kCheckPrimaryUrlEnv, primary},
                              {kCheckFallbackUrlEnv, "https://u:p@127.0.0.1:1/cdn-cgi/trace"}},
         "check_override_bad_url"},
        {"no host", {{kCheckPrimaryUrlEnv, "https:///generate_204"},
                     {kCheckFallbackUrlEnv, fallback}}, "check_override_bad_url"},
        {"bad name", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                      {kCheckDnsNameEnv, "a..b"}}, "check_override_bad_dns_name"},
        {"resolver by name", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                              {kCheckDnsServerEnv, "localhost:53"}}, "check_override_bad_dns_server"},
        {"resolver without port", {{kCheckPrimaryUrlEnv, primary},
                                   {kCheckFallbackUrlEnv, fallback},
                                   {kCheckDnsServerEnv, "127.0.0.1"}},
         "check_override_bad_dns_server"},
        {"resolver on port 0", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                                {kCheckDnsServerEnv, "127.0.0.1:0"}},
         "check_override_bad_dns_server"},
        {"IPv6 resolver", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                           {kCheckDnsServerEnv, "::1:53"}}, "check_override_bad_dns_server"},
        {"missing CA file", {{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback},
                             {kCheckCaFileEnv, ca + ".missing"}}, "check_override_bad_ca_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckEndpointOverrideRead read = readFrom(c.values);
        // Code and endpoints are checked together: a taken set has an empty code and holds
        // endpoints, a rejected one has a code and holds none. A bad optional value, such as port
        // 0 for the resolver, therefore discards the two good URLs as well instead of leaving a
        // partly filled set.
        EXPECT_EQ(read.rejection, c.rejection);
        EXPECT_EQ(read.endpoints.has_value(), std::string(c.rejection).empty());
    }

    const auto named = readFrom({{kCheckPrimaryUrlEnv, primary}, {kCheckFallbackUrlEnv, fallback}});
    ASSERT_TRUE(named.endpoints);
    // Without a name of its own the DNS steps ask for the primary's host.
    EXPECT_EQ(named.endpoints->dnsName, "localhost");
    // Optional values that were left out come back as empty strings, not as an error.
    EXPECT_EQ(named.endpoints->caFile, "");
    EXPECT_EQ(named.endpoints->dnsServerAddress, "");

    const auto resolver = readFrom({{kCheckPrimaryUrlEnv, primary},
                                    {kCheckFallbackUrlEnv, fallback},
                                    {kCheckDnsServerEnv, "127.0.0.1:5353"}});
    ASSERT_TRUE(resolver.endpoints);
    EXPECT_EQ(resolver.endpoints->dnsServerAddress, "127.0.0.1");
    EXPECT_EQ(resolver.endpoints->dnsServerPort, 5353);

    // No variable at all is different from an incomplete set: both yield no endpoints, but only
    // the incomplete one carries a code.
    const auto nothing = readFrom({});
    EXPECT_FALSE(nothing.endpoints);
    EXPECT_EQ(nothing.rejection, "");
}

TEST(CheckEndpointOverride, EveryProbeOfTheAppGoesWhereTheEnvironmentPoints) {
    const std::string ca = testing::testCertificates().caCertPath;
    // These calls have to stay ahead of checkEndpointOverride() and of the container below. The
    // test above reads only from maps, so it does not use up the single read. The name variable
    // stays unset, which is why the probe is expected to ask for localhost, the primary's host.
    ASSERT_EQ(setenv(kCheckPrimaryUrlEnv, "https://localhost:18446/generate_204", 1), 0);
    ASSERT_EQ(setenv(kCheckFallbackUrlEnv, "https://127.0.0.1:18446/cdn-cgi/trace", 1), 0);
    ASSERT_EQ(setenv(kCheckCaFileEnv, ca.c_str(), 1), 0);
    ASSERT_EQ(setenv(kCheckDnsServerEnv, "127.0.0.1:5353", 1), 0);
    ASSERT_TRUE(checkEndpointOverride().has_value());

    providers::ProviderContainer container;
    const auto probe = container.read(connectivityProbeProvider);
    EXPECT_EQ(probe->settings().queryName, "localhost");
    const ConnectivityCheckEndpoints& endpoints = probe->dependencies().endpoints;
    EXPECT_EQ(endpoints.primaryUrl, "https://localhost:18446/generate_204");
    EXPECT_EQ(endpoints.fallbackUrl, "https://127.0.0.1:18446/cdn-cgi/trace");
    EXPECT_EQ(endpoints.trustedCaFile, ca);
    // Both DNS paths ask the given resolver.
    EXPECT_EQ(probe->settings().dnsServer, "127.0.0.1");
    // The direct path takes its address from the settings and its port from the endpoints, while
    // the SOCKS path takes both from the endpoints. One resolver value has to reach all four
    // places.
    EXPECT_EQ(endpoints.dnsPort, 5353);
    EXPECT_EQ(endpoints.socksDnsAddress, "127.0.0.1");
    EXPECT_EQ(endpoints.socksDnsPort, 5353);

    const MacProxyHealthSettings health = container.read(macProxyHealthSettingsProvider);
    EXPECT_EQ(health.primaryUrl, "https://localhost:18446/generate_204");
    EXPECT_EQ(health.fallbackUrl, "https://127.0.0.1:18446/cdn-cgi/trace");
    EXPECT_EQ(health.extraCaPath, ca);
    // The override has no value for the SOCKS listener, so its port has to match the built-in one.
    EXPECT_EQ(health.socksListenerPort, MacProxyHealthSettings::builtIn().socksListenerPort);

    // The built-in values themselves stay as they are.
    EXPECT_EQ(ConnectivityCheckEndpoints::builtIn().primaryUrl,
              "https://connectivitycheck.gstatic.com/generate_204");
}

// The flag is passed in by hand, so the result does not rest on the environment that the test
// above changed.
TEST(CheckEndpointOverride, TheEnvironmentSummarySaysOnlyThatTheEndpointsAreOverridden) {
    const json::Value overridden = diagnostics::DiagnosticAppSummary::build(
        json::Value{{"os", "macos"}}, {}, true);
    EXPECT_EQ(overridden.value("checkEndpoints", ""), "overridden");
    EXPECT_TRUE(diagnostics::isSafeDiagnosticData(overridden)) << overridden.dump();
    // 18446 is the port in the override URLs of the test above; finding it in the dump would mean
    // that an endpoint had reached the summary.
    EXPECT_EQ(overridden.dump().find("18446"), std::string::npos);

    const json::Value builtIn =
        diagnostics::DiagnosticAppSummary::build(json::Value{{"os", "macos"}});
    // Built-in endpoints are shown by the key's absence, not by another value.
    EXPECT_FALSE(builtIn.contains("checkEndpoints"));
}

}  // namespace
}  // namespace zorv::vpn
