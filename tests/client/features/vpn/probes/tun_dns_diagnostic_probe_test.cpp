// The in-tunnel DNS diagnostic probe against a scripted UDP DNS server on loopback and a
// scripted system resolver, budgets on a manual clock: the records of both questions, the
// datagrams that are not the awaited reply, time-out, cancellation and revocation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/probes/tun_dns_diagnostic_probe.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/net/socket_error.h"
#include "platform/providers/provider_container.h"
#include "tests/client/features/vpn/probes/diagnostic_dns_message.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::DnsRecord;
using testing::DnsReply;

// Both bytes of the identifier are 0x42, so a literal such as "\x42\x42garbage" carries it in
// either byte order. The probe gets this value through deps.queryId, which lets the tests compare
// the sent query byte for byte.
constexpr std::uint16_t kQueryId = 0x4242;

// A lease that keeps what it is given; revoke() ends it as the diagnostics service would.
class RecordingLease final : public diagnostics::TunDiagnosticObservationLease {
public:
    bool isActive() const override { return active; }
    void record(const json::Value& data) override {
        // The throw comes before the check of the active flag, so a failing recorder stores
        // nothing whether or not the lease has ended.
        if (failRecords) throw std::runtime_error("recorder_failed");
        if (active) records.push_back(data);
    }
    std::function<void()> listenRevocation(
        std::function<void(const std::string&)> onRevoked) override {
        // Listening on an ended lease reports the end at once, inside this call, and still returns
        // a callable function, so the caller can unsubscribe without asking which case it met.
        if (!active) {
            onRevoked("lease_revoked");
            return [] {};
        }
        const int id = nextId++;
        listeners[id] = std::move(onRevoked);
        // Erasing an id that is gone does nothing, so this may run after revoke() has emptied the
        // map, or more than once. It holds a plain pointer to the lease and must not be called
        // after the lease is destroyed.
        return [this, id] { listeners.erase(id); };
    }
    void dispose() override { revoke(); }

    void revoke() {
        if (!active) return;
        // The flag drops before the callbacks run, so a listener that asks isActive() or calls
        // revoke() again meets an ended lease.
        active = false;
        // The listeners are moved out because a callback may unsubscribe: its erase then works on
        // the emptied member and not on the map the loop walks. clear() follows since a moved-from
        // map has no promised content.
        auto list = std::move(listeners);
        listeners.clear();
        for (auto& entry : list) entry.second("lease_revoked");
    }

    bool active = true;
    bool failRecords = false;
    std::vector<json::Value> records;
    // Subscriptions still open. Tests check that it is empty to show that a finished run has
    // unsubscribed.
    std::map<int, std::function<void(const std::string&)>> listeners;
    int nextId = 0;
};

// A system resolver whose lookups wait until the test answers them.
class ScriptedResolver final : public net::SystemResolver {
public:
    // This is a plain function that returns a task, not a coroutine, so host and family are noted
    // during the call itself. The task stays unfinished until answer() or fail() completes the
    // completer added here.
    QCoro::Task<std::vector<net::IpAddress>> lookup(std::string host,
                                                    net::AddressFamily family) override {
        hosts.push_back(host);
        families.push_back(family);
        pending.emplace_back();
        return async::toTask(pending.back().future());
    }

    // Completes the lookups asked for so far; one that starts later adds a new completer and waits
    // for another call. The list is not emptied, so a second call completes the same completers
    // again, as the fixture's destructor does after a test that has already answered.
    void answer(std::vector<net::IpAddress> addresses) {
        for (auto& p : pending) p.complete(addresses);
    }
    void fail(std::exception_ptr error) {
        for (auto& p : pending) p.completeError(error);
    }

    std::vector<std::string> hosts;
    std::vector<net::AddressFamily> families;
    std::vector<async::Completer<std::vector<net::IpAddress>>> pending;
};

