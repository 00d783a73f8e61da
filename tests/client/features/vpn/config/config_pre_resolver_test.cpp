/*
 * Checks the step that replaces server host names in a JSON proxy configuration with IP addresses
 * before the configuration is used. The fixture answers lookups from two maps, one per address
 * family, and records both the lookups and the diagnostic reports, so a test sets the answers,
 * runs one document and then inspects the text and the records. Documents are compared as exact
 * text, which makes key order and untouched parts part of the result. Later tests cover stale
 * attempts, failing recorders and malformed input, and then call the two static helpers directly:
 * one finds the server address in a document, the other fills in a TLS server name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/features/vpn/config/config_pre_resolver.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "tests/support/coded_error_capture.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Answer = std::optional<std::string>;

// Upper bound handed to the task runner for each resolution. It is separate from the manual clock,
// which supplies the durations in the reports.
constexpr std::chrono::milliseconds kTestLimit{5000};
constexpr const char* kHost = "node.example.com";
// Has the form that reports accept: exactly 32 lowercase hexadecimal digits. The test on
// connection ids below varies the length, the case and one digit.
constexpr const char* kConnectionId = "0123456789abcdef0123456789abcdef";

// Documents in the builder's plain shape around one proxy outbound.
std::string document(const std::string& proxyOutbound) {
    // The text is compact because a rewritten document is serialised without spaces and compared
    // with this character by character. Since the input and the expected output both come from
    // here, a change anywhere outside the proxy outbound shows up as a difference.
    return R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
           R"("dns":{"servers":["tcp://8.8.8.8:53","tcp://1.1.1.1:53"],"queryStrategy":"UseIPv4",)"
           R"("disableCache":false},"inbounds":[{"listen":"127.0.0.1","port":10801,)"
           R"("protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in",)"
           R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}}],)"
           R"("outbounds":[)" +
           proxyOutbound +
           R"(,{"protocol":"freedom","tag":"direct","settings":{}},)"
           R"({"protocol":"blackhole","tag":"block"}],"routing":{"domainStrategy":"AsIs",)"
           R"("rules":[{"type":"field","outboundTag":"direct","domain":["domain:local"]}]}})";
}

// The address is placed inside quotes but the stream part is pasted in as raw JSON, so callers
// must pass a complete value there, at least "{}".
std::string vlessOutbound(const std::string& address, const std::string& stream) {
    return R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":")" + address +
           R"(","port":443,"users":[{"id":"5783a3e7-e373-51cd-8642-c83782b807c5",)"
           R"("encryption":"none"}]}]},"streamSettings":)" +
           stream + "}";
}

// Takes the answer by value so that it lives in the coroutine frame; a reference could dangle by
// the time the task is awaited.
QCoro::Task<Answer> answerWith(Answer answer) { co_return answer; }

struct Report {
    diagnostics::DiagnosticEvent event;
    Value data;
};

// A pre-resolver over scripted lookups, a manual clock and a recorder that keeps every report.
class ConfigPreResolverTest : public ::testing::Test {
protected:
    // One entry per lookup call. For the recorder and the currency test only their presence is
    // kept, which is enough to show that the resolver passed them on.
    struct Lookup {
        std::string family;
        std::string host;
        GeoRegion region;
        std::optional<std::string> connectionId;
        bool hasRecorder;
        bool hasCurrencyTest;
    };

    // The callbacks capture the fixture and read its maps and flags when called, so answers may be
    // changed between runs, but a resolver must not outlive the fixture. The clock is shared, so
    // time that passes in a lookup is also seen by the resolver.
    ConfigPreResolver makeResolver() {
        ConfigPreResolverDependencies deps;
        deps.resolveA = [this](std::string host, GeoRegion region, DnsResolveOptions options) {
            return lookUp("A", aAnswers, std::move(host), region, options);
        };
        deps.resolveAaaa = [this](std::string host, GeoRegion region, DnsResolveOptions options) {
            return lookUp("AAAA", aaaaAnswers, std::move(host), region, options);
        };
        deps.fallbackRecorder = [this]() -> diagnostics::DiagnosticRecorder {
            // Counts the request before the possible throw, so failed requests for a recorder are
            // counted as well.
            ++fallbackRecorderCalls;
            if (fallbackRecorderThrows) throw CodedError("diagnostics_unavailable");
            return recorder();
        };
        deps.clock = clock;
        return ConfigPreResolver(std::move(deps));
    }

    // An ordinary function that returns a task, not a coroutine. Its body therefore runs when the
    // resolver calls it, and lookupThrows raises the error from that call instead of from awaiting
    // the task. The references are used only before it returns.
    QCoro::Task<Answer> lookUp(const std::string& family, const std::map<std::string, Answer>& answers,
                               std::string host, GeoRegion region, const DnsResolveOptions& options) {
        // The host is copied here, not moved, because the search in the answers below still needs
        // it.
        lookups.push_back({family, host, region, options.connectionId,
                           static_cast<bool>(options.recorder),
                           static_cast<bool>(options.isCurrent)});
        // Time passes before the hook and the throw, so a failing lookup would have a duration
        // too.
        clock->advance(lookupTakes);
        if (onLookup) onLookup();
        if (lookupThrows) throw CodedError("lookup_broken");
        // A host missing from the map gives no answer at all, which differs from an entry holding
        // an empty string: that one is an answer the resolver has to refuse.
        const auto it = answers.find(host);
        return answerWith(it == answers.end() ? Answer{} : it->second);
    }

    diagnostics::DiagnosticRecorder recorder() {
        return [this](diagnostics::DiagnosticEvent event, const Value& data) {
            reports.push_back({event, data});
        };
    }

    std::string run(const std::string& text, DnsResolveOptions options,
                    GeoRegion region = GeoRegion::global) {
        // The resolver is a temporary, but it lives until the end of the full expression and thus
        // until runTask has finished the task that uses it.
        return async::runTask(makeResolver().resolve(text, region, std::move(options)), kTestLimit);
    }

    // Short form for tests that only care about the result and the reports. It supplies a
    // recorder, so the fallback is not needed.
    std::string run(const std::string& text) {
        DnsResolveOptions options;
        options.recorder = recorder();
        return run(text, std::move(options));
    }

    // Reduces the reports to their statuses in the order written. The use of at() means that a
    // report without a status fails the test with an exception.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.data.at("status").get<std::string>());
        return out;
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    // By default the host has an IPv4 address and no IPv6 one, so tests for other situations must
    // clear this map or overwrite the entry.
    std::map<std::string, Answer> aAnswers{{kHost, "203.0.113.7"}};
    std::map<std::string, Answer> aaaaAnswers;
    // With no time taken, the duration in a report is 0 unless a test sets this.
    async::Duration lookupTakes = 0ms;
    // Runs in the middle of a lookup, after the start has been reported and before the answer
    // returns, which lets a test change the situation at that moment.
    std::function<void()> onLookup;
    bool lookupThrows = false;
    bool fallbackRecorderThrows = false;
    int fallbackRecorderCalls = 0;
    std::vector<Lookup> lookups;
    std::vector<Report> reports;
};

// ---- rewriting ---------------------------------------------------------------------------------

struct RewriteCase {
    // Also becomes part of the generated test name, so it must be unique and consist of letters,
    // digits and underscores.
    const char* name;
    std::string before;  // the proxy outbound as the builder writes it
    std::string after;   // the same outbound once its server is resolved
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its output; without it
// the struct would be shown as raw bytes.
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class ConfigPreResolverRewriteTest : public ConfigPreResolverTest,
                                     public ::testing::WithParamInterface<RewriteCase> {};

// Runs once per row with a fresh fixture. The output must match in full, and the address extractor
// must then find the new IP in it, which ties the two operations together.
TEST_P(ConfigPreResolverRewriteTest, RewritesTheServerAndKeepsEveryKeyInPlace) {
    const RewriteCase& c = GetParam();
    const std::string out = run(document(c.before));
    EXPECT_EQ(out, document(c.after));
    EXPECT_EQ(ConfigPreResolver::extractServerIp(out), "203.0.113.7");
}

// Once the address is an IP, the host name would be gone from the outbound, so TLS and REALITY
// settings without a server name receive it. A missing name is appended as the last key, an empty
// one is filled where it stands, and missing settings are created. A name already present, such as
// sni.example.net, stays, and an outbound without security gets none.
INSTANTIATE_TEST_SUITE_P(
    Protocols, ConfigPreResolverRewriteTest,
    ::testing::Values(
        RewriteCase{"shadowsocks_has_no_stream_settings",
                    R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"node.example.com","port":8388,"method":"aes-256-gcm","password":"pw"}]}})",
                    R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"203.0.113.7","port":8388,"method":"aes-256-gcm","password":"pw"}]}})"},
        RewriteCase{"vmess_ws_tls_without_server_name_gets_the_host",
                    R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[{"address":"node.example.com","port":443,"users":[{"id":"u","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ray"},"security":"tls","tlsSettings":{"fingerprint":"chrome","alpn":["h2","http/1.1"]}}})",
                    R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[{"id":"u","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ray"},"security":"tls","tlsSettings":{"fingerprint":"chrome","alpn":["h2","http/1.1"],"serverName":"node.example.com"}}})"},
        RewriteCase{"vless_reality_without_server_name_gets_the_host",
                    vlessOutbound(kHost, R"({"network":"tcp","security":"reality","realitySettings":{"fingerprint":"chrome","password":"pbk","shortId":"6ba8"}})"),
                    vlessOutbound("203.0.113.7", R"({"network":"tcp","security":"reality","realitySettings":{"fingerprint":"chrome","password":"pbk","shortId":"6ba8","serverName":"node.example.com"}})")},
        RewriteCase{"empty_server_name_is_filled_where_it_stands",
                    vlessOutbound(kHost, R"({"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"","alpn":["h2"]}})"),
                    vlessOutbound("203.0.113.7", R"({"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"node.example.com","alpn":["h2"]}})")},
        RewriteCase{"missing_tls_settings_are_added",
                    vlessOutbound(kHost, R"({"network":"tcp","security":"tls"})"),
                    vlessOutbound("203.0.113.7", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"node.example.com"}})")},
        RewriteCase{"trojan_server_name_from_sni_stays",
                    R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"node.example.com","port":443,"password":"pw"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"sni.example.net"}}})",
                    R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"203.0.113.7","port":443,"password":"pw"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"sni.example.net"}}})"},
        RewriteCase{"no_security_gets_no_server_name",
                    vlessOutbound(kHost, R"({"network":"ws","wsSettings":{}})"),
                    vlessOutbound("203.0.113.7", R"({"network":"ws","wsSettings":{}})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigPreResolverTest, EveryServerOfEveryOutboundIsVisitedInOrder) {
    // The second host has its own address, so mixing up the answers of the two outbounds would
    // show in the output.
    aAnswers["second.example.com"] = "198.51.100.2";
    const std::string text =
        R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
        R"({"address":"node.example.com","port":1},{"address":"192.0.2.9","port":2},)"
        R"({"address":"","port":3},{"port":4},{"address":null,"port":5}]}},)"
        R"({"tag":"nothing"},{"tag":"null","settings":null},{"tag":"empty","settings":{}},)"
        R"({"tag":"nulllist","settings":{"servers":null}},)"
        R"({"protocol":"trojan","tag":"other","settings":{"servers":[{"address":"second.example.com"}]}}]})";
    EXPECT_EQ(run(text),
              R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
              R"({"address":"203.0.113.7","port":1},{"address":"192.0.2.9","port":2},)"
              R"({"address":"","port":3},{"port":4},{"address":null,"port":5}]}},)"
              R"({"tag":"nothing"},{"tag":"null","settings":null},{"tag":"empty","settings":{}},)"
              R"({"tag":"nulllist","settings":{"servers":null}},)"
              R"({"protocol":"trojan","tag":"other","settings":{"servers":[{"address":"198.51.100.2"}]}}]})");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "resolved", "skipped_literal",
                                                    "started", "resolved"}));
}

// A literal needs no lookup; the caller gets its own text back, spacing and all.
TEST_F(ConfigPreResolverTest, LiteralAddressesComeBackAsTheSameText) {
    for (const auto& [address, family] :
         std::vector<std::pair<std::string, std::string>>{{"192.0.2.1", "ipv4"},
                                                          {"2001:db8::1", "ipv6"}}) {
        SCOPED_TRACE(address);
        // Both addresses run in the same fixture, so reports of the first would otherwise be
        // counted with the second.
        reports.clear();
        // The extra spaces would disappear if the document were parsed and serialised again, so
        // equal text shows that the original string was returned.
        const std::string text = "{ \"outbounds\": [ " + vlessOutbound(address, "{}") + " ] }";
        EXPECT_EQ(run(text), text);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].data, (Value{{"stage", "pre_resolution"},
                                          {"status", "skipped_literal"},
                                          {"source", "app_config"},
                                          {"serverHost", address},
                                          {"addressFamily", family}}));
    }
    // Checked after both rounds, since the list of lookups is not cleared in between.
    EXPECT_TRUE(lookups.empty());
}

TEST_F(ConfigPreResolverTest, HostWithOnlyAnIpv6AddressTakesIt) {
    // Without the IPv4 entry the first lookup finds nothing and the resolver goes on to the second
    // family.
    aAnswers.clear();
    aaaaAnswers[kHost] = "2001:db8::5";
    const std::string out = run(document(vlessOutbound(kHost, R"({"network":"tcp"})")));
    EXPECT_EQ(out, document(vlessOutbound("2001:db8::5", R"({"network":"tcp"})")));
    // Two lookups still yield just two reports, one start and one outcome, because a report covers
    // the host rather than a single query.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].data.at("addressFamily"), "ipv6");
    EXPECT_EQ(reports[1].data.at("resolvedIp"), "2001:db8::5");
    // The order matters: IPv4 is asked first and IPv6 only serves as the second choice.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].family, "A");
    EXPECT_EQ(lookups[1].family, "AAAA");
}

// An unresolved host stays in the document, which comes back untouched, and is what the native
// host is then given as the server address.
TEST_F(ConfigPreResolverTest, UnresolvableHostLeavesTheDocumentAlone) {
    // A lookup that throws and one that finds nothing must look the same from outside: the same
    // text, the same failed report and no exception.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "lookup throws" : "lookup finds nothing");
        aAnswers.clear();
        lookupThrows = throws;
        reports.clear();
        // The TLS settings have no server name here, so this also shows that the name is filled in
        // only when the address was replaced.
        const std::string text =
            document(vlessOutbound(kHost, R"({"network":"tcp","security":"tls","tlsSettings":{}})"));
        const std::string out = run(text);
        EXPECT_EQ(out, text);
        EXPECT_EQ(ConfigPreResolver::extractServerIp(out), kHost);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].data, (Value{{"stage", "resolve"},
                                          {"status", "failed"},
                                          {"source", "app_dns"},
                                          {"serverHost", kHost},
                                          {"durationMs", 0}}));
    }
}

// Whatever the lookup path hands back is only text: nothing but an IP literal that names a host
// may reach the document.
TEST_F(ConfigPreResolverTest, AnswersThatAreNotUsableAddressesAreRefused) {
    const std::string text = document(vlessOutbound(kHost, R"({"network":"tcp"})"));
    // The values include a host name, a trailing space, a quote mark that would end the JSON
    // string if pasted in as text, an empty string, brackets, an incomplete address, both
    // unspecified addresses, a zone suffix and a port. Several begin with a good address, so
    // checking only the start of the text would let them through.
    for (const std::string bad :
         {"evil.example.net", "203.0.113.7 ", "203.0.113.7\",\"port\":1", "", "[2001:db8::1]",
          "203.0.113", "0.0.0.0", "::", "fe80::1%2", "203.0.113.7:443"}) {
        SCOPED_TRACE(bad);
        reports.clear();
        aAnswers[kHost] = bad;
        // The previous round left an IPv6 answer behind. It has to go, or the host would resolve
        // and the expected failure would not occur.
        aaaaAnswers.clear();
        EXPECT_EQ(run(text), text);
        EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "failed"}));

        // A refused IPv4 answer is no answer: the IPv6 lookup still runs.
        aaaaAnswers[kHost] = "2001:db8::7";
        EXPECT_EQ(run(text), document(vlessOutbound("2001:db8::7", R"({"network":"tcp"})")));
    }
}

TEST_F(ConfigPreResolverTest, AnswersAreWrittenInTheirStandardForm) {
    aAnswers.clear();
    // Upper-case digits and written-out zero groups come back as 2001:db8::9. Text is compared
    // exactly here, so a resolver that copied the answer unchanged would fail.
    aaaaAnswers[kHost] = "2001:DB8:0:0:0:0:0:9";
    EXPECT_EQ(run(document(vlessOutbound(kHost, "{}"))),
              document(vlessOutbound("2001:db8::9", "{}")));
}

// ---- records and currency ----------------------------------------------------------------------

TEST_F(ConfigPreResolverTest, ReportsALookupWithItsDurationAndPassesTheSessionOn) {
    // The manual clock advances by this amount inside the lookup, and the difference between start
    // and end then appears as a durationMs of 250.
    lookupTakes = 250ms;
    DnsResolveOptions options;
    options.recorder = recorder();
    options.connectionId = kConnectionId;
    options.isCurrent = [] { return true; };
    // The resulting document is ignored, as other tests cover it; this run is about the reports
    // and the options that reach the lookup.
    run(document(vlessOutbound(kHost, "{}")), std::move(options), GeoRegion::china);

    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) EXPECT_EQ(r.event, diagnostics::DiagnosticEvent::dnsResolve);
    EXPECT_EQ(reports[0].data, (Value{{"stage", "resolve"},
                                      {"status", "started"},
                                      {"source", "app_dns"},
                                      {"serverHost", kHost},
                                      {"connectionId", kConnectionId}}));
    EXPECT_EQ(reports[1].data, (Value{{"stage", "resolve"},
                                      {"status", "resolved"},
                                      {"source", "app_dns"},
                                      {"serverHost", kHost},
                                      {"durationMs", 250},
                                      {"resolvedIp", "203.0.113.7"},
                                      {"addressFamily", "ipv4"},
                                      {"connectionId", kConnectionId}}));
    // The IPv4 answer was usable, so no IPv6 lookup follows.
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].host, kHost);
    EXPECT_EQ(lookups[0].region, GeoRegion::china);
    EXPECT_EQ(lookups[0].connectionId, kConnectionId);
    EXPECT_TRUE(lookups[0].hasRecorder);
    EXPECT_TRUE(lookups[0].hasCurrencyTest);
    // A recorder in the options takes precedence, and the fallback is not even asked for.
    EXPECT_EQ(fallbackRecorderCalls, 0);
}

TEST_F(ConfigPreResolverTest, OnlyWellFormedConnectionIdsTravelInReports) {
    // Wrong in turn by upper case, by a length of 16, by a final "g", by being empty and by a
    // length of 33. A malformed id only drops its key: the report is still written and the
    // resolution continues.
    for (const std::string id : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef",
                                 "0123456789abcdef0123456789abcdeg", "",
                                 "0123456789abcdef0123456789abcdef0"}) {
        SCOPED_TRACE(id);
        reports.clear();
        DnsResolveOptions options;
        options.recorder = recorder();
        options.connectionId = id;
        run(document(vlessOutbound("192.0.2.1", "{}")), std::move(options));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].data.contains("connectionId"));
    }
}

// A stale attempt still resolves (its caller decides what to do with the result) but writes
// nothing into the diagnostics of the attempt that replaced it.
TEST_F(ConfigPreResolverTest, StaleAttemptResolvesWithoutReporting) {
    bool current = false;
    DnsResolveOptions options;
    options.recorder = recorder();
    // The function refers to the local variable, so copies of the options made for each run still
    // see later changes to it.
    options.isCurrent = [&current] { return current; };
    const std::string text = document(vlessOutbound(kHost, "{}"));
    EXPECT_EQ(run(text, options), document(vlessOutbound("203.0.113.7", "{}")));
    EXPECT_TRUE(reports.empty());

    // Superseded while its lookup runs: the start is reported, the outcome is not.
    current = true;
    onLookup = [&current] { current = false; };
    EXPECT_EQ(run(text, options), document(vlessOutbound("203.0.113.7", "{}")));
    EXPECT_EQ(statuses(), std::vector<std::string>{"started"});
}

TEST_F(ConfigPreResolverTest, WithoutARecorderTheFallbackIsUsedAndMayFail) {
    const std::string text = document(vlessOutbound(kHost, "{}"));
    EXPECT_EQ(run(text, DnsResolveOptions{}), document(vlessOutbound("203.0.113.7", "{}")));
    // Two reports but one request: the fallback recorder is obtained once for the run and then
    // reused, and the lookup receives a recorder as well.
    EXPECT_EQ(fallbackRecorderCalls, 1);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "resolved"}));
    EXPECT_TRUE(lookups.back().hasRecorder);

    reports.clear();
    // If no recorder can be obtained, the resolution goes on without reports and gives the same
    // document.
    fallbackRecorderThrows = true;
    EXPECT_EQ(run(text, DnsResolveOptions{}), document(vlessOutbound("203.0.113.7", "{}")));
    EXPECT_TRUE(reports.empty());
}

TEST_F(ConfigPreResolverTest, RecorderThatThrowsDoesNotStopTheResolution) {
    DnsResolveOptions options;
    // This recorder throws on each report, so the exception must be swallowed at the start as well
    // as at the outcome for the address still to be replaced.
    options.recorder = [](diagnostics::DiagnosticEvent, const Value&) {
        throw CodedError("recorder_broken");
    };
    EXPECT_EQ(run(document(vlessOutbound(kHost, "{}")), std::move(options)),
              document(vlessOutbound("203.0.113.7", "{}")));
}

// ---- documents that are not of the expected form -----------------------------------------------

TEST_F(ConfigPreResolverTest, DocumentsWithNothingToWalkComeBackUnchanged) {
    // A null root, a missing or null list and an empty list all count as having nothing to do, not
    // as errors. A root or list of another kind fails instead, as the next test shows.
    for (const std::string text : {"null", "{}", R"({"outbounds":null})", R"({"outbounds":[]})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), text);
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(ConfigPreResolverTest, MalformedDocumentsFailWithAJsonCode) {
    struct Case {
        std::string text;
        const char* code;
    };
    // The first two rows cannot be parsed; the others parse but have a wrong kind at some level,
    // from the root down to the address. A null in several of these places is accepted elsewhere
    // in these tests, but a number, list or object of the wrong kind is not passed over.
    for (const Case& c : std::vector<Case>{
             {"{\"outbounds\":[", json::kMalformed},
             {"not json", json::kMalformed},
             {"[]", json::kWrongType},
             {R"({"outbounds":{}})", json::kWrongType},
             {R"({"outbounds":[7]})", json::kWrongType},
             {R"({"outbounds":[{"settings":[]}]})", json::kWrongType},
             {R"({"outbounds":[{"settings":{"vnext":{}}}]})", json::kWrongType},
             {R"({"outbounds":[{"settings":{"servers":["node.example.com"]}}]})", json::kWrongType},
             {R"({"outbounds":[{"settings":{"servers":[{"address":7}]}}]})", json::kWrongType},
         }) {
        SCOPED_TRACE(c.text);
        DnsResolveOptions options;
        options.recorder = recorder();
        EXPECT_EQ(testing::codeOfTask(makeResolver().resolve(c.text, GeoRegion::global, options),
                                      kTestLimit),
                  c.code);
    }
    // The wrapping adds ten characters, so the text exceeds the limit by ten. It is otherwise
    // valid JSON, which leaves its size as the reason for the error.
    const std::string huge = "{\"pad\":\"" + std::string(kMaxPreparedConfigChars, 'x') + "\"}";
    EXPECT_EQ(testing::codeOfTask(makeResolver().resolve(huge, GeoRegion::global), kTestLimit),
              json::kTooLarge);
}

// ---- server address ----------------------------------------------------------------------------

TEST(ConfigPreResolverExtractTest, TakesTheFirstUsableProxyServer) {
    // Unlike resolving, extraction reports trouble as an empty result and does not throw, even for
    // text that is not JSON. Only outbounds tagged "proxy" are considered, and only the first
    // server of each: an unusable one leads to the next proxy outbound, not to the next server. An
    // empty vnext list still takes precedence over servers, so the address "s" is not found.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"builder_document", document(vlessOutbound(kHost, "{}")), kHost},
             {"servers_list", R"({"outbounds":[{"tag":"proxy","settings":{"servers":[{"address":"a"},{"address":"b"}]}}]})", "a"},
             {"proxy_after_others", R"({"outbounds":[{"tag":"direct","settings":{"servers":[{"address":"d"}]}},{"tag":"proxy","settings":{"vnext":[{"address":"p"}]}}]})", "p"},
             {"unusable_proxy_passed_over", R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":""}]}},{"tag":"proxy","settings":{"vnext":[{"address":7}]}},{"tag":"proxy","settings":{"vnext":[{"address":"second"}]}}]})", "second"},
             {"first_server_only", R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"port":1},{"address":"later"}]}}]})", std::nullopt},
             {"empty_vnext_hides_servers", R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[],"servers":[{"address":"s"}]}}]})", std::nullopt},
             {"no_proxy", R"({"outbounds":[{"tag":"direct","settings":{"servers":[{"address":"d"}]}}]})", std::nullopt},
             {"outbounds_not_a_list", R"({"outbounds":{"tag":"proxy"}})", std::nullopt},
             {"entries_of_other_kinds", R"({"outbounds":[null,3,{"tag":"proxy","settings":[]},{"tag":"proxy","settings":{"vnext":[5]}}]})", std::nullopt},
             {"root_a_list", "[]", std::nullopt},
             {"not_json", "{\"outbounds\":", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConfigPreResolver::extractServerIp(c.text), c.expected);
    }
}

// ---- server name -------------------------------------------------------------------------------

TEST(ConfigPreResolverServerNameTest, FillsOnlyAnEmptyTlsOrRealityName) {
    // The security value decides which settings object is examined, so with reality a name under
    // tlsSettings does not count and realitySettings is added with "h". A null name is treated
    // like an empty one. Settings that are not an object are left as they are, without an error.
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    for (const Case& c : std::vector<Case>{
             {"no_stream_settings", R"({"tag":"proxy"})", R"({"tag":"proxy"})"},
             {"stream_settings_not_an_object", R"({"streamSettings":"tls"})", R"({"streamSettings":"tls"})"},
             {"no_security", R"({"streamSettings":{"network":"ws"}})", R"({"streamSettings":{"network":"ws"}})"},
             {"security_none", R"({"streamSettings":{"security":"none"}})", R"({"streamSettings":{"security":"none"}})"},
             {"tls_name_kept", R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"sni"}}})", R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"sni"}}})"},
             {"tls_null_name", R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":null}}})", R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"h"}}})"},
             {"reality_added", R"({"streamSettings":{"security":"reality","network":"tcp"}})", R"({"streamSettings":{"security":"reality","network":"tcp","realitySettings":{"serverName":"h"}}})"},
             {"reality_looks_at_its_own_settings", R"({"streamSettings":{"security":"reality","tlsSettings":{"serverName":"x"}}})", R"({"streamSettings":{"security":"reality","tlsSettings":{"serverName":"x"},"realitySettings":{"serverName":"h"}}})"},
             {"settings_of_another_kind_left", R"({"streamSettings":{"security":"tls","tlsSettings":[]}})", R"({"streamSettings":{"security":"tls","tlsSettings":[]}})"},
         }) {
        SCOPED_TRACE(c.name);
        Value outbound = Value::parse(c.before);
        // Changes the outbound in place, so the value is serialised afterwards and compared as
        // text, which also checks where a new key was inserted.
        ConfigPreResolver::setServerName(outbound, "h");
        EXPECT_EQ(outbound.dump(), c.after);
    }
}

}  // namespace
}  // namespace zorv::vpn
