// The live (effective) proxy settings: the two confirmation questions of a snapshot, how a
// snapshot is read from the live view, and whether the live state matches expected endpoints.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/settings/mac_proxy_effective_settings_snapshot.h"
#include "core/settings/mac_proxy_system_settings.h"
#include "core/settings/system_configuration/dynamic_store.h"
#include "support/network_config_fixture.h"
#include "support/scratch_dir.h"

namespace sentrel {
namespace {

using Json = nlohmann::ordered_json;
using test::proxyDictionary;

// Each field can be left unset on its own with std::nullopt, which the cases keep apart from a
// field that is present but unusable, such as an enable of 2 or an empty host.
MacProxyEndpoint endpoint(std::optional<std::int64_t> enabled, std::optional<std::string> host,
                          std::optional<std::int64_t> port) {
    return MacProxyEndpoint{enabled, std::move(host), port};
}

// Starts from all three protocols with unset endpoints and overwrites one, so a protocol that is
// not under test is present but empty. only("HTTPS", x) gives HTTP {}, HTTPS x, SOCKS {}. FTP has
// no entry at all, which the case "protocol without an endpoint" relies on.
std::map<std::string, MacProxyEndpoint> only(const std::string& protocolName, const MacProxyEndpoint& value) {
    std::map<std::string, MacProxyEndpoint> endpoints = {{"HTTP", {}}, {"HTTPS", {}}, {"SOCKS", {}}};
    endpoints[protocolName] = value;
    return endpoints;
}

const std::set<std::string> kAll = {"HTTP", "HTTPS", "SOCKS"};
// Enabled, but at neither the loopback host nor a port the owned endpoints use, so it counts as a
// proxy that is on without counting as an owned one.
const MacProxyEndpoint kUserProxy = endpoint(1, "10.1.1.1", 8080);

// The two answers part in one case only, a user proxy on a primary service: no owned endpoint is
// there, yet a proxy is on. On any other service an enabled proxy denies the second answer only if
// it is the owned one. Settings that are malformed, or missing for a primary service, deny both,
// because neither question can then be confirmed.
TEST(EffectiveSettingsConfirmation, Questions) {
    struct Case {
        const char* name;
        // A selected service without live endpoints passes when it is absent from this set and
        // fails both questions when it is in it.
        std::set<std::string> primaries;
        MacProxySettingsMap endpoints;
        // Only the protocols named here are judged: an HTTP enable of 2 does no harm while just
        // SOCKS is asked about. With several services, one that fails decides the answer for all.
        MacProxyProtocolSelection selection;
        bool noZorv;
        bool disabled;
    };
    const Case cases[] = {
        {"nothing asked", {"P"}, {}, {}, true, true},
        {"neither listed nor primary", {}, {}, {{"S", kAll}}, true, true},
        {"primary without live settings", {"S"}, {}, {{"S", kAll}}, false, false},
        {"HTTPS at its owned port", {}, {{"S", only("HTTPS", endpoint(1, "127.0.0.1", 2081))}}, {{"S", {"HTTPS"}}}, false, false},
        {"HTTPS at the SOCKS port", {}, {{"S", only("HTTPS", endpoint(1, "127.0.0.1", 2080))}}, {{"S", {"HTTPS"}}}, true, true},
        {"SOCKS owned on a primary", {"S"}, {{"S", only("SOCKS", MacProxyEndpoint::zorv("SOCKS"))}}, {{"S", kAll}}, false, false},
        {"user proxy on a primary", {"S"}, {{"S", only("HTTP", kUserProxy)}}, {{"S", {"HTTP"}}}, true, false},
        {"user proxy elsewhere", {"P"}, {{"S", only("HTTP", kUserProxy)}}, {{"S", {"HTTP"}}}, true, true},
        {"owned but disabled on a primary", {"S"}, {{"S", only("HTTP", endpoint(0, "127.0.0.1", 2081))}}, {{"S", kAll}}, true, true},
        {"malformed enable elsewhere", {}, {{"S", only("HTTP", endpoint(kMalformedValue, std::nullopt, std::nullopt))}}, {{"S", {"HTTP"}}}, false, false},
        {"empty host elsewhere", {}, {{"S", only("HTTP", endpoint(0, "", 80))}}, {{"S", {"HTTP"}}}, false, false},
        {"malformed protocol not asked", {}, {{"S", only("HTTP", endpoint(2, std::nullopt, std::nullopt))}}, {{"S", {"SOCKS"}}}, true, true},
        {"loopback without a port elsewhere", {}, {{"S", only("HTTP", endpoint(1, "127.0.0.1", std::nullopt))}}, {{"S", {"HTTP"}}}, true, true},
        {"protocol without an endpoint", {"S"}, {{"S", only("HTTP", kUserProxy)}}, {{"S", {"FTP"}}}, true, true},
        {"one service of two fails", {}, {{"S", only("HTTP", MacProxyEndpoint::zorv("HTTP"))}}, {{"T", kAll}, {"S", kAll}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by hand, so these cases test the two questions alone and read no live view.
        const MacProxyEffectiveSettingsSnapshot snapshot{c.primaries, c.endpoints};
        EXPECT_EQ(snapshot.confirmsNoZorv(c.selection), c.noZorv);
        EXPECT_EQ(snapshot.confirmsDisabled(c.selection), c.disabled);
    }
}

// The live view set key by key, without any publication.
void setPrimary(test::NetworkConfigFixture& network, const char* family, const std::string& serviceId,
                const std::string& interface) {
    // Replaces the whole state entry of one address family. Two primary services therefore need
    // one call for IPv4 and one for IPv6, and the interface name is what a scoped dictionary is
    // later looked up by.
    network.setLive(sysconfig::globalStateKey(family), Json{{"PrimaryService", serviceId}, {"PrimaryInterface", interface}});
}
// Takes any JSON value, so that a case can also store text where a dictionary belongs.
void setOwn(test::NetworkConfigFixture& network, const std::string& serviceId, const Json& value) {
    network.setLive(sysconfig::serviceProxiesKey(serviceId), value);
}
void setGlobal(test::NetworkConfigFixture& network, const Json& value) {
    network.setLive(sysconfig::kGlobalProxiesKey, value);
}

// The three dictionaries differ in protocol, host and port, so the endpoints in a snapshot reveal
// which source served a service: its own key, the global dictionary or the scoped one.
const Json kOwnDictionary = proxyDictionary({{"HTTP", endpoint(1, "10.0.0.1", 3128)}});
const Json kGlobalDictionary = proxyDictionary({{"HTTPS", endpoint(1, "10.0.0.9", 443)}});
const Json kScopedDictionary = proxyDictionary({{"SOCKS", endpoint(1, "10.0.0.5", 1080)}});

// Keeps the global HTTPS entry next to the scoped part, so a fallback to the global dictionary
// gives a different result from a scoped match.
Json globalWithScoped(const Json& scoped) {
    Json global = kGlobalDictionary;
    global["__SCOPED__"] = scoped;
    return global;
}

// The number of primary services decides where a service without its own key gets its settings:
// with none it is left out, with one it gets the global dictionary, with two the scoped dictionary
// of its interface. An own key wins over the global dictionary, and a primary service can appear
// in the result without being requested.
TEST(LiveState, Snapshot) {
    using Network = test::NetworkConfigFixture;
    // Expected endpoints go through the same parser as the code under test, so these cases check
    // the choice of source and not the parsing.
    const auto parsed = [](const Json& dictionary) { return MacProxySystemSettings::endpoints(dictionary); };
    const std::string failed(codes::kVerificationFailed);
    struct Case {
        const char* name;
        std::function<void(Network&)> setUp;
        std::set<std::string> ids;
        // "ok" stands for no exception; any other value is the code of the thrown
        // MacProxyLeaseError.
        std::string code;
        MacProxyEffectiveSettingsSnapshot expected;
    };
    // Absent and unreadable are kept apart: a key that answers with the no-key status is simply
    // left out, while another failing status, or a value of the wrong type under a key that is
    // read, fails the whole snapshot.
    const Case cases[] = {
        {"no network: only own keys, global proxies never read",
         [](Network& n) { setOwn(n, "A", kOwnDictionary); setGlobal(n, Json("unreadable")); },
         {"A", "B"}, "ok", {{}, {{"A", parsed(kOwnDictionary)}}}},
        {"one primary: a non-primary without its own key gets the global dictionary",
         [](Network& n) { setPrimary(n, "IPv4", "P", "en0"); setOwn(n, "P", kOwnDictionary); setGlobal(n, kGlobalDictionary); },
         {"N"}, "ok", {{"P"}, {{"P", parsed(kOwnDictionary)}, {"N", parsed(kGlobalDictionary)}}}},
        {"two primaries: the scoped dictionary of the interface serves",
         [](Network& n) {
             setPrimary(n, "IPv4", "P", "en0");
             setPrimary(n, "IPv6", "Q", "en1");
             // Only en0 is covered. Q on en1 was not requested, so it stays among the primaries
             // without endpoints and causes no failure.
             setGlobal(n, globalWithScoped({{"en0", kScopedDictionary}}));
         },
         {"P"}, "ok", {{"P", "Q"}, {{"P", parsed(kScopedDictionary)}}}},
        {"two primaries: a requested one that nothing covers",
         [](Network& n) {
             setPrimary(n, "IPv4", "P", "en0");
             setPrimary(n, "IPv6", "Q", "en1");
             // en9 belongs to neither primary service. P was requested, so the snapshot fails
             // instead of falling back to the global HTTPS entry, as it does with a single primary
             // service.
             setGlobal(n, globalWithScoped({{"en9", kScopedDictionary}}));
         },
         {"P"}, failed, {}},
        {"scoped entry of the wrong shape counts as absent",
         [](Network& n) { setPrimary(n, "IPv4", "P", "en0"); setGlobal(n, globalWithScoped({{"en0", "text"}})); },
         {"P"}, "ok", {{"P"}, {{"P", parsed(kGlobalDictionary)}}}},
        {"a live key holding text", [](Network& n) { setOwn(n, "A", Json("text")); }, {"A"}, failed, {}},
        {"a global state key holding a list",
         [](Network& n) { n.setLive(sysconfig::globalStateKey("IPv6"), Json::array()); }, {"A"}, failed, {}},
        {"a read failing with another status",
         [](Network& n) { n.setLiveUnreadable(sysconfig::serviceProxiesKey("A")); }, {"A"}, failed, {}},
        {"a read failing with the no-key status",
         [](Network& n) { n.setLiveUnreadable(sysconfig::serviceProxiesKey("A"), sysconfig::kStatusNoKey); },
         {"A"}, "ok", {}},
        {"a primary service but no global proxies",
         [](Network& n) { setPrimary(n, "IPv4", "P", "en0"); setOwn(n, "P", kOwnDictionary); }, {"P"}, failed, {}},
        {"a primary service identifier that is not text",
         [](Network& n) {
             // A number in place of the identifier counts as no primary service, not as an error,
             // so the missing global proxies do not matter here and A is read from its own key.
             n.setLive(sysconfig::globalStateKey("IPv4"), Json{{"PrimaryService", 7}});
             setOwn(n, "A", kOwnDictionary);
         },
         {"A"}, "ok", {{}, {{"A", parsed(kOwnDictionary)}}}},
        {"no live view at all", [](Network& n) { n.setFaults({.dynamicStoreUnavailable = true}); }, {}, failed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps live keys set by one case out of the next.
        test::TrustedScratchDir scratch;
        Network network(scratch / "sc");
        c.setUp(network);
        // Shares only the directory with the fixture; what setUp stored there is what the settings
        // read.
        MacProxySystemSettings settings(true, scratch / "sc");
        MacProxyEffectiveSettingsSnapshot snapshot;
        std::string code = "ok";
        try {
            snapshot = settings.effectiveSnapshot(c.ids);
        } catch (const MacProxyLeaseError& error) {
            code = error.code();
        }
        EXPECT_EQ(code, c.code);
        // After a failure the snapshot is still the default one, so comparing it would say
        // nothing.
        if (code == "ok") {
            EXPECT_EQ(snapshot, c.expected);
        }
    }
}

// Primary services must mirror what is expected: port 3129 instead of 3128 fails, though for an
// endpoint expected off it is enough that the live one is off, whatever its host. Another service
// fails only if it still has the owned endpoint when that is not expected.
TEST(LiveState, EffectiveMatches) {
    test::TrustedScratchDir scratch;
    test::NetworkConfigFixture network(scratch / "sc");
    MacProxySystemSettings settings(true, scratch / "sc");
    const MacProxyEndpoint expectedOn = endpoint(1, "10.0.0.1", 3128);
    const MacProxyEndpoint owned = MacProxyEndpoint::zorv("HTTP");
    struct Case {
        const char* name;
        // An empty object is a live key that holds no proxies, unlike the null of the next field,
        // which means no key.
        Json primaryLive;     // live dictionary of the primary service P
        Json otherLive;       // live dictionary of the other service N (null: no live key)
        MacProxySettingsMap expected;
        bool matches;
    };
    const Case cases[] = {
        {"primary mirrors an enabled endpoint", proxyDictionary({{"HTTP", expectedOn}}), nullptr,
         {{"P", {{"HTTP", expectedOn}}}}, true},
        {"primary port differs", proxyDictionary({{"HTTP", endpoint(1, "10.0.0.1", 3129)}}), nullptr,
         {{"P", {{"HTTP", expectedOn}}}}, false},
        {"primary still enabled where off is expected", proxyDictionary({{"HTTP", expectedOn}}), nullptr,
         {{"P", {{"HTTP", endpoint(0, "10.0.0.1", 3128)}}}}, false},
        {"primary off, host kept", proxyDictionary({{"HTTP", endpoint(0, "10.7.7.7", 1)}}), nullptr,
         {{"P", {{"HTTP", endpoint(std::nullopt, "10.0.0.1", 3128)}}}}, true},
        {"primary live enable 2 is not well-formed", Json{{"HTTPEnable", 2}}, nullptr,
         {{"P", {{"HTTP", endpoint(0, std::nullopt, std::nullopt)}}}}, false},
        {"other service still at the owned endpoint", Json::object(), proxyDictionary({{"HTTP", owned}}),
         {{"N", {{"HTTP", endpoint(0, "127.0.0.1", 2081)}}}}, false},
        {"other service at the owned endpoint that is expected", Json::object(), proxyDictionary({{"HTTP", owned}}),
         {{"N", {{"HTTP", owned}}}}, true},
        {"other service with any other proxy", Json::object(), proxyDictionary({{"HTTP", endpoint(1, "10.5.5.5", 2081)}}),
         {{"N", {{"HTTP", endpoint(0, std::nullopt, std::nullopt)}}}}, true},
        {"other service without a live key is skipped", Json::object(), nullptr,
         {{"N", {{"HTTP", owned}}}, {"P", {{"SOCKS", {}}}}}, true},
    };
    // Two primary services, so that the global proxies cover neither N nor Q.
    setPrimary(network, "IPv4", "P", "en0");
    setPrimary(network, "IPv6", "Q", "en1");
    // Empty but present: as the Snapshot cases show, a primary service without any global proxies
    // key makes a snapshot fail.
    setGlobal(network, Json::object());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setOwn(network, "P", c.primaryLive);
        if (c.otherLive.is_null()) {
            network.removeLive(sysconfig::serviceProxiesKey("N"));
        } else {
            setOwn(network, "N", c.otherLive);
        }
        EXPECT_EQ(settings.effectiveMatches(c.expected), c.matches);
    }
}

// A snapshot reads the live view once; that one read answers each key: a value, "no key", an
// unreadable key with its own status, and a view that cannot be read fails every key.
TEST(LiveState, OneReadAnswersEveryKey) {
    test::TrustedScratchDir scratch;
    test::NetworkConfigFixture network(scratch / "network");
    network.setLive("State:/Network/Service/A/Proxies", kOwnDictionary);
    // An arbitrary status that must come back unchanged for this key, while C gets the fixture's
    // default failure and D, which is never set, gets the no-key status.
    network.setLiveUnreadable("State:/Network/Service/B/Proxies", 42);
    network.setLiveUnreadable("State:/Network/Service/C/Proxies");
    const sysconfig::DynamicStore store(network.configuration());
    const std::string keys[] = {"State:/Network/Service/A/Proxies", "State:/Network/Service/B/Proxies",
                                "State:/Network/Service/C/Proxies", "State:/Network/Service/D/Proxies"};

    // The readable pass has to come first, because the second one overwrites the stored view and
    // nothing restores it.
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "readable view" : "view that is not JSON");
        if (!readable) test::writeFile(scratch / "network/dynamic.json", "{not json", 0644);
        // Read again in each pass from the same store, so the second view reflects the overwritten
        // file.
        const sysconfig::DynamicView view = store.read();
        std::vector<int> statuses;
        for (const auto& key : keys) statuses.push_back(view.value(key).status);
        // With a broken view even D reports a failure and not "no key", so an unreadable view
        // cannot be mistaken for one without settings.
        const std::vector<int> expected =
            readable ? std::vector<int>{sysconfig::kStatusOk, 42, sysconfig::kStatusFailed, sysconfig::kStatusNoKey}
                     : std::vector<int>(4, sysconfig::kStatusFailed);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(view.value(keys[0]).value, readable ? std::optional<Json>(kOwnDictionary) : std::nullopt);
    }
}

}  // namespace
}  // namespace sentrel
