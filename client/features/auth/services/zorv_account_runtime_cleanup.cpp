/*
 * Carries out account cleanup through one queue: it ends the VPN session, revokes LAN sharing,
 * moves or drops the legacy last-node value and journals preference work that did not finish. Who
 * is signed in is held in three fields that the mark calls change at once, so transitions and
 * cleanups judge them before queuing and hand the verdict to the queued step. Waits on account
 * preferences are limited in time, and their failures become plain results instead of errors. A
 * later replay works through the journal and removes each record whose work succeeded.
 */
#include "client/features/auth/services/zorv_account_runtime_cleanup.h"

#include <exception>
#include <utility>
#include <vector>

#include "client/features/lan_sharing/lan_sharing_control.h"
#include "client/features/vpn/bridge/vpn_state.h"
#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

constexpr char kTag[] = "Cleanup";

QCoro::Task<void> noWake() {
    co_return;
}

QCoro::Task<std::optional<QString>> noGeneration() {
    co_return std::nullopt;
}

QCoro::Task<bool> answer(bool value) {
    co_return value;
}

// Runs the wake and swallows whatever it raises: the replay that asked for it has ended.
QCoro::Task<void> wakeQuietly(AccountSelectionWake wake) {
    try {
        // The wake is a parameter held in this frame, so the function object outlives the task it
        // returned.
        auto task = wake();
        co_await task;
    } catch (...) {
    }
}

// A revoke that fails, raises or is still running at the limit counts as not revoked; the
// limit abandons the wait only, so a native revoke that never answers cannot hold up every
// later step of the chain.
QCoro::Task<bool> revokeQuietly(std::shared_ptr<lan::LanSharingControl> control,
                                std::shared_ptr<async::Clock> clock) {
    try {
        auto task = control->revoke(QString::fromLatin1(kLanRevokeReasonAccountChanged));
        const bool revoked =
            co_await async::withTimeout(*clock, kCleanupLanRevokeLimit, std::move(task));
        co_return revoked;
    } catch (...) {
        co_return false;
    }
}

// Either sign is enough: a record with the deletion word and a false flag counts, and so does one
// with the flag and another word.
bool isDeletionRecord(const ZorvShortcutPendingCleanup& record) {
    return record.deletePreferences ||
           record.reason == QLatin1String(kShortcutCleanupDeleteAccount);
}

// Only this code earns a second listing in runRetry; other format errors end the replay.
bool isPendingFormatError(const ZorvShortcutFormatError& error) {
    return error.code() == kShortcutPendingCleanupInvalid;
}

}  // namespace

const providers::Provider<AccountSelectionWake> accountSelectionWakeProvider{
    "accountSelectionWake", [](providers::Ref&) { return AccountSelectionWake(noWake); }};

ZorvAccountRuntimeCleanupCoordinator::ZorvAccountRuntimeCleanupCoordinator(
    providers::Ref ref, std::shared_ptr<async::Clock> clock, async::Duration disconnectTimeout,
    async::Duration preferenceTimeout)
    : ref_(std::move(ref)),
      clock_(std::move(clock)),
      disconnectTimeout_(disconnectTimeout),
      preferenceTimeout_(preferenceTimeout) {}

std::shared_ptr<AccountRuntimeCleanupCoordinator> ZorvAccountRuntimeCleanupCoordinator::create(
    providers::Ref ref) {
    // Queued calls use shared_from_this, which needs an owning shared_ptr. On an instance held any
    // other way it throws std::bad_weak_ptr.
    return std::make_shared<ZorvAccountRuntimeCleanupCoordinator>(
        std::move(ref), async::Clock::system(), kCleanupDisconnectLimit,
        kCleanupPreferenceStepLimit);
}

// ---- state ---------------------------------------------------------------------------------

void ZorvAccountRuntimeCleanupCoordinator::markAuthResolving() {
    authResolved_ = false;
    resolvedSid_.reset();
    resolvedEligible_ = false;
}

