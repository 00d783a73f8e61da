#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/vpn/core_stats.h"
#include "host/vpn/host_vpn_status.h"
#include "host/vpn/vpn_host_options.h"
#include "platform/channels/value.h"

namespace zorv::host {

class ProxyLeaseClient;
class RunDirectory;

// The host's VPN session in proxy mode, as the macOS host runs it: the core listens on
// 127.0.0.1:2080 (SOCKS) and 2081 (HTTP), and the proxy-lease helper points the system proxy
// at them under a lease. Free of any channel or GUI: the bridge glue (VpnBridgeHost) maps
// method calls onto it, and its tests drive it directly.
//
// A run, named by a fresh canonical UUID (its coreInstanceId and the helper's lease id):
//
//   waiting for cleanup --> starting core --> acquiring lease --> connected
//          |                     |                  |                |
//          +---------------------+------------------+----------------+--> stopping --> ended
//
//   - waiting for cleanup: an earlier run, or a lease left pending, is given back first; when
//     that fails the new run ends at once with the cleanup's code (nothing was started).
//   - starting core: the document and the rule files are written to the run's directory, the
//     core starts (a child that dies with the host), and both listeners must accept.
//   - acquiring lease: the helper points the system proxy at the listeners; only its success
//     makes the run connected.
//   - stopping, for every end (a disconnect, a failure, a fail-open, a quit, a newer connect):
//     the lease is given back ("restore", then "release") and then the core is stopped; only
//     then does a status say nativeStopped. A lease that cannot be given back stays owed: the
//     status is an error that requires an explicit retry (failOpenProxy, or a disconnect),
//     with nativeStopped false and the count of failed cleanups.
//
// Everything runs on the main thread; the helper's exchanges run on the lease client's worker
// and come back here. Statuses are published (to the status listener) on every change.
class ProxySession : public QObject {
    Q_OBJECT

public:
    struct ConnectRequest {
        std::string configJson;
        std::string serverName;
        std::string assetDir;
        std::optional<std::string> requestId;
        std::optional<std::string> parentStartId;
        std::optional<std::string> cause;
        // The app's token for LAN sharing derived from this run (see lanOwner()).
        std::optional<std::string> lanHostToken;
    };
    // The connected run that LAN sharing may be derived from.
    struct LanOwner {
        std::string runId;
        std::string hostToken;
        friend bool operator==(const LanOwner&, const LanOwner&) = default;
    };
    struct DisconnectRequest {
        std::optional<std::string> requestId;
        std::optional<std::string> parentStartId;
        std::optional<std::string> cause;
    };
    // The answer to "getTrafficStats": counters, nothing (no running core) or a failure code.
    struct TrafficAnswer {
        std::optional<CoreTrafficCounters> counters;
        std::optional<std::string> errorCode;
    };

    explicit ProxySession(VpnHostOptions options, QObject* parent = nullptr);
    // Ends at once whatever runs: the helper, whose connection closes here, gives the user's
    // settings back on its own, the core is killed, and the run's directory (the document with
    // the node's credentials) is removed.
    ~ProxySession() override;
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // Every published status map; "mac_proxy_wake" sources ("settings_observer"); the quit the
    // session agreed to (the host then ends).
    void setStatusListener(std::function<void(const channels::Value& status)> listener);
    void setWakeListener(std::function<void(const std::string& source)> listener);
    void setQuitListener(std::function<void()> listener);

