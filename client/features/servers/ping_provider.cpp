#include "client/features/servers/ping_provider.h"

#include <limits>
#include <utility>

#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/network/dns_resolver.h"
#include "client/shared/network/geo_detector.h"
#include "platform/async/spawn.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_error.h"
#include "platform/net/ip_address.h"
#include "platform/net/pending_connection.h"
#include "platform/providers/provider_container.h"

namespace zorv::servers {

using subscription::NodeList;
using subscription::ProxyNodePtr;

namespace {

bool sessionUp(const vpn::VpnStatusPtr& status) {
    return status &&
           (status->state == vpn::VpnState::connected || status->state == vpn::VpnState::connecting);
}

}  // namespace

std::string pingKey(const subscription::ProxyNode& node) {
    return node.address() + ":" + std::to_string(node.port());
}

bool isIpAddressLiteral(const std::string& address) {
    return net::IpAddress::parse(address).has_value();
}

// ---- providers --------------------------------------------------------------------------------

const providers::Provider<PingEnvironment> pingEnvironmentProvider{
    "pingEnvironment", [](providers::Ref& ref) {
        PingEnvironment environment;
        environment.resolveA = [](std::string host, vpn::GeoRegion region) {
            return vpn::DnsResolver::shared().resolve(std::move(host), region);
        };
        environment.resolveAaaa = [](std::string host, vpn::GeoRegion region) {
            return vpn::DnsResolver::shared().resolveAaaa(std::move(host), region);
        };
        environment.regionDecision = [] { return vpn::GeoDetector::cachedDecision(); };
        // Read at each measurement: the session changes while a sweep runs.
        environment.sessionStatus = [session = ref]() -> vpn::VpnStatusPtr {
            if (!session.mounted()) return nullptr;
            const auto status = session.read(vpn::vpnNotifierProvider);
            return status.hasValue() ? status.value() : nullptr;
        };
        return environment;
    }};

const providers::Provider<NodeList> pingNodeListProvider{
    "pingNodeList", [](providers::Ref& ref) -> NodeList {
        const auto catalog = ref.watch(subscription::subscriptionNotifierProvider);
        if (!catalog.hasValue()) return nullptr;
        return catalog.value().nodes;
    }};

const providers::NotifierProvider<PingNotifier> pingProvider{"ping"};

// ---- PingNotifier -----------------------------------------------------------------------------

struct PingNotifier::Sweep {
    std::uint64_t generation = 0;
    Context context;
    NodeList nodes;
    std::vector<std::optional<std::string>> addresses;  // by node position
    std::size_t next = 0;
    std::size_t inFlight = 0;
    bool pumping = false;
    bool pumpAgain = false;
    async::Completer<void> done;
};

PingNotifier::PingNotifier() = default;
PingNotifier::~PingNotifier() = default;

std::shared_ptr<PingNotifier> PingNotifier::self() {
    return std::static_pointer_cast<PingNotifier>(shared_from_this());
}

PingMap PingNotifier::build(providers::Ref& ref) {
    NodeList nodes = ref.watch(pingNodeListProvider);
    // The catalog passes through loading while it refreshes; only a different list object is
    // a new list worth measuring.
    if (nodes && !nodes->empty() && nodes != lastList_) {
        lastList_ = nodes;
        Context context{ref.read(vpn::vpnBridgeProvider), ref.read(vpn::vpnSessionClockProvider),
                        ref.read(pingEnvironmentProvider)};
        async::Clock* clock = context.clock;
        pending_.emplace_back(std::move(context), std::move(nodes));
        if (!startScheduled_) {
            startScheduled_ = true;
            // The build must return before the sweep publishes anything.
            startTimer_ = clock->singleShot(async::Duration::zero(), [this] { startPending(); });
        }
    }
    return published_;
}

void PingNotifier::stateDidChange(const std::optional<PingMap>&, const PingMap&) {
    emit stateChanged();
}

void PingNotifier::startPending() {
    startScheduled_ = false;
    auto lists = std::move(pending_);
    pending_.clear();
    if (isDisposed()) return;
    auto holder = self();
    for (auto& [context, nodes] : lists) async::spawn("Ping", pingAll(holder, context, nodes));
}

bool PingNotifier::current(std::uint64_t generation) const {
    return !isDisposed() && generation == generation_;
}

void PingNotifier::publish() {
    // The map changes in place and the state takes a copy that shares its blocks: a sweep
    // publishes once per node, so a publication must not cost the whole map.
    setState(published_);
}

QCoro::Task<void> PingNotifier::pingAll(std::shared_ptr<PingNotifier> self, Context context,
                                        NodeList nodes) {
    if (!nodes || nodes->empty()) co_return;
    const std::uint64_t generation = ++self->generation_;

    std::vector<std::string> keys;
    keys.reserve(nodes->size());
    for (const auto& node : *nodes) keys.push_back(pingKey(*node));
    self->published_.addMissing(std::move(keys));
    self->publish();

    // Every lookup starts before the first is awaited, so they all run at once.
    std::vector<QCoro::Task<std::optional<std::string>>> lookups;
    lookups.reserve(nodes->size());
    for (const auto& node : *nodes) lookups.push_back(resolveIp(context, node));
    auto sweep = std::make_shared<Sweep>();
    sweep->generation = generation;
    sweep->context = context;
    sweep->nodes = nodes;
    for (auto& lookup : lookups) {
        std::optional<std::string> address = co_await std::move(lookup);
        sweep->addresses.push_back(std::move(address));
    }
    if (!self->current(generation)) co_return;

    std::vector<std::string> hosts;
    for (const auto& address : sweep->addresses)
        if (address) hosts.push_back(*address);
    if (!hosts.empty()) {
        try {
            auto adding = context.bridge->pingRoutes(hosts, true);
            co_await std::move(adding);
        } catch (...) {
            // Without the routes the probes may take the tunnel's path; still worth measuring.
        }
    }

    if (self->current(generation)) {
        try {
            auto measuring = measureRoutes(self, sweep);
            co_await std::move(measuring);
        } catch (...) {
            // The routes below are withdrawn whatever happened to the measurements.
        }
    }

    if (!hosts.empty()) {
        try {
            auto removing = context.bridge->pingRoutes(hosts, false);
            co_await std::move(removing);
        } catch (...) {
            // Nothing more to do: the native side keeps or drops the routes on its own.
        }
    }
}

QCoro::Task<void> PingNotifier::measureRoutes(std::shared_ptr<PingNotifier> self,
                                              std::shared_ptr<Sweep> sweep) {
    pump(self, sweep);
    async::Future<void> finished = sweep->done.future();
    co_await finished;
}

void PingNotifier::pump(const std::shared_ptr<PingNotifier>& self,
                        const std::shared_ptr<Sweep>& sweep) {
    // A measurement can end before its start returns (no address, a loopback handshake), and
    // its end pumps again: that inner call only asks this loop for another turn, so a list of
    // such nodes is walked in a loop, not in a recursion as deep as the list.
    if (sweep->pumping) {
        sweep->pumpAgain = true;
        return;
    }
    sweep->pumping = true;
    do {
        sweep->pumpAgain = false;
        if (!self->current(sweep->generation)) {
            // A newer sweep took over: what is in flight finishes unpublished, nothing more
            // starts.
            sweep->done.complete();
            break;
        }
        while (sweep->inFlight < kMaxPingsInFlight && sweep->next < sweep->nodes->size()) {
            const std::size_t index = sweep->next++;
            ++sweep->inFlight;
            async::spawn("Ping", runOne(self, sweep, index));
        }
        if (sweep->inFlight == 0 && sweep->next >= sweep->nodes->size()) sweep->done.complete();
    } while (sweep->pumpAgain);
    sweep->pumping = false;
}

QCoro::Task<void> PingNotifier::runOne(std::shared_ptr<PingNotifier> self,
                                       std::shared_ptr<Sweep> sweep, std::size_t index) {
    ProxyNodePtr node = (*sweep->nodes)[index];
    std::optional<std::string> address = sweep->addresses[index];
    try {
        auto pinging = ping(self, sweep->context, std::move(node), std::move(address),
                            sweep->generation);
        co_await std::move(pinging);
    } catch (...) {
        // This node keeps its earlier value until the next sweep; the others go on.
    }
    --sweep->inFlight;
    pump(self, sweep);
}

QCoro::Task<void> PingNotifier::ping(std::shared_ptr<PingNotifier> self, Context context,
                                     ProxyNodePtr node, std::optional<std::string> address,
                                     std::uint64_t generation) {
    auto measuring = measure(self, context, node, std::move(address));
    const std::int64_t latency = co_await std::move(measuring);
    if (!self->current(generation)) co_return;
    self->published_[pingKey(*node)] = latency;
    self->publish();
}

QCoro::Task<std::int64_t> PingNotifier::measure(std::shared_ptr<PingNotifier> self,
                                                Context context, ProxyNodePtr node,
                                                std::optional<std::string> address) {
    if (!address) co_return kUnreachable;
    std::optional<std::int64_t> answer;
    try {
        auto asking = context.bridge->pingNode(*address, node->port());
        answer = co_await std::move(asking);
    } catch (const channels::PlatformException&) {
        // The native probe failed; the client's own measurement decides.
    } catch (const json::JsonError&) {
        // A reply that is no whole number is no answer either: leaving the node without a
        // value would show it as being measured for ever.
    }
    if (answer) co_return *answer;

    const vpn::VpnStatusPtr status =
        context.environment.sessionStatus ? context.environment.sessionStatus() : nullptr;
    if (sessionUp(status)) {
        // A connection of our own would run through the tunnel and measure the wrong path.
        const auto found = self->published_.find(pingKey(*node));
        if (found != self->published_.end() && found->second) co_return *found->second;
        co_return kUnreachable;
    }
    auto timing = socketRtt(context.clock, *address, node->port());
    const std::int64_t elapsed = co_await std::move(timing);
    co_return elapsed;
}

QCoro::Task<std::int64_t> PingNotifier::socketRtt(async::Clock* clock, std::string address,
                                                  std::int64_t port) {
    const std::optional<net::IpAddress> ip = net::IpAddress::parse(address);
    if (!ip || port < 0 || port > std::numeric_limits<std::uint16_t>::max())
        co_return kUnreachable;
    const net::SocketAddress to{*ip, static_cast<std::uint16_t>(port)};
    const async::MonoTime started = clock->now();
    std::int64_t elapsed = kUnreachable;
    try {
        // Only the handshake is timed; the connection is closed at once, nothing sent.
        auto connecting = net::probeTcpConnect(to, *clock, kPingConnectTimeout);
        co_await std::move(connecting);
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started)
                      .count();
    } catch (...) {
        elapsed = kUnreachable;
    }
    co_return elapsed;
}

QCoro::Task<std::optional<std::string>> PingNotifier::resolveIp(Context context,
                                                                ProxyNodePtr node) {
    std::string host = node->address();
    if (isIpAddressLiteral(host)) co_return host;
    if (host.empty()) co_return std::nullopt;
    // The sweep does not wait for a region decision; until there is one the regional (china)
    // resolvers serve: they answer inside that region, where the global ones may be blocked,
    // and from outside it as well.
    vpn::GeoRegion region = vpn::GeoRegion::china;
    if (context.environment.regionDecision) {
        const std::optional<vpn::GeoDecision> decision = context.environment.regionDecision();
        if (decision) region = decision->region;
    }
    const PingEnvironment::Lookup& lookup =
        node->isIpv6Variant() ? context.environment.resolveAaaa : context.environment.resolveA;
    if (!lookup) co_return std::nullopt;
    std::optional<std::string> address;
    try {
        auto resolving = lookup(std::move(host), region);
        address = co_await std::move(resolving);
    } catch (...) {
        address.reset();
    }
    co_return address;
}

}  // namespace zorv::servers