void ZorvAccountRuntimeCleanupCoordinator::markAuthResolved(std::optional<QString> accountSid,
                                                            bool eligible) {
    authResolved_ = true;
    resolvedEligible_ = accountSid.has_value() && eligible;
    resolvedSid_ = std::move(accountSid);
}

bool ZorvAccountRuntimeCleanupCoordinator::canPersistAccountIntent(
    const QString& accountSid) const {
    // An unset account compares unequal to any id, the empty one included, so nothing may be
    // persisted while authentication is resolving or after it settled without an account.
    return authResolved_ && resolvedEligible_ && resolvedSid_ == accountSid;
}

// ---- queued operations ---------------------------------------------------------------------

QCoro::Task<void> ZorvAccountRuntimeCleanupCoordinator::serializeVoid(Action action) {
    return queue_.run(std::move(action));
}

QCoro::Task<std::optional<QString>> ZorvAccountRuntimeCleanupCoordinator::synchronizeAuthorization(
    QString, bool) {
    // The answer is fixed, yet it goes through the queue so that the caller still waits for the
    // work ahead of it.
    return queue_.run([]() { return noGeneration(); });
}

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::ensureAppConnectReady(QString accountSid) {
    // The check runs when its turn comes, not at the call. If the account is signed out while
    // earlier work is still running, the answer is false, although it would have been true when
    // asked.
    return queue_.run([self = shared_from_this(), accountSid]() {
        return answer(self->canPersistAccountIntent(accountSid));
    });
}

QCoro::Task<void> ZorvAccountRuntimeCleanupCoordinator::transitionAuthorization(
    QString accountSid, bool eligible, std::optional<QString> previousSid, bool) {
    // Whose legacy preference it is must be judged now: the caller records the new outcome
    // right after this call, before the queued work runs.
    bool capture = false;
    // With "a" settled as the account and "a" as the previous one, a change to "b" captures, and
    // the value goes to "a". While authentication is resolving the owner is unknown, so only "a"
    // to "a" captures and "a" to "b" does not. Without a previous account there is nobody to hand
    // the value to.
    if (!previousSid) {
        capture = false;
    } else if (authResolved_) {
        capture = resolvedSid_ == previousSid;
    } else {
        capture = *previousSid == accountSid;
    }
    return queue_.run([self = shared_from_this(), accountSid, eligible, previousSid, capture]() {
        return self->runTransition(accountSid, eligible, previousSid, capture);
    });
}

QCoro::Task<AccountRuntimeCleanupResult> ZorvAccountRuntimeCleanupCoordinator::cleanup(
    std::optional<QString> accountSid, AccountRuntimeCleanupReason reason, bool deletePreferences) {
    // Decided now: sign-out and deletion forget the authorised account right after this call.
    const bool isCurrent = accountSid.has_value() && authResolved_ && resolvedSid_ == accountSid;
    // The closure holds a share of the coordinator, so dropping the last outside reference does
    // not destroy it while this step waits. The verdict travels as a copy, out of reach of later
    // mark calls.
    return queue_.run(
        [self = shared_from_this(), accountSid, reason, deletePreferences, isCurrent]() {
            return self->runCleanup(accountSid, reason, deletePreferences, isCurrent);
        });
}

QCoro::Task<void> ZorvAccountRuntimeCleanupCoordinator::retryPendingIfSafe() {
    return queue_.run([self = shared_from_this()]() { return self->runRetry(); });
}

// ---- queued work ---------------------------------------------------------------------------

QCoro::Task<void> ZorvAccountRuntimeCleanupCoordinator::runTransition(
    QString accountSid, bool eligible, std::optional<QString> previousSid, bool capture) {
    // Sharing ends when eligibility is lost or one account replaces another. A sign-in with no
    // previous account, or the same eligible account again, leaves it running.
    if (!eligible || (previousSid && *previousSid != accountSid)) {
        std::shared_ptr<lan::LanSharingControl> control;
        try {
            // An error here means it is unknown whether sharing runs. A transition has no result
            // to report that in, so it goes on without a revoke.
            control = lanControlToRevoke();
        } catch (...) {
        }
        if (control) {
            auto revoke = revokeQuietly(control, clock_);
            co_await revoke;  // its outcome changes nothing here
        }
    }
    if (capture) {
        // capture is true only when previousSid is set, which is what allows the dereference. The
        // outcome is dropped and nothing is journaled, unlike in runCleanup.
        auto handOver = captureLegacy(shortcutPreferences(), *previousSid, false);
        co_await handOver;
    }
}

