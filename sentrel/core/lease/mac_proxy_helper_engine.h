#pragma once
// The helper's single authority over the system-proxy lease: one state machine for the
// start-up recovery, every request, the loss of a client connection and the retry tick.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/helper_clock.h"
#include "core/lease/mac_proxy_lease_controller.h"
#include "core/lease/mac_proxy_stores.h"
#include "core/settings/mac_proxy_settings_store.h"
#include "core/transport/mac_proxy_helper_wire.h"

namespace sentrel {

// What the listener calls for each request and each ended connection.
class MacProxyHelperService {
public:
    virtual ~MacProxyHelperService() = default;
    virtual MacProxyHelperReply handle(const std::string& action, const std::optional<std::string>& sessionId,
                                       const MacProxyHelperPeer& peer) = 0;
    // Records that the peer's connection ended; never waits for running lease work.
    virtual void markConnectionClosed(const MacProxyHelperPeer& peer) = 0;
    virtual MacProxyHelperReply connectionClosed(const MacProxyHelperPeer& peer) = 0;
    // The peer's connection owns the recorded lease; never waits for running lease work.
    virtual bool ownsLease(const MacProxyHelperPeer& peer) const {
        (void)peer;
        return false;
    }
};

// Tells whether the owned loopback listeners (127.0.0.1:2080 and :2081) are served by
// processes of the given user only.
using ListenerOwnershipCheck = std::function<bool(std::uint32_t uid)>;

class MacProxyHelperEngine : public MacProxyHelperService {
public:
    static constexpr double kApplyTimeout = 5.0;
    static constexpr double kRestoreTimeout = 5.0;
    // How many connections whose loss was already handled are still remembered as closed. Only
    // a caller that asks for a connection after reporting its loss relies on them (the listener
    // never does); the connections that still matter are kept apart and never dropped.
    static constexpr std::size_t kRememberedReportedConnections = 1024;

    // Throws "mac_proxy_helper_journal_invalid" for a recorded lease it does not accept; a
    // failure of the controller's construction passes through.
    MacProxyHelperEngine(std::shared_ptr<MacProxySettingsStore> settings,
                         std::shared_ptr<MacProxyHelperJournalStore> journal, NowFunction now = systemUptime,
                         PauseFunction pause = sleepFor, ListenerOwnershipCheck listenersOwnedBy = {});

    MacProxyHelperReply recoverOnStartup();
    MacProxyHelperReply handle(const std::string& action, const std::optional<std::string>& sessionId,
                               const MacProxyHelperPeer& peer) override;
    void markConnectionClosed(const MacProxyHelperPeer& peer) override;
    MacProxyHelperReply connectionClosed(const MacProxyHelperPeer& peer) override;
    MacProxyHelperReply retryPendingCleanup();
    bool ownsLease(const MacProxyHelperPeer& peer) const override;

    // The polite stop, in two calls. beginShutdown() never waits: an acquisition still applying
    // stops at its next step. shutdown() then restores and releases whatever lease is recorded
    // (a pending start-up scan included) within `restoreTimeout` seconds (at least one pass),
    // and from then on the engine changes nothing. True when no lease is left recorded.
    void beginShutdown();
    bool shutdown(double restoreTimeout = kRestoreTimeout);

    // For tests and diagnostics.
    std::string state() const;
    // Connection identifiers held as closed: those awaiting their loss report plus the
    // remembered reported ones.
    std::size_t closedConnectionCount() const;

private:
    MacProxyHelperReply reply(const MacProxyHelperPeer* peer, const std::optional<std::string>& error) const;
    void performStartupRecovery();
    MacProxyHelperReply acquire(const std::string& sessionId, const MacProxyHelperPeer& peer);
    void restoreCurrent(double timeout = kRestoreTimeout);
    void finishCurrent();
    bool isClosed(const std::string& connectionID) const;
    void setOwner(const std::optional<MacProxyHelperPeer>& owner);

    mutable std::mutex queue_;  // the lease queue: every operation but markConnectionClosed
    mutable std::mutex closedLock_;
    // Ended connections whose loss report has not run yet: a request they sent earlier may still
    // be queued, or an acquisition of theirs still applying. Bounded by the connections the
    // listener has open or is reporting.
    std::set<std::string> closedConnections_;
    // Ended connections whose loss report has run, oldest first, at most
    // kRememberedReportedConnections.
    std::deque<std::string> reportedConnections_;
    // Under closedLock_: a copy of the journal store's owner that the listener may read while
    // lease work holds the queue; true once the polite stop began.
    std::optional<MacProxyHelperPeer> ownerCopy_;
    bool shuttingDown_ = false;
    bool shutDown_ = false;  // under queue_
    std::shared_ptr<MacProxyHelperJournalStore> journal_;
    std::unique_ptr<MacProxyLeaseController> lease_;
    ListenerOwnershipCheck listenersOwnedBy_;
    std::string state_ = "recovering";
    std::optional<std::string> reasonCode_;
    bool started_ = false;
    bool orphaned_ = false;
    bool retryRestoration_ = false;
    bool releaseAfterRestore_ = false;
    bool retryLegacyScan_ = false;
};

}  // namespace sentrel
