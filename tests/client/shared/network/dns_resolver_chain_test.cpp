// The resolution chain against loopback resolvers: the order of its steps per region, how each
// DoH or TCP answer moves it on or ends it, names that never leave the process, and the
// system step's address family.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/async/run_task.h"
#include "tests/client/shared/network/dns_resolver_fixture.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn::test {
namespace {

using async::runTask;
using net::AddressFamily;
using testing::DnsTcpScript;
using testing::HttpTestRoute;

// Indexed by step number, so the order here is the order of the chain: 0 and 1 are DoH, 2 and 3
// TCP, 4 the system resolver. Bare step numbers in the tests below, such as stepLine(3, ...), rely
// on these positions.
constexpr const char* kComponents[] = {"doh_primary", "doh_secondary", "tcp_primary",
                                       "tcp_secondary", "system"};
// Runs parallel to kComponents: entry i is the transport of component i, so a step inserted in one
// array has to be inserted in the other.
constexpr const char* kTransports[] = {"doh_https", "doh_https", "dns_tcp", "dns_tcp",
                                       "system_dns"};
// Has to equal the length of both arrays above, since the loops index them up to kSteps - 1.
constexpr int kSteps = 5;

// Builds the text that trail() makes from one record, so expected and recorded trails compare as
// plain strings. stepLine(2, "failed") gives "dns_fallback tcp_primary dns_tcp failed"; summary
// changes the stage word and nothing else.
std::string stepLine(int step, const std::string& status, bool summary = false) {
    return std::string(summary ? "dns_fallback.summary " : "dns_fallback ") + kComponents[step] +
           " " + kTransports[step] + " " + status;
}

// A plain function and not a coroutine: it returns the resolver's own task and holds nothing
// itself. Callers may therefore pass a temporary resolver inside the runTask expression, because
// the temporary lives until that whole expression, and so the resolution, has ended.
QCoro::Task<std::optional<std::string>> resolveOfType(const DnsResolver& resolver, int type,
                                                      std::string host, GeoRegion region,
                                                      DnsResolveOptions options = {}) {
    if (type == kDnsTypeAaaa)
        return resolver.resolveAaaa(std::move(host), region, std::move(options));
    return resolver.resolve(std::move(host), region, std::move(options));
}

// --- Order of the steps ----------------------------------------------------------------------

struct ChainCase {
    GeoRegion region;
    int answeringStep;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to name the parameter in
// failure messages instead of dumping its bytes.
void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << wireName(c.region) << " " << kComponents[c.answeringStep];
}

class DnsResolverChain : public DnsResolverTest, public ::testing::WithParamInterface<ChainCase> {};

// Runs one resolution in which the steps before the chosen one fail, then checks it from three
// sides: the address returned, the trail of records, and what each server or fake saw. The result
// alone would not show a step that was asked needlessly and then ignored.
TEST_P(DnsResolverChain, AsksTheRegionsResolversInOrderUntilOneAnswers) {
    const auto [region, answering] = GetParam();
    ResolverPeer& first = firstParty(region);
    ResolverPeer& second = secondParty(region);
    // Steps before the answering one fail; it and every later one would answer with an
    // address of its own, so a step asked out of turn shows in the result.
    const auto address = [](int step) { return "192.0.2." + std::to_string(step + 1); };
    const auto dohRoute = [&](int step) {
        return step < answering ? HttpTestRoute::respond(503, "busy")
                                : HttpTestRoute::json(200, dohAnswer(kDnsTypeA, address(step)));
    };
    // Failing TCP steps send a well-formed reply with code 2, the same reply as the ServerFailure
    // case further down, which hands the chain on. Code 3 would not do here, since it ends the
    // resolution.
    const auto tcpScript = [&](int step) {
        return step < answering ? DnsTcpScript::answer(2) : tcpAnswer(kDnsTypeA, address(step));
    };
    first.doh.setRoute("/resolve", dohRoute(0));
    // The second party's path depends on the region: "/resolve" for china, "/dns-query" for
    // global. A route set on the other path would leave the default 404 in place and fail the
    // step.
    second.doh.setRoute(secondPath(region), dohRoute(1));
    first.tcp.setScript(tcpScript(2));
    second.tcp.setScript(tcpScript(3));
    // The system answer is scripted in every case, also where an earlier step should win, so a
    // lookup made out of turn succeeds and is counted in calls().
    system->answer("node.test", AddressFamily::ipv4, {*net::IpAddress::parse(address(4))});
    for (ResolverPeer* other : allParties()) {
        if (other == &first || other == &second) continue;
        other->doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(1, "198.51.100.1")));
        other->doh.setRoute("/dns-query", HttpTestRoute::json(200, dohAnswer(1, "198.51.100.1")));
        other->tcp.setScript(tcpAnswer(kDnsTypeA, "198.51.100.1"));
    }

    const auto result =
        runTask(makeResolver().resolve("node.test", region, recording()), kTestLimit);

    EXPECT_EQ(result, address(answering));
    std::vector<std::string> expectedTrail;
    // Each step reached leaves two records, so the trail holds 2 * (answering + 1) lines plus the
    // summary. For answering == 1 that is started and failed for doh_primary, started and resolved
    // for doh_secondary, then the summary: five in all.
    for (int step = 0; step <= answering; ++step) {
        expectedTrail.push_back(stepLine(step, "started"));
        expectedTrail.push_back(stepLine(step, step == answering ? "resolved" : "failed"));
    }
    // The summary carries the component and transport of the step that answered, not those of the
    // last step in the chain.
    expectedTrail.push_back(stepLine(answering, "resolved", true));
    EXPECT_EQ(trail(), expectedTrail);

    // Each step asked its own party once, the way that step speaks; later steps nobody.
    const std::vector<std::size_t> asked = {first.doh.requestCount(), second.doh.requestCount(),
                                            first.tcp.queryCount(), second.tcp.queryCount(),
                                            system->calls().size()};
    std::vector<std::size_t> expectedAsked;
    // For answering == 2 this gives {1, 1, 1, 0, 0}: one request for each step reached, so a retry
    // within a step fails the test just as a skipped step does.
    for (int step = 0; step < kSteps; ++step) expectedAsked.push_back(step <= answering ? 1 : 0);
    // An assertion and not an expectation, because the at(0) calls below need the requests counted
    // here to exist.
    ASSERT_EQ(asked, expectedAsked);
    // The whole query is compared byte for byte, so this holds only while buildDnsQuery gives the
    // same bytes for the same name and type. A query id that changed from call to call would break
    // the two TCP checks.
    const std::string query = buildDnsQuery("node.test", kDnsTypeA).toStdString();
    if (answering >= 0) {
        const auto request = first.doh.requests().at(0);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/resolve?name=node.test&type=1");
        EXPECT_EQ(request.header("Accept"), "application/dns-json");
    }
    if (answering >= 1) {
        EXPECT_EQ(second.doh.requests().at(0).target,
                  secondPath(region) + "?name=node.test&type=1");
    }
    if (answering >= 2) {
        EXPECT_EQ(first.tcp.queries().at(0), query);
    }
    if (answering >= 3) {
        EXPECT_EQ(second.tcp.queries().at(0), query);
    }
    if (answering >= 4) {
        // resolve() looks for an IPv4 address, and the system step has to pass that family on
        // instead of asking for both.
        EXPECT_EQ(system->calls().at(0).family, AddressFamily::ipv4);
    }
    for (ResolverPeer* other : allParties()) {
        if (other != &first && other != &second) {
            // contacts() also counts TCP connections, so a connection opened to the wrong region
            // fails here even if no query was sent over it.
            EXPECT_EQ(other->contacts(), 0u);
        }
    }
}

