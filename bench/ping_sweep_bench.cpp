// The latency sweep of the server list: 200 nodes on loopback listeners of this program
// (ephemeral ports), measured by the ping provider with at most 5 in flight, against 40
// sequential rounds of one connect to the same listeners through the same connect code, both in
// one run, alternating. 200 nodes at 5 at a time are 40 rounds, so a sweep that costs nothing
// beside its connects ends in the time of the 40 sequential ones (goal: within 10 %).
//
// On loopback a connect waits for nothing: it is the processor's work on the app's one thread,
// so five in flight overlap nothing and the floor of a sweep is five times the 40 rounds (printed
// as "the floor"). The second figure is the same sweep when every measurement waits, as on a
// real network: the native host's probe answers "pingNode" after 2 ms, against 40 such probes
// one after the other.
//
// The first sweep runs as in the app on a desktop host: the native host answers "pingNode" as not
// implemented (the development host does not serve it), so each node is timed by the client's
// own TCP connect; "pingRoutes" is answered at once. The time is taken from the new node list
// to the withdrawal of the routes, the sweep's last step. Each node's first step, the ask of the
// native host, is also timed on its own: 200 asks one after the other, so that the floor and the
// asks together show what is left of the sweep's own work.
//
// Run: cmake --build --preset default --target bench_ping_sweep && build/default/bench/bench_ping_sweep
//      [--rounds=N] (alternating measurements of each side, default 15)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/servers/ping_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;
using subscription::NodeList;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using testing::FakeNativeHost;

constexpr int kNodes = 200;
constexpr int kSequentialRounds = kNodes / static_cast<int>(servers::kMaxPingsInFlight);