// One UDP socket on a loopback address, driven by the Qt loop.
class LoopbackUdp {
public:
    explicit LoopbackUdp(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves the port at 0, which lets the kernel pick a free one.
        // getsockname() below reads the choice back, so no fixed port number has to be free on the
        // machine.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("bind");
        }
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~LoopbackUdp() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it twice, the second time
    // perhaps hitting an unrelated file that was given the same number.
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    void sendTo(const sockaddr_in& to, const QByteArray& datagram) const {
        ::sendto(fd_, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A DNS server over UDP that answers each query with the datagrams of its script, in order;
// a step may send from another socket (another source) instead of its own.
class ScriptedUdpDnsServer {
public:
    struct Step {
        QByteArray datagram;
        bool fromOtherSource = false;
    };

    ScriptedUdpDnsServer() : notifier_(socket_.fd(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { onQuery(); });
    }

    std::uint16_t port() const { return socket_.port(); }

    // Sent from the first step to the last for each query received. Left empty, the server takes
    // the query and stays silent, which the time-out and cancel tests rely on.
    std::vector<Step> script;
    std::vector<QByteArray> queries;

private:
    void onQuery() {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // One activation reads one datagram and keeps the sender's address, since the script is
        // sent back to it. An empty datagram gives n = 0 and still counts as a query; a negative n
        // means nothing was read and is ignored.
        const ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;
        queries.emplace_back(buffer, static_cast<qsizetype>(n));
        for (const auto& step : script) {
            (step.fromOtherSource ? other_ : socket_).sendTo(from, step.datagram);
        }
    }

    // Must stay above notifier_: members are built in this order, so the descriptor exists when
    // the constructor hands it to the notifier, and the notifier is destroyed before the
    // descriptor is closed.
    LoopbackUdp socket_;
    LoopbackUdp other_{"127.0.0.2"};
    QSocketNotifier notifier_;
};

QByteArray validReply(std::uint16_t id = kQueryId, int records = 2) {
    DnsReply reply;
    reply.id = id;
    for (int i = 0; i < records; ++i) reply.answers.push_back(DnsRecord::a("example.com"));
    return reply.bytes();
}

// "target:phase:status:cause[:count][:errorClass]" of every record.
std::vector<std::string> summary(const std::vector<json::Value>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        std::string line =
            r.at("target").get<std::string>() + ":" + r.at("phase").get<std::string>() + ":" +
            r.at("status").get<std::string>() + ":" + r.at("cause").get<std::string>();
        // Both fields are optional and are left out of the line when the record lacks them. A
        // truncated reply gives "google_udp_dns:dns_response:invalid_response:dns_truncated:0",
        // where the last part is the count.
        if (r.contains("count")) line += ":" + std::to_string(r.at("count").get<std::int64_t>());
        if (r.contains("errorClass")) line += ":" + r.at("errorClass").get<std::string>();
        lines.push_back(line);
    }
    return lines;
}

// The six records a run writes before start() returns: the UDP part gets as far as waiting for its
// reply, then the lookup starts. Tests append their own endings to these, and the size serves as
// the number of records to wait for.
const std::vector<std::string> kUdpOpening = {
    "google_udp_dns:udp_bind:started:fixed_example_a_udp",
    "google_udp_dns:udp_bind:completed:socket_bound",
    "google_udp_dns:dns_query:started:fixed_example_a_udp",
    "google_udp_dns:dns_query:completed:datagram_submitted",
    "google_udp_dns:dns_response:started:awaiting_fixed_response",
    "system_dns:system_lookup:started:fixed_example_a_lookup",
};

class TunDnsDiagnosticProbeTest : public ::testing::Test {
protected:
    ~TunDnsDiagnosticProbeTest() override {
        // Lookups still waiting are answered late (and dropped), and every part of a run has
        // let go of it before the next case.
        resolver->answer({});
        if (run) {
            // Resetting the fixture's pointer is not enough while work in the loop still holds the
            // run, so the weak pointer shows when the last owner is gone. EXPECT_TRUE is used
            // because the ASSERT macros cannot stand in a destructor.
            std::weak_ptr<TunDnsDiagnosticRun> weak = run;
            run.reset();
            EXPECT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
        }
    }

    std::shared_ptr<TunDnsDiagnosticRun> start() {
        TunDnsDiagnosticDependencies deps;
        deps.clock = clock;
        deps.resolver = resolver;
        deps.queryId = [] { return kQueryId; };
        // The probe is a local that ends with this function, so the run has to carry on without
        // it. Its 4 s budget is counted on the manual clock, which is why the time-out test takes
        // no real seconds.
        TunDnsDiagnosticProbe probe(4s, net::IpAddress::v4(127, 0, 0, 1), server.port(), deps);
        // The owner check reads the flag whenever the run asks, so a test can clear it in the
        // middle of a run to play an owner that has let go.
        run = probe.start([this] { return current; }, lease);
        return run;
    }

    bool waitForRecords(std::size_t count) {
        // Pumping moves sockets and coroutines but not the manual clock, so waiting here uses up
        // none of the run's budget.
        return ::zorv::testing::pumpUntil([&] { return lease->records.size() >= count; });
    }

    void waitDone() {
        auto done = run->done();
        // ASSERT_TRUE returns from this helper alone, which is why the helper is void; the checks
        // that follow in the test still run after a failure.
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return done.isCompleted(); }));
    }

    std::vector<std::string> lines() const { return summary(lease->records); }

    void expectAllSafe() const {
        for (const auto& r : lease->records) {
            EXPECT_TRUE(diagnostics::isSafeDiagnosticData(r)) << r.dump();
        }
    }

    std::vector<std::string> opening(std::vector<std::string> rest) const {
        auto all = kUdpOpening;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }

    ScriptedUdpDnsServer server;
    // The clock lasts for the whole test, while the loops over cases replace the lease and the
    // resolver. A case therefore starts at whatever time the one before it left.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
    std::shared_ptr<RecordingLease> lease = std::make_shared<RecordingLease>();
    std::shared_ptr<TunDnsDiagnosticRun> run;
    bool current = true;
};

