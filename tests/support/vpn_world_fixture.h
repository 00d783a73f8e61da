#pragma once

#include <sys/types.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/channels/value.h"
#include "platform/providers/providers.h"

namespace zorv::host {
class NativeChannelRouter;
class ProxySession;
class VpnBridgeHost;
namespace testing {
class HelperInstallation;
}
}  // namespace zorv::host
namespace zorv::channels {
class HostMessenger;
}
namespace zorv::api {
class ApiClient;
}
namespace zorv::vpn {
class VpnBridgeImpl;
}

namespace zorv::testing {

class AccountServiceFixture;
class DemoServers;
class DnsTcpTestServer;
class FakeAppLifecycle;
class HttpsTestServer;
class MemoryPreferences;
class MemorySecureStorage;
class StatusTapMessenger;

// The core's fixed loopback listeners in proxy mode.
inline constexpr std::uint16_t kCoreSocksPort = 2080;
inline constexpr std::uint16_t kCoreHttpPort = 2081;

// Runs the event loop until `done` holds or `limit` of real time passed; returns done(). It
// sleeps between events, so a wait of minutes (or a soak of hours) does not spin a processor.
// A bounded wait for a condition, not a timing check.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Drives `task` to its end over waitUntil: its value, or its error; CodedError
// "run_task_timeout" when it still runs after `limit`.
template <typename T>
T runUntilDone(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    async::Completer<T> done;
    auto forwarding = async::forwardTo(std::move(task), done);
    auto future = done.future();
    if (!waitUntil([&] { return future.isCompleted(); }, limit)) {
        throw CodedError("run_task_timeout");
    }
    return future.get();
}

// Something in the world did not come up; the message says what.
class VpnWorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a world aims the app's connection checks.
struct VpnWorldOptions {
    // false: the checks go to a local HTTPS server and DNS server given to the app as settings,
    // and every start's document loses its rule that sends private addresses directly (below).
    // true: as a development run on a machine without internet does it: the process's check
    // setting (ZORV_CHECK_*) points the app's own checks at the demo servers' check server and
    // resolver, and every start runs the app's document from the real builder unchanged, so
    // only its check rules lead the checks through the node. The setting is read once per
    // process: one such world per test program.
    bool appChecks = false;
};

// The whole VPN world on loopback, shared by the session controller's end-to-end tests and
// benchmarks, so that they all drive the same thing:
//   - the host's native VPN side in-process (NativeChannelRouter + VpnBridgeHost: the real
//     v2ray core in proxy mode on 2080/2081), the real proxy-lease helper `sentrel` on a
//     scratch installation with its system-proxy stand-in;
//   - the demo servers of every protocol on free ports, and the account service stand-in whose
//     demo subscription points at them;
//   - an HTTPS server and a DNS-over-TCP server on loopback that stand for the public targets
//     of the controller's probes (trusted through the test CA, verification left on);
//   - the app's provider container wired to them: the real sign-in state holder, node catalog,
//     mode holder, account cleanup coordinator and session controller over the app's bridge,
//     with the secure store and preferences in memory ("vpn_mode" saved as "proxy").
//
// The app's documents send private and loopback addresses directly; every start here is
// prepared with the real builder and then loses that one rule, so that whatever the probes and
// fetches reach on loopback has crossed the tunnel.
//
// Needs root (the helper refuses anything else), the ports 2080 and 2081 (tests hold the
// resource lock vpn_core_local_ports), a QCoreApplication, and the main thread: the servers end
// with the thread that started them. Nothing here asserts: failures are exceptions or values.
class VpnWorldFixture {
public:
    // One status the controller published, with what the probe targets had served by then.
    struct Publication {
        vpn::VpnStatusPtr status;
        std::size_t probeRequests = 0;
        std::size_t dnsQueries = 0;
        std::chrono::steady_clock::time_point at;
    };

    // Starts everything; throws VpnWorldError saying what did not come up. `extra` overrides
    // join the app's container last (a test that shows the window adds its screen seams).
    static std::unique_ptr<VpnWorldFixture> start(std::vector<providers::Override> extra = {},
                                                  VpnWorldOptions options = {});
    // Lets the app go first (its coroutines end against a live host), then the host (the core
    // dies with it and the helper gives the settings back), then the peers.
    ~VpnWorldFixture();
    VpnWorldFixture(const VpnWorldFixture&) = delete;
    VpnWorldFixture& operator=(const VpnWorldFixture&) = delete;