QCoro::Task<AccountRuntimeCleanupResult> ZorvAccountRuntimeCleanupCoordinator::runCleanup(
    std::optional<QString> accountSid, AccountRuntimeCleanupReason reason, bool deletePreferences,
    bool isCurrent) {
    // The revoke runs while the disconnect is awaited.
    std::optional<QCoro::Task<bool>> revoke;
    try {
        // A QCoro task starts when it is created, so the revoke is already under way before the
        // disconnect begins. An empty optional means that there was nothing to revoke, which later
        // counts as revoked.
        if (auto control = lanControlToRevoke()) revoke.emplace(revokeQuietly(control, clock_));
    } catch (...) {
        revoke.emplace(answer(false));  // cannot tell whether sharing runs: not revoked
    }

    auto disconnect = disconnectVpn();
    // disconnectVpn turns its failures into false, so this await cannot skip the steps below. A
    // false is only reported: it stops nothing and adds no journal record.
    const bool vpnDisconnected = co_await disconnect;

    bool lanSharingRevoked = true;
    if (revoke) lanSharingRevoked = co_await *revoke;

    const auto preferences = shortcutPreferences();
    bool prefOk = true;
    bool queued = false;

    if (!accountSid) {
        // Nobody owns the runtime state: clear the legacy preference outright.
        if (clearLegacy()) {
            // The legacy value is gone, so an older record asking for the same work is obsolete.
            // If it cannot be removed it will be replayed, which is why that counts as queued.
            auto removal = preferences ? preferences->removePendingCleanupWithReadback(
                                             QString::fromLatin1(kShortcutOrphanedRuntimeAccount))
                                       : answer(false);
            const bool removed = co_await limitedBool(std::move(removal));
            queued = !removed;
        } else {
            prefOk = false;
            auto write =
                writePending(preferences, QString::fromLatin1(kShortcutOrphanedRuntimeAccount),
                             QString::fromLatin1(kShortcutSignedOutOwner),
                             QString::fromLatin1(journalWord(reason)), false);
            // False here means that the journal took no record, so no replay can be promised.
            // prefOk is already false and still marks the cleanup as incomplete.
            queued = co_await write;
        }
    } else {
        const QString sid = *accountSid;
        std::optional<ZorvShortcutPendingCleanup> existing;
        if (!preferences) {
            prefOk = false;
        } else {
            // A failed read does not end the cleanup: the steps below still run, but with prefOk
            // false the work is journaled again and no record is removed.
            try {
                auto read = preferences->readPendingCleanup(sid);
                existing =
                    co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(read));
            } catch (...) {
                prefOk = false;  // and counts as no record
            }
        }

        // An account once journaled for deletion is deleted whatever this call asked, and its
        // legacy preference is no longer its own to hand over or drop.
        AccountRuntimeCleanupReason effectiveReason = reason;
        // If "a" has a deletion record and now merely signs out, deleting becomes true, its
        // preferences are removed, and a record written after a failure again says
        // "delete_account".
        bool deleting = deletePreferences;
        bool current = isCurrent;
        if (existing && isDeletionRecord(*existing)) {
            effectiveReason = AccountRuntimeCleanupReason::accountDeleted;
            deleting = true;
            current = false;
        }

        // Deleting the current account first drops the legacy value, so it cannot pass to whoever
        // signs in next. Signing out the current account hands the value over instead. For an
        // account that is not current and not being deleted, only its journal record is dealt
        // with.
        if (deleting) {
            if (current) {
                auto drop = captureLegacy(preferences, sid, true);
                const bool dropped = co_await drop;
                if (!dropped) prefOk = false;
            }
            auto removal =
                preferences ? preferences->removeAccountWithReadback(sid) : answer(false);
            const bool removed = co_await limitedBool(std::move(removal));
            if (!removed) prefOk = false;
        } else if (current) {
            auto handOver = captureLegacy(preferences, sid, false);
            const bool handed = co_await handOver;
            if (!handed) prefOk = false;
        }

        // A missing preferences object has already set prefOk to false, so the pointer is not null
        // in this branch.
        if (prefOk) {
            auto removal = preferences->removePendingCleanupWithReadback(sid);
            const bool removed = co_await limitedBool(std::move(removal));
            queued = !removed;
        } else {
            auto write = writePending(preferences, sid, sid,
                                      QString::fromLatin1(journalWord(effectiveReason)), deleting);
            queued = co_await write;
        }
    }

    // With VPN and sharing done but a preference step failed, a written record gives (true, false,
    // true, true), and a failed journal write gives (true, false, true, false). A failed revoke
    // sets the last flag too, although it is not journaled.
    co_return AccountRuntimeCleanupResult{vpnDisconnected, prefOk && !queued, lanSharingRevoked,
                                          queued || !lanSharingRevoked};
}

