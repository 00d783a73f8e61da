#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "platform/async/clock.h"
#include "platform/async/serial_queue.h"
#include "platform/providers/provider.h"
#include "platform/providers/ref.h"

namespace zorv::lan {
class LanSharingControl;
}

namespace zorv::vpn {

// Limits of the working coordinator's waits. Each abandons the wait only; the operation waited
// for runs on.
inline constexpr async::Duration kCleanupDisconnectLimit = std::chrono::seconds{30};
inline constexpr async::Duration kCleanupPreferenceStepLimit = std::chrono::seconds{12};
// The LAN-sharing revoke gets the bound LAN sharing puts on each of its own native calls.
inline constexpr async::Duration kCleanupLanRevokeLimit = std::chrono::seconds{12};

// The global preference holding the node key of the last chosen node for whoever is signed in;
// node selection writes it after the account's own node preference.
inline constexpr char kLegacyLastNodePreference[] = "selected_node_address_port";

// The reason LAN sharing records when an account change revokes it.
inline constexpr char kLanRevokeReasonAccountChanged[] = "accountChanged";

// Asks the node catalog to restore the saved selection of the signed-in account after a replay
// finished that account's journal entry. It is called in a later turn of the event loop, never
// while coordinator work runs (the catalog queues its own work behind the coordinator), and
// its failures are swallowed. It should do nothing when no catalog has been built yet, and
// otherwise wait for the catalog's pending load before restoring. The default does nothing;
// the catalog installs the working one.
using AccountSelectionWake = std::function<QCoro::Task<void>()>;
extern const providers::Provider<AccountSelectionWake> accountSelectionWakeProvider;

// The working account cleanup coordinator.
//
// It keeps its own view of the authorised account (settled or not; the account id and its
// eligibility), runs all account work in one first-in-first-out chain, and settles what
// outlives an account when it signs out or is deleted:
//   - LAN sharing is revoked (only when the platform offers it and the sharing state holder
//     already exists; a revoke never creates it; waiting at most the revoke limit, after which
//     it counts as not revoked);
//   - the VPN session is disconnected (waiting at most the disconnect limit);
//   - the legacy global last-node preference is handed over into the account's own node
//     preference (or dropped when the account is deleted), and the account's node-preference
//     document is removed on deletion. A stored value that is not a valid node key names no
//     node: it counts as absent and is removed.
// Preference work that cannot be finished is written to the pending-cleanup journal (one record
// per account, kept by ZorvShortcutPreferences) and redone by retryPendingIfSafe once
// authentication has settled. A failed disconnect or revoke shows in the result only: the
// journal only ever redoes preference work.
//
// A record already journaled as an account deletion is never weakened: a later cleanup of that
// account deletes its preferences whatever it was asked, and writes a deletion record again
// when it fails.
//
// Every preference step waits at most the preference limit; a step that gives up, answers false
// or raises counts as failed. No operation raises except serialize, which passes on its
// action's error. All calls come from the one event loop.
//
// Reads the preferences store, the shortcut preferences, the VPN session control, the LAN
// sharing control and accountSelectionWakeProvider through `ref`, each when it is needed.
// Must be owned by a shared_ptr (queued work keeps the coordinator alive until it ends).
class ZorvAccountRuntimeCleanupCoordinator final
    : public AccountRuntimeCleanupCoordinator,
      public std::enable_shared_from_this<ZorvAccountRuntimeCleanupCoordinator> {
public:
    ZorvAccountRuntimeCleanupCoordinator(providers::Ref ref, std::shared_ptr<async::Clock> clock,
                                         async::Duration disconnectTimeout,
                                         async::Duration preferenceTimeout);

    // The coordinator start-up installs: system clock, 30 s disconnect limit, 12 s per
    // preference step.
    static std::shared_ptr<AccountRuntimeCleanupCoordinator> create(providers::Ref ref);

    void markAuthResolving() override;
    void markAuthResolved(std::optional<QString> accountSid, bool eligible) override;

    // Revokes LAN sharing when `eligible` is false or the account differs from `previousSid`;
    // hands the legacy last-node preference over to `previousSid` when, at call time, that is
    // the account the coordinator considers current (or, with authentication unsettled, when
    // the account did not change). `previousEligible` is not used.
    QCoro::Task<void> transitionAuthorization(QString accountSid, bool eligible,
                                              std::optional<QString> previousSid,
                                              bool previousEligible) override;
    // Completes with none (no shortcut account generation in this build).
    QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString accountSid,
                                                                 bool eligible) override;
    // canPersistAccountIntent as it answers when the queued step runs.
    QCoro::Task<bool> ensureAppConnectReady(QString accountSid) override;
    // True exactly when authentication has settled on this account and it is eligible.
    bool canPersistAccountIntent(const QString& accountSid) const override;

