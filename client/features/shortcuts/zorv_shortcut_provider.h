#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/shortcuts/zorv_shortcut_snapshot_preparer.h"
#include "client/features/subscription/models/proxy_node.h"
#include "platform/async/clock.h"
#include "platform/async/serial_queue.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::vpn {

class AccountRuntimeCleanupCoordinator;

// Failure code of a shortcut operation asked for from inside the controller's own serialised
// step: it would wait behind itself for ever, so it is refused at once.
inline constexpr const char* kShortcutRuntimeReentrant = "shortcut_runtime_reentrant";

// Result keys of assign and clear (text keys the settings page shows).
inline constexpr const char* kShortcutInvalid = "shortcut_invalid";
inline constexpr const char* kShortcutUnavailable = "shortcut_unavailable";
inline constexpr const char* kShortcutNotEligible = "shortcut_not_eligible";
inline constexpr const char* kShortcutFreshRequired = "shortcut_fresh_required";
inline constexpr const char* kShortcutDuplicate = "shortcut_duplicate";
inline constexpr const char* kShortcutWriteFailed = "shortcut_write_failed";
inline constexpr const char* kShortcutPrepareFailed = "shortcut_prepare_failed";

// The state of the Control Center shortcut feature for the signed-in account. Immutable; the
// node list is shared and compared by pointer.
struct ZorvShortcutState {
    // The native shortcut catalog exists on this device.
    bool supported = false;
    // The account generation the cleanup coordinator confirmed; none: no writable account.
    std::optional<QString> accountGeneration;
    // Slot number (1..3) -> the catalog's slot for this account and generation.
    std::map<std::int64_t, ZorvShortcutSlot> slotsByNumber;
    // The fresh node list the catalog was last reconciled with; null while unverified.
    subscription::NodeList authoritativeNodes;
    // True only right after a successful reconcile with a fresh list.
    bool catalogKnownFresh = false;
    // A reconcile, assignment or clear is running.
    bool busy = false;
    // Text key of the last failure ("shortcut_prepare_failed" or "shortcut_write_failed").
    std::optional<QString> errorKey;

    bool operator==(const ZorvShortcutState&) const = default;

    static ZorvShortcutState unsupported() { return {}; }
    static ZorvShortcutState signedOut() {
        ZorvShortcutState state;
        state.supported = true;
        return state;
    }

    // The nodes of authoritativeNodes (none when null).
    const std::vector<subscription::ProxyNodePtr>& nodes() const;
    // The record of slot `n`, or null.
    const ZorvShortcutSlot* slot(std::int64_t n) const;

    struct Changes {
        bool busy = false;
        std::optional<subscription::NodeList> authoritativeNodes;
        std::optional<bool> catalogKnownFresh;
        std::optional<QString> errorKey;
        bool clearError = false;
    };
    // busy is always replaced; the other fields keep their value unless given; clearError
    // drops the error (a given errorKey wins over it).
    ZorvShortcutState copyWith(const Changes& changes) const;
};

// The node that the shortcut controls last connected through, to be selected again in the app.
struct ZorvShortcutRecentNodeRestore {
    QString nodeKey;
    subscription::ProxyNodePtr node;
    ZorvPreparedShortcutSnapshot snapshot;
};

// What a reconcile of the shortcut catalog with a fresh node list hands back; empty when there
// is nothing to restore.
struct ZorvShortcutFreshRestoreResult {
    std::optional<ZorvShortcutRecentNodeRestore> restore;

    bool isEmpty() const { return !restore.has_value(); }
};

// The shortcut state holder (zorvShortcutProvider). Active only where the bridge reports the
// native catalog (the iOS identity); elsewhere build publishes the unsupported state at once
// (without the cleanup coordinator, so node selection, which waits for it, is never held up),
// reconcileFresh passes the coordinator's serialisation and gives the empty result, assign
// answers "shortcut_unavailable" and clear "shortcut_unavailable" (signed in) or none, all
// without a channel call or a preference write.
//
// Ordering: every reconcile, assignment and clear runs as one step of the cleanup
// coordinator's serialisation and, inside it, of the controller's own chain, so none overlaps
// another or an account cleanup. A step never calls back into reconcileFresh, assign or clear:
// a call made while a step is starting is refused with kShortcutRuntimeReentrant, since it
// would wait behind the step that waits for it. The mutation counter is raised by
// reconcileFresh at call time, before queuing, so a newer reconcile overtakes every older
// reconcile and assignment at its next check.
class ZorvShortcutNotifier : public providers::AsyncNotifier<ZorvShortcutState> {
public:
    using CurrencyTest = std::function<bool()>;