QCoro::Task<void> ZorvAccountRuntimeCleanupCoordinator::runRetry() {
    // retryRecord takes an unset account to mean signed out. While authentication is resolving it
    // is unset as well, so a replay then could give away a value that belongs to the account about
    // to appear.
    if (!authResolved_) co_return;
    const auto preferences = shortcutPreferences();
    if (!preferences) co_return;

    // A listing that meets an unreadable entry moves it aside before it fails, so one more
    // listing gives the sound records instead of leaving them stuck behind it.
    std::vector<ZorvShortcutPendingCleanup> records;
    bool listed = false;
    // The second round runs only after a pending-record format error. A timeout or other failure
    // leaves listAgain false and ends the replay, with the records left for a later one.
    for (int attempt = 0; attempt < 2 && !listed; ++attempt) {
        bool listAgain = false;
        try {
            auto list = preferences->listPendingCleanups();
            records = co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(list));
            listed = true;
        } catch (const ZorvShortcutFormatError& error) {
            listAgain = isPendingFormatError(error);
        } catch (...) {
        }
        if (!listed && !listAgain) break;
    }
    if (!listed) co_return;

    for (const auto& record : records) {
        // Records are handled one after another, and a false result does not keep the next ones
        // from their turn.
        auto retry = retryRecord(preferences, record);
        co_await retry;  // a record that failed stays for the next replay
    }
}

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::retryRecord(
    std::shared_ptr<ZorvShortcutPreferences> preferences, ZorvShortcutPendingCleanup record) {
    const QString sid = record.accountSid;
    // Tested first, so a record flagged for deletion removes the account's preferences and leaves
    // the legacy value alone, whoever is signed in.
    if (record.deletePreferences) {
        auto removal = preferences->removeAccountWithReadback(sid);
        const bool removed = co_await limitedBool(std::move(removal));
        if (!removed) co_return false;
    } else if (sid == QLatin1String(kShortcutOrphanedRuntimeAccount)) {
        if (!clearLegacy()) co_return false;
    } else if (!resolvedSid_ || *resolvedSid_ == sid) {
        // With another account signed in the legacy preference is that account's: untouched.
        auto handOver = captureLegacy(preferences, sid, false);
        const bool handed = co_await handOver;
        if (!handed) co_return false;
    }

    // Also reached without a hand-over when another account is signed in: the record is then
    // finished, and the legacy value stays where it is.
    auto removal = preferences->removePendingCleanupWithReadback(sid);
    const bool removed = co_await limitedBool(std::move(removal));
    // The hand-over may have just filled in this account's node preference, so its selection is
    // worth restoring again. After a deletion, or for an account that is not signed in, there is
    // nothing to restore.
    if (removed && !record.deletePreferences && resolvedSid_ == sid) wakeAccountSelection();
    co_return removed;
}

// ---- runtime -------------------------------------------------------------------------------