TEST_F(TunDnsDiagnosticProbeTest, BothQuestionsAnsweredGiveOneResultEach) {
    server.script = {{validReply()}};
    start();
    EXPECT_EQ(lines(), kUdpOpening);
    ASSERT_EQ(resolver->hosts, std::vector<std::string>{"example.com"});
    EXPECT_EQ(resolver->families[0], net::AddressFamily::ipv4);
    // Two IPv4 addresses and one IPv6 address are given, and the record below counts 2: the IPv6
    // one does not count for an A lookup.
    resolver->answer({net::IpAddress::v4(192, 0, 2, 1), net::IpAddress::v4(192, 0, 2, 2),
                      *net::IpAddress::parse("2001:db8::1")});
    waitDone();

    // The lookup line comes first because answer() completes it on the spot, while the server's
    // reply is read once waitDone() pumps the loop.
    EXPECT_EQ(lines(), opening({
                           "system_dns:system_lookup:lookup_completed:system_a_result:2",
                           "google_udp_dns:dns_response:protocol_verified:dns_complete_answer:2",
                       }));
    ASSERT_EQ(server.queries.size(), 1u);
    EXPECT_EQ(server.queries[0], diagnosticDnsQuery(kQueryId));
    const auto& result = lease->records.back();
    std::vector<std::string> keys;
    // The keys are compared as a list in iteration order, so an added, a missing and a moved field
    // each fail the test.
    for (const auto& item : result.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "source", "target", "phase", "status",
                                              "cause", "component", "scope", "evidence", "mapping",
                                              "addressFamily", "durationMs", "count"}));
    EXPECT_EQ(result.at("stage"), "diagnostic_tun_dns");
    EXPECT_EQ(result.at("source"), "app_observer");
    EXPECT_EQ(result.at("component"), "dns_udp");
    EXPECT_EQ(result.at("scope"), "udp_fixed_resolver_unmapped");
    EXPECT_EQ(result.at("evidence"), "bounded_dns_datagram");
    EXPECT_EQ(result.at("mapping"), "unavailable");
    EXPECT_EQ(result.at("addressFamily"), "ipv4");
    // Index 6 is the first record after the six of the opening, here the lookup result.
    const auto& system = lease->records[6];
    EXPECT_EQ(system.at("component"), "system_resolver");
    EXPECT_EQ(system.at("scope"), "system_lookup_unmapped");
    EXPECT_EQ(system.at("evidence"), "resolver_future_not_cancellable");
    expectAllSafe();
    // A finished run must leave neither a listener nor a timer behind, or a later revocation or
    // clock step would still reach it.
    EXPECT_TRUE(lease->listeners.empty());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

