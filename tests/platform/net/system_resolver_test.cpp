/*
 * Checks address lookups of the real SystemResolver and the scripted answers of its fake. A table
 * of cases goes through one coroutine that holds on to the resolver; runTask drives it under
 * kTaskLimit, and a thrown exception becomes an Outcome whose code is compared. The table asks
 * only for localhost, address literals and malformed names, so it needs no particular outside
 * host. Another test gives up on a lookup and then runs its late result through the event loop.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <QThreadPool>

#include "net_test_util.h"
#include "platform/async/run_task.h"
#include "platform/async/with_timeout.h"
#include "platform/net/socket_error.h"
#include "platform/net/system_resolver.h"
#include "tests/support/net_fakes.h"

namespace zorv::net::test {
namespace {

struct LookupCase {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL inside the name.
    std::string host;
    AddressFamily family;
    const char* code;
    const char* mustContain = nullptr;
    // Looked at only when mustContain is set.
    bool onlyThat = false;
};

class SystemLookup : public ::testing::TestWithParam<LookupCase> {};

// The resolver comes in by value, so the coroutine frame keeps a share of it until the lookup has
// ended.
QCoro::Task<std::vector<IpAddress>> lookupWith(std::shared_ptr<SystemResolver> resolver,
                                               std::string host, AddressFamily family) {
    co_return co_await resolver->lookup(std::move(host), family);
}

TEST_P(SystemLookup, AnswersOnlyWithTheAskedFamily) {
    const auto& c = GetParam();
    auto resolver = SystemResolver::create();
    std::vector<IpAddress> got;
    // Starts as "ok" and is replaced only in the catch, so a lookup that returns counts as a
    // success.
    Outcome outcome{"ok"};
    try {
        got = async::runTask(lookupWith(resolver, c.host, c.family), kTaskLimit);
    } catch (...) {
        outcome = describe(std::current_exception());
    }
    ASSERT_EQ(outcome.code, c.code);
    if (outcome.code != "ok") return;
    ASSERT_FALSE(got.empty());
    for (const auto& ip : got) EXPECT_EQ(ip.family(), c.family) << ip.toString();
    if (c.mustContain) {
        // Dereferenced unchecked, so mustContain has to be a literal that parses.
        const auto wanted = *IpAddress::parse(c.mustContain);
        EXPECT_NE(std::find(got.begin(), got.end(), wanted), got.end());
        if (c.onlyThat) {
            EXPECT_EQ(got.size(), 1u);
        }
    }
    // No address may come twice: with three answers this compares 0-1, 0-2 and 1-2.
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t k = i + 1; k < got.size(); ++k) EXPECT_NE(got[i], got[k]);
    }
}

// A literal asked for in the other family is a name not found, not an invalid name. 254 characters
// are one more than a DNS name may have. The explicit length 10 (5 + 1 + 4) keeps what follows the
// NUL, where a C string would end at "local".
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemLookup,
    ::testing::Values(
        LookupCase{"localhost_ipv4", "localhost", AddressFamily::ipv4, "ok", "127.0.0.1"},
        LookupCase{"ipv4_literal", "127.0.0.1", AddressFamily::ipv4, "ok", "127.0.0.1", true},
        LookupCase{"ipv6_literal", "::1", AddressFamily::ipv6, "ok", "::1", true},
        LookupCase{"ipv4_literal_as_ipv6", "127.0.0.1", AddressFamily::ipv6, "name_not_found"},
        LookupCase{"ipv6_literal_as_ipv4", "::1", AddressFamily::ipv4, "name_not_found"},
        LookupCase{"empty", "", AddressFamily::ipv4, "invalid_host_name"},
        LookupCase{"too_long", std::string(254, 'a'), AddressFamily::ipv4, "invalid_host_name"},
        LookupCase{"embedded_nul", std::string("local\0host", 10), AddressFamily::ipv4,
                   "invalid_host_name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemLookup, LocalhostAsIpv6GivesOnlyIpv6OrNothing) {
    // Whether "localhost" has an IPv6 entry depends on the machine's hosts file. Without one
    // the question goes on to the machine's resolvers: one that answers says there is no such
    // address; on a machine without network none can be reached, and the lookup fails as one
    // that may work later (EAI_AGAIN). Never does an IPv4 address come back.
    auto resolver = SystemResolver::create();
    try {
        for (const auto& ip :
             async::runTask(lookupWith(resolver, "localhost", AddressFamily::ipv6), kTaskLimit)) {
            EXPECT_TRUE(ip.isV6()) << ip.toString();
        }
    } catch (const ResolveError& e) {
        if (e.code() == "resolve_failed") {
            EXPECT_EQ(e.lookupCode(), EAI_AGAIN);
        } else {
            EXPECT_EQ(e.code(), "name_not_found");
        }
    }
}

TEST(SystemLookup, AnAbandonedLookupDropsItsLateResult) {
    async::ManualClock clock;
    auto resolver = SystemResolver::create();
    auto abandoned = outcomeOf(
        async::withTimeout(clock, 1s, resolver->lookup("localhost", AddressFamily::ipv4)));
    // Moves the limit past without a real wait, before the test itself runs any events.
    clock.advance(1s);
    EXPECT_EQ(async::runTask(std::move(abandoned), kTaskLimit).code, "timeout");
    // Everything of the caller goes away; then the worker finishes and its result is delivered
    // into nothing.
    resolver.reset();
    QThreadPool::globalInstance()->waitForDone();
    // An idle pool does not mean a delivered result: what was queued for this thread runs only
    // while events are pumped.
    async::pumpEvents(20ms);
}

TEST(FakeSystemResolver, AnswersAsScriptedAndHangsUntilReleased) {
    testing::FakeSystemResolver fake;
    fake.answer("a.test", AddressFamily::ipv4, {IpAddress::v4(10, 0, 0, 1)});
    fake.fail("b.test", AddressFamily::ipv4, "resolve_failed");
    fake.hang("c.test", AddressFamily::ipv6);
    EXPECT_EQ(async::runTask(fake.lookup("a.test", AddressFamily::ipv4), kTaskLimit),
              std::vector<IpAddress>{IpAddress::v4(10, 0, 0, 1)});
    EXPECT_EQ(
        async::runTask(outcomeOf(fake.lookup("a.test", AddressFamily::ipv6)), kTaskLimit).code,
        "name_not_found");
    EXPECT_EQ(
        async::runTask(outcomeOf(fake.lookup("b.test", AddressFamily::ipv4)), kTaskLimit).code,
        "resolve_failed");
    // Asked before release(), so that a lookup is waiting when the address is handed out.
    auto hanging = fake.lookup("c.test", AddressFamily::ipv6);
    fake.release({IpAddress::loopback(AddressFamily::ipv6)});
    EXPECT_EQ(async::runTask(std::move(hanging), kTaskLimit).front(),
              IpAddress::loopback(AddressFamily::ipv6));
    // The failed lookups count too: a.test twice, b.test and c.test once each.
    EXPECT_EQ(fake.calls().size(), 4u);
}

}  // namespace
}  // namespace zorv::net::test