std::shared_ptr<lan::LanSharingControl> ZorvAccountRuntimeCleanupCoordinator::lanControlToRevoke()
    const {
    // Null means that there is nothing to revoke. Errors from the provider reads are passed on,
    // because the callers differ: a cleanup counts them as not revoked, a transition ignores them.
    if (!ref_.read(lan::lanSharingPlatformProvider)) return nullptr;
    auto control = ref_.read(lan::lanSharingControlProvider);
    if (!control || !control->exists()) return nullptr;
    return control;
}

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::disconnectVpn() {
    try {
        const auto control = ref_.read(vpnSessionControlProvider);
        auto disconnect = control->disconnect();
        co_await async::withTimeout(*clock_, disconnectTimeout_, std::move(disconnect));
        // The end of the disconnect call is not taken as proof: the session must read as
        // disconnected afterwards. A missing status counts as still connected.
        const auto status = control->currentStatus();
        co_return status != nullptr && status->state == VpnState::disconnected;
    } catch (...) {
        co_return false;  // failed or still running after the limit
    }
}

// ---- legacy preference ---------------------------------------------------------------------

ZorvAccountRuntimeCleanupCoordinator::LegacyRead ZorvAccountRuntimeCleanupCoordinator::readLegacy()
    const {
    try {
        const auto store = ref_.read(shared::preferencesProvider);
        // Reloading first makes the read see what is stored now instead of values loaded earlier.
        if (!store->reload()) return {};
        return {true, store->getString(QString::fromLatin1(kLegacyLastNodePreference))};
    } catch (...) {
        return {};
    }
}

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::captureLegacy(
    std::shared_ptr<ZorvShortcutPreferences> preferences, QString accountSid, bool dropValue) {
    const LegacyRead read = readLegacy();
    // A failed read and an absent value are kept apart: the first fails the step so that it can be
    // tried again, the second means that there is nothing left to do.
    if (!read.ok) co_return false;
    if (!read.value) co_return true;
    if (!isValidShortcutNodeKey(*read.value)) {
        // No account's node preference takes such a value, so handing it over would fail this
        // step, and the journal entry waiting on it, on every replay. It names no node: it
        // counts as absent, and removing it is tidying whose failure changes nothing.
        (void)removeLegacyIfMatches(*read.value);
        co_return true;
    }
    if (!dropValue) {
        if (!preferences) co_return false;
        // Written to the account before the legacy copy is removed. If the work stops in between,
        // both places hold the value and a replay just writes it again; the other order could lose
        // it.
        auto write = preferences->setLastNodeKey(accountSid, *read.value);
        const bool written = co_await limitedBool(std::move(write));
        if (!written) co_return false;
    }
    co_return removeLegacyIfMatches(*read.value);
}

bool ZorvAccountRuntimeCleanupCoordinator::removeLegacyIfMatches(const QString& value) const {
    try {
        const QString key = QString::fromLatin1(kLegacyLastNodePreference);
        const auto store = ref_.read(shared::preferencesProvider);
        if (!store->reload()) return false;
        // A newer choice was saved meanwhile: it is not ours to remove.
        if (store->getString(key) != value) return true;
        store->remove(key);
        if (!store->reload()) return false;
        // An absent value also compares unequal, so this is true once the key is gone or holds
        // something else. Reading after the second reload shows whether the removal reached the
        // store.
        return store->getString(key) != value;
    } catch (...) {
        return false;
    }
}

bool ZorvAccountRuntimeCleanupCoordinator::clearLegacy() const {
    try {
        const QString key = QString::fromLatin1(kLegacyLastNodePreference);
        const auto store = ref_.read(shared::preferencesProvider);
        // Removes whatever is there without comparing, unlike removeLegacyIfMatches, since no
        // account owns the value. A key that was already absent also ends as true.
        store->remove(key);
        if (!store->reload()) return false;
        return !store->contains(key);
    } catch (...) {
        return false;
    }
}

