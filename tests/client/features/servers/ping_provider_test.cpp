/*
 * Drives pingProvider with a scripted native host, recorded name lookups and a manual clock, so
 * that sweeps run in simulated time. A test calls start() to build the bridge and the container,
 * then show() to publish a node list and let its sweep begin. The listener made in start() gathers
 * the published maps, while the host handlers gather the route calls. Tests of the client's own
 * TCP connect use real loopback sockets, so they also pump the real event loop through
 * settledValue(). Where a test loops over cases, it calls TearDown() by hand and makes a new host
 * before the next start().
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/features/servers/ping_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/net_test_peers.h"

namespace zorv::servers {
namespace {

using namespace std::chrono_literals;
using json::Value;
using subscription::NodeList;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using subscription::SubscriptionState;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using vpn::GeoRegion;
using vpn::kVpnBridgeChannel;

ProxyNodePtr makeNode(std::string address, std::int64_t port = 443) {
    ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::vless;
    // The label takes its copy before the next line moves `address` away; the other order would
    // leave the label unspecified.
    f.label = address;
    f.address = std::move(address);
    f.port = port;
    return std::make_shared<const ProxyNode>(f);
}

// Wraps the result of toIpv6Variant(); the record-type test below expects such a node to be looked
// up through resolveAaaa instead of resolveA.
ProxyNodePtr makeIpv6Variant(std::string ipv4Host, std::string v6) {
    ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::vless;
    f.label = "v6";
    f.address = std::move(ipv4Host);
    f.port = 443;
    return std::make_shared<const ProxyNode>(ProxyNode(f).toIpv6Variant(std::move(v6)));
}

// Makes a new list object on each call, even for the same nodes. A test that needs the catalog to
// publish an unchanged list must keep one NodeList and pass it twice.
NodeList listOf(std::vector<ProxyNodePtr> nodes) {
    return std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
}

// A catalog whose states the test publishes.
class TestCatalog final : public subscription::SubscriptionNotifier {
public:
    void show(NodeList nodes, std::optional<int> selected = std::nullopt) {
        auto state = SubscriptionState::empty();
        state.nodes = std::move(nodes);
        if (selected) {
            state.selectedIndex = selected;
            // Reads through state.nodes because `nodes` was moved from above. The index is not
            // checked, so `selected` must lie within the list.
            state.selectedNode = (*state.nodes)[static_cast<std::size_t>(*selected)];
        }
        setState(providers::AsyncValue<SubscriptionState>::data(std::move(state)));
    }

protected:
    // Begins with an empty catalog as data, so no map is published before the first show(); the
    // exact history check in the first test relies on that.
    QCoro::Task<SubscriptionState> build(providers::Ref) override {
        co_return SubscriptionState::empty();
    }
};

// A listening loopback socket: the kernel completes handshakes without anyone accepting.
class OpenListener {
public:
    OpenListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Port 0 asks the system for a free port. getsockname() must come after bind(), because
        // the number does not exist earlier.
        sockaddr_in address = testing::loopbackAddress(0);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_.get(), 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel reports the port in network byte order, while nodes and map keys use the host
        // value.
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    testing::ScopedFd fd_;
    std::uint16_t port_ = 0;
};

// One recorded resolver call; `aaaa` tells which of the two resolver hooks it came through.
struct Lookup {
    std::string host;
    GeoRegion region;
    bool aaaa;
};

class PingProviderTest : public ::testing::Test {
protected:
    // Also called by hand between cases, and then once more by gtest, so each step has to work on
    // members that are already reset. It leaves the recorded calls and the session status alone; a
    // test that loops clears those it depends on.
    void TearDown() override {
        // The subscription ends first, so that the closing container cannot call back into the
        // fixture's counters.
        watching = {};
        container.reset();
        // Whatever still waits for the native host gets its answer and ends.
        host.reset();
        // Moves past the limits of calls that are still open while the bridge exists to handle
        // them; only then is the bridge dropped.
        clock->advance(60s);
        bridge.reset();
    }

    // The handlers capture the fixture and read routesReply, names, decision and status at the
    // time of the call, so a test may change them between two sweeps without a new start().
    void start() {
        bridge = std::make_shared<vpn::VpnBridgeImpl>(clock, *host, false);
        host->on(kVpnBridgeChannel, "pingRoutes", [this](const FakeNativeHost::Call& call) {
            // Calls are appended as they arrive, so the vector shows an add before its withdrawal
            // and lets tests compare whole sequences.
            routes.push_back(*call.args);
            return routesReply;
        });
        PingEnvironment environment;
        environment.resolveA = [this](std::string name, GeoRegion region) {
            return lookup(std::move(name), region, false);
        };
        environment.resolveAaaa = [this](std::string name, GeoRegion region) {
            return lookup(std::move(name), region, true);
        };
        environment.regionDecision = [this] { return decision; };
        environment.sessionStatus = [this] { return status; };

        std::vector<providers::Override> overrides;
        overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(
            std::static_pointer_cast<vpn::VpnBridge>(bridge)));
        // The provider hands out a raw pointer, so the fixture's clock has to outlive the
        // container.
        overrides.push_back(
            vpn::vpnSessionClockProvider.overrideWithValue(static_cast<async::Clock*>(clock.get())));
        overrides.push_back(pingEnvironmentProvider.overrideWithValue(environment));
        overrides.push_back(subscription::subscriptionNotifierProvider.overrideWith(
            [] { return std::make_shared<TestCatalog>(); }));
        container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
        // Asking for the notifier creates it through the override above, which is why the downcast
        // to TestCatalog holds.
        catalog = std::static_pointer_cast<TestCatalog>(
            container->notifier(subscription::subscriptionNotifierProvider));
        // As the server list does: it listens for as long as it is shown.
        watching = container->listen(
            pingProvider, [this](const std::optional<PingMap>&, const PingMap& next) {
                // Counted even when history is off, so the test with a very long list can check
                // the number of publications without storing the maps.
                ++publications;
                if (keepHistory) history.push_back(next);
            });
    }

    // A new node list from the catalog; its sweep starts at the end of the current step.
    void show(NodeList nodes) {
        catalog->show(std::move(nodes));
        // Runs queued work without reaching later timers: a reply with no delay is in the map when
        // show() returns, while one with after(100ms) still waits.
        clock->flush();
    }

    PingMap latest() { return container->read(pingProvider); }

    QCoro::Task<std::optional<std::string>> lookup(std::string name, GeoRegion region,
                                                   bool aaaa) {
        // `name` is copied here because the search below still needs it.
        lookups.push_back(Lookup{name, region, aaaa});
        const auto found = names.find(name);
        std::optional<std::string> answer;
        // A name that is missing from `names` and one mapped to nullopt give the same empty
        // answer. Nothing here suspends, so the task is finished before the caller gets it.
        if (found != names.end()) answer = found->second;
        co_return answer;
    }

    // Replaces any earlier pingNode handler, so calling it between two sweeps affects the calls
    // made from then on. A host without an entry answers "not implemented", which sends the client
    // to its own connect when no session is up.
    void pingReplies(std::map<std::string, Reply> byHost) {
        host->on(kVpnBridgeChannel, "pingNode",
                 [byHost = std::move(byHost)](const FakeNativeHost::Call& call) {
                     const auto found = byHost.find(call.args->at("host").get<std::string>());
                     return found == byHost.end() ? Reply::notImplemented() : found->second;
                 });
    }
    void pingReplyForAll(Reply reply) {
        host->on(kVpnBridgeChannel, "pingNode", std::move(reply));
    }

    // Lists the addresses sent to the native host in call order, over all sweeps since the host
    // was made, repeats included.
    std::vector<std::string> pingedHosts() const {
        std::vector<std::string> hosts;
        for (const auto& call : host->callsTo(kVpnBridgeChannel))
            if (call.method == "pingNode") hosts.push_back(call.args->at("host").get<std::string>());
        return hosts;
    }

    void setSession(vpn::VpnState state) {
        vpn::VpnStatus made;
        made.state = state;
        // Installs a new status object; the environment hook picks it up at its next call, so no
        // restart is needed.
        status = std::make_shared<const vpn::VpnStatus>(made);
    }

    // Runs the loop until the map holds a value for `key` (real sockets answer on the loop).
    std::optional<std::int64_t> settledValue(const std::string& key) {
        // Reads the map afresh on each pass, since the value may come from a socket event that the
        // manual clock does not control.
        testing::pumpUntil([&] {
            const PingMap map = latest();
            const auto found = map.find(key);
            return found != map.end() && found->second.has_value();
        });
        // Throws std::out_of_range if the key never appeared, so call this for nodes of a list
        // already shown.
        return latest().at(key);
    }

    // Declared before `host`, whose initializer dereferences it; members are initialized in
    // declaration order.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::unique_ptr<FakeNativeHost> host = std::make_unique<FakeNativeHost>(*clock);
    std::shared_ptr<vpn::VpnBridgeImpl> bridge;
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<TestCatalog> catalog;
    providers::Subscription watching;

    std::vector<PingMap> history;
    // One stored map per publication adds up quickly, so the test with 40,000 nodes turns this
    // off.
    bool keepHistory = true;
    std::size_t publications = 0;
    std::vector<Value> routes;
    Reply routesReply = Reply::value(nullptr);
    std::map<std::string, std::optional<std::string>> names;
    std::vector<Lookup> lookups;
    // Empty stands for a region that has not been decided yet.
    std::optional<vpn::GeoDecision> decision;
    vpn::VpnStatusPtr status;
};

// Builds the whole argument object, so a comparison also fails on an extra field or on hosts in a
// different order.
Value routesCall(std::vector<std::string> hosts, bool add) {
    Value call = Value::object();
    call["hosts"] = std::move(hosts);
    call["add"] = add;
    return call;
}

TEST_F(PingProviderTest, FirstSweepShowsEveryKeyWaitingThenEachValueAsItArrives) {
    start();
    // The answers come at 10, 20 and 30 ms, in a different order from the list, so each forms a
    // publication of its own.
    pingReplies({{"192.0.2.1", Reply::value(30).after(30ms)},
                 {"192.0.2.2", Reply::value(10).after(10ms)},
                 {"192.0.2.3", Reply::value(20).after(20ms)}});
    show(listOf({makeNode("192.0.2.1"), makeNode("192.0.2.2"), makeNode("192.0.2.3", 8443)}));
    clock->advance(30ms);

    const std::vector<PingMap> expected{
        {{"192.0.2.1:443", std::nullopt}, {"192.0.2.2:443", std::nullopt},
         {"192.0.2.3:8443", std::nullopt}},
        {{"192.0.2.1:443", std::nullopt}, {"192.0.2.2:443", 10}, {"192.0.2.3:8443", std::nullopt}},
        {{"192.0.2.1:443", std::nullopt}, {"192.0.2.2:443", 10}, {"192.0.2.3:8443", 20}},
        {{"192.0.2.1:443", 30}, {"192.0.2.2:443", 10}, {"192.0.2.3:8443", 20}},
    };
    // Compares the full sequence: one map with three waiting keys, then one map per answer, four
    // in all. An extra or merged publication would fail.
    EXPECT_EQ(history, expected);
    const std::vector<std::string> hosts{"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    // The withdrawal names the same hosts as the add, so no route of the sweep stays behind.
    EXPECT_EQ(routes, (std::vector<Value>{routesCall(hosts, true), routesCall(hosts, false)}));
    // The routes are requested before the first node is probed.
    EXPECT_EQ(host->callsTo(kVpnBridgeChannel).front().method, "pingRoutes");
    EXPECT_TRUE(lookups.empty());  // literal addresses need no lookup
}

TEST_F(PingProviderTest, MeasuresAtMostFiveNodesAtATime) {
    start();
    pingReplyForAll(Reply::value(40).after(100ms));
    std::vector<ProxyNodePtr> nodes;
    for (int i = 1; i <= 7; ++i) nodes.push_back(makeNode("192.0.2." + std::to_string(i)));
    show(listOf(nodes));

    // Of seven nodes, five are asked at 0 ms. Their answers at 100 ms free the slots for the last
    // two, which answer at 200 ms and end the sweep.
    EXPECT_EQ(pingedHosts().size(), kMaxPingsInFlight);
    EXPECT_EQ(host->waitingCalls(), kMaxPingsInFlight);
    clock->advance(100ms);
    EXPECT_EQ(pingedHosts().size(), 7u);
    EXPECT_EQ(routes.size(), 1u);  // the routes stay while the last two run
    clock->advance(100ms);
    for (const auto& node : nodes) EXPECT_EQ(latest().at(pingKey(*node)), 40);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_FALSE(routes[1].at("add").get<bool>());
}

TEST_F(PingProviderTest, NewerSweepDropsLateResultsOfTheOlderAndKeepsEarlierValues) {
    start();
    // The first node ends early and frees its slot for the sixth; the seventh still waits.
    host->on(kVpnBridgeChannel, "pingNode", [](const FakeNativeHost::Call& call) {
        return call.args->at("host") == "192.0.2.1" ? Reply::value(7).after(10ms)
                                                    : Reply::value(99).after(100ms);
    });
    std::vector<ProxyNodePtr> first;
    for (int i = 1; i <= 7; ++i) first.push_back(makeNode("192.0.2." + std::to_string(i)));
    show(listOf(first));
    // At 10 ms node 1 has its value and node 6 takes its slot, due at 110 ms. Nodes 2 to 5 are due
    // at 100 ms and node 7 has not been asked.
    clock->advance(10ms);
    ASSERT_EQ(latest().at("192.0.2.1:443"), 7);

    pingReplies({{"192.0.2.1", Reply::value(8).after(200ms)},
                 {"192.0.2.2", Reply::value(50).after(200ms)},
                 {"192.0.2.9", Reply::value(3).after(200ms)}});
    show(listOf({first[0], first[1], makeNode("192.0.2.9")}));
    // A new sweep does not blank a known value: node 1 keeps 7 until its next answer, while the
    // newly listed node 9 starts without one.
    EXPECT_EQ(latest().at("192.0.2.1:443"), 7);
    EXPECT_EQ(latest().at("192.0.2.9:443"), std::nullopt);

    // The older sweep's answers arrive now and are dropped; its seventh node, waiting for a
    // free slot, is never asked.
    clock->advance(90ms);
    // The clock stands at 100 ms, when the older answers of 99 for nodes 2 to 5 arrive. Node 2 is
    // in the new list too, yet takes its value from the new sweep alone.
    EXPECT_EQ(latest().at("192.0.2.2:443"), std::nullopt);
    // Node 3 has left the list but keeps its key; at() would throw otherwise.
    EXPECT_EQ(latest().at("192.0.2.3:443"), std::nullopt);
    EXPECT_EQ(latest().at("192.0.2.1:443"), 7);
    const auto asked = pingedHosts();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "192.0.2.7"), 0);

    // Takes the clock to 300 ms; the newer answers were due at 210 ms.
    clock->advance(200ms);
    EXPECT_EQ(latest().at("192.0.2.1:443"), 8);
    EXPECT_EQ(latest().at("192.0.2.2:443"), 50);
    EXPECT_EQ(latest().at("192.0.2.9:443"), 3);
    // Both sweeps withdrew their routes.
    EXPECT_EQ(std::count_if(routes.begin(), routes.end(),
                            [](const Value& call) { return !call.at("add").get<bool>(); }),
              2);
}

TEST_F(PingProviderTest, NewSelectionInTheSameListStartsNoSweep) {
    start();
    pingReplyForAll(Reply::value(5));
    const NodeList nodes = listOf({makeNode("192.0.2.1"), makeNode("192.0.2.2")});
    show(nodes);
    const auto askedBefore = pingedHosts().size();
    // The very same list object goes out again with only the selection changed, so a sweep tied to
    // any catalog state would show up here.
    catalog->show(nodes, 1);
    clock->flush();
    EXPECT_EQ(pingedHosts().size(), askedBefore);
    // One add and one withdrawal, both from the first sweep.
    EXPECT_EQ(routes.size(), 2u);
}

TEST_F(PingProviderTest, SessionUpWithoutNativeProbeKeepsEarlierValuesAndNeverConnects) {
    // The second node listens, so a connection of the client's own would give it a value.
    OpenListener listener;
    for (const auto state : {vpn::VpnState::connected, vpn::VpnState::connecting}) {
        SCOPED_TRACE(std::string(vpn::wireName(state)));
        start();
        pingReplies({{"192.0.2.1", Reply::value(12)}});
        const ProxyNodePtr measured = makeNode("192.0.2.1");
        show(listOf({measured}));
        ASSERT_EQ(latest().at("192.0.2.1:443"), 12);

        setSession(state);
        pingReplyForAll(Reply::notImplemented());
        // The first node already has 12 and the second has no value, so one sweep shows both
        // outcomes of a missing native probe during a session.
        show(listOf({measured, makeNode("127.0.0.1", listener.port())}));
        const std::string fresh = "127.0.0.1:" + std::to_string(listener.port());
        EXPECT_EQ(settledValue(fresh), kUnreachable);
        EXPECT_EQ(latest().at("192.0.2.1:443"), 12);
        TearDown();
        host = std::make_unique<FakeNativeHost>(*clock);
        // Lets the next state's first sweep run without a session, as the first one did.
        status.reset();
        routes.clear();
    }
}

TEST_F(PingProviderTest, RoutesAreWithdrawnAfterAFailedAddAndCoverOnlyResolvedHosts) {
    // Even when the add reports an error the withdrawal must follow, since part of the routes may
    // have been set.
    routesReply = Reply::error("route_failed");
    names["gone.example.com"] = std::nullopt;
    start();
    pingReplyForAll(Reply::value(9));
    show(listOf({makeNode("192.0.2.1"), makeNode("gone.example.com")}));

    const std::vector<std::string> hosts{"192.0.2.1"};
    EXPECT_EQ(routes, (std::vector<Value>{routesCall(hosts, true), routesCall(hosts, false)}));
    EXPECT_EQ(latest().at("192.0.2.1:443"), 9);
    // No address: unreachable, and nobody is asked about it.
    EXPECT_EQ(latest().at("gone.example.com:443"), kUnreachable);
    EXPECT_EQ(pingedHosts(), hosts);
}

TEST_F(PingProviderTest, ALongListOfNodesThatEndAtOnceIsWalkedWithoutDeepening) {
    // Nodes without an address end their measurement before it returns; each end starts the
    // next node, and a chain of such starts as deep as the list would exhaust the stack.
    keepHistory = false;
    start();
    std::vector<ProxyNodePtr> nodes;
    constexpr int kNodes = 40'000;
    // None of these names is in `names`, so each lookup ends at once without an address.
    for (int i = 0; i < kNodes; ++i) nodes.push_back(makeNode("gone" + std::to_string(i) + ".example.com"));
    show(listOf(nodes));

    const PingMap map = latest();
    ASSERT_EQ(map.size(), static_cast<std::size_t>(kNodes));
    // A node skipped by the walk would still hold an empty value here, which differs from
    // kUnreachable.
    for (const auto& entry : map) EXPECT_EQ(entry.second, kUnreachable) << entry.first;
    // The keys without a value, then one publication per node.
    EXPECT_EQ(publications, static_cast<std::size_t>(kNodes) + 1);
}

TEST_F(PingProviderTest, NoRouteCallsWhenNothingResolves) {
    start();
    show(listOf({makeNode("gone.example.com")}));
    // With no address there is no host to route, so neither the add nor the withdrawal is sent.
    EXPECT_TRUE(routes.empty());
    EXPECT_EQ(latest().at("gone.example.com:443"), kUnreachable);
}

TEST_F(PingProviderTest, OnlyNamesAreResolvedAndWithTheRightRecordType) {
    struct Case {
        ProxyNodePtr node;
        std::optional<Lookup> expectedLookup;
        std::string expectedPingHost;
    };
    // The probe must receive these resolved addresses, while the map key is still made from the
    // node by pingKey().
    names["1node.example.com"] = "203.0.113.9";
    names["v6-host.example.com"] = "2001:db8::9";
    const std::vector<Case> cases{
        {makeNode("198.51.100.2"), std::nullopt, "198.51.100.2"},
        {makeNode("2001:db8::7"), std::nullopt, "2001:db8::7"},
        // Begins with a digit and is still a name.
        {makeNode("1node.example.com"),
         Lookup{"1node.example.com", GeoRegion::china, false},
         "203.0.113.9"},
        {makeIpv6Variant("v6-host.example.com", "v6-host.example.com"),
         Lookup{"v6-host.example.com", GeoRegion::china, true},
         "2001:db8::9"},
    };
    start();
    pingReplyForAll(Reply::value(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->address());
        lookups.clear();
        show(listOf({c.node}));
        ASSERT_EQ(lookups.size(), c.expectedLookup ? 1u : 0u);
        if (c.expectedLookup) {
            EXPECT_EQ(lookups[0].host, c.expectedLookup->host);
            // No decision is set in this test, so the china region is expected in both lookups.
            EXPECT_EQ(lookups[0].region, c.expectedLookup->region);
            EXPECT_EQ(lookups[0].aaaa, c.expectedLookup->aaaa);
        }
        // The host list grows over the cases, so the last entry belongs to the current one.
        EXPECT_EQ(pingedHosts().back(), c.expectedPingHost);
        EXPECT_EQ(latest().at(pingKey(*c.node)), 1);
    }
}

TEST_F(PingProviderTest, NamesUseTheDecidedRegionAndTheChinaResolversBeforeAnyDecision) {
    struct Case {
        std::optional<vpn::GeoDecision> decision;
        GeoRegion expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, GeoRegion::china},
        {vpn::GeoDecision{GeoRegion::china, vpn::GeoSource::fallback, false}, GeoRegion::china},
        {vpn::GeoDecision{GeoRegion::global, vpn::GeoSource::fallback, false}, GeoRegion::global},
    };
    start();
    for (const auto& c : cases) {
        decision = c.decision;
        lookups.clear();
        // The name has no answer, which does not matter: the region is recorded before the answer
        // is looked up. Each pass shows a new list and so starts a new sweep.
        show(listOf({makeNode("node.example.com")}));
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(lookups[0].region, c.expected);
    }
}

TEST_F(PingProviderTest, NativeProbeOutcomesDecideWhetherTheClientMeasuresItself) {
    struct Case {
        const char* name;
        Reply reply;
        // With the fallback going to a refused port: -1; without a fallback the node keeps
        // "measuring" (its earlier value: none).
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {"number", Reply::value(42), 42},
        {"null", Reply::value(nullptr), kUnreachable},
        {"not implemented", Reply::notImplemented(), kUnreachable},
        {"platform error", Reply::error("ping_failed"), kUnreachable},
        {"text", Reply::value("fast"), kUnreachable},
        {"decimal", Reply::value(12.0), kUnreachable},
        {"no answer in time", Reply::never(), std::nullopt},
    };
    const testing::ClosedTcpPort closed;
    const std::uint16_t closedPort = closed.port();
    const std::string key = "127.0.0.1:" + std::to_string(closedPort);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        pingReplyForAll(c.reply);
        show(listOf({makeNode("127.0.0.1", closedPort)}));
        clock->advance(60s);  // past the bridge's limit for an unanswered call
        // With 42 the native value is taken as it is. Text and the decimal 12.0 do not count as a
        // measurement, and the refused port then gives kUnreachable.
        if (c.expected) {
            EXPECT_EQ(settledValue(key), c.expected);
        } else {
            EXPECT_EQ(latest().at(key), std::nullopt);
        }
        EXPECT_EQ(routes.size(), 2u);  // the sweep ended either way
        TearDown();
        host = std::make_unique<FakeNativeHost>(*clock);
        // The next case counts its two route calls from zero.
        routes.clear();
        history.clear();
    }
}

TEST_F(PingProviderTest, ClientConnectTimesTheHandshakeOrGivesUnreachable) {
    start();
    pingReplyForAll(Reply::notImplemented());

    OpenListener open;
    const std::string openKey = "127.0.0.1:" + std::to_string(open.port());
    show(listOf({makeNode("127.0.0.1", open.port())}));
    const auto accepted = settledValue(openKey);
    ASSERT_TRUE(accepted.has_value());
    // A loopback handshake may take less than a millisecond, so 0 is a valid result; failure is
    // the negative kUnreachable.
    EXPECT_GE(*accepted, 0);

    const testing::ClosedTcpPort closed;
    const std::uint16_t closedPort = closed.port();
    const std::string closedKey = "127.0.0.1:" + std::to_string(closedPort);
    show(listOf({makeNode("127.0.0.1", closedPort)}));
    EXPECT_EQ(settledValue(closedKey), kUnreachable);

    testing::StalledListener stalled;
    const std::string stalledKey = "127.0.0.1:" + std::to_string(stalled.port());
    show(listOf({makeNode("127.0.0.1", stalled.port())}));
    // One millisecond short of the limit the attempt must still be open, and the next millisecond
    // must end it; together they fix the limit exactly.
    clock->advance(kPingConnectTimeout - 1ms);
    EXPECT_EQ(latest().at(stalledKey), std::nullopt);
    clock->advance(1ms);
    EXPECT_EQ(settledValue(stalledKey), kUnreachable);
}

}  // namespace
}  // namespace zorv::servers