    // "prepare": true when the helper admits this program (false with no helper configured, or
    // when the host is set to refuse).
    void prepare(std::function<void(bool granted)> done);
    // "connect": takes the start on and answers the receipt {"accepted":true,
    // "coreInstanceId", ["requestId"], ["parentStartId"]}; the run goes on from the event loop.
    // Refuses with a CodedError before anything starts: tun mode and nodes the core cannot run
    // (core_document.h), "vpn_invalid_arguments", "core_missing", "core_assets_missing",
    // "mac_proxy_helper_unavailable" (no helper configured).
    channels::Value connect(const ConnectRequest& request);
    // "disconnect": begins the stop and answers {"stopped":true, ["requestId"],
    // ["parentStartId"]}. With nothing running but a lease owed, the cleanup is tried again.
    channels::Value disconnect(const DisconnectRequest& request);
    channels::Value status() const { return status_.toMap(); }
    // "setMode": "tun" or "proxy" ("vpn_invalid_mode" otherwise). Tun mode makes every later
    // connect fail with "tun_mode_unsupported".
    void setMode(const std::string& mode);
    void trafficStats(std::function<void(TrafficAnswer)> done);
    // "failOpenProxy": for the current session, stops it and gives the lease back (or tries a
    // pending cleanup again) and answers the status after that; for any other id, the status
    // as it is.
    void failOpen(const std::string& expectedSessionId, const std::string& reason,
                  std::function<void(channels::Value status)> done);
    // The host wants to quit. With nothing running and nothing owed, the quit listener runs at
    // once. A running session is stopped first. A cleanup that cannot be done raises a quit
    // request (the status's proxyQuitRequestId) that the app answers with one of the two below.
    void requestQuit();
    bool quitCanProceed() const;
    // "quitWithPendingProxyCleanup": with the pending request's id, or without one while a
    // cleanup is owed: the quit goes ahead (the helper gives the settings back once this host's
    // connection ends). False otherwise.
    bool quitWithPendingCleanup(const std::optional<std::string>& requestId);
    // "cancelPendingProxyQuit": the pending request with this id is dropped; false otherwise.
    bool cancelPendingQuit(const std::string& requestId);

    // The connected run with the LAN host token its connect carried; nothing while no run is
    // connected, or when its connect carried no token.
    std::optional<LanOwner> lanOwner() const;

    // The running core's process id, 0 when none runs (for tests and the log).
    qint64 corePid() const;

private:
    enum class RunPhase {
        waitingForCleanup,
        startingCore,
        acquiringLease,
        connected,
        stopping,
        ended
    };
    enum class StopKind { user, failure, failOpen, replaced };
    struct StopRequest {
        StopKind kind = StopKind::user;
        std::string code;  // failure: its code; fail-open: its reason
        std::optional<std::string> cause;
    };
    struct Run;
    using RunPtr = std::shared_ptr<Run>;
    using CleanupDone = std::function<void(std::optional<std::string> failure)>;

    [[noreturn]] void refuseConnect(const char* code);
    void beginRun(const RunPtr& run);
    void afterEarlierCleanup(const RunPtr& run, std::optional<std::string> failure);
    void onCoreReady(const RunPtr& run);
    void onLeaseAcquired(const RunPtr& run, bool ok, const std::string& code);
    void onOwnerLost(const std::string& sessionId);
    void stopRun(const RunPtr& run, StopRequest request);
    void endRun(const RunPtr& run, std::optional<std::string> failure);
    void giveBackLease(CleanupDone done);
    void retryCleanup(CleanupDone done);
    void checkQuit();
    void approveQuit();
    bool active() const;
    HostVpnStatus runStatus(const Run& run) const;
    void publishRun(const RunPtr& run);
    void publish(HostVpnStatus status);
    void armSettingsObserver(bool armed);
    QString workRoot();

    VpnHostOptions options_;
    std::unique_ptr<ProxyLeaseClient> lease_;
    std::string mode_ = "proxy";
    RunPtr run_;
    HostVpnStatus status_;
    // The helper session whose lease may still be recorded; cleared once it is given back.
    std::optional<std::string> leaseOwed_;
    std::int64_t cleanupFailures_ = 0;
    bool givingBack_ = false;
    std::vector<CleanupDone> giveBackWaiters_;
    bool quitRequested_ = false;
    std::optional<std::string> quitRequestId_;
    // Without a work directory the runs go in one of the host's own under the temporary one.
    std::unique_ptr<RunDirectory> ownWorkRoot_;
    // The runs' directories, by run id, from the making of the document until the run ends.
    std::map<std::string, std::unique_ptr<RunDirectory>> runDirs_;
    QFileSystemWatcher settingsWatcher_;
    QTimer settingsSettle_;
    std::function<void(const channels::Value&)> statusListener_;
    std::function<void(const std::string&)> wakeListener_;
    std::function<void()> quitListener_;
};

}  // namespace zorv::host