    // ---- the app --------------------------------------------------------------------------
    providers::ProviderContainer& container() { return *container_; }
    std::shared_ptr<vpn::VpnNotifier> controller();
    // Signs the demo account in through the sign-in state holder; none, or the error key.
    std::optional<std::string> signIn();
    // The node catalog's outcome for the signed-in account.
    subscription::SubscriptionState loadCatalog();
    // The catalog's node of `protocol` (null when it has none).
    subscription::ProxyNodePtr catalogNode(subscription::ProxyProtocol protocol);
    // Selects `node` in the catalog (the user's choice the power button connects).
    void select(const subscription::ProxyNodePtr& node);

    // What the controller publishes now (null while it has nothing).
    vpn::VpnStatusPtr published() const;
    // Every publication since the last clear (the most recent 512).
    const std::deque<Publication>& publications() const { return publications_; }
    void clearPublications() { publications_.clear(); }
    // The first publication since the last clear that satisfies `match`; none when none did.
    std::optional<Publication> firstPublication(
        const std::function<bool(const vpn::VpnStatus&)>& match) const;
    // Runs the event loop until the published status satisfies `match` (false when `limit` of
    // real time passed first).
    bool waitForPublished(const std::function<bool(const vpn::VpnStatus&)>& match,
                          std::chrono::milliseconds limit);
    // Runs the event loop until the power button takes taps again: it ignores a tap within
    // half a second of a settled transition.
    void waitOutToggleDebounce();

    // ---- the host ---------------------------------------------------------------------------
    host::ProxySession& hostSession();
    // The app's end of the host's channels (what the app's bridge talks through).
    channels::HostMessenger& appMessenger() { return *appMessenger_; }
    // The running core's pid, 0 when none runs.
    qint64 corePid();
    // Every status map the host pushed to the app, as sent, since the last clear (the most
    // recent 512).
    const std::vector<channels::Value>& hostStatuses() const;
    // When each of hostStatuses() reached the app's side, in the same order.
    const std::vector<std::chrono::steady_clock::time_point>& hostStatusTimes() const;
    void clearHostStatuses();
    // Processes running a core started by this world's host (found by its work directory),
    // zombies left out.
    std::vector<pid_t> coreProcesses() const;

    // ---- the peers --------------------------------------------------------------------------
    host::testing::HelperInstallation& helper() { return *helper_; }
    // The system-proxy stand-in as it was before anything connected.
    const std::string& baselineSettings() const { return baseline_; }
    DemoServers& servers() { return *servers_; }
    AccountServiceFixture& accounts() { return *accounts_; }
    HttpsTestServer& probeTarget() { return *probeTarget_; }
    DnsTcpTestServer& dnsTarget() { return *dnsTarget_; }

    // The demo page through the core's SOCKS5 (2080) or HTTP (2081) listener: the raw response,
    // or a text saying which step failed.
    std::string fetchPage(bool throughSocks);
    // A complete 200 response carrying the demo page.
    bool carriesPage(const std::string& response) const;

private:
    VpnWorldFixture();
    void startAll();
    void buildContainer();
    void aimAppChecksAtDemoServers();
    void recordPublication(const providers::AsyncValue<vpn::VpnStatusPtr>& next);

    VpnWorldOptions options_;
    std::optional<QByteArray> previousCertFile_;
    QTemporaryDir hostWorkDir_;
    std::unique_ptr<host::testing::HelperInstallation> helper_;
    std::string baseline_;
    std::unique_ptr<DemoServers> servers_;
    std::unique_ptr<AccountServiceFixture> accounts_;
    std::unique_ptr<HttpsTestServer> probeTarget_;
    std::unique_ptr<DnsTcpTestServer> dnsTarget_;

    std::unique_ptr<host::NativeChannelRouter> router_;
    std::unique_ptr<host::VpnBridgeHost> host_;
    std::unique_ptr<channels::HostMessenger> appMessenger_;
    std::unique_ptr<StatusTapMessenger> tap_;
    std::shared_ptr<vpn::VpnBridgeImpl> bridge_;

    std::unique_ptr<api::ApiClient> apiClient_;
    std::shared_ptr<MemorySecureStorage> store_;
    std::shared_ptr<MemoryPreferences> preferences_;
    std::shared_ptr<FakeAppLifecycle> lifecycle_;
    std::vector<providers::Override> extraOverrides_;
    std::unique_ptr<providers::ProviderContainer> container_;
    providers::Subscription publicationListener_;
    std::deque<Publication> publications_;
    std::chrono::steady_clock::time_point lastPublication_{};
};

// What the end-to-end tests wait for and print about the statuses the controller published.
bool isConnected(const vpn::VpnStatus& status);
bool isDisconnected(const vpn::VpnStatus& status);
std::string describe(const vpn::VpnStatusPtr& status);
std::string describe(const std::deque<VpnWorldFixture::Publication>& publications);

}  // namespace zorv::testing
