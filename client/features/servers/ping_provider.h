#pragma once

#include <QObject>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/servers/ping_map.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"

namespace zorv::servers {

// A node's latency in whole milliseconds; kUnreachable when it cannot be reached or its
// address cannot be resolved.
inline constexpr std::int64_t kUnreachable = -1;
// Measurements one sweep runs at the same time.
inline constexpr std::size_t kMaxPingsInFlight = 5;
// Limit of the client's own probe connection to one node.
inline constexpr async::Duration kPingConnectTimeout = std::chrono::seconds{3};


// The latency key of a node: its address, ":" and its decimal port ("203.0.113.7:443",
// "2001:db8::7:443"). Unlike the node key, an IPv6 variant carries no suffix: its address
// alone tells it apart.
std::string pingKey(const subscription::ProxyNode& node);

// Whether `address` is an IPv4 or IPv6 literal. The catalog's own first-character test takes
// "1node.example.com" for one; the measurement must not skip resolving such a name.
bool isIpAddressLiteral(const std::string& address);

// What the measurement asks besides the native bridge. Empty members make the measurement
// treat the step as giving nothing (no address, no decision, no session).
struct PingEnvironment {
    using Lookup = std::function<QCoro::Task<std::optional<std::string>>(std::string host,
                                                                         vpn::GeoRegion region)>;
    // IPv4 and IPv6 name lookups (default: the shared DNS resolver).
    Lookup resolveA;
    Lookup resolveAaaa;
    // The region decision of the process, nothing before the first one (default: the region
    // detector's cached decision).
    std::function<std::optional<vpn::GeoDecision>()> regionDecision;
    // The session status, null while none is known (default: vpnNotifierProvider's value).
    std::function<vpn::VpnStatusPtr()> sessionStatus;
};

// The production environment; tests override it.
extern const providers::Provider<PingEnvironment> pingEnvironmentProvider;

// The node list of the catalog's current value (null while the catalog loads or failed). Its
// own provider, so that a new selection, which keeps the list object, starts no sweep.
extern const providers::Provider<subscription::NodeList> pingNodeListProvider;

// Latency key -> latency (PingMap). A key without a value is a node waiting to be measured.
// Measures the latency of every node of the catalog and publishes the results as a PingMap.
//
// Each new node list starts a sweep (at the end of the current step, on the session clock).
// A sweep first shows the list's new keys without a value, then resolves every host name at
// once, asks the native host to route the resolved addresses outside the tunnel, measures at
// most kMaxPingsInFlight nodes at a time, publishing each value as it arrives, and finally
// withdraws the routes (also after a failure). A node is measured by the native host's probe
// ("pingNode"); when the native host has no answer, the node keeps its earlier value while a
// session is up (the client never opens its own probe connection through a tunnel), and is
// otherwise timed by a TCP connect from the client. A newer sweep ends an older one: the
// older starts no more measurements and its late results are dropped. The map is never
// cleared, and the generation counter and the map survive rebuilds of the provider.
class PingNotifier : public QObject, public providers::Notifier<PingMap> {
    Q_OBJECT
public:
    PingNotifier();
    ~PingNotifier() override;

    std::uint64_t generation() const { return generation_; }

signals:
    void stateChanged();

protected:
    PingMap build(providers::Ref& ref) override;
    void stateDidChange(const std::optional<PingMap>& previous, const PingMap& next) override;

private:
    struct Sweep;
    struct Context {
        std::shared_ptr<vpn::VpnBridge> bridge;
        async::Clock* clock = nullptr;
        PingEnvironment environment;
    };

    std::shared_ptr<PingNotifier> self();
    bool current(std::uint64_t generation) const;
    // Publishes published_ as the new state.
    void publish();
    void startPending();
    static void pump(const std::shared_ptr<PingNotifier>& self,
                     const std::shared_ptr<Sweep>& sweep);

    static QCoro::Task<void> pingAll(std::shared_ptr<PingNotifier> self, Context context,
                                     subscription::NodeList nodes);
    static QCoro::Task<void> measureRoutes(std::shared_ptr<PingNotifier> self,
                                           std::shared_ptr<Sweep> sweep);
    static QCoro::Task<void> runOne(std::shared_ptr<PingNotifier> self,
                                    std::shared_ptr<Sweep> sweep, std::size_t index);
    static QCoro::Task<void> ping(std::shared_ptr<PingNotifier> self, Context context,
                                  subscription::ProxyNodePtr node,
                                  std::optional<std::string> address, std::uint64_t generation);
    static QCoro::Task<std::int64_t> measure(std::shared_ptr<PingNotifier> self, Context context,
                                             subscription::ProxyNodePtr node,
                                             std::optional<std::string> address);
    static QCoro::Task<std::int64_t> socketRtt(async::Clock* clock, std::string address,
                                               std::int64_t port);
    static QCoro::Task<std::optional<std::string>> resolveIp(Context context,
                                                             subscription::ProxyNodePtr node);

    std::uint64_t generation_ = 0;
    PingMap published_;
    // Lists waiting for the end of the current step, in the order they arrived.
    std::vector<std::pair<Context, subscription::NodeList>> pending_;
    bool startScheduled_ = false;
    std::optional<async::Timer> startTimer_;
    // The list the last sweep was started for.
    subscription::NodeList lastList_;
};

extern const providers::NotifierProvider<PingNotifier> pingProvider;

}  // namespace zorv::servers