// A listening loopback socket: the kernel completes handshakes without anyone accepting; the
// queue is drained between measurements so that it never fills.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 256) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    void drain() const {
        for (int accepted; (accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(accepted);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A catalog whose node list the benchmark sets.
class BenchCatalog final : public subscription::SubscriptionNotifier {
public:
    void show(NodeList nodes) {
        auto state = subscription::SubscriptionState::empty();
        state.nodes = std::move(nodes);
        setState(providers::AsyncValue<subscription::SubscriptionState>::data(std::move(state)));
    }

protected:
    QCoro::Task<subscription::SubscriptionState> build(providers::Ref) override {
        co_return subscription::SubscriptionState::empty();
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time (all threads) of the last sweep.
double lastSweepCPU = 0;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void pumpUntil(const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > limit) throw std::runtime_error("sweep did not end within 30 s");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

// 40 connects one after the other, through the connect code the sweep uses.
QCoro::Task<void> sequentialConnects(async::Clock* clock, const std::vector<std::unique_ptr<Listener>>* listeners) {
    const auto loopback = net::IpAddress::parse("127.0.0.1");
    for (int round = 0; round < kSequentialRounds; ++round) {
        const net::SocketAddress to{*loopback, (*listeners)[static_cast<std::size_t>(round)]->port()};
        auto connecting = net::probeTcpConnect(to, *clock, servers::kPingConnectTimeout);
        co_await std::move(connecting);
    }
}

// The floor of a sweep on this thread: the same 200 connects, 5 at a time, with nothing around
// them (5 workers, each connecting to its share of the listeners one after the other).
QCoro::Task<void> connectWorker(async::Clock* clock, const std::vector<std::unique_ptr<Listener>>* listeners,
                                std::size_t first) {
    const auto loopback = net::IpAddress::parse("127.0.0.1");
    for (std::size_t i = first; i < listeners->size(); i += servers::kMaxPingsInFlight) {
        const net::SocketAddress to{*loopback, (*listeners)[i]->port()};
        auto connecting = net::probeTcpConnect(to, *clock, servers::kPingConnectTimeout);
        co_await std::move(connecting);
    }
}

QCoro::Task<void> concurrentConnects(async::Clock* clock, const std::vector<std::unique_ptr<Listener>>* listeners) {
    std::vector<QCoro::Task<void>> workers;
    for (std::size_t w = 0; w < servers::kMaxPingsInFlight; ++w) workers.push_back(connectWorker(clock, listeners, w));
    for (auto& worker : workers) co_await std::move(worker);
}

// How the native host answers "pingNode": not at all (the client connects itself), or with a
// latency after a wait, as a probe of its own that waits for the network would.
FakeNativeHost::Reply nativeProbe(std::optional<async::Duration> wait) {
    if (!wait) return FakeNativeHost::Reply::notImplemented();
    return FakeNativeHost::Reply::value(std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count())
        .after(*wait);
}

// 40 native probes one after the other through the bridge, each waiting `wait`.
QCoro::Task<void> sequentialNativeProbes(std::shared_ptr<vpn::VpnBridgeImpl> bridge,
                                         const std::vector<std::unique_ptr<Listener>>* listeners) {
    for (int round = 0; round < kSequentialRounds; ++round) {
        auto asking = bridge->pingNode("127.0.0.1", (*listeners)[static_cast<std::size_t>(round)]->port());
        const std::optional<std::int64_t> latency = co_await std::move(asking);
        if (!latency) throw std::runtime_error("the native probe gave no latency");
    }
}

// One "pingNode" ask per listener, one after the other, answered "not implemented" as on a
// desktop host: the part of each node's measurement that asks the native host first.
QCoro::Task<void> unansweredNativeAsks(std::shared_ptr<vpn::VpnBridgeImpl> bridge,
                                       const std::vector<std::unique_ptr<Listener>>* listeners) {
    for (const auto& listener : *listeners) {
        auto asking = bridge->pingNode("127.0.0.1", listener->port());
        const std::optional<std::int64_t> latency = co_await std::move(asking);
        if (latency) throw std::runtime_error("the native host answered a latency");
    }
}

double nativeAsks(const std::shared_ptr<async::Clock>& clock, const std::vector<std::unique_ptr<Listener>>& listeners) {
    FakeNativeHost host(*clock);
    host.on(vpn::kVpnBridgeChannel, "pingNode", nativeProbe(std::nullopt));
    auto bridge = std::make_shared<vpn::VpnBridgeImpl>(clock, host, false);
    const auto start = Clock::now();
    async::runTask(unansweredNativeAsks(bridge, &listeners));
    return seconds(Clock::now() - start);
}

double sequentialNativeRounds(const std::shared_ptr<async::Clock>& clock, async::Duration wait,
                              const std::vector<std::unique_ptr<Listener>>& listeners) {
    FakeNativeHost host(*clock);
    host.on(vpn::kVpnBridgeChannel, "pingNode", nativeProbe(wait));
    auto bridge = std::make_shared<vpn::VpnBridgeImpl>(clock, host, false);
    const auto start = Clock::now();
    async::runTask(sequentialNativeProbes(bridge, &listeners));
    return seconds(Clock::now() - start);
}

// One sweep of the ping provider over a fresh container, from the new node list to the
// withdrawal of its routes; answers the time and checks that every node got a latency.
double oneSweep(const std::shared_ptr<async::Clock>& clock, const NodeList& nodes,
                std::optional<async::Duration> nativeWait = std::nullopt) {
    FakeNativeHost host(*clock);
    int routeCalls = 0;
    host.on(vpn::kVpnBridgeChannel, "pingRoutes", [&routeCalls](const FakeNativeHost::Call&) {
        ++routeCalls;
        return FakeNativeHost::Reply::value(nullptr);
    });
    host.on(vpn::kVpnBridgeChannel, "pingNode", nativeProbe(nativeWait));
    auto bridge = std::make_shared<vpn::VpnBridgeImpl>(clock, host, false);

    servers::PingEnvironment environment;
    environment.sessionStatus = [] { return vpn::VpnStatusPtr(); };
    std::vector<providers::Override> overrides;
    overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(std::static_pointer_cast<vpn::VpnBridge>(bridge)));
    overrides.push_back(vpn::vpnSessionClockProvider.overrideWithValue(clock.get()));
    overrides.push_back(servers::pingEnvironmentProvider.overrideWithValue(environment));
    overrides.push_back(subscription::subscriptionNotifierProvider.overrideWith(
        [] { return std::make_shared<BenchCatalog>(); }));
    auto container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
    auto catalog =
        std::static_pointer_cast<BenchCatalog>(container->notifier(subscription::subscriptionNotifierProvider));
    // As the server list does: it listens for as long as it is shown.
    providers::Subscription watching =
        container->listen(servers::pingProvider, [](const std::optional<servers::PingMap>&, const servers::PingMap&) {});

    // Added, then withdrawn: the second call is the sweep's last step.
    const auto routesWithdrawn = [&] { return routeCalls == 2; };
    const double cpuStart = processCPUSeconds();
    const auto start = Clock::now();
    catalog->show(nodes);
    pumpUntil(routesWithdrawn);
    const double elapsed = seconds(Clock::now() - start);
    lastSweepCPU = processCPUSeconds() - cpuStart;

    int measured = 0;
    for (const auto& [key, value] : container->read(servers::pingProvider)) measured += value.has_value() && *value >= 0;
    if (measured != kNodes) throw std::runtime_error("a node of the sweep got no latency");
    watching = {};
    container.reset();
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    QCoreApplication app(argc, argv);
    const std::shared_ptr<async::Clock> clock = async::Clock::system();

    try {
        std::vector<std::unique_ptr<Listener>> listeners;
        std::vector<ProxyNodePtr> list;
        for (int i = 0; i < kNodes; ++i) {
            listeners.push_back(std::make_unique<Listener>());
            ProxyNode::Fields f;
            f.protocol = subscription::ProxyProtocol::vless;
            f.label = "node " + std::to_string(i);
            f.address = "127.0.0.1";
            f.port = listeners.back()->port();
            list.push_back(std::make_shared<const ProxyNode>(std::move(f)));
        }
        const auto drainAll = [&] {
            for (const auto& listener : listeners) listener->drain();
        };

        // Warm-up of both sides.
        async::runTask(sequentialConnects(clock.get(), &listeners));
        (void)oneSweep(clock, std::make_shared<const std::vector<ProxyNodePtr>>(list));
        drainAll();

        std::vector<double> sequential, floors, asks, sweeps, sweepCPU;
        for (int round = 0; round < rounds; ++round) {
            const auto start = Clock::now();
            async::runTask(sequentialConnects(clock.get(), &listeners));
            sequential.push_back(seconds(Clock::now() - start));
            drainAll();
            const auto floorStart = Clock::now();
            async::runTask(concurrentConnects(clock.get(), &listeners));
            floors.push_back(seconds(Clock::now() - floorStart));
            drainAll();
            asks.push_back(nativeAsks(clock, listeners));
            // A new list object each time: only a different list starts a sweep.
            sweeps.push_back(oneSweep(clock, std::make_shared<const std::vector<ProxyNodePtr>>(list)));
            sweepCPU.push_back(lastSweepCPU);
            drainAll();
        }

        // The same sweep when every measurement waits, as it does on a real network: the native
        // probe answers after 2 ms (a nearby server's round trip), against 40 sequential probes.
        const auto wait = std::chrono::milliseconds(2);
        std::vector<double> waitingSequential, waitingSweeps;
        (void)oneSweep(clock, std::make_shared<const std::vector<ProxyNodePtr>>(list), wait);
        for (int round = 0; round < std::max(3, rounds / 3); ++round) {
            waitingSequential.push_back(sequentialNativeRounds(clock, wait, listeners));
            waitingSweeps.push_back(oneSweep(clock, std::make_shared<const std::vector<ProxyNodePtr>>(list), wait));
        }

        const double baseline = median(sequential);
        const double sweep = median(sweeps);
        const double ratio = sweep / baseline;
        std::printf("Latency sweep, %d nodes on loopback, %zu in flight; %d alternating rounds (medians; %ld cores):\n",
                    kNodes, servers::kMaxPingsInFlight, rounds, sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("  %d sequential connects             %8.3f ms  (%.1f us each)\n", kSequentialRounds,
                    baseline * 1e3, baseline * 1e6 / kSequentialRounds);
        std::printf("  sweep of %d nodes                  %8.3f ms  (best %.3f ms, worst %.3f ms)\n", kNodes, sweep * 1e3,
                    *std::min_element(sweeps.begin(), sweeps.end()) * 1e3,
                    *std::max_element(sweeps.begin(), sweeps.end()) * 1e3);
        std::printf("  %d bare connects, %zu at a time    %8.3f ms  (the floor of a sweep on one thread)\n", kNodes,
                    servers::kMaxPingsInFlight, median(floors) * 1e3);
        std::printf("  %d native asks, not implemented    %8.3f ms  (each node's first step, one after the other)\n",
                    kNodes, median(asks) * 1e3);
        std::printf("  CPU time of a sweep                %8.3f ms\n", median(sweepCPU) * 1e3);
        std::printf("  ratio sweep / sequential rounds     %8.2f     (goal <= 1.10: %s)\n", ratio,
                    ratio <= 1.10 ? "met" : "NOT met");
        std::printf("  ratio floor / sequential rounds     %8.2f     (what loopback connects allow)\n",
                    median(floors) / baseline);
        std::printf("  ratio sweep / floor                 %8.2f     (the sweep's own share)\n", sweep / median(floors));
        std::printf("  ratio sweep / (floor + native asks) %8.2f     (the rest of the sweep's own work)\n",
                    sweep / (median(floors) + median(asks)));
        const double waitingRatio = median(waitingSweeps) / median(waitingSequential);
        std::printf("With the native probe answering after %lld ms (%zu alternating rounds):\n",
                    static_cast<long long>(wait.count()), waitingSweeps.size());
        std::printf("  %d sequential probes               %8.3f ms\n", kSequentialRounds,
                    median(waitingSequential) * 1e3);
        std::printf("  sweep of %d nodes                  %8.3f ms\n", kNodes, median(waitingSweeps) * 1e3);
        std::printf("  ratio sweep / sequential rounds     %8.2f     (goal <= 1.10: %s)\n", waitingRatio,
                    waitingRatio <= 1.10 ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
