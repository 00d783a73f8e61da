// The host VPN side's pure pieces: the document the core runs (what is dropped, added and
// refused, and that the real core accepts the result), the reading of the core's counters, and
// the status map as the app's own reader takes it, and what the host says about proxy settings
// that another owner left on.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "host/vpn/core_document.h"
#include "host/vpn/core_stats.h"
#include "host/vpn/external_network_settings.h"
#include "host/vpn/host_vpn_status.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_write.h"
#include "vpn_host_test_support.h"

namespace zorv::host {
namespace {

using json::Value;
using subscription::ProxyNode;
using subscription::ProxyProtocol;

// Nothing listens here in these tests; the number only has to come back in the prepared document.
constexpr int kStatsPort = 47123;

// The base is a node the core can run, plain TCP with TLS. A test changes just the field it is
// about, before the node is built, so a refusal can be put down to that field. With no change
// given, the base comes back as it is.
ProxyNode vlessNode(const std::function<void(ProxyNode::Fields&)>& change = {}) {
    ProxyNode::Fields fields;
    fields.protocol = ProxyProtocol::vless;
    fields.label = "node";
    fields.address = "203.0.113.7";
    fields.port = 443;
    fields.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    fields.tls = true;
    fields.sni = "example.test";
    if (change) change(fields);
    return ProxyNode(fields);
}

// The app's proxy-shape document for a node.
std::string appDocument(const ProxyNode& node, bool tunShape = false) {
    vpn::VpnConfigOptions options;
    // The two switches are opposites: exactly one shape is asked for.
    options.proxyMode = !tunShape;
    options.macosTunMode = tunShape;
    return vpn::VpnConfigBuilder{}.build(node, vpn::GeoRegion::global, options);
}

// Gives the refusal's code, or no value when the document is accepted. Only CodedError is caught,
// so an exception of another type fails the test instead of passing for a refusal.
std::optional<std::string> refusal(const std::string& document) {
    try {
        prepareCoreDocument(document, kStatsPort);
    } catch (const CodedError& refused) {
        return refused.code();
    }
    return std::nullopt;
}

TEST(CoreDocument, RefusesWhatTheCoreCannotRunBeforeAnythingStarts) {
    struct Case {
        const char* name;
        std::string document;
        const char* code;
    };
    // Three kinds of refusal are kept apart by code: a node the core lacks support for, a tun
    // document, and a document whose structure is unusable. The documents written by hand cover
    // what the app's builder would not produce.
    const std::vector<Case> cases = {
        {"reality", appDocument(vlessNode([](auto& f) {
             f.reality = true;
             f.realityPublicKey = "k";
         })),
         "core_unsupported_node"},
        {"flow", appDocument(vlessNode([](auto& f) { f.flow = "xtls-rprx-vision"; })),
         "core_unsupported_node"},
        {"grpc", appDocument(vlessNode([](auto& f) {
             f.network = "grpc";
             f.path = "svc";
         })),
         "core_unsupported_node"},
        {"unknown protocol",
         R"({"inbounds":[{"protocol":"socks","port":2080}],"outbounds":[{"protocol":"hysteria2"}]})",
         "core_unsupported_node"},
        {"tun inbound", appDocument(vlessNode(), true), "tun_mode_unsupported"},
        {"not json", "{", "core_config_invalid"},
        {"not an object", "[]", "core_config_invalid"},
        {"no outbounds", R"({"inbounds":[]})", "core_config_invalid"},
        {"an inbound that is no map", R"({"inbounds":[1],"outbounds":[]})", "core_config_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted document gives no value, which differs from every expected code, so a case
        // that slips through fails too.
        EXPECT_EQ(refusal(c.document), std::optional<std::string>(c.code));
    }
    // What the core can run passes: plain TLS, websocket, a flow left empty.
    for (const ProxyNode& node : {vlessNode(), vlessNode([](auto& f) {
                                      f.network = "ws";
                                      f.path = "/w";
                                  }),
                                  vlessNode([](auto& f) { f.flow = ""; })}) {
        EXPECT_EQ(refusal(appDocument(node)), std::nullopt) << node.network().value_or("tcp");
    }
}

// The additions are checked one by one and then removed, and what remains must equal the app's
// document with only the two sniffers filtered out. Any other change made on the way therefore
// shows, even one no check names. Last, the real core has to accept the full result.
TEST(CoreDocument, DropsOnlyTheRefusedSniffersAndAddsTheCountersTheCoreAccepts) {
    const std::string original = appDocument(vlessNode());
    const Value prepared = Value::parse(prepareCoreDocument(original, kStatsPort).json);

    // The additions: the statistics listener, its service and counting, and the first rule.
    const Value& listener = prepared["inbounds"].back();
    // The listener is expected at the end, so the app's own inbounds keep their positions.
    EXPECT_EQ(listener["tag"], kStatsApiTag);
    EXPECT_EQ(listener["listen"], "127.0.0.1");
    EXPECT_EQ(listener["port"], kStatsPort);
    EXPECT_EQ(prepared["api"]["services"], Value::array({"StatsService"}));
    EXPECT_EQ(prepared["policy"]["system"]["statsInboundUplink"], true);
    EXPECT_EQ(prepared["policy"]["system"]["statsInboundDownlink"], true);
    // The core takes the first rule that matches, so this one has to stand at the front: behind
    // the app's rules, a statistics request could be sent to another outbound.
    EXPECT_EQ(prepared["routing"]["rules"][0]["inboundTag"], Value::array({kStatsApiTag}));
    EXPECT_EQ(prepared["routing"]["rules"][0]["outboundTag"], kStatsApiTag);

    // Taken away again, what is left is the app's document without "quic" and "fakedns".
    Value stripped = prepared;
    // Undoes the additions where they were made: the last inbound, the first routing rule and
    // three top-level keys.
    stripped["inbounds"].erase(stripped["inbounds"].size() - 1);
    stripped["routing"]["rules"].erase(0);
    for (const char* key : {"stats", "api", "policy"}) stripped.erase(key);
    // Built from the original text, not from the prepared document, so the two sides are worked
    // out independently.
    Value expected = Value::parse(original);
    for (Value& inbound : expected["inbounds"]) {
        Value kept = Value::array();
        // For example "http", "tls", "quic", "fakedns" becomes "http", "tls": the order of those
        // kept stays the same, which the comparison needs because JSON arrays are ordered.
        for (const Value& sniffer : inbound["sniffing"]["destOverride"]) {
            if (sniffer != "quic" && sniffer != "fakedns") kept.push_back(sniffer);
        }
        inbound["sniffing"]["destOverride"] = kept;
    }
    EXPECT_EQ(stripped, expected);
    // Pins the outcome to a literal value, so the comparison above cannot pass with both sides
    // having lost every sniffer.
    EXPECT_EQ(expected["inbounds"][0]["sniffing"]["destOverride"], Value::array({"http", "tls"}));

    // Debian's core reads the result with the build's rule files.
    ASSERT_FALSE(testing::ruleFilesDir().isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
    QTemporaryDir dir;
    QFile file(dir.filePath("config.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(json::writeCompact(prepared)));
    // Written out and closed first, as the core reads the file from another process.
    file.close();
    QProcess core;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The core looks in this directory for its geoip and geosite files; routing rules that name
    // such lists cannot be loaded without them.
    environment.insert("V2RAY_LOCATION_ASSET", testing::ruleFilesDir());
    core.setProcessEnvironment(environment);
    // Joins standard error to standard output, so the failure message below holds whatever the
    // core printed.
    core.setProcessChannelMode(QProcess::MergedChannels);
    // With -test the core loads the configuration and exits without serving, so no port is taken.
    core.start("/usr/bin/v2ray", {"-test", "-config", file.fileName()});
    // The limit is in milliseconds. This is also false when the program could not be started, so
    // the exit code is read only after a real run.
    ASSERT_TRUE(core.waitForFinished(30000));
    EXPECT_EQ(core.exitCode(), 0) << core.readAll().toStdString();
}

// The core keeps traffic counters by inbound tag, so an inbound without one would be missing from
// the sums. A missing tag and an empty one are treated alike, and the names count from 1 by
// position.
TEST(CoreDocument, TagsUntaggedInboundsSoThatTheyAreCounted) {
    const Value prepared = Value::parse(
        prepareCoreDocument(
            R"({"inbounds":[{"protocol":"socks","port":2080},{"protocol":"http","port":2081,"tag":""}],)"
            R"("outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"type":"field","outboundTag":"x"}]}})",
            kStatsPort)
            .json);
    EXPECT_EQ(prepared["inbounds"][0]["tag"], "zorv-in-1");
    EXPECT_EQ(prepared["inbounds"][1]["tag"], "zorv-in-2");
    // The document had one rule and the statistics rule makes two; the document's own moves from
    // index 0 to index 1.
    EXPECT_EQ(prepared["routing"]["rules"].size(), 2u);
    EXPECT_EQ(prepared["routing"]["rules"][1]["outboundTag"], "x");
}

TEST(CoreStats, SumsTheDocumentsInboundsAndLeavesTheServiceOut) {
    // As v2ctl prints it: zeros are left out, names hold ">>>".
    const std::string answer =
        "stat: <\n  name: \"inbound>>>socks-in>>>traffic>>>uplink\"\n  value: 89\n>\n"
        "stat: <\n  name: \"inbound>>>socks-in>>>traffic>>>downlink\"\n>\n"
        "stat: <\n  name: \"inbound>>>http-in>>>traffic>>>uplink\"\n  value: 11\n>\n"
        "stat: <\n  name: \"inbound>>>http-in>>>traffic>>>downlink\"\n  value: 4000\n>\n"
        "stat: <\n  name: \"inbound>>>zorv-stats-api>>>traffic>>>uplink\"\n  value: 397\n>\n"
        "stat: <\n  name: \"inbound>>>zorv-stats-api>>>traffic>>>downlink\"\n  value: 338\n>\n"
        "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>uplink\"\n  value: 5\n>\n\n";
    const auto counters = parseCoreStats(answer);
    ASSERT_TRUE(counters);
    // Uplink of the two listeners: 89 + 11 = 100. The service's own 397 and the outbound's 5 are
    // left out; the outbound carries the same traffic again, so adding it would count bytes twice.
    EXPECT_EQ(counters->txBytes, 100);
    // The socks downlink has no value line and counts as 0, so the sum is 0 + 4000.
    EXPECT_EQ(counters->rxBytes, 4000);

    // Without a single counter of the document's inbounds the answer is no value, not zeros, so a
    // caller can tell a failed reading from a session without traffic.
    for (const char* nothing :
         {"", "\n", "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>uplink\"\n  value: 5\n>\n",
          "stat: <\n  name: \"inbound>>>zorv-stats-api>>>traffic>>>uplink\"\n  value: 1\n>\n"}) {
        EXPECT_FALSE(parseCoreStats(nothing)) << nothing;
    }
}

// Optional fields are filled with values that can be told apart, so a key that is lost or mixed up
// on the way from host to app shows in its own check.
TEST(HostVpnStatus, ReadsBackInTheAppAsSentAndWithTheRecordsKeys) {
    HostVpnStatus pending;
    pending.state = "error";
    pending.serverName = "Node";
    pending.activeMode = "proxy";
    pending.errorMessage = "mac_proxy_restore_failed";
    // Set to false on purpose: it has to arrive as false and not as a missing value.
    pending.nativeStopped = false;
    pending.coreInstanceId = "6F1C3C5E-7D3A-4A8E-9A52-0D6E8C1B2F40";
    pending.reasonCode = "mac_proxy_restore_failed";
    pending.stopReasonCode = "core_exited";
    pending.cause = "manual_connect";
    pending.phase = "stopped";
    pending.requiresExplicitRetry = true;
    pending.cleanupFailures = 2;
    pending.proxyQuitRequestId = "Q1";
    const Value map = pending.toMap();
    const vpn::VpnStatusPtr read = vpn::VpnStatus::fromMap(map, async::WallTime{});
    EXPECT_EQ(read->state, vpn::VpnState::error);
    EXPECT_EQ(read->serverName, pending.serverName);
    EXPECT_EQ(read->activeMode, pending.activeMode);
    EXPECT_EQ(read->errorMessage, pending.errorMessage);
    // Never set above, so this checks what the app reads for a session that is not shutting down.
    EXPECT_EQ(read->shutdownPhase, vpn::VpnShutdownPhase::idle);
    EXPECT_EQ(read->nativeStopped, std::optional<bool>(false));
    EXPECT_EQ(read->coreInstanceId, pending.coreInstanceId);
    EXPECT_EQ(read->reasonCode, pending.reasonCode);
    EXPECT_EQ(read->stopReasonCode, pending.stopReasonCode);
    EXPECT_EQ(read->cause, pending.cause);
    EXPECT_EQ(read->phase, pending.phase);
    EXPECT_TRUE(read->requiresExplicitRetry);
    EXPECT_EQ(read->cleanupFailures, std::optional<std::int64_t>(2));
    EXPECT_EQ(read->proxyQuitRequestId, pending.proxyQuitRequestId);
    // The app writes the record with the same keys in the same order (its own timestamp aside).
    Value own = read->toMap();
    Value sent = map;
    // Each side may stamp its own time, which would make otherwise equal records differ.
    own.erase("timestamp");
    sent.erase("timestamp");
    sent.erase("shutdownPhase");  // the app leaves "idle" out; both read it the same
    // The texts are compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(own.dump(), sent.dump());
}

// What "hasExternalMacNetworkSettings" answers for the stand-in's preferences file.
TEST(ExternalProxySettings, SeesOnlyProxiesSwitchedOnInAnEnabledService) {
    struct Case {
        const char* name;
        std::optional<std::string> preferences;  // none: no file
        bool expected;
    };
    // A proxy counts only if its flag is the number 1; the text "1" does not. A service without an
    // "enabled" key counts as enabled, but one whose key is not a boolean counts as disabled.
    // Missing or unreadable preferences mean that nothing is on.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"not json", "{services", false},
        {"no services", R"({"other":[]})", false},
        {"service without proxies", R"({"services":[{"id":"A","enabled":true}]})", false},
        {"proxies present but off",
         R"({"services":[{"id":"A","proxies":{"HTTPEnable":0,"HTTPProxy":"10.0.0.1"}}]})", false},
        {"http on", R"({"services":[{"id":"A","proxies":{"HTTPEnable":1}}]})", true},
        {"socks on in the second service",
         R"({"services":[{"id":"A","proxies":{}},{"id":"B","proxies":{"SOCKSEnable":1}}]})", true},
        {"automatic configuration on",
         R"({"services":[{"id":"A","proxies":{"ProxyAutoConfigEnable":1}}]})", true},
        {"on, but the service is disabled",
         R"({"services":[{"id":"A","enabled":false,"proxies":{"HTTPSEnable":1}}]})", false},
        {"enabled flag of the wrong type counts as disabled",
         R"({"services":[{"id":"A","enabled":1,"proxies":{"HTTPSEnable":1}}]})", false},
        {"flag of the wrong type", R"({"services":[{"id":"A","proxies":{"HTTPEnable":"1"}}]})",
         false},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, so the case without a file cannot find the one before
        // it.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (c.preferences) {
            QFile file(dir.filePath(QStringLiteral("preferences.json")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The file is closed at the end of this block, which flushes it before the function
            // under test reads it.
            file.write(c.preferences->data(), static_cast<qint64>(c.preferences->size()));
        }
        EXPECT_EQ(hasExternalProxySettings(dir.path()), c.expected) << c.name;
    }
    // With no directory given there is nothing to read, and the answer is false as for a missing
    // file.
    EXPECT_FALSE(hasExternalProxySettings(QString()));
}

}  // namespace
}  // namespace zorv::host