    // Result flags:
    //   vpnDisconnected    the session read as disconnected after a disconnect that ended in
    //                      time;
    //   runtimeCleaned     every preference step succeeded and the account's record is gone;
    //   lanSharingRevoked  the revoke succeeded or none was needed;
    //   cleanupQueued      a journal record now holds the unfinished preference work (written,
    //                      or an old one that could not be removed), or the revoke failed.
    // When the journal record could not be written nothing will redo the work, so the cleanup
    // reports neither cleaned nor queued (the pages still warn: anything but all clear does).
    QCoro::Task<AccountRuntimeCleanupResult> cleanup(std::optional<QString> accountSid,
                                                     AccountRuntimeCleanupReason reason,
                                                     bool deletePreferences = false) override;

    // Redoes the journal's preference work in account order, when authentication has settled
    // (otherwise does nothing). A record whose work fails stays for the next replay; the
    // others go on. A journal holding an unreadable entry is listed again once: the failing
    // listing has moved such entries aside, so one damaged entry does not stop every later
    // replay.
    QCoro::Task<void> retryPendingIfSafe() override;

    bool shortcutRuntimeActive() const override { return false; }

protected:
    QCoro::Task<void> serializeVoid(Action action) override;

private:
    struct LegacyRead {
        bool ok = false;
        std::optional<QString> value;
    };

    QCoro::Task<void> runTransition(QString accountSid, bool eligible,
                                    std::optional<QString> previousSid, bool capture);
    QCoro::Task<AccountRuntimeCleanupResult> runCleanup(std::optional<QString> accountSid,
                                                        AccountRuntimeCleanupReason reason,
                                                        bool deletePreferences, bool isCurrent);
    QCoro::Task<void> runRetry();
    QCoro::Task<bool> retryRecord(std::shared_ptr<ZorvShortcutPreferences> preferences,
                                  ZorvShortcutPendingCleanup record);

    // The LAN-sharing control to revoke: none when the platform has no LAN sharing or its state
    // holder does not exist yet. Throws when the providers cannot be read.
    std::shared_ptr<lan::LanSharingControl> lanControlToRevoke() const;
    // Disconnects and reads the status: true when it ended in time and reads disconnected.
    QCoro::Task<bool> disconnectVpn();

    // The legacy preference steps; each gives false (or ok false) on any failure.
    LegacyRead readLegacy() const;
    QCoro::Task<bool> captureLegacy(std::shared_ptr<ZorvShortcutPreferences> preferences,
                                    QString accountSid, bool dropValue);
    bool removeLegacyIfMatches(const QString& value) const;
    bool clearLegacy() const;

    // Journal write with a fresh generation that never replaces a stored deletion record by a
    // weaker one; false on any failure, also when the stored record cannot be read (after a
    // damaged one was moved aside and read again).
    QCoro::Task<bool> writePending(std::shared_ptr<ZorvShortcutPreferences> preferences,
                                   QString accountSid, QString ownerSid, QString reason,
                                   bool deletePreferences);
    // Reads an account's journal record; an unreadable one is moved aside (by a listing) and
    // the read tried once more. Throws when the record still cannot be read.
    QCoro::Task<std::optional<ZorvShortcutPendingCleanup>> readPendingForWrite(
        std::shared_ptr<ZorvShortcutPreferences> preferences, QString accountSid);

    // Waits at most the preference limit; false on time-out or error.
    QCoro::Task<bool> limitedBool(QCoro::Task<bool> task);
    // Schedules accountSelectionWakeProvider's wake for a later turn.
    void wakeAccountSelection();

    std::shared_ptr<ZorvShortcutPreferences> shortcutPreferences() const;

    providers::Ref ref_;
    std::shared_ptr<async::Clock> clock_;
    async::Duration disconnectTimeout_;
    async::Duration preferenceTimeout_;
    async::SerialQueue queue_;
    bool authResolved_ = false;
    std::optional<QString> resolvedSid_;
    bool resolvedEligible_ = false;
};

}  // namespace zorv::vpn