// Datagrams that are not the awaited reply never end the wait, however short they are or
// whoever sent them; the reply with the query's identifier from the resolver does.
TEST_F(TunDnsDiagnosticProbeTest, OnlyTheResolversReplyWithTheQueryIdentifierIsRead) {
    struct Case {
        std::string name;
        std::vector<ScriptedUdpDnsServer::Step> before;
        std::int64_t unmatched;
    };
    // In "short_then_wrong_id" the one-byte datagram and the reply with 0x1111 are both skipped,
    // then the appended reply ends the wait, so the summary says 2. Skipped datagrams are reported
    // after the result, not one by one.
    const std::vector<Case> cases = {
        {"one_byte_from_resolver", {{QByteArray(1, '\x42')}}, 1},
        {"empty_from_resolver", {{QByteArray()}}, 1},
        {"wrong_id_from_resolver", {{validReply(0x1111)}}, 1},
        {"short_then_wrong_id", {{QByteArray(1, '\x42')}, {validReply(0x1111)}}, 2},
        {"right_id_from_another_source", {{validReply(), true}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lease = std::make_shared<RecordingLease>();
        resolver = std::make_shared<ScriptedResolver>();
        server.script = c.before;
        // This reply holds one record, while the one from the other source holds two. The expected
        // count of 1 thus shows which of them was read, although both carry the right identifier.
        server.script.push_back({validReply(kQueryId, 1)});
        start();
        resolver->answer({net::IpAddress::v4(192, 0, 2, 1)});
        waitDone();
        EXPECT_EQ(lines(),
                  opening({
                      "system_dns:system_lookup:lookup_completed:system_a_result:1",
                      "google_udp_dns:dns_response:protocol_verified:dns_complete_answer:1",
                      "google_udp_dns:summary:observed:unmatched_datagrams:" +
                          std::to_string(c.unmatched),
                  }));
        expectAllSafe();
        std::weak_ptr<TunDnsDiagnosticRun> weak = run;
        run.reset();
        // The next case swaps the lease, the resolver and the script, so the old run must be gone
        // before that.
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

TEST_F(TunDnsDiagnosticProbeTest, RepliesThatEndTheWaitWithoutAValidAnswer) {
    QByteArray oversized = validReply();
    // Zero bytes pad the reply to one byte over the limit. Its start is still a valid reply with
    // the right identifier, so size is the one reason left to refuse it.
    oversized.append(QByteArray(kDiagnosticDnsMaxMessageBytes + 1 - oversized.size(), '\0'));
    QByteArray truncated = validReply();
    // Byte 2 of a DNS header holds the first half of the flags: 0x83 is 1000 0011, a response with
    // TC and RD set.
    truncated[2] = static_cast<char>(0x83);  // TC
    QByteArray nameError = DnsReply{}.bytes();
    // Byte 3 holds the second half of the flags: 0x83 sets RA and puts 3 in the low four bits,
    // which the expected cause repeats as dns_rcode_3.
    nameError[3] = static_cast<char>(0x83);  // RCODE 3

    // The 32 wrong identifiers use up the datagram limit, so the valid reply behind them comes too
    // late: the run ends with dns_datagram_limit and reports 32 unmatched.
    std::vector<ScriptedUdpDnsServer::Step> thirtyTwoUnmatched(32, {validReply(0x1111)});
    thirtyTwoUnmatched.push_back({validReply()});

    struct Case {
        std::string name;
        std::vector<ScriptedUdpDnsServer::Step> script;
        std::vector<std::string> ending;
    };
    // The garbage case starts with the right identifier, so it is taken as the reply and ends the
    // wait as invalid. With another identifier it would be skipped like the datagrams of the test
    // above.
    const std::vector<Case> cases = {
        {"garbage_with_the_right_id",
         {{QByteArray("\x42\x42garbage")}},
         {"google_udp_dns:dns_response:invalid_response:dns_response_invalid:0"}},
        {"truncated",
         {{truncated}},
         {"google_udp_dns:dns_response:invalid_response:dns_truncated:0"}},
        {"name_error",
         {{nameError}},
         {"google_udp_dns:dns_response:invalid_response:dns_rcode_3:0"}},
        {"over_16384_bytes",
         {{oversized}},
         {"google_udp_dns:dns_response:invalid_response:dns_message_limit:0"}},
        {"reply_as_the_33rd_datagram",
         thirtyTwoUnmatched,
         {"google_udp_dns:dns_response:invalid_response:dns_datagram_limit:0",
          "google_udp_dns:summary:observed:unmatched_datagrams:32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lease = std::make_shared<RecordingLease>();
        resolver = std::make_shared<ScriptedResolver>();
        server.script = c.script;
        start();
        // An empty answer settles the lookup before the loop is pumped, so its line comes before
        // the ending of the UDP part in each case.
        resolver->answer({});
        waitDone();
        auto expected = opening({"system_dns:system_lookup:empty_result:dns_empty_result:0"});
        expected.insert(expected.end(), c.ending.begin(), c.ending.end());
        EXPECT_EQ(lines(), expected);
        expectAllSafe();
        std::weak_ptr<TunDnsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

TEST_F(TunDnsDiagnosticProbeTest, SystemLookupOutcomes) {
    std::vector<net::IpAddress> many;
    for (int i = 1; i <= 33; ++i)
        many.push_back(net::IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(i)));
    struct Case {
        std::string name;
        std::function<void(ScriptedResolver&)> outcome;
        std::string line;
    };
    // An errno carried by the ResolveError shows up in the cause, as 24 does in "pos_24"; without
    // one the cause says "unavailable", and the codes -2 and -11 do not appear. An error of
    // another type gives the plain cause dns_lookup_failed with class unknown.
    const std::vector<Case> cases = {
        {"ipv6_only",
         [](ScriptedResolver& r) { r.answer({*net::IpAddress::parse("2001:db8::1")}); },
         "system_dns:system_lookup:empty_result:dns_empty_result:0"},
        {"33_addresses", [&](ScriptedResolver& r) { r.answer(many); },
         "system_dns:system_lookup:invalid_response:dns_candidate_limit"},
        {"32_addresses",
         [&](ScriptedResolver& r) {
             r.answer({many.begin(), many.begin() + 32});
         },
         "system_dns:system_lookup:lookup_completed:system_a_result:32"},
        {"name_not_found",
         [](ScriptedResolver& r) {
             r.fail(std::make_exception_ptr(net::ResolveError("name_not_found", -2)));
         },
         "system_dns:system_lookup:failed:io_socket_os_code_unavailable:dns_lookup_exception"},
        {"resolver_errno",
         [](ScriptedResolver& r) {
             r.fail(std::make_exception_ptr(net::ResolveError("resolve_failed", -11, 24)));
         },
         "system_dns:system_lookup:failed:io_socket_os_code_pos_24:dns_lookup_exception"},
        {"other_failure",
         [](ScriptedResolver& r) { r.fail(std::make_exception_ptr(CodedError("something_else"))); },
         "system_dns:system_lookup:failed:dns_lookup_failed:unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lease = std::make_shared<RecordingLease>();
        resolver = std::make_shared<ScriptedResolver>();
        server.script = {};  // the UDP part waits
        start();
        c.outcome(*resolver);
        // The outcome is recorded within the call that delivers it, so the lines are compared
        // before the loop is pumped.
        EXPECT_EQ(lines(), opening({c.line}));
        // The lookup already has its final record, so this cancel adds a line for the UDP part
        // alone.
        run->cancel("observation_complete");
        waitDone();
        EXPECT_EQ(lines(),
                  opening({c.line, "google_udp_dns:dns_response:cancelled:observation_complete"}));
        expectAllSafe();
        std::weak_ptr<TunDnsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

TEST_F(TunDnsDiagnosticProbeTest, ASilentResolverTimesOutAfterTheBudget) {
    start();
    ASSERT_TRUE(waitForRecords(kUdpOpening.size()));
    // One millisecond short of the 4 s budget the run must still be going; the next step reaches
    // the limit exactly.
    clock->advance(3999ms);
    EXPECT_FALSE(run->done().isCompleted());
    clock->advance(1ms);
    waitDone();
    EXPECT_EQ(lines(), opening({
                           "google_udp_dns:dns_response:timeout:sequence_timeout:timeout",
                           "system_dns:system_lookup:timeout:sequence_timeout:timeout",
                       }));
    // A late lookup result and a late reply change nothing.
    resolver->answer({net::IpAddress::v4(192, 0, 2, 1)});
    clock->advance(10s);
    EXPECT_EQ(lease->records.size(), kUdpOpening.size() + 2);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    expectAllSafe();
}

TEST_F(TunDnsDiagnosticProbeTest, CancelReasonsAndRepeatedCancels) {
    struct Case {
        std::string reason;
        std::string cause;
    };
    // A reason outside the probe's known set, such as "lease_unavailable" or the empty string, is
    // recorded as owner_cancelled; the other two pass through unchanged.
    const std::vector<Case> cases = {{"lease_unavailable", "owner_cancelled"},
                                     {"", "owner_cancelled"},
                                     {"lease_replaced", "lease_replaced"},
                                     {"session_changed", "session_changed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        lease = std::make_shared<RecordingLease>();
        resolver = std::make_shared<ScriptedResolver>();
        start();
        run->cancel(c.reason);
        // The first cancel decides: this second reason must neither change the cause nor add a
        // record.
        run->cancel("sequence_timeout");
        waitDone();
        resolver->answer({});
        EXPECT_EQ(lines(), opening({
                               "google_udp_dns:dns_response:cancelled:" + c.cause,
                               "system_dns:system_lookup:cancelled:" + c.cause,
                           }));
        std::weak_ptr<TunDnsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

TEST_F(TunDnsDiagnosticProbeTest, AnInactiveLeaseAtTheStartWritesNothing) {
    lease->active = false;
    start();
    // The run is complete as soon as start() returns, with no lookup asked and no timer left.
    EXPECT_TRUE(run->done().isCompleted());
    EXPECT_TRUE(lease->records.empty());
    EXPECT_TRUE(resolver->hosts.empty());
    EXPECT_TRUE(server.queries.empty());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TunDnsDiagnosticProbeTest, AnOwnerThatLetGoStopsTheRunWithinOnePoll) {
    start();
    ASSERT_TRUE(waitForRecords(kUdpOpening.size()));
    current = false;
    // One poll of the owner check falls within 25 ms. Unlike cancel(), losing the owner ends the
    // run without a closing record.
    clock->advance(25ms);
    waitDone();
    EXPECT_EQ(lines(), kUdpOpening);
    EXPECT_TRUE(lease->listeners.empty());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TunDnsDiagnosticProbeTest, ARevokedLeaseStopsTheRunWithoutMoreRecords) {
    server.script = {};
    start();
    ASSERT_TRUE(waitForRecords(kUdpOpening.size()));
    // The clock is not moved after this, so neither the poll nor the budget can end the run; the
    // revocation listener has to.
    lease->revoke();
    waitDone();
    resolver->answer({net::IpAddress::v4(192, 0, 2, 1)});
    EXPECT_EQ(lines(), kUdpOpening);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(TunDnsDiagnosticProbeTest, AFailingRecorderDoesNotStopTheRun) {
    lease->failRecords = true;
    server.script = {{validReply()}};
    start();
    resolver->answer({net::IpAddress::v4(192, 0, 2, 1)});
    // Both questions get their answer and the clock stands still, so the run reaches its end
    // through the replies even though its records throw.
    waitDone();
    EXPECT_TRUE(lease->records.empty());
}

// The probe carries its settings whatever the platform identity; only the session controller
// decides whether it runs (under the Windows identity).
TEST(TunDnsDiagnosticProbeProviderTest, AsksTheBuiltInResolverOnPort53Within4s) {
    // The two platform flags are overridden as opposites, so the container describes one platform
    // at a time; the settings must come out the same for both.
    for (const bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "macos");
        providers::ProviderContainer container(
            {vpnPlatformIsWindowsProvider.overrideWithValue(windows),
             vpnPlatformIsMacOSProvider.overrideWithValue(!windows)});
        const auto probe = container.read(tunDnsDiagnosticProbeProvider);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->budget(), 4s);
        EXPECT_EQ(probe->resolverPort(), 53);
        EXPECT_EQ(probe->resolverAddress().toString(), "8.8.8.8");
    }
}

}  // namespace
}  // namespace zorv::vpn