// Two regions times five answering steps give ten cases, each with a known winner; a chain in
// which no step answers is covered by the refused names further down.
std::vector<ChainCase> chainCases() {
    std::vector<ChainCase> cases;
    for (const GeoRegion region : {GeoRegion::global, GeoRegion::china}) {
        for (int step = 0; step < kSteps; ++step) cases.push_back({region, step});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RegionsAndSteps, DnsResolverChain, ::testing::ValuesIn(chainCases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // generated test name, and each name must be unique within the suite.
                             // Region plus component is unique because every pair occurs once in
                             // chainCases().
                             return std::string(wireName(info.param.region)) + "_" +
                                    kComponents[info.param.answeringStep];
                         });

// --- DNS-over-HTTPS answers ------------------------------------------------------------------

struct DohCase {
    const char* name;
    int type;
    int httpStatus;
    std::string body;
    // What the resolution returns if the first answer settles it; nullopt then means a final "no
    // address". The test ignores this field when secondaryAsked is true and expects the second
    // party's address.
    std::optional<std::string> expected;
    // True if the first party's answer counts as a failure of the step and so moves the chain on,
    // false if it ends the resolution with or without an address.
    bool secondaryAsked;
};

void PrintTo(const DohCase& c, std::ostream* os) {
    *os << c.name;
}

// A usable answer list that is spliced into bodies whose status or HTTP code is wrong. It shows
// that a good record does not rescue such a reply.
const char* const kGoodA = R"([{"type":1,"data":"192.0.2.1"}])";

// The argument counts the filler alone; the JSON around it adds 66 bytes. padded(kMaxDohBodyBytes)
// is therefore 66 bytes over the cap, while its JSON and its record stay valid, so size is the one
// thing that can make it fail.
std::string padded(std::size_t bytes) {
    return std::string(R"({"Status":0,"Answer":[{"type":1,"data":"192.0.2.1"}],"Comment":")") +
           std::string(bytes, 'x') + "\"}";
}

class DohAnswers : public DnsResolverTest, public ::testing::WithParamInterface<DohCase> {};

// Feeds one scripted reply to the first DoH party and lets the second give a good answer of the
// same type. Which of the two addresses comes back, or none, tells whether the first reply was
// final.
TEST_P(DohAnswers, EndTheResolutionOrHandOnToTheSecondary) {
    const auto& c = GetParam();
    // Has to be of the type asked for, because an IPv4 fallback for an AAAA question would itself
    // be rejected and the chain would run on into TCP.
    const std::string fallback = c.type == kDnsTypeA ? "198.51.100.9" : "2001:db8::9";
    // respond() takes the status, body and content type as given, which allows broken JSON and
    // error codes to be sent under the proper DoH content type.
    google.doh.setRoute(
        "/resolve",
        HttpTestRoute::respond(c.httpStatus, c.body, {{"Content-Type", "application/dns-json"}}));
    cloudflare.doh.setRoute("/dns-query", HttpTestRoute::json(200, dohAnswer(c.type, fallback)));

    const auto result =
        runTask(resolveOfType(makeResolver(), c.type, "node.test", GeoRegion::global, recording()),
                kTestLimit);

    EXPECT_EQ(result, c.secondaryAsked ? std::optional<std::string>(fallback) : c.expected);
    EXPECT_EQ(cloudflare.doh.requestCount(), c.secondaryAsked ? 1u : 0u);
    ASSERT_FALSE(records.empty());
    // Three endings are told apart: step 1 resolved after a hand-on, step 0 resolved, and step 0
    // "authoritative_empty", where the first party's answer is taken as final although it holds no
    // address.
    const std::string summary = c.secondaryAsked ? stepLine(1, "resolved", true)
                                : c.expected     ? stepLine(0, "resolved", true)
                                                 : stepLine(0, "authoritative_empty", true);
    EXPECT_EQ(trail().back(), summary);
    // Nothing after DoH was asked.
    EXPECT_EQ(google.tcp.connectionCount() + cloudflare.tcp.connectionCount(), 0);
    EXPECT_TRUE(system->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DohAnswers,
    ::testing::Values(
        DohCase{"NameError", 1, 200, R"({"Status":3})", std::nullopt, false},
        DohCase{"NameErrorDespiteAnAnswer", 1, 200,
                std::string(R"({"Status":3,"Answer":)") + kGoodA + "}", std::nullopt, false},
        DohCase{"OnlyCname", 1, 200,
                R"({"Status":0,"Answer":[{"name":"node.test.","type":5,"data":"other.test."}]})",
                std::nullopt, false},
        DohCase{"NoAnswerList", 1, 200, R"({"Status":0})", std::nullopt, false},
        DohCase{"EmptyAnswerList", 1, 200, R"({"Status":0,"Answer":[]})", std::nullopt, false},
        DohCase{"FirstUsableRecordAfterSkippedEntries", 1, 200,
                R"({"Status":0,"Answer":[7,"x",null,{"type":5,"data":"c.test."},)"
                R"({"type":1,"data":""},{"type":"1","data":"192.0.2.9"},{"type":1},)"
                R"({"type":1,"data":"192.0.2.44"},{"type":1,"data":"192.0.2.45"}]})",
                "192.0.2.44", false},
        DohCase{"AaaaInStandardForm", 28, 200,
                R"({"Status":0,"Answer":[{"type":28,"data":"2001:DB8:0:0::1"}]})", "2001:db8::1",
                false},
        DohCase{"BodyJustUnderTheCap", 1, 200, padded(60 * 1024), "192.0.2.1", false},
        DohCase{"ServiceUnavailable", 1, 503,
                std::string(R"({"Status":0,"Answer":)") + kGoodA + "}", std::nullopt, true},
        DohCase{"StatusAsText", 1, 200, std::string(R"({"Status":"0","Answer":)") + kGoodA + "}",
                std::nullopt, true},
        DohCase{"StatusAbsent", 1, 200, std::string(R"({"Answer":)") + kGoodA + "}", std::nullopt,
                true},
        DohCase{"ServerFailureStatus", 1, 200, R"({"Status":2})", std::nullopt, true},
        DohCase{"AnswerNotAList", 1, 200, R"({"Status":0,"Answer":{"type":1,"data":"192.0.2.1"}})",
                std::nullopt, true},
        DohCase{"NotJson", 1, 200, "<html>busy</html>", std::nullopt, true},
        DohCase{"InvalidUtf8", 1, 200, "{\"Status\":0,\"Comment\":\"\xFF\"}", std::nullopt, true},
        DohCase{"NameInsteadOfAddress", 1, 200,
                R"({"Status":0,"Answer":[{"type":1,"data":"evil.test"}]})", std::nullopt, true},
        DohCase{"Ipv6ForAnAQuery", 1, 200, R"({"Status":0,"Answer":[{"type":1,"data":"::1"}]})",
                std::nullopt, true},
        DohCase{"Ipv4ForAnAaaaQuery", 28, 200,
                R"({"Status":0,"Answer":[{"type":28,"data":"192.0.2.1"}]})", std::nullopt, true},
        DohCase{"AddressWithAScope", 28, 200,
                R"({"Status":0,"Answer":[{"type":28,"data":"fe80::1%2"}]})", std::nullopt, true},
        DohCase{"BodyOverTheCap", 1, 200, padded(kMaxDohBodyBytes), std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- DNS-over-TCP replies --------------------------------------------------------------------

struct TcpCase {
    const char* name;
    int type;
    DnsTcpScript script;
    // Expected result if the first TCP reply is final; as with DohCase it is ignored when
    // secondaryAsked is true.
    std::optional<std::string> expected;
    bool secondaryAsked;
    // Points the first party's TCP port at one nobody listens on, so the script of such a case is
    // not played. It defaults to false, which lets the other cases leave it out.
    bool refused = false;
};

void PrintTo(const TcpCase& c, std::ostream* os) {
    *os << c.name;
}

// This helper and the two below take the script by value and return the changed copy, so they can
// be wrapped around tcpAnswer() inside the table.
DnsTcpScript withChunks(DnsTcpScript script, std::vector<std::size_t> sizes) {
    script.chunkSizes = std::move(sizes);
    return script;
}
// DNS over TCP puts a two-byte length before each message, so a cut after 1 byte falls inside that
// length, and a cut after 20 falls inside the message, past its twelve-byte header.
DnsTcpScript cutAfter(DnsTcpScript script, std::size_t bytes) {
    script.cutAfterBytes = bytes;
    return script;
}
// The bytes are a std::string and not a C string because they may hold zeros; the table passes a
// length of 6 for two binary bytes and "junk".
DnsTcpScript followedBy(DnsTcpScript script, std::string bytes) {
    script.trailingBytes = std::move(bytes);
    return script;
}

class TcpReplies : public DnsResolverTest, public ::testing::WithParamInterface<TcpCase> {};

// The TCP counterpart of the DoH test, run in the china region: steps 0 and 1 fail first, step 2
// plays the scripted reply, and step 3 holds a good answer.
TEST_P(TcpReplies, EndTheResolutionOrHandOnToTheSecondary) {
    const auto& c = GetParam();
    const std::string fallback = c.type == kDnsTypeA ? "203.0.113.5" : "2001:db8::5";
    // Both DoH endpoints of the region answer 404 (the fixture's default).
    aliFirst.tcp.setScript(c.script);
    aliSecond.tcp.setScript(tcpAnswer(c.type, fallback));
    const testing::ClosedTcpPort refusing;
    // Has to be set before makeResolver(), which reads the override while building its settings.
    // The override replaces the DoH port as well, so in this case step 0 goes to port 443 on
    // loopback instead of to aliFirst's server.
    if (c.refused) aliFirstOverride = ResolverAddress{"127.0.0.1", 443, refusing.port()};

    const auto result =
        runTask(resolveOfType(makeResolver(), c.type, "node.test", GeoRegion::china, recording()),
                kTestLimit);

    EXPECT_EQ(result, c.secondaryAsked ? std::optional<std::string>(fallback) : c.expected);
    // A refused connection leaves the first party's own server untouched, hence 0. In the other
    // cases the query arrives once, even where the reply is cut short, so a bad reply is not
    // retried with the same party.
    EXPECT_EQ(aliFirst.tcp.queryCount(), c.refused ? 0u : 1u);
    EXPECT_EQ(aliSecond.tcp.queryCount(), c.secondaryAsked ? 1u : 0u);
    // Steps 2 and 3 are the two TCP entries of kComponents. The summary stays at step 2 when the
    // first reply is final and moves to step 3 after a hand-on.
    const std::string summary = c.secondaryAsked ? stepLine(3, "resolved", true)
                                : c.expected     ? stepLine(2, "resolved", true)
                                                 : stepLine(2, "authoritative_empty", true);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(trail().back(), summary);
    EXPECT_TRUE(system->calls().empty());
}

const std::string kSixByteA("\xC0\x00\x02\x01\x00\x00", 6);

// The same line is drawn as for DoH. A complete reply with code 3, or one whose sole A record has
// six bytes instead of four, is final and empty; a reply cut short, code 2, a closed connection or
// a refused one moves the chain on. Bytes after a complete reply do not spoil it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpReplies,
    ::testing::Values(
        TcpCase{"ReplyInChunks", 1, withChunks(tcpAnswer(1, "192.0.2.10"), {1, 6, 9}), "192.0.2.10",
                false},
        TcpCase{"BytesBeyondTheReplyIgnored", 1,
                followedBy(tcpAnswer(1, "192.0.2.10"), std::string("\x00\x05junk", 6)),
                "192.0.2.10", false},
        TcpCase{"AaaaReply", 28, tcpAnswer(28, "2001:db8::10"), "2001:db8::10", false},
        TcpCase{"NameError", 1, DnsTcpScript::answer(3), std::nullopt, false},
        TcpCase{"ARecordOfSixBytesOnly", 1, DnsTcpScript::answer(0, {{1, kSixByteA}}), std::nullopt,
                false},
        TcpCase{"CutOffThenEndOfStream", 1, cutAfter(tcpAnswer(1, "192.0.2.10"), 20), std::nullopt,
                true},
        TcpCase{"CutOffInsideTheLength", 1, cutAfter(tcpAnswer(1, "192.0.2.10"), 1), std::nullopt,
                true},
        TcpCase{"ServerFailure", 1, DnsTcpScript::answer(2), std::nullopt, true},
        TcpCase{"ClosedWithoutAnswer", 1,
                DnsTcpScript::ofAction(DnsTcpScript::Action::CloseWithoutAnswer), std::nullopt,
                true},
        TcpCase{"ConnectionRefused", 1, tcpAnswer(1, "192.0.2.10"), std::nullopt, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Names that must not reach a resolver ----------------------------------------------------

TEST_F(DnsResolverTest, RefusedNamesNeverLeaveTheProcess) {
    for (ResolverPeer* peer : allParties()) {
        peer->doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")));
        peer->doh.setRoute("/dns-query", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")));
        peer->tcp.setScript(tcpAnswer(kDnsTypeA, "192.0.2.1"));
    }
    // In order: a second query parameter, a space, an empty label, a label of 64 characters where
    // DNS allows 63, non-ASCII bytes, and a name of 4 * 63 + 3 = 255 characters whose labels are
    // each within the limit. The "cher.test" literal is kept apart because its leading c is a hex
    // digit and would be read as part of the \xBC escape.
    const std::vector<std::string> hosts = {
        "evil.test&type=28",
        "a b.test",
        "a..test",
        std::string(64, 'a') + ".test",
        "b\xC3\xBC"
        "cher.test",
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(63, 'd'),
    };
    const DnsResolver resolver = makeResolver();
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        // The recorder appends, so without this the second host would be compared against the
        // records of the first as well.
        records.clear();
        const auto result =
            runTask(resolver.resolve(host, GeoRegion::global, recording()), kTestLimit);
        EXPECT_EQ(result, std::nullopt);
        std::vector<std::string> expectedTrail;
        // A refused name does not cut the chain short: all five steps are recorded as started and
        // failed, and the summary names the last one, eleven records per host.
        for (int step = 0; step < kSteps; ++step) {
            expectedTrail.push_back(stepLine(step, "started"));
            expectedTrail.push_back(stepLine(step, "failed"));
        }
        expectedTrail.push_back(stepLine(kSteps - 1, "failed", true));
        EXPECT_EQ(trail(), expectedTrail);
    }
    for (ResolverPeer* peer : allParties()) EXPECT_EQ(peer->contacts(), 0u);
}

// --- The system step ------------------------------------------------------------------------

struct SystemCase {
    const char* name;
    int type;
    // The family under which the fake holds the answer, which may differ from the family of the
    // addresses themselves. That is how a system resolver handing back the wrong kind is
    // simulated.
    AddressFamily scriptedFamily;
    std::vector<std::string> addresses;
    std::optional<std::string> expected;
};

void PrintTo(const SystemCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemStep : public DnsResolverTest, public ::testing::WithParamInterface<SystemCase> {};

// Leaves the DoH and TCP servers at their failing defaults, so the chain falls through to the
// system step, and checks both the family asked for and the address picked from the list.
TEST_P(SystemStep, AsksForTheTypesFamilyAndTakesOnlyAnAddressOfIt) {
    const auto& c = GetParam();
    std::vector<net::IpAddress> addresses;
    // The optional is dereferenced unchecked, so each address text in the table has to be one that
    // parse() accepts.
    for (const auto& text : c.addresses) addresses.push_back(*net::IpAddress::parse(text));
    system->answer("node.test", c.scriptedFamily, addresses);

    const auto result =
        runTask(resolveOfType(makeResolver(), c.type, "node.test", GeoRegion::china, recording()),
                kTestLimit);

    EXPECT_EQ(result, c.expected);
    // Exactly one lookup: a host without an address of the wanted family does not lead to a second
    // lookup for the other. It also guards the [0] below.
    ASSERT_EQ(system->calls().size(), 1u);
    EXPECT_EQ(system->calls()[0].family,
              c.type == kDnsTypeAaaa ? AddressFamily::ipv6 : AddressFamily::ipv4);
    // The system step has no "authoritative_empty" ending here: finding no usable address counts
    // as "failed".
    EXPECT_EQ(trail().back(), stepLine(4, c.expected ? "resolved" : "failed", true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemStep,
    ::testing::Values(
        SystemCase{
            "Ipv6OnlyHostGivesNoIpv4", 1, AddressFamily::ipv6, {"2001:db8::7"}, std::nullopt},
        SystemCase{
            "Ipv6OnlyHostGivesIpv6", 28, AddressFamily::ipv6, {"2001:db8::7"}, "2001:db8::7"},
        SystemCase{"OtherFamilyHandedBackIsIgnored",
                   1,
                   AddressFamily::ipv4,
                   {"2001:db8::7"},
                   std::nullopt},
        SystemCase{"FirstAddressOfTheFamily",
                   1,
                   AddressFamily::ipv4,
                   {"2001:db8::7", "10.0.0.1", "10.0.0.2"},
                   "10.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DnsResolverTest, TheOperatingSystemsResolverAnswersLastOfAll) {
    const auto result = runTask(
        makeResolver(nullptr, net::SystemResolver::create()).resolve("localhost", GeoRegion::china),
        kTestLimit);
    EXPECT_EQ(result, "127.0.0.1");
}

}  // namespace
}  // namespace zorv::vpn::test