// ---- journal -------------------------------------------------------------------------------

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::writePending(
    std::shared_ptr<ZorvShortcutPreferences> preferences, QString accountSid, QString ownerSid,
    QString reason, bool deletePreferences) {
    if (!preferences) co_return false;
    ZorvShortcutPendingCleanup record{accountSid, ownerSid, QString(), reason, deletePreferences};
    std::optional<ZorvShortcutPendingCleanup> stored;
    try {
        // Made inside the try, so a failure to create the identifier gives false as well. Each
        // write gets a new one.
        record.expectedGeneration = zorvShortcutUUIDv4();
        auto read = readPendingForWrite(preferences, accountSid);
        stored = co_await read;
    } catch (...) {
        co_return false;  // a stored deletion must not be overwritten unseen
    }
    // A deletion is never weakened by a later write: with a stored deletion, a new "signed_out"
    // record without the flag is written as "delete_account" with it.
    if (stored && isDeletionRecord(*stored)) {
        record.reason = QString::fromLatin1(kShortcutCleanupDeleteAccount);
        record.deletePreferences = true;
    }
    auto write = preferences->writePendingCleanup(record);
    const bool written = co_await limitedBool(std::move(write));
    co_return written;
}

QCoro::Task<std::optional<ZorvShortcutPendingCleanup>>
ZorvAccountRuntimeCleanupCoordinator::readPendingForWrite(
    std::shared_ptr<ZorvShortcutPreferences> preferences, QString accountSid) {
    // co_await is not allowed inside a catch handler, so the handler only sets this flag and the
    // repair runs after it.
    bool unreadable = false;
    try {
        auto read = preferences->readPendingCleanup(accountSid);
        auto stored = co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(read));
        co_return stored;
    } catch (const async::TimeoutError&) {
        // A timeout says nothing about damage, so no listing is tried. writePending catches this
        // and writes nothing.
        throw;
    } catch (...) {
        unreadable = true;
    }
    if (unreadable) {
        // Damaged beyond reading: a listing moves it aside (keeping its text), and the account
        // can be journaled again instead of never.
        try {
            auto list = preferences->listPendingCleanups();
            // The listing is run for its side effect, and its own error is ignored, since it can
            // fail just by meeting the damaged entry. The read below decides, and its error
            // reaches writePending.
            co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(list));
        } catch (...) {
        }
    }
    auto again = preferences->readPendingCleanup(accountSid);
    auto stored = co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(again));
    co_return stored;
}

// ---- helpers -------------------------------------------------------------------------------

QCoro::Task<bool> ZorvAccountRuntimeCleanupCoordinator::limitedBool(QCoro::Task<bool> task) {
    // A false may mean only that the limit ran out, with the real outcome unknown. Callers
    // therefore treat it as work to repeat, not as proof that nothing changed.
    try {
        const bool value =
            co_await async::withTimeout(*clock_, preferenceTimeout_, std::move(task));
        co_return value;
    } catch (...) {
        co_return false;
    }
}

void ZorvAccountRuntimeCleanupCoordinator::wakeAccountSelection() {
    AccountSelectionWake wake;
    try {
        wake = ref_.read(accountSelectionWakeProvider);
    } catch (...) {
        return;
    }
    // An empty function would throw std::bad_function_call when called, so it is treated as nobody
    // to wake.
    if (!wake) return;
    // In a later turn: the catalog queues its restore behind this coordinator's chain, which
    // the running replay still holds.
    auto timer = clock_->singleShot(async::Duration::zero(),
                                    [wake]() { async::spawn(kTag, wakeQuietly(wake)); });
    // The local handle ends with this function, while the callback has to run later. The callback
    // holds its own copy of the wake and does not use the coordinator, which may be gone by then.
    timer.detach();
}

std::shared_ptr<ZorvShortcutPreferences> ZorvAccountRuntimeCleanupCoordinator::shortcutPreferences()
    const {
    try {
        // A provider that throws becomes null, so callers test the pointer: a cleanup counts the
        // preference step as failed, and a replay ends without doing anything.
        return ref_.read(zorvShortcutPreferencesProvider);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zorv::vpn