    // Reconciles the catalog with `nodes`, the catalog's fresh node list. Never fails: failures
    // end in errorKey "shortcut_prepare_failed" and an unverified state.
    virtual QCoro::Task<ZorvShortcutFreshRestoreResult> reconcileFresh(
        subscription::NodeList nodes, CurrencyTest freshSourceIsCurrent,
        CurrencyTest stageIsCurrent);
    // Puts `node` into `slot` (1..3), moving it out of `replacingSlot` when given. None on
    // success, else one of the result keys above.
    virtual QCoro::Task<std::optional<QString>> assign(subscription::ProxyNodePtr node,
                                                       std::int64_t slot,
                                                       std::optional<std::int64_t> replacingSlot);
    // Empties `slot`; none on success (also when there was nothing to clear).
    virtual QCoro::Task<std::optional<QString>> clear(std::int64_t slot);

    // The current state's value, or null while it loads or failed.
    const ZorvShortcutState* currentState() const;
    // Raised on every reconcileFresh call (tests read it).
    std::uint64_t mutationCounter() const { return counter_; }

protected:
    QCoro::Task<ZorvShortcutState> build(providers::Ref ref) override;
    void stateDidChange(const std::optional<providers::AsyncValue<ZorvShortcutState>>& previous,
                        const providers::AsyncValue<ZorvShortcutState>& next) override;

private:
    struct Reconcile;
    struct Assign;
    using Action = std::function<QCoro::Task<void>()>;

    std::shared_ptr<ZorvShortcutNotifier> self();
    std::optional<auth::UserModel> signedInUser() const;
    bool userBlocked(const auth::UserModel& user) const;
    std::shared_ptr<ZorvShortcutNativeClient> bridge() const;
    std::shared_ptr<ZorvShortcutPreferences> preferences() const;
    std::shared_ptr<AccountRuntimeCleanupCoordinator> coordinator() const;
    std::int64_t nowMs() const;
    void publish(ZorvShortcutState state);

    QCoro::Task<void> serializeRuntime(Action action);
    // Runs a user's job (assign, clear) in the runtime order: its answer, or "unavailable" when
    // its step failed before it had one. A re-entrant call keeps its own failure.
    template <typename Job>
    QCoro::Task<std::optional<QString>> runUserJob(std::shared_ptr<Job> job,
                                                   QCoro::Task<void> (*step)(std::shared_ptr<Job>));
    QCoro::Task<void> runStep(Action action);
    QCoro::Task<bool> runtimeMutationAllowed(QString sid);
    QCoro::Task<bool> mutationGuard(QString sid, std::function<bool()> isCurrent);
    QCoro::Task<std::map<std::int64_t, ZorvShortcutSlot>> readSlots(QString sid,
                                                                     QString generation);
    QCoro::Task<std::map<std::int64_t, ZorvShortcutSlot>> readSlotsForBuild(QString sid,
                                                                            QString generation);
    QCoro::Task<void> reload(QString sid, QString generation, std::uint64_t counter,
                             std::optional<subscription::NodeList> nodes = std::nullopt,
                             std::optional<bool> fresh = std::nullopt);
    void finishBusyIfCurrent(const QString& generation,
                             std::optional<QString> errorKey = std::nullopt,
                             bool markUnverified = false);

    static QCoro::Task<void> reconcileStep(std::shared_ptr<Reconcile> job);
    static QCoro::Task<void> reconcileBody(std::shared_ptr<Reconcile> job);
    static QCoro::Task<void> assignStep(std::shared_ptr<Assign> job);
    static QCoro::Task<void> assignBody(std::shared_ptr<Assign> job);
    struct Clear;
    static QCoro::Task<void> clearStep(std::shared_ptr<Clear> job);

    std::uint64_t counter_ = 0;
    // Changes of the published state (identity of "the same state object").
    std::uint64_t stateVersion_ = 0;
    // Nonzero while a step of the chain is in the synchronous part of its start.
    int startingSteps_ = 0;
    async::SerialQueue chain_;
};

extern const providers::AsyncNotifierProvider<ZorvShortcutNotifier> zorvShortcutProvider;
// The wall clock the controller reads times and the blocked check from.
extern const providers::Provider<std::shared_ptr<async::Clock>> zorvShortcutClockProvider;

// The records of `records` that belong to slot 1..3 of `sid` and `generation`, a later record
// for a slot replacing an earlier one. A record that ZorvShortcutSlot::fromMap refuses fails the
// call. "accountGeneration" is read from the record's map.
std::map<std::int64_t, ZorvShortcutSlot> zorvShortcutSlotsFromRecords(
    const std::vector<json::Value>& records, const QString& sid, const QString& generation);

// The catalog's owned assignments, read strictly (see the reconcile): at most three, each of
// `sid` and `generation`, schema 1, a new slot 1..3, non-empty node key and name, the "#v6"
// suffix exactly for an IPv6 variant, a known state, a reason exactly for "unavailable". Fails
// with ZorvShortcutFormatError(kShortcutReconcileStateInvalid or kShortcutIntegerInvalid).
std::map<std::int64_t, ZorvShortcutSlot> parseOwnedShortcutSlots(
    const ZorvNativeReconcileState& state, const QString& sid, const QString& generation);

}  // namespace zorv::vpn
