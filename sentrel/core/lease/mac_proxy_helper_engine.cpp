/*
 * Runs all lease work under one queue lock and tracks it as recovering, idle, active, restored or
 * error. recoverOnStartup has to come first; requests are refused until then. An acquire records
 * the owner, begins a session and applies the settings; restore puts them back and release gives
 * up the session, while a lost owner connection or a shutdown does both at once. A failed step
 * leaves flags that retryPendingCleanup acts on. A second lock, held briefly, guards the closed
 * connections and the owner copy, so a connection's end can be noted while lease work runs.
 */
#include "core/lease/mac_proxy_helper_engine.h"

#include <algorithm>

#include "core/journal/mac_proxy_helper_file_journal.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"

namespace sentrel {
namespace {

constexpr std::size_t kMaxConnectionIdBytes = 256;
const char* const kStartupOwnerConnection = "startup-legacy";

bool sameOwner(const std::optional<MacProxyHelperPeer>& owner, const MacProxyHelperPeer& peer) {
    return owner && *owner == peer;
}

}  // namespace

MacProxyHelperEngine::MacProxyHelperEngine(std::shared_ptr<MacProxySettingsStore> settings,
                                           std::shared_ptr<MacProxyHelperJournalStore> journal, NowFunction now,
                                           PauseFunction pause, ListenerOwnershipCheck listenersOwnedBy)
    : journal_(std::move(journal)), listenersOwnedBy_(std::move(listenersOwnedBy)) {
    if (const auto& lease = journal_->currentLease()) {
        // The helper never owns a core process, and every session it records was written in
        // canonical form; anything else did not come from this helper.
        if (!journal_->owner() || !isCanonicalUuidText(lease->sessionId) || lease->process || lease->launch) {
            // Throws, so no controller is built over a lease that is refused.
            failLease(codes::kHelperJournalInvalid);
        }
    }
    ownerCopy_ = journal_->owner();
    // The controller shares the journal store with the engine, which is why the engine can read
    // currentLease() and owner() there after each controller call.
    lease_ = std::make_unique<MacProxyLeaseController>(std::move(settings), journal_,
                                                       std::make_shared<MacProxyHelperNoProcesses>(),
                                                       std::move(now), std::move(pause));
}

std::string MacProxyHelperEngine::state() const {
    std::lock_guard lock(queue_);
    return state_;
}

std::size_t MacProxyHelperEngine::closedConnectionCount() const {
    std::lock_guard lock(closedLock_);
    return closedConnections_.size() + reportedConnections_.size();
}

bool MacProxyHelperEngine::isClosed(const std::string& connectionID) const {
    std::lock_guard lock(closedLock_);
    // Once the stop has begun every connection counts as closed, which both cancels a running
    // apply and refuses new acquisitions.
    return shuttingDown_ || closedConnections_.count(connectionID) != 0 ||
           std::find(reportedConnections_.begin(), reportedConnections_.end(), connectionID) !=
               reportedConnections_.end();
}

void MacProxyHelperEngine::setOwner(const std::optional<MacProxyHelperPeer>& owner) {
    // The journal comes first and outside closedLock_: if it throws, the copy keeps the old owner,
    // and ownsLease does not wait for the write.
    journal_->setOwner(owner);
    std::lock_guard lock(closedLock_);
    ownerCopy_ = owner;
}

bool MacProxyHelperEngine::ownsLease(const MacProxyHelperPeer& peer) const {
    std::lock_guard lock(closedLock_);
    return ownerCopy_ && *ownerCopy_ == peer;
}

// The caller must hold queue_, since the state, journal and lease are read together here.
MacProxyHelperReply MacProxyHelperEngine::reply(const MacProxyHelperPeer* peer,
                                                const std::optional<std::string>& error) const {
    const auto& owner = journal_->owner();
    // The lease's details (its session, its owner and the settings it holds) are shown to
    // connections of the owner's user only; the engine's own callers pass no peer.
    const bool detailsVisible = peer == nullptr || (owner && peer->uid == owner->uid);
    // Narrower than detailsVisible: the engine's own callers get the session and owner but not the
    // entries.
    const bool entriesVisible = peer != nullptr && owner && peer->uid == owner->uid;

    MacProxyHelperStatus status;
    status.state = state_;
    if (detailsVisible) {
        status.sessionId = lease_->sessionId();
        if (owner) status.ownerUID = owner->uid;
    }
    status.cleanupPending = state_ == "recovering" || state_ == "error";
    if (entriesVisible && journal_->currentLease()) status.entries = journal_->currentLease()->entries;
    status.reasonCode = reasonCode_;

    MacProxyHelperReply result;
    result.success = !error.has_value();
    result.errorCode = error;
    result.status = std::move(status);
    return result;
}

MacProxyHelperReply MacProxyHelperEngine::recoverOnStartup() {
    std::lock_guard lock(queue_);
    // A repeated call only reports the status; recovery does not run again.
    if (started_) return reply(nullptr, std::nullopt);
    started_ = true;
    // The connection that made a recorded lease is gone after a restart. Marking it orphaned lets
    // any connection of the same user finish it, and a successful restoration releases it at once.
    orphaned_ = true;
    releaseAfterRestore_ = true;
    // The scan for legacy residue is only for a start with no recorded lease; a recorded one is
    // restored directly.
    retryLegacyScan_ = !journal_->currentLease().has_value();
    performStartupRecovery();
    return reply(nullptr, reasonCode_);
}

void MacProxyHelperEngine::performStartupRecovery() {
    state_ = "recovering";
    if (retryLegacyScan_) {
        setOwner(MacProxyHelperPeer{0, 0, kStartupOwnerConnection});
        try {
            lease_->recoverLegacyResidue(std::nullopt);
        } catch (...) {
            // retryLegacyScan_ stays true here, so the retry repeats the scan and acquisitions are
            // refused until it succeeds.
            state_ = "error";
            reasonCode_ = leaseCodeOr(std::current_exception(), std::string(codes::kRestoreFailed));
            retryRestoration_ = true;
            return;
        }
        retryLegacyScan_ = false;
    }
    // The session is either one recorded before the start or one the scan produced; both are
    // restored the same way.
    if (lease_->sessionId()) {
        restoreCurrent();
        return;
    }
    setOwner(std::nullopt);
    state_ = "idle";
    reasonCode_.reset();
    orphaned_ = false;
    retryRestoration_ = false;
}

MacProxyHelperReply MacProxyHelperEngine::handle(const std::string& action, const std::optional<std::string>& sessionId,
                                                 const MacProxyHelperPeer& peer) {
    std::lock_guard lock(queue_);
    const auto refuse = [&](std::string_view code) { return reply(&peer, std::string(code)); };

    if (!started_) return refuse(codes::kHelperRecovering);
    if (peer.connectionID.empty() || peer.connectionID.size() > kMaxConnectionIdBytes) {
        return refuse(codes::kHelperInvalidRequest);
    }
    if (action == "status") {
        if (sessionId) return refuse(codes::kHelperInvalidRequest);
        return reply(&peer, std::nullopt);
    }
    if ((action != "acquire" && action != "restore" && action != "release") || !sessionId) {
        return refuse(codes::kHelperInvalidRequest);
    }
    // The constructor refuses a recorded lease whose session is not canonical, so accepting one
    // here would make the next start fail.
    if (!isCanonicalUuidText(*sessionId)) return refuse(codes::kHelperInvalidRequest);
    if (action == "acquire") return acquire(*sessionId, peer);

    const auto current = lease_->sessionId();
    if (!current || *current != *sessionId) return refuse(codes::kSessionMismatch);
    const auto& owner = journal_->owner();
    if (!owner || owner->uid != peer.uid) return refuse(codes::kOwnerBusy);
    // While the owner's connection lives, only that exact peer may act. Once the lease is
    // orphaned, the matching uid tested above is enough.
    if (!orphaned_ && !(*owner == peer)) return refuse(codes::kOwnerBusy);

    if (action == "restore") {
        // A requested restoration stops at "restored" and keeps the session until "release"
        // arrives. Clearing the flag also makes a later retry stop there.
        releaseAfterRestore_ = false;
        restoreCurrent();
        return reply(&peer, reasonCode_);
    }
    const auto& recorded = journal_->currentLease();
    // Release does not restore anything itself: while entries are still recorded it is refused,
    // and the client has to restore first.
    if (!recorded || !recorded->entries.empty() || lease_->hasPendingCleanup()) {
        return refuse(codes::kCleanupPending);
    }
    finishCurrent();
    return reply(&peer, reasonCode_);
}

MacProxyHelperReply MacProxyHelperEngine::acquire(const std::string& sessionId, const MacProxyHelperPeer& peer) {
    // The connection may have ended while this request waited for the queue; checking here avoids
    // changing settings for a client that is gone.
    if (isClosed(peer.connectionID)) return reply(&peer, std::string(codes::kStartCancelled));

    if (const auto current = lease_->sessionId()) {
        // A repeated acquire from the same peer and session applies nothing again: it succeeds if
        // the lease is active, otherwise it returns the stored reason.
        if (*current == sessionId && sameOwner(journal_->owner(), peer)) {
            if (state_ == "active") return reply(&peer, std::nullopt);
            return reply(&peer, reasonCode_ ? reasonCode_ : std::string(codes::kCleanupPending));
        }
        return reply(&peer, std::string(codes::kOwnerBusy));
    }
    // A failed scan or cleanup can be outstanding even with no session recorded, so the flags are
    // tested as well as the state.
    if (state_ != "idle" || retryLegacyScan_ || retryRestoration_) {
        return reply(&peer, std::string(codes::kCleanupPending));
    }
    // Every user's system proxy is about to point at the loopback listeners: they must be
    // served by the caller's own processes, never by a port another user holds.
    if (listenersOwnedBy_ && !listenersOwnedBy_(peer.uid)) {
        return reply(&peer, std::string(codes::kListenersUnavailable));
    }

    // The owner is stored before the session begins, so a helper that dies in between never leaves
    // a lease without an owner.
    setOwner(peer);
    orphaned_ = false;
    releaseAfterRestore_ = false;
    const std::string connection = peer.connectionID;
    try {
        lease_->beginSession(sessionId);
        // The callback answers true to go on. It takes only closedLock_, so another thread can
        // cancel the apply through markConnectionClosed or beginShutdown while this one holds the
        // queue.
        lease_->apply(kApplyTimeout, [this, connection] { return !isClosed(connection); });
    } catch (...) {
        const std::string code = leaseCodeOr(std::current_exception(), std::string(codes::kApplyFailed));
        state_ = "error";
        reasonCode_ = code;
        retryRestoration_ = true;
        // If no session was recorded there is nothing to restore, so the engine goes back to idle.
        // That clears reasonCode_, which is why the reply uses the local copy. With a session
        // left, the error state stays for the retry.
        if (!lease_->sessionId()) finishCurrent();
        return reply(&peer, code);
    }
    state_ = "active";
    reasonCode_.reset();
    return reply(&peer, std::nullopt);
}

// Returns nothing: callers read the outcome from state_ and reasonCode_.
void MacProxyHelperEngine::restoreCurrent(double timeout) {
    state_ = "recovering";
    if (lease_->restore(timeout)) {
        state_ = "restored";
        reasonCode_.reset();
        retryRestoration_ = false;
        // A failure in finishCurrent replaces "restored" with "error", so this has to come after
        // the state is set.
        if (releaseAfterRestore_) finishCurrent();
        return;
    }
    state_ = "error";
    reasonCode_ = lease_->lastErrorCode().value_or(std::string(codes::kRestoreFailed));
    retryRestoration_ = true;
}

void MacProxyHelperEngine::finishCurrent() {
    try {
        // The lease has to go before the owner is cleared below; the other order could leave a
        // recorded lease without an owner, which the constructor refuses.
        lease_->finishIfClean();
    } catch (...) {
        state_ = "error";
        reasonCode_ = leaseCodeOr(std::current_exception(), std::string(codes::kJournalWriteFailed));
        retryRestoration_ = true;
        // Makes the retry reach this method again: it runs restoreCurrent, which calls
        // finishCurrent only when this flag is set.
        releaseAfterRestore_ = true;
        return;
    }
    setOwner(std::nullopt);
    state_ = "idle";
    reasonCode_.reset();
    retryRestoration_ = false;
    releaseAfterRestore_ = false;
    orphaned_ = false;
}

MacProxyHelperReply MacProxyHelperEngine::retryPendingCleanup() {
    std::lock_guard lock(queue_);
    if (shutDown_) return reply(nullptr, reasonCode_);
    // The scan comes first because performStartupRecovery goes on to restore whatever session it
    // finds. With neither flag set, the call only reports.
    if (retryLegacyScan_) {
        performStartupRecovery();
    } else if (retryRestoration_) {
        restoreCurrent();
    }
    return reply(nullptr, reasonCode_);
}

void MacProxyHelperEngine::beginShutdown() {
    std::lock_guard lock(closedLock_);
    shuttingDown_ = true;
}

bool MacProxyHelperEngine::shutdown(double restoreTimeout) {
    // Done before waiting for the queue, so an apply that holds it is told to stop instead of
    // running to its end.
    beginShutdown();
    std::lock_guard lock(queue_);
    // A second call, or a stop before recoverOnStartup, touches no settings and only reports
    // whether a lease is recorded.
    if (!shutDown_ && started_) {
        shutDown_ = true;
        // Nobody is left to ask for "release": a restoration gives the lease up at once.
        orphaned_ = true;
        releaseAfterRestore_ = true;
        if (retryLegacyScan_) {
            performStartupRecovery();
        } else if (lease_->sessionId()) {
            restoreCurrent(restoreTimeout);
        }
    }
    shutDown_ = true;
    // A lease still recorded here is picked up by recoverOnStartup at the next start.
    return !lease_->sessionId().has_value();
}

void MacProxyHelperEngine::markConnectionClosed(const MacProxyHelperPeer& peer) {
    std::lock_guard lock(closedLock_);
    closedConnections_.insert(peer.connectionID);
}

MacProxyHelperReply MacProxyHelperEngine::connectionClosed(const MacProxyHelperPeer& peer) {
    // Marked before the queue is taken, so an acquisition of this connection that is still
    // applying gives the queue up early.
    markConnectionClosed(peer);
    std::lock_guard lock(queue_);
    // The listener runs this report after every request the connection sent and admits nothing
    // from it afterwards, and holding the queue means none of its acquisitions is applying: from
    // here on nothing asks about the identifier, so it moves to the bounded remembered list.
    {
        // Locks are taken in the order queue_, then closedLock_, and never the other way round.
        // Moving the identifier under one lock means isClosed cannot find it in neither list.
        std::lock_guard closed(closedLock_);
        closedConnections_.erase(peer.connectionID);
        if (std::find(reportedConnections_.begin(), reportedConnections_.end(), peer.connectionID) ==
            reportedConnections_.end()) {
            reportedConnections_.push_back(peer.connectionID);
            while (reportedConnections_.size() > kRememberedReportedConnections) reportedConnections_.pop_front();
        }
    }
    // Only the loss of the owning connection matters; another connection of the same user ends
    // without touching the lease.
    if (!sameOwner(journal_->owner(), peer)) return reply(&peer, std::nullopt);
    orphaned_ = true;
    releaseAfterRestore_ = true;
    restoreCurrent();
    return reply(&peer, reasonCode_);
}

}  // namespace sentrel
