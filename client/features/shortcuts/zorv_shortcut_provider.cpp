/*
 * Keeps the shortcut slots of the native catalog in step with the stored slot document and the
 * signed-in account. build() takes the account's generation from the cleanup coordinator and loads
 * the slots of that generation; reconcileFresh() then brings the catalog in line with a new node
 * list, while assign() and clear() change one slot. These three run as steps through
 * serializeRuntime(), so they do not overlap. A step waits many times, so it checks the account
 * and generation, and where needed counter_ and stateVersion_, again before it writes to the
 * catalog. assign() and clear() change the slot document before the catalog, and a reconcile works
 * from that document, so it can make up for a catalog write that failed.
 */
#include "client/features/shortcuts/zorv_shortcut_provider.h"

#include <QtGlobal>
#include <exception>
#include <set>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_read.h"

namespace zorv::vpn {

namespace {

using subscription::NodeList;
using subscription::ProxyNodePtr;

constexpr const char* kTag = "Shortcuts";
// These two codes are thrown inside a reconcile and end in the catch-all of reconcileStep, which
// publishes kShortcutPrepareFailed instead, so neither reaches the published state.
constexpr const char* kReconcileStale = "shortcut_reconcile_stale";
constexpr const char* kAccountChanged = "shortcut_account_changed";
constexpr const char* kCatalogReady = "ready";
constexpr const char* kCatalogPreparing = "preparing";

// nodes() hands out a reference, so the empty list needs an object that outlives the call; the
// function-local static gives one.
const std::vector<ProxyNodePtr>& emptyNodes() {
    static const std::vector<ProxyNodePtr> none;
    return none;
}

// Marked noreturn because parseOwnedShortcutSlots and readReady dereference a pointer or optional
// right after a check that ends here.
[[noreturn]] void stateInvalid() {
    throw ZorvShortcutFormatError(kShortcutReconcileStateInvalid);
}

// Node keys are compared as QString throughout, the type that the intents, the catalog slots and
// the stored last node use.
QString keyOf(const subscription::ProxyNode& node) {
    return QString::fromStdString(subscription::nodeKey(node));
}

QString labelOf(const subscription::ProxyNode& node) {
    return QString::fromStdString(node.label());
}

// A text member, or none when it is absent, null or not a text.
std::optional<QString> textMember(const json::Value& map, const char* key) {
    // A wrong kind is folded into "none", so a comparison such as textMember(record, "accountSid")
    // != sid also holds for an absent or non-text member. The ownership checks below rely on this
    // to refuse such records.
    const json::Value* value = json::presentMember(map, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// Strict about the kind: a JSON 1 passes, while 1.0, "1", null and an absent member do not.
bool isIntegerOne(const json::Value& map, const char* key) {
    const json::Value* value = json::presentMember(map, key);
    return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == 1;
}

// The catalog answers a commit with its new reconcile state: it must be "ready" with no open
// transaction.
bool isReadyWithoutTransaction(const std::optional<json::Value>& reply) {
    if (!reply || !reply->is_object()) return false;
    const std::optional<QString> catalogState = textMember(*reply, "catalogState");
    if (!catalogState || *catalogState != QLatin1String(kCatalogReady)) return false;
    // presentMember is what decides here, so a transactionId of whatever kind refuses the reply as
    // long as the member counts as present.
    return json::presentMember(*reply, "transactionId") == nullptr;
}

// Null entries are skipped. Callers want exactly 1: 0 means the node has left the list, and 2 or
// more means the key no longer names one node.
int countOf(const std::vector<ProxyNodePtr>& nodes, const QString& key) {
    int count = 0;
    for (const auto& node : nodes) {
        if (node && keyOf(*node) == key) ++count;
    }
    return count;
}

}  // namespace

// ---- state ----------------------------------------------------------------------------------

const std::vector<ProxyNodePtr>& ZorvShortcutState::nodes() const {
    // The reference belongs to this state's list, so it must not be kept after the state has been
    // replaced.
    return authoritativeNodes ? *authoritativeNodes : emptyNodes();
}

// The pointer leads into this state's map. Steps copy the slot, or look it up in their own copy of
// the state, before they wait, because a publish during the wait replaces the state behind the
// pointer.
const ZorvShortcutSlot* ZorvShortcutState::slot(std::int64_t n) const {
    const auto found = slotsByNumber.find(n);
    return found == slotsByNumber.end() ? nullptr : &found->second;
}

// busy is taken over in each case, so a caller has to set the value it wants; the other fields
// change only when given. The node list is an optional around a list that can itself be empty: an
// outer value holding NodeList{} drops the list, while no outer value keeps it. errorKey is
// applied after clearError, so a new error wins when both are set.
ZorvShortcutState ZorvShortcutState::copyWith(const Changes& changes) const {
    ZorvShortcutState next = *this;
    next.busy = changes.busy;
    if (changes.authoritativeNodes) next.authoritativeNodes = *changes.authoritativeNodes;
    if (changes.catalogKnownFresh) next.catalogKnownFresh = *changes.catalogKnownFresh;
    if (changes.clearError) next.errorKey.reset();
    if (changes.errorKey) next.errorKey = changes.errorKey;
    return next;
}

// ---- records --------------------------------------------------------------------------------

std::map<std::int64_t, ZorvShortcutSlot> zorvShortcutSlotsFromRecords(
    const std::vector<json::Value>& records, const QString& sid, const QString& generation) {
    // The lenient reading, used for display: records of another account or generation, or with a
    // slot outside 1..3, are left out instead of failing the whole list. With two records for one
    // slot the later one stays. An error from fromMap still ends the reading.
    std::map<std::int64_t, ZorvShortcutSlot> bySlot;
    for (const json::Value& record : records) {
        ZorvShortcutSlot slot = ZorvShortcutSlot::fromMap(record);
        if (slot.slot < 1 || slot.slot > 3 || slot.accountSid != sid) continue;
        // An optional is compared with a plain QString, so a record without a generation counts as
        // different and is dropped.
        if (textMember(record, "accountGeneration") != generation) continue;
        bySlot[slot.slot] = std::move(slot);
    }
    return bySlot;
}

// The strict counterpart, used before a reconcile changes the catalog. One foreign, repeated or
// malformed record fails the whole parse with kShortcutReconcileStateInvalid, because clears and
// commits take node keys and revisions from this map, and a slot that was silently left out would
// be treated as if the catalog did not have it.
std::map<std::int64_t, ZorvShortcutSlot> parseOwnedShortcutSlots(
    const ZorvNativeReconcileState& state, const QString& sid, const QString& generation) {
    if (state.assignments.size() > 3) stateInvalid();
    std::map<std::int64_t, ZorvShortcutSlot> owned;
    for (const json::Value& record : state.assignments) {
        if (!record.is_object() || !isIntegerOne(record, "schemaVersion")) stateInvalid();
        const json::Value* number = json::presentMember(record, "slot");
        if (number == nullptr || !number->is_number_integer()) stateInvalid();
        const auto slotNumber = number->get<std::int64_t>();
        // A repeated slot is refused here instead of letting the later record win: two records for
        // slot 2 would give two candidates for the expected revision.
        if (slotNumber < 1 || slotNumber > 3 || owned.count(slotNumber) != 0) stateInvalid();
        if (textMember(record, "accountSid") != sid) stateInvalid();
        if (textMember(record, "accountGeneration") != generation) stateInvalid();
        const std::optional<QString> nodeKey = textMember(record, "nodeKey");
        const std::optional<QString> displayName = textMember(record, "displayName");
        if (!nodeKey || nodeKey->isEmpty() || !displayName || displayName->isEmpty()) {
            stateInvalid();
        }
        const json::Value* ipv6 = json::presentMember(record, "isIpv6Variant");
        // The flag must agree with the key in both directions: "host:443#v6" needs true and
        // "host:443" needs false.
        if (ipv6 == nullptr || !ipv6->is_boolean() ||
            ipv6->get<bool>() != nodeKey->endsWith(QLatin1String("#v6"))) {
            stateInvalid();
        }
        const std::optional<QString> stateName = textMember(record, "state");
        if (!stateName) stateInvalid();
        const std::string stateText = stateName->toStdString();
        bool known = false;
        // The text is matched against the wire names, so a state this code does not know is
        // refused before the record is turned into a slot.
        for (auto member : {ZorvShortcutSnapshotState::ready, ZorvShortcutSnapshotState::preparing,
                            ZorvShortcutSnapshotState::unavailable,
                            ZorvShortcutSnapshotState::tombstoned}) {
            known = known || stateText == wireName(member);
        }
        if (!known) stateInvalid();
        const json::Value* revision = json::presentMember(record, "revision");
        // The number itself is not used here, so the call matters only for what it refuses; an
        // absent revision is handed over as a JSON null. The slot's own revision comes from
        // fromMap below.
        wireInt(revision != nullptr ? *revision : json::Value(nullptr));
        const std::optional<QString> reason = textMember(record, "unavailableReason");
        const bool reasonPresent = json::presentMember(record, "unavailableReason") != nullptr;
        // State and reason belong together: an unavailable slot must name one of the two known
        // reasons, and a slot in another state must not carry one. The else branch tests presence
        // and not the text, so a reason of the wrong kind is refused there too.
        if (stateText == wireName(ZorvShortcutSnapshotState::unavailable)) {
            if (!reason || (*reason != QLatin1String("node_missing") &&
                            *reason != QLatin1String("ipv6_disabled"))) {
                stateInvalid();
            }
        } else if (reasonPresent) {
            stateInvalid();
        }
        owned[slotNumber] = ZorvShortcutSlot::fromMap(record);
    }
    return owned;
}

// ---- providers ------------------------------------------------------------------------------

const providers::AsyncNotifierProvider<ZorvShortcutNotifier> zorvShortcutProvider{"zorvShortcut"};

// Blocking checks, record time stamps and build() all take their time from this one clock.
const providers::Provider<std::shared_ptr<async::Clock>> zorvShortcutClockProvider{
    "zorvShortcutClock", [](providers::Ref&) { return async::Clock::system(); }};

// ---- plumbing -------------------------------------------------------------------------------

std::shared_ptr<ZorvShortcutNotifier> ZorvShortcutNotifier::self() {
    return std::static_pointer_cast<ZorvShortcutNotifier>(shared_from_this());
}

// The pointer leads into the notifier's current state and is null when the notifier is disposed or
// has no value. Code that waits must call this again afterwards, since a publish in between
// replaces the state.
const ZorvShortcutState* ZorvShortcutNotifier::currentState() const {
    if (isDisposed()) return nullptr;
    const auto& value = state();
    return value.hasValue() ? value.valueOrNull() : nullptr;
}

std::optional<auth::UserModel> ZorvShortcutNotifier::signedInUser() const {
    try {
        // Held by value, because account points into it until the copy is returned.
        const auto value = ref().read(auth::authNotifierProvider);
        const auth::AuthNotifier::Account* account = value.valueOrNull();
        if (account == nullptr || !value.hasValue()) return std::nullopt;
        return *account;
    } catch (...) {
        // An account that cannot be read counts as signed out, so the steps built on this refuse
        // to go on instead of failing with an error.
        return std::nullopt;
    }
}

bool ZorvShortcutNotifier::userBlocked(const auth::UserModel& user) const {
    try {
        return user.isBlocked(*ref().read(zorvShortcutClockProvider));
    } catch (...) {
        // When the clock or the check fails, the user counts as blocked: no mutation is allowed on
        // an unknown answer.
        return true;
    }
}

std::shared_ptr<ZorvShortcutNativeClient> ZorvShortcutNotifier::bridge() const {
    return ref().read(zorvShortcutBridgeProvider);
}

std::shared_ptr<ZorvShortcutPreferences> ZorvShortcutNotifier::preferences() const {
    return ref().read(zorvShortcutPreferencesProvider);
}

std::shared_ptr<AccountRuntimeCleanupCoordinator> ZorvShortcutNotifier::coordinator() const {
    return ref().read(accountRuntimeCleanupCoordinatorProvider);
}

std::int64_t ZorvShortcutNotifier::nowMs() const {
    return ref().read(zorvShortcutClockProvider)->wallNowMs();
}

void ZorvShortcutNotifier::publish(ZorvShortcutState next) {
    setState(providers::AsyncValue<ZorvShortcutState>::data(std::move(next)));
}

void ZorvShortcutNotifier::stateDidChange(
    const std::optional<providers::AsyncValue<ZorvShortcutState>>&,
    const providers::AsyncValue<ZorvShortcutState>&) {
    // assign() compares this number to notice a publish made while it was waiting, even one that
    // leaves the same account, generation and counter_ in place.
    ++stateVersion_;
}

// ---- build ----------------------------------------------------------------------------------

QCoro::Task<ZorvShortcutState> ZorvShortcutNotifier::build(providers::Ref ref) {
    // The coroutine frame holds only a raw this, so the extra owner keeps the notifier alive over
    // the waits. The other member coroutines here do the same.
    auto keep = self();
    const auto client = ref.watch(zorvShortcutBridgeProvider);
    // Taken before the first wait, so the rest of the build works with one account value even if
    // sign-in changes while isSupported() is pending.
    const auto account = ref.watch(auth::authNotifierProvider);
    auto supportCheck = client->isSupported();
    const bool supported = co_await std::move(supportCheck);
    // Without the native catalog nothing else is asked: node selection waits for this state.
    if (!supported) co_return ZorvShortcutState::unsupported();
    // Two layers can be empty: the async value may have no account yet, and the account itself is
    // an optional user. Both give the signed-out state.
    const auth::AuthNotifier::Account* user = account.hasValue() ? account.valueOrNull() : nullptr;
    if (user == nullptr || !user->has_value()) co_return ZorvShortcutState::signedOut();
    const QString sid = (*user)->sid();
    const bool eligible = !(*user)->isBlocked(*ref.read(zorvShortcutClockProvider));
    const auto cleanup = ref.read(accountRuntimeCleanupCoordinatorProvider);
    // This comes before the slots are read because only the coordinator can tell which generation
    // the account now has, and the records are filtered by it. A blocked user is still passed on,
    // with eligible false, so the coordinator learns of it.
    auto synchronizing = cleanup->synchronizeAuthorization(sid, eligible);
    const std::optional<QString> generation = co_await std::move(synchronizing);
    if (!generation || generation->isEmpty()) co_return ZorvShortcutState::signedOut();
    auto reading = readSlotsForBuild(sid, *generation);
    std::map<std::int64_t, ZorvShortcutSlot> bySlot = co_await std::move(reading);
    // Starts from the signed-out state and fills in generation and slots. The node list and its
    // freshness are not set here; it is the reload at the end of a reconcile that passes them on
    // as fresh.
    ZorvShortcutState built = ZorvShortcutState::signedOut();
    built.accountGeneration = generation;
    built.slotsByNumber = std::move(bySlot);
    co_return built;
}

// Reads the assignment list and keeps what belongs to this sid and generation. A failing read goes
// to the caller: readSlotsForBuild has a second source for it, while reload lets it through.
QCoro::Task<std::map<std::int64_t, ZorvShortcutSlot>> ZorvShortcutNotifier::readSlots(
    QString sid, QString generation) {
    auto keep = self();
    auto reading = bridge()->readAssignments();
    const std::vector<json::Value> records = co_await std::move(reading);
    co_return zorvShortcutSlotsFromRecords(records, sid, generation);
}

QCoro::Task<std::map<std::int64_t, ZorvShortcutSlot>> ZorvShortcutNotifier::readSlotsForBuild(
    QString sid, QString generation) {
    auto keep = self();
    // co_await is not allowed inside a catch handler, so the first error is kept here and the
    // second read happens after the handler has ended.
    std::exception_ptr first;
    try {
        auto reading = readSlots(sid, generation);
        co_return co_await std::move(reading);
    } catch (...) {
        first = std::current_exception();
    }
    // An open transaction keeps the assignment list out of the plain read; its state still
    // lists the assignments.
    std::optional<ZorvNativeReconcileState> open;
    try {
        auto reading = bridge()->readReconcileState();
        const std::optional<json::Value> raw = co_await std::move(reading);
        if (raw) open = ZorvNativeReconcileState::fromMap(*raw);
    } catch (...) {
        // A failure of the second read is dropped on purpose of the code below: with open empty,
        // the caller gets the first error, the one that led here.
        open.reset();
    }
    // Only a catalog in "preparing" explains why the plain read failed. In another state the
    // failure has some other cause and is passed on.
    if (!open || open->catalogState != QLatin1String(kCatalogPreparing)) {
        std::rethrow_exception(first);
    }
    co_return zorvShortcutSlotsFromRecords(open->assignments, sid, generation);
}

// ---- guards and ordering --------------------------------------------------------------------

QCoro::Task<void> ZorvShortcutNotifier::serializeRuntime(Action action) {
    auto keep = self();
    // Non-zero only while a step runs its synchronous first part, which is when a call must come
    // from inside that step. While a step is suspended the count is back at 0, so calls from
    // elsewhere queue behind it and are not refused.
    if (startingSteps_ > 0) {
        // A step calling back into the controller would wait behind itself, and so would node
        // selection waiting on it: refuse instead of hanging.
        qWarning("[%s] %s", kTag, kShortcutRuntimeReentrant);
        throw CodedError(kShortcutRuntimeReentrant);
    }
    const auto cleanup = coordinator();
    std::weak_ptr<ZorvShortcutNotifier> weak = keep;
    // The coordinator's serialization is taken first and the notifier's chain inside it, in
    // runStep. Keep this order for new steps: taking the two the other way round could leave two
    // callers waiting for each other. The closure holds the notifier weakly, so a queued entry
    // alone does not keep it alive.
    auto serialized = cleanup->serialize([weak, action]() -> QCoro::Task<void> {
        auto notifier = weak.lock();
        // With the notifier gone there is nothing to run, but the queue still needs a task. The
        // inner lambda captures nothing, so its coroutine refers to no closure that could be
        // destroyed first.
        if (!notifier) return []() -> QCoro::Task<void> { co_return; }();
        return notifier->runStep(action);
    });
    co_await std::move(serialized);
}

QCoro::Task<void> ZorvShortcutNotifier::runStep(Action action) {
    auto keep = self();
    // The raw this is covered by keep, which stays in this frame until the chain has finished the
    // step.
    auto step = chain_.run([this, action]() {
        ++startingSteps_;
        try {
            // A QCoro task starts at once and returns at its first real wait, so the count covers
            // just that stretch. It is taken back on a throw as well; otherwise later calls would
            // be refused as re-entrant.
            QCoro::Task<void> started = action();
            --startingSteps_;
            return started;
        } catch (...) {
            --startingSteps_;
            throw;
        }
    });
    co_await std::move(step);
}

// The permission test used before persistent changes. It demands that the coordinator lets this
// account persist and that the journal of unfinished cleanups is empty, for whatever account a
// record is. An error counts as "no", including a journal with an unreadable entry.
QCoro::Task<bool> ZorvShortcutNotifier::runtimeMutationAllowed(QString sid) {
    auto keep = self();
    try {
        const auto cleanup = coordinator();
        if (!cleanup->canPersistAccountIntent(sid)) co_return false;
        auto listing = preferences()->listPendingCleanups();
        const std::vector<ZorvShortcutPendingCleanup> pending = co_await std::move(listing);
        if (!pending.empty()) co_return false;
        // Asked a second time because the account may have changed while the listing was waiting;
        // the first call only spares the listing when the answer is already no.
        co_return cleanup->canPersistAccountIntent(sid);
    } catch (...) {
        co_return false;
    }
}

// isCurrent runs on both sides of the permission check: before it to skip needless work, after it
// because the listing waits and the context may be gone by then. A true answer holds only until
// the caller's next wait.
QCoro::Task<bool> ZorvShortcutNotifier::mutationGuard(QString sid, std::function<bool()> isCurrent) {
    auto keep = self();
    if (!isCurrent()) co_return false;
    auto allowed = runtimeMutationAllowed(sid);
    if (!co_await std::move(allowed)) co_return false;
    co_return isCurrent();
}

// Publishes the catalog's slots for this generation after a change. Without nodes or fresh the
// current values are kept, as assign() and clear() need; a reconcile passes both. counter is the
// value the caller last knew to be current.
QCoro::Task<void> ZorvShortcutNotifier::reload(QString sid, QString generation,
                                               std::uint64_t counter,
                                               std::optional<NodeList> nodes,
                                               std::optional<bool> fresh) {
    auto keep = self();
    const ZorvShortcutState* before = currentState();
    if (before == nullptr || before->accountGeneration != generation) co_return;
    auto reading = readSlots(sid, generation);
    std::map<std::int64_t, ZorvShortcutSlot> bySlot = co_await std::move(reading);
    const ZorvShortcutState* now = currentState();
    // A newer reconcile may have started during the read. With counter 4 handed in and counter_
    // now 5, the slots just read are not published and only busy is ended, leaving the display to
    // the newer run.
    if (counter_ != counter || now == nullptr || now->accountGeneration != generation) {
        finishBusyIfCurrent(generation);
        co_return;
    }
    // Built from the signed-out state instead of the current one, so busy and an earlier error are
    // not carried over; what must survive is copied below.
    ZorvShortcutState next = ZorvShortcutState::signedOut();
    next.accountGeneration = generation;
    next.slotsByNumber = std::move(bySlot);
    next.authoritativeNodes = nodes ? *nodes : now->authoritativeNodes;
    next.catalogKnownFresh = fresh ? *fresh : now->catalogKnownFresh;
    publish(std::move(next));
}

// Ends the busy display, but only for the generation that started it, so a late step cannot touch
// the state of another account. markUnverified also drops the node list and its freshness, after
// which assign() answers kShortcutFreshRequired until a reconcile has succeeded.
void ZorvShortcutNotifier::finishBusyIfCurrent(const QString& generation,
                                               std::optional<QString> errorKey,
                                               bool markUnverified) {
    const ZorvShortcutState* now = currentState();
    if (now == nullptr || now->accountGeneration != generation) return;
    ZorvShortcutState::Changes changes;
    changes.busy = false;
    if (markUnverified) {
        changes.authoritativeNodes = NodeList{};
        changes.catalogKnownFresh = false;
    }
    changes.errorKey = std::move(errorKey);
    publish(now->copyWith(changes));
}

// ---- reconcile ------------------------------------------------------------------------------

struct ZorvShortcutNotifier::Reconcile {
    std::shared_ptr<ZorvShortcutNotifier> notifier;
    NodeList nodes;
    CurrencyTest freshSourceIsCurrent;
    CurrencyTest stageIsCurrent;
    std::uint64_t counter = 0;

    QString sid;
    QString generation;
    std::optional<QString> lastNodeKey;
    ZorvShortcutSharedSlots intents;
    bool ipv6Enabled = false;
    // Only nodes whose key occurs once in the given list; a key that is missing here is treated as
    // a missing node.
    std::map<QString, ProxyNodePtr> fresh;
    GeoRegion region = GeoRegion::china;
    // One preparation per node key within this reconcile, failure included.
    std::map<QString, std::pair<std::optional<ZorvPreparedShortcutSnapshot>, std::exception_ptr>>
        prepared;
    ZorvShortcutFreshRestoreResult result;

    // A missing test, or one that throws, counts as "no longer current", so a caller without a
    // test gets no reconcile.
    bool sourceIsCurrent() const {
        try {
            return freshSourceIsCurrent && freshSourceIsCurrent();
        } catch (...) {
            return false;
        }
    }

    // True while this run is still the latest one, its source is still current, and the same,
    // unblocked account and generation are in place. counter_ grows with each newer
    // reconcileFresh, so an older run stops at its next guard.
    bool contextIsCurrent() const {
        if (!sourceIsCurrent() || notifier->counter_ != counter) return false;
        const auto user = notifier->signedInUser();
        if (!user || user->sid() != sid || notifier->userBlocked(*user)) return false;
        const ZorvShortcutState* state = notifier->currentState();
        return state != nullptr && state->accountGeneration == generation;
    }

    QCoro::Task<bool> guard() {
        // The raw pointer is enough because the coroutine awaiting guard() owns the job.
        auto job = this;
        auto checking = notifier->mutationGuard(sid, [job]() { return job->contextIsCurrent(); });
        co_return co_await std::move(checking);
    }

    // The key is a reference and is used again after the wait, so the string must outlive the
    // task; the callers pass a local of their own frame or a field of the job. Callers look the
    // key up in fresh first.
    QCoro::Task<ZorvPreparedShortcutSnapshot> prepare(const QString& key) {
        auto found = prepared.find(key);
        if (found == prepared.end()) {
            std::pair<std::optional<ZorvPreparedShortcutSnapshot>, std::exception_ptr> outcome;
            try {
                const auto preparer = notifier->ref().read(zorvShortcutSnapshotPreparerProvider);
                auto preparing = preparer->prepare(fresh.at(key), region);
                outcome.first = co_await std::move(preparing);
            } catch (...) {
                outcome.second = std::current_exception();
            }
            // Errors are stored as well: when slot 1 and the last success share a node whose
            // preparation fails, the second request gets the same error without a second attempt.
            found = prepared.emplace(key, std::move(outcome)).first;
        }
        if (found->second.second) std::rethrow_exception(found->second.second);
        co_return *found->second.first;
    }

    // Makes the record that a commit carries for one slot. It is either unavailable, with the
    // fallback name and no configuration, or ready, with the name, variant and configuration of
    // the fresh node. A failing preparation is not turned into "unavailable"; it goes up and fails
    // the whole reconcile.
    QCoro::Task<ZorvShortcutAssignmentRecord> materialize(std::int64_t slot, QString nodeKey,
                                                          QString fallbackDisplayName,
                                                          bool fallbackIsIpv6Variant,
                                                          std::int64_t expectedRevision,
                                                          std::int64_t updatedAtMs) {
        ZorvShortcutAssignmentRecord record;
        record.slot = static_cast<int>(slot);
        record.accountSid = sid;
        record.accountGeneration = generation;
        record.nodeKey = nodeKey;
        record.expectedRevision = expectedRevision;
        std::optional<QString> reason;
        // The IPv6 test comes first, so a "#v6" slot that is both switched off and missing from
        // the list is reported as ipv6_disabled. Both cases skip the preparation.
        if (fallbackIsIpv6Variant && !ipv6Enabled) {
            reason = QStringLiteral("ipv6_disabled");
        } else if (fresh.count(nodeKey) == 0) {
            reason = QStringLiteral("node_missing");
        }
        if (reason) {
            record.displayName = fallbackDisplayName;
            record.isIpv6Variant = fallbackIsIpv6Variant;
            // Nothing was prepared, so both times carry the time of this commit.
            record.preparedAtMs = updatedAtMs;
            record.preResolvedAtMs = updatedAtMs;
            record.state = ZorvShortcutSnapshotState::unavailable;
            record.unavailableReason = reason;
            co_return record;
        }
        auto preparing = prepare(nodeKey);
        const ZorvPreparedShortcutSnapshot snapshot = co_await std::move(preparing);
        const auto& node = *fresh.at(nodeKey);
        // The name comes from the current node and not from the stored intent, so a renamed node
        // shows its new label after a reconcile.
        record.displayName = labelOf(node);
        record.isIpv6Variant = node.isIpv6Variant();
        record.xrayConfig = snapshot.xrayConfig;
        record.preparedAtMs = snapshot.preparedAtMs;
        record.preResolvedAtMs = snapshot.preResolvedAtMs;
        record.state = ZorvShortcutSnapshotState::ready;
        co_return record;
    }

    // The revision the catalog's last success carries (0 without one).
    std::int64_t lastRevision(const ZorvNativeReconcileState& state) const {
        if (!state.lastSuccess) return 0;
        const json::Value& last = *state.lastSuccess;
        if (!isIntegerOne(last, "schemaVersion") || textMember(last, "accountSid") != sid ||
            textMember(last, "accountGeneration") != generation || !textMember(last, "nodeKey") ||
            !textMember(last, "displayName")) {
            throw CodedError(kAccountChanged);
        }
        const json::Value* revision = json::presentMember(last, "revision");
        return wireInt(revision != nullptr ? *revision : json::Value(nullptr));
    }

    // Reads the catalog's state again after a commit or a clear: it must be ready.
    QCoro::Task<ZorvNativeReconcileState> readReady() {
        // The revisions held from before the write are out of date, and the next begin or commit
        // has to name current ones. A transaction that is still open is refused, since the steps
        // that follow start a new one.
        auto reading = notifier->bridge()->readReconcileState();
        const std::optional<json::Value> raw = co_await std::move(reading);
        if (!raw) stateInvalid();
        ZorvNativeReconcileState state = ZorvNativeReconcileState::fromMap(*raw);
        if (state.catalogState != QLatin1String(kCatalogReady) || state.transactionId) {
            stateInvalid();
        }
        co_return state;
    }
};

// Entry point for a new node list. Failures are not reported to the caller: they give an empty
// result, the same as a run with nothing to restore, while the published state carries the error
// when there is one to show.
QCoro::Task<ZorvShortcutFreshRestoreResult> ZorvShortcutNotifier::reconcileFresh(
    NodeList nodes, CurrencyTest freshSourceIsCurrent, CurrencyTest stageIsCurrent) {
    auto keep = self();
    auto job = std::make_shared<Reconcile>();
    job->notifier = keep;
    job->nodes = std::move(nodes);
    job->freshSourceIsCurrent = std::move(freshSourceIsCurrent);
    job->stageIsCurrent = std::move(stageIsCurrent);
    // Answered before counter_ is raised, so a request that is already out of date does not cancel
    // work in progress.
    if (!job->sourceIsCurrent()) co_return ZorvShortcutFreshRestoreResult{};
    // Raised before queuing and not inside the step. A reconcile or assign() still running sees
    // the new number at its next check and gives up, so this one need not wait for their full
    // work.
    job->counter = ++counter_;
    try {
        auto running = serializeRuntime([job]() { return reconcileStep(job); });
        co_await std::move(running);
    } catch (...) {
        job->result = ZorvShortcutFreshRestoreResult{};
    }
    co_return job->result;
}

// Gathers the input of a reconcile and sets busy; reconcileBody does the catalog work. The exits
// before busy is published leave the state as it was, without an error.
QCoro::Task<void> ZorvShortcutNotifier::reconcileStep(std::shared_ptr<Reconcile> job) {
    ZorvShortcutNotifier& n = *job->notifier;
    // Asked again because the step may have waited in the queues since reconcileFresh tested it.
    if (!job->sourceIsCurrent()) co_return;
    const ZorvShortcutState* state = n.currentState();
    const auto user = n.signedInUser();
    if (state == nullptr || !state->supported || !user || !state->accountGeneration ||
        n.userBlocked(*user)) {
        co_return;
    }
    // Copied out now: state points into the current state and must not be used after the next
    // wait.
    job->sid = user->sid();
    job->generation = *state->accountGeneration;
    auto allowed = n.runtimeMutationAllowed(job->sid);
    if (!co_await std::move(allowed)) co_return;

    const auto prefs = n.preferences();
    try {
        auto listing = prefs->listPendingCleanups();
        const std::vector<ZorvShortcutPendingCleanup> pending = co_await std::move(listing);
        if (!pending.empty()) co_return;
        auto reading = prefs->readSharedSlots();
        job->intents = co_await std::move(reading);
    } catch (...) {
        // Without a readable slot document the run stops. Going on with empty intents would clear
        // the catalog's slots as unwanted.
        co_return;
    }
    try {
        auto reading = prefs->readAccount(job->sid);
        const ZorvShortcutAccountPreference account = co_await std::move(reading);
        job->lastNodeKey = account.lastNodeKey;
    } catch (...) {
        // The last node only serves the optional restore, so failing to read it costs the restore
        // and not the reconcile.
        job->lastNodeKey.reset();
    }

    try {
        const auto ipv6 = n.ref().read(settings::ipv6EnabledProvider);
        job->ipv6Enabled = ipv6.hasValue() && ipv6.valueOrNull() != nullptr && *ipv6.valueOrNull();
    } catch (...) {
        // An unknown setting counts as off, which turns slots with an IPv6 variant into
        // ipv6_disabled.
        job->ipv6Enabled = false;
    }

    // A key listed twice names no one node: every copy is left out.
    std::map<QString, int> seen;
    for (const auto& node : job->nodes ? *job->nodes : emptyNodes()) {
        if (node) ++seen[keyOf(*node)];
    }
    for (const auto& node : job->nodes ? *job->nodes : emptyNodes()) {
        // With the keys A, A, B the counts are A = 2 and B = 1, so only B gets in and a slot that
        // points to A becomes node_missing.
        if (node && seen[keyOf(*node)] == 1) job->fresh[keyOf(*node)] = node;
    }

    GeoDecision decision;
    try {
        const ZorvShortcutGeoResolver resolver = n.ref().read(zorvShortcutGeoResolverProvider);
        auto deciding = resolver();
        decision = co_await std::move(deciding);
    } catch (...) {
        co_return;
    }
    // A fallback decision means the region was not determined, and each snapshot is prepared for a
    // region, so nothing is changed on a guess.
    if (decision.source == GeoSource::fallback) co_return;
    job->region = decision.region;

    if (!job->contextIsCurrent()) co_return;
    // Cannot be null: contextIsCurrent() has just required a state and there is no wait in
    // between.
    const ZorvShortcutState* current = n.currentState();
    ZorvShortcutState::Changes busy;
    busy.busy = true;
    // The old list is withdrawn while the catalog is being rewritten and comes back only with the
    // reload after the commit. A run that stops early therefore leaves it empty and not fresh.
    busy.authoritativeNodes = NodeList{};
    busy.catalogKnownFresh = false;
    busy.clearError = true;
    n.publish(current->copyWith(busy));

    bool failed = false;
    try {
        auto body = reconcileBody(job);
        co_await std::move(body);
    } catch (...) {
        failed = true;
    }
    if (failed) {
        job->result = ZorvShortcutFreshRestoreResult{};
        // Only the latest run may show an error. When a newer one has raised counter_, this one
        // just ends its busy mark and leaves the outcome to its successor.
        if (n.counter_ == job->counter) {
            n.finishBusyIfCurrent(job->generation, QString::fromLatin1(kShortcutPrepareFailed),
                                  true);
        } else {
            n.finishBusyIfCurrent(job->generation);
        }
    }
}

// Works in a fixed order: finish a transaction left open, clear the unwanted slots, then rebuild
// the wanted ones in a new transaction and publish the result. A throw marks the whole run as
// failed in reconcileStep, while a guard that no longer holds ends it through abandon() without an
// error.
QCoro::Task<void> ZorvShortcutNotifier::reconcileBody(std::shared_ptr<Reconcile> job) {
    ZorvShortcutNotifier& n = *job->notifier;
    const auto native = n.bridge();
    // References into the job are fine here, as the job parameter lives in this coroutine's frame.
    const QString& S = job->sid;
    const QString& G = job->generation;
    const auto abandon = [job]() { job->notifier->finishBusyIfCurrent(job->generation); };

    auto readingState = native->readReconcileState();
    const std::optional<json::Value> raw = co_await std::move(readingState);
    if (!raw) stateInvalid();
    ZorvNativeReconcileState catalog = ZorvNativeReconcileState::fromMap(*raw);
    std::map<std::int64_t, ZorvShortcutSlot> owned = parseOwnedShortcutSlots(catalog, S, G);

    // An earlier transaction was left open: commit the catalog's own assignments first.
    if (catalog.catalogState == QLatin1String(kCatalogPreparing)) {
        const std::int64_t now = n.nowMs();
        // Built from what the catalog holds and not from the intents. With slot 1 ready at
        // revision 4 and slot 2 tombstoned, the commit lists slot 1 alone and expects revision 4.
        // The user's changes follow once the catalog is ready.
        std::vector<ZorvShortcutAssignmentRecord> records;
        for (const auto& entry : owned) {
            const ZorvShortcutSlot& slot = entry.second;
            if (slot.state == ZorvShortcutSnapshotState::tombstoned) continue;
            auto making = job->materialize(entry.first, slot.nodeKey, slot.displayName,
                                           slot.isIpv6Variant, slot.revision, now);
            records.push_back(co_await std::move(making));
        }
        auto guarding = job->guard();
        if (!co_await std::move(guarding)) {
            abandon();
            co_return;
        }
        // A new id is made and a new begin sent for the recovery; the id of the open transaction
        // is not taken over.
        const QString transactionId = zorvShortcutUUIDv4();
        auto beginning = native->beginCatalogReconcile(G, S, catalog.catalogRevision,
                                                       transactionId, now);
        // A false answer means the catalog did not accept the begin, which names the revision read
        // above. The run stops instead of committing on an outdated picture.
        if (!co_await std::move(beginning)) throw CodedError(kReconcileStale);
        auto guardingAgain = job->guard();
        if (!co_await std::move(guardingAgain)) {
            abandon();
            co_return;
        }
        ZorvShortcutCatalogCommit keepCommit;
        keepCommit.accountSid = S;
        keepCommit.accountGeneration = G;
        keepCommit.transactionId = transactionId;
        keepCommit.updatedAtMs = now;
        keepCommit.assignments = std::move(records);
        // "keep" leaves the last success alone; its revision is still sent along as the expected
        // one.
        keepCommit.lastAction = QStringLiteral("keep");
        keepCommit.lastExpectedRevision = job->lastRevision(catalog);
        auto committing = native->reconcileCatalog(std::move(keepCommit));
        const std::optional<json::Value> reply = co_await std::move(committing);
        if (!isReadyWithoutTransaction(reply)) throw CodedError(kShortcutWriteFailed);
        auto rereading = job->readReady();
        // The commit has changed the catalog, so state and owned slots are read anew before the
        // clears below use their revisions.
        catalog = co_await std::move(rereading);
        owned = parseOwnedShortcutSlots(catalog, S, G);
    }

    // Slots the user no longer wants.
    bool cleared = false;
    // With slots 1, 2 and 3 in the catalog and intents for 1 and 3, only slot 2 is cleared. A
    // tombstoned slot is already empty and is skipped. The guard runs anew for each slot because
    // the clear before it waited.
    for (const auto& entry : owned) {
        const ZorvShortcutSlot& slot = entry.second;
        if (slot.state == ZorvShortcutSnapshotState::tombstoned) continue;
        if (job->intents.count(static_cast<int>(entry.first)) != 0) continue;
        auto guarding = job->guard();
        if (!co_await std::move(guarding)) {
            abandon();
            co_return;
        }
        ZorvShortcutSlotClearRecord clearRecord;
        clearRecord.slot = static_cast<int>(entry.first);
        clearRecord.accountSid = S;
        clearRecord.accountGeneration = G;
        clearRecord.nodeKey = slot.nodeKey;
        clearRecord.updatedAtMs = n.nowMs();
        // Ties the clear to the record seen here, together with its node key, so the request names
        // exactly which assignment is meant.
        clearRecord.expectedRevision = slot.revision;
        auto clearing = native->clearAssignment(std::move(clearRecord));
        const std::optional<json::Value> reply = co_await std::move(clearing);
        if (!reply) throw CodedError(kShortcutWriteFailed);
        cleared = true;
    }
    // The clears make the revision in catalog outdated, and the begin below has to name the
    // current one. Without a clear the earlier reading still stands and the extra read is saved.
    if (cleared) {
        auto rereading = job->readReady();
        catalog = co_await std::move(rereading);
        owned = parseOwnedShortcutSlots(catalog, S, G);
    }

    auto guarding = job->guard();
    if (!co_await std::move(guarding)) {
        abandon();
        co_return;
    }
    const QString transactionId = zorvShortcutUUIDv4();
    auto beginning =
        native->beginCatalogReconcile(G, S, catalog.catalogRevision, transactionId, n.nowMs());
    if (!co_await std::move(beginning)) throw CodedError(kReconcileStale);

    // One time for the whole commit, also used for the records of unavailable slots.
    const std::int64_t updatedAt = n.nowMs();
    std::vector<ZorvShortcutAssignmentRecord> records;
    for (const auto& entry : job->intents) {
        // The revision comes from the catalog's record for that slot, tombstoned ones included; a
        // slot the catalog has no record of expects 0.
        const ZorvShortcutSlot* existing = nullptr;
        const auto found = owned.find(entry.first);
        if (found != owned.end()) existing = &found->second;
        auto making = job->materialize(entry.first, entry.second.nodeKey,
                                       entry.second.displayName, entry.second.isIpv6Variant,
                                       existing != nullptr ? existing->revision : 0, updatedAt);
        records.push_back(co_await std::move(making));
    }

    QString lastAction = QStringLiteral("keep");
    std::optional<ZorvShortcutLastSuccessRecord> lastSuccess;
    // Throws when the last success is not this account's, so the branch below starts from one
    // whose node key is known to be a text.
    const std::int64_t lastExpected = job->lastRevision(catalog);
    if (catalog.lastSuccess) {
        const json::Value& last = *catalog.lastSuccess;
        if (textMember(last, "accountSid") != S || textMember(last, "accountGeneration") != G) {
            throw CodedError(kAccountChanged);
        }
        const QString lastKey = textMember(last, "nodeKey").value_or(QString());
        // The last success follows the new list. If its node is gone, the action is "remove" and
        // no record is sent; if it is there, a newly prepared configuration is sent as "update".
        // For a last success at revision 7 both carry 7 as the expected revision.
        if (job->fresh.count(lastKey) == 0) {
            lastAction = QStringLiteral("remove");
        } else {
            auto preparing = job->prepare(lastKey);
            const ZorvPreparedShortcutSnapshot snapshot = co_await std::move(preparing);
            // The time of the connection is carried over unchanged: the configuration is renewed,
            // but no new connection has been made.
            const json::Value* connectedAt = json::presentMember(last, "connectedAtMs");
            ZorvShortcutLastSuccessRecord record;
            record.accountSid = S;
            record.accountGeneration = G;
            record.nodeKey = lastKey;
            record.displayName = labelOf(*job->fresh.at(lastKey));
            record.xrayConfig = snapshot.xrayConfig;
            record.connectedAtMs =
                wireInt(connectedAt != nullptr ? *connectedAt : json::Value(nullptr));
            record.expectedRevision = lastExpected;
            lastSuccess = std::move(record);
            lastAction = QStringLiteral("update");
        }
    }

    std::optional<ZorvShortcutRecentNodeRestore> restore;
    // A restore is considered only when the catalog ends up without a last success, and only for a
    // last node that is in the fresh list.
    if ((!catalog.lastSuccess || lastAction == QLatin1String("remove")) && job->lastNodeKey &&
        job->fresh.count(*job->lastNodeKey) != 0) {
        try {
            auto preparing = job->prepare(*job->lastNodeKey);
            ZorvPreparedShortcutSnapshot snapshot = co_await std::move(preparing);
            restore = ZorvShortcutRecentNodeRestore{*job->lastNodeKey,
                                                    job->fresh.at(*job->lastNodeKey),
                                                    std::move(snapshot)};
        } catch (...) {
            // A failed preparation only drops the restore; slots and last success are still
            // committed.
            restore.reset();
        }
    }

    // The last check before the commit, as the preparations above may have taken long. Leaving
    // here does not close the transaction begun above; a later run that finds the catalog in
    // "preparing" starts with the recovery branch.
    auto guardingCommit = job->guard();
    if (!co_await std::move(guardingCommit)) {
        abandon();
        co_return;
    }
    ZorvShortcutCatalogCommit commit;
    commit.accountSid = S;
    commit.accountGeneration = G;
    commit.transactionId = transactionId;
    commit.updatedAtMs = updatedAt;
    commit.assignments = std::move(records);
    commit.lastAction = lastAction;
    commit.lastSuccess = std::move(lastSuccess);
    commit.lastExpectedRevision = lastExpected;
    auto committing = native->reconcileCatalog(std::move(commit));
    const std::optional<json::Value> reply = co_await std::move(committing);
    if (!isReadyWithoutTransaction(reply)) throw CodedError(kShortcutWriteFailed);

    // A separate vector for the state, so it does not depend on the caller's list; the node
    // pointers themselves are shared. Keys that occur twice stay in it, which is why assign()
    // counts matches.
    const auto copied = std::make_shared<const std::vector<ProxyNodePtr>>(
        job->nodes ? *job->nodes : emptyNodes());
    auto reloading = n.reload(S, G, job->counter, NodeList(copied), true);
    co_await std::move(reloading);

    // Used twice with different demands. With true it asks whether the reload really published
    // this run's result, seen by catalogKnownFresh; with false it asks whether the user may still
    // have a node staged, which a blocked user may not.
    const auto stillOurs = [job](bool needFresh) {
        ZorvShortcutNotifier& notifier = *job->notifier;
        if (notifier.counter_ != job->counter) return false;
        const auto user = notifier.signedInUser();
        if (!user || user->sid() != job->sid) return false;
        const ZorvShortcutState* state = notifier.currentState();
        if (state == nullptr || state->accountGeneration != job->generation) return false;
        if (needFresh) return state->catalogKnownFresh;
        return !notifier.userBlocked(*user);
    };
    if (!stillOurs(true)) co_return;
    // The catalog's answer names the last success now in force, and the account's preference
    // follows it. The slots are committed by now, so a failed write is ignored and does not undo
    // the run.
    if (const json::Value* last = json::presentMember(*reply, "lastSuccess")) {
        if (last->is_object()) {
            if (const std::optional<QString> key = textMember(*last, "nodeKey")) {
                try {
                    auto writing = n.preferences()->setLastNodeKey(S, *key);
                    co_await std::move(writing);
                } catch (...) {
                }
            }
        }
    }
    if (!stillOurs(false) || !restore) co_return;
    // Staging has a currency test of its own, separate from that of the node list; without one
    // nothing is staged.
    if (!job->stageIsCurrent || !job->stageIsCurrent()) co_return;
    bool staged = false;
    try {
        auto staging = native->stageRecentNode(restore->snapshot.xrayConfig, job->stageIsCurrent,
                                               restore->nodeKey, labelOf(*restore->node));
        staged = co_await std::move(staging);
    } catch (...) {
        staged = false;
    }
    // The caller is told of a restore only after the native side has accepted it; a refusal or an
    // error leaves the result empty.
    if (staged) job->result.restore = std::move(restore);
}

// ---- assign ---------------------------------------------------------------------------------

struct ZorvShortcutNotifier::Assign {
    std::shared_ptr<ZorvShortcutNotifier> notifier;
    ProxyNodePtr node;
    std::int64_t slot = 0;
    std::optional<std::int64_t> replacingSlot;
    std::optional<QString> result;

    QString sid;
    QString generation;
    QString key;
    std::uint64_t counter = 0;

    // The account, blocked flag, generation, freshness and node checks shared by every wait.
    bool contextHolds() const {
        ZorvShortcutNotifier& n = *notifier;
        const ZorvShortcutState* state = n.currentState();
        const auto user = n.signedInUser();
        if (state == nullptr || !user || user->sid() != sid || n.userBlocked(*user)) return false;
        return state->accountGeneration == generation && state->catalogKnownFresh &&
               countOf(state->nodes(), key) == 1;
    }
};

// Runs the step of assign() or clear() and turns queue and step errors into an answer. A
// re-entrant call is rethrown, because it is an error of the calling code and not a state of the
// slot. Errors that are not a CodedError pass through, and a more precise answer already set by
// the step is kept.
template <typename Job>
QCoro::Task<std::optional<QString>> ZorvShortcutNotifier::runUserJob(
    std::shared_ptr<Job> job, QCoro::Task<void> (*step)(std::shared_ptr<Job>)) {
    try {
        auto running = serializeRuntime([job, step]() { return step(job); });
        co_await std::move(running);
    } catch (const CodedError& error) {
        if (error.code() == kShortcutRuntimeReentrant) throw;
        if (!job->result) job->result = QString::fromLatin1(kShortcutUnavailable);
    }
    co_return job->result;
}

QCoro::Task<std::optional<QString>> ZorvShortcutNotifier::assign(
    ProxyNodePtr node, std::int64_t slot, std::optional<std::int64_t> replacingSlot) {
    auto keep = self();
    auto job = std::make_shared<Assign>();
    job->notifier = keep;
    job->node = std::move(node);
    job->slot = slot;
    job->replacingSlot = replacingSlot;
    auto running = runUserJob(job, &ZorvShortcutNotifier::assignStep);
    std::optional<QString> result = co_await std::move(running);
    co_return result;
}

// Checks the request, prepares the node, saves the intent and then writes the catalog record. Each
// stage ends with its own answer; those after the busy mark also end busy first.
QCoro::Task<void> ZorvShortcutNotifier::assignStep(std::shared_ptr<Assign> job) {
    auto answer = [job](const char* key) { job->result = QString::fromLatin1(key); };
    ZorvShortcutNotifier& n = *job->notifier;
    if (job->slot < 1 || job->slot > 3) co_return answer(kShortcutInvalid);
    const ZorvShortcutState* current = n.currentState();
    const auto user = n.signedInUser();
    if (current == nullptr || !current->supported || !user) co_return answer(kShortcutUnavailable);
    if (n.userBlocked(*user)) co_return answer(kShortcutNotEligible);
    // A full copy, because slot revisions and the node list are used after waits that may replace
    // the current state. The version beside it tells later whether that copy is still the current
    // one.
    const ZorvShortcutState first = *current;
    const std::uint64_t firstVersion = n.stateVersion_;
    job->sid = user->sid();
    // Without a generation nothing may be persisted; answered before the permission check,
    // whose listing of the journal is then needless.
    if (!first.accountGeneration) co_return answer(kShortcutUnavailable);
    job->generation = *first.accountGeneration;
    auto allowed = n.runtimeMutationAllowed(job->sid);
    if (!co_await std::move(allowed)) co_return answer(kShortcutUnavailable);
    if (!first.catalogKnownFresh) co_return answer(kShortcutFreshRequired);

    ZorvShortcutSharedSlots intents;
    try {
        auto reading = n.preferences()->readSharedSlots();
        intents = co_await std::move(reading);
    } catch (...) {
        co_return answer(kShortcutUnavailable);
    }
    if (!job->node) co_return answer(kShortcutFreshRequired);
    job->key = keyOf(*job->node);
    ProxyNodePtr chosen;
    int matches = 0;
    // The node is taken from the state's own list by its key and not from the pointer passed in,
    // so an object from an older list cannot bring in outdated data. Two nodes with the same key
    // give 2 and are refused.
    for (const auto& node : first.nodes()) {
        if (node && keyOf(*node) == job->key) {
            ++matches;
            chosen = node;
        }
    }
    if (matches != 1) co_return answer(kShortcutFreshRequired);

    for (const auto& entry : intents) {
        // With A in slot 1, assigning A to slot 3 is a duplicate, unless slot 1 is named as
        // replacingSlot and the node is thus moved. The loop can stop at the first allowed hit,
        // since readSharedSlots fails on a document holding one key twice.
        if (entry.first == job->slot || entry.second.nodeKey != job->key) continue;
        if (!job->replacingSlot || entry.first != *job->replacingSlot) {
            co_return answer(kShortcutDuplicate);
        }
        break;
    }
    const ZorvShortcutSlot* target = first.slot(job->slot);
    // Taken from the state seen at the start, so the catalog write later names the record the user
    // was looking at; 0 stands for a slot without a record.
    const std::int64_t expectedRevision = target != nullptr ? target->revision : 0;
    std::optional<ZorvShortcutSlot> replaced;
    if (job->replacingSlot) {
        if (const ZorvShortcutSlot* record = first.slot(*job->replacingSlot)) replaced = *record;
        // The slot to be replaced must be set in the stored document. The catalog may lack a
        // record for it, and then replaced stays empty.
        if (intents.count(static_cast<int>(*job->replacingSlot)) == 0) {
            co_return answer(kShortcutInvalid);
        }
    }

    const std::uint64_t C = n.counter_;
    GeoDecision decision;
    try {
        const ZorvShortcutGeoResolver resolver = n.ref().read(zorvShortcutGeoResolverProvider);
        auto deciding = resolver();
        decision = co_await std::move(deciding);
    } catch (...) {
        co_return answer(kShortcutFreshRequired);
    }
    if (decision.source == GeoSource::fallback) co_return answer(kShortcutFreshRequired);
    job->counter = C;
    // The strict form, used until busy is published: any state change since the start, even for
    // the same account, makes the copied state unreliable.
    const auto assignmentContextIsCurrent = [job, firstVersion]() {
        return job->notifier->counter_ == job->counter &&
               job->notifier->stateVersion_ == firstVersion && job->contextHolds();
    };
    // The form used after the save: it leaves out the version, because this step's own busy
    // publish has already raised it.
    const auto persistedContextIsCurrent = [job]() {
        return job->notifier->counter_ == job->counter && job->contextHolds();
    };
    if (!assignmentContextIsCurrent()) co_return answer(kShortcutFreshRequired);
    auto allowedAgain = n.runtimeMutationAllowed(job->sid);
    const bool permitted = co_await std::move(allowedAgain);
    // The lost context is answered before the missing permission, so a change of account during
    // the check is reported as kShortcutFreshRequired.
    if (!assignmentContextIsCurrent()) co_return answer(kShortcutFreshRequired);
    if (!permitted) co_return answer(kShortcutUnavailable);

    // Equal to C, as the context check has just passed without a wait after it. From here on D is
    // what marks a newer reconcile.
    const std::uint64_t D = n.counter_;
    {
        ZorvShortcutState::Changes busy;
        busy.busy = true;
        busy.clearError = true;
        n.publish(n.currentState()->copyWith(busy));
    }
    const QString G = job->generation;
    const auto busyOff = [job, G](std::optional<QString> errorKey = std::nullopt) {
        job->notifier->finishBusyIfCurrent(G, std::move(errorKey));
    };

    try {
        const auto preparer = n.ref().read(zorvShortcutSnapshotPreparerProvider);
        auto preparing = preparer->prepare(chosen, decision.region);
        const ZorvPreparedShortcutSnapshot snapshot = co_await std::move(preparing);

        const auto preparedHolds = [job, D]() {
            return job->notifier->counter_ == D && job->contextHolds();
        };
        if (!preparedHolds()) {
            busyOff();
            co_return answer(kShortcutFreshRequired);
        }
        // Read after the step's own busy publish, so that one does not count; a publish by
        // somebody else during the permission check does.
        const std::uint64_t versionBefore = n.stateVersion_;
        auto permission = n.runtimeMutationAllowed(job->sid);
        if (!co_await std::move(permission) || !preparedHolds() ||
            n.stateVersion_ != versionBefore) {
            busyOff();
            co_return answer(kShortcutFreshRequired);
        }

        bool written = false;
        try {
            ZorvShortcutSharedSlotIntent intent{job->key, labelOf(*chosen), chosen->isIpv6Variant()};
            std::optional<int> replacing;
            if (job->replacingSlot) replacing = static_cast<int>(*job->replacingSlot);
            // Saved before the catalog is touched. If a later stage fails, the intent stays in the
            // document, and a reconcile that gets through builds the catalog record from it.
            auto writing = n.preferences()->assignSharedSlot(std::move(intent),
                                                             static_cast<int>(job->slot), replacing);
            written = co_await std::move(writing);
        } catch (...) {
            written = false;
        }
        if (!written) {
            busyOff(QString::fromLatin1(kShortcutWriteFailed));
            co_return answer(kShortcutWriteFailed);
        }

        if (!persistedContextIsCurrent()) {
            busyOff();
            co_return answer(kShortcutFreshRequired);
        }
        // The save waited, and a cleanup or a change of account may have begun meanwhile; the
        // catalog must then not receive a record for this account.
        auto permissionAfterWrite = n.runtimeMutationAllowed(job->sid);
        if (!co_await std::move(permissionAfterWrite)) {
            busyOff();
            co_return answer(kShortcutUnavailable);
        }
        if (!persistedContextIsCurrent()) {
            busyOff();
            co_return answer(kShortcutFreshRequired);
        }

        ZorvShortcutAssignmentRecord record;
        record.slot = static_cast<int>(job->slot);
        record.accountSid = job->sid;
        record.accountGeneration = G;
        record.nodeKey = job->key;
        record.displayName = labelOf(*chosen);
        record.isIpv6Variant = chosen->isIpv6Variant();
        record.xrayConfig = snapshot.xrayConfig;
        record.preparedAtMs = snapshot.preparedAtMs;
        record.preResolvedAtMs = snapshot.preResolvedAtMs;
        record.state = ZorvShortcutSnapshotState::ready;
        record.expectedRevision = expectedRevision;
        // A move names the old slot with its revision so that one write covers both. There is
        // nothing to take back when the catalog holds no record for it or only a tombstoned one.
        if (replaced && replaced->state != ZorvShortcutSnapshotState::tombstoned) {
            record.replacing = ZorvShortcutAssignmentRecord::Replacing{
                static_cast<int>(*job->replacingSlot), replaced->revision};
        }
        auto sending = n.bridge()->writeAssignment(std::move(record));
        const std::optional<json::Value> reply = co_await std::move(sending);
        if (!reply) throw CodedError(kShortcutPrepareFailed);

        // A newer reconcile has started and will read the catalog itself, so the reload is left
        // out. The answer asks for a fresh state although the record has been written.
        if (n.counter_ != D) {
            busyOff();
            co_return answer(kShortcutFreshRequired);
        }
        auto reloading = n.reload(job->sid, G, D);
        co_await std::move(reloading);
        // No result is the success answer.
        job->result.reset();
    } catch (...) {
        busyOff(QString::fromLatin1(kShortcutPrepareFailed));
        answer(kShortcutPrepareFailed);
    }
}

// ---- clear ----------------------------------------------------------------------------------

struct ZorvShortcutNotifier::Clear {
    std::shared_ptr<ZorvShortcutNotifier> notifier;
    std::int64_t slot = 0;
    std::optional<QString> result;
};

QCoro::Task<std::optional<QString>> ZorvShortcutNotifier::clear(std::int64_t slot) {
    auto keep = self();
    auto job = std::make_shared<Clear>();
    job->notifier = keep;
    job->slot = slot;
    auto running = runUserJob(job, &ZorvShortcutNotifier::clearStep);
    std::optional<QString> result = co_await std::move(running);
    co_return result;
}

// Removes the intent from the document first and then the catalog's record. Either may be missing:
// after a failed catalog clear the intent is already gone, and calling again goes straight to the
// catalog. A slot such as 9 is in neither and ends without an error.
QCoro::Task<void> ZorvShortcutNotifier::clearStep(std::shared_ptr<Clear> job) {
    auto answer = [job](const char* key) { job->result = QString::fromLatin1(key); };
    ZorvShortcutNotifier& n = *job->notifier;
    const ZorvShortcutState* current = n.currentState();
    const auto user = n.signedInUser();
    // Without an account there is nothing to clear, so this ends with no error key.
    if (current == nullptr || !user) co_return;
    // Nothing of the catalog or the slot document exists for an unsupported state or an
    // account without a generation: answered before any read.
    if (!current->supported || !current->accountGeneration) {
        co_return answer(kShortcutUnavailable);
    }
    const QString S = user->sid();
    const QString G = *current->accountGeneration;
    std::optional<ZorvShortcutSlot> R;
    // Copied before the waits; its node key and revision are what the catalog is later asked to
    // clear.
    if (const ZorvShortcutSlot* record = current->slot(job->slot)) R = *record;
    auto allowed = n.runtimeMutationAllowed(S);
    if (!co_await std::move(allowed)) co_return answer(kShortcutUnavailable);

    ZorvShortcutSharedSlots intents;
    try {
        auto reading = n.preferences()->readSharedSlots();
        intents = co_await std::move(reading);
    } catch (...) {
        co_return answer(kShortcutUnavailable);
    }
    if (intents.count(static_cast<int>(job->slot)) != 0) {
        bool removed = false;
        try {
            auto removing = n.preferences()->clearSharedSlot(static_cast<int>(job->slot));
            removed = co_await std::move(removing);
        } catch (...) {
            removed = false;
        }
        if (!removed) co_return answer(kShortcutWriteFailed);
    }
    // The catalog has nothing live in this slot, so removing the intent was the whole job and busy
    // is never shown.
    if (!R || R->state == ZorvShortcutSnapshotState::tombstoned) co_return;

    const std::uint64_t D = n.counter_;
    {
        ZorvShortcutState::Changes busy;
        busy.busy = true;
        busy.clearError = true;
        n.publish(n.currentState()->copyWith(busy));
    }
    const std::int64_t slotNumber = job->slot;
    const ZorvShortcutSlot held = *R;
    // Compares the slot itself instead of counter_: a newer reconcile waiting in the queue does
    // not stop the clear, but a slot that has another node or revision by now does.
    auto clearContextIsCurrent = [job, S, G, slotNumber, held]() {
        ZorvShortcutNotifier& notifier = *job->notifier;
        const auto user = notifier.signedInUser();
        if (!user || user->sid() != S || notifier.userBlocked(*user)) return false;
        const ZorvShortcutState* state = notifier.currentState();
        if (state == nullptr || state->accountGeneration != G) return false;
        const ZorvShortcutSlot* now = state->slot(slotNumber);
        return now != nullptr && now->accountSid == S && now->nodeKey == held.nodeKey &&
               now->revision == held.revision;
    };
    auto guarding = n.mutationGuard(S, clearContextIsCurrent);
    if (!co_await std::move(guarding)) {
        n.finishBusyIfCurrent(G);
        co_return answer(kShortcutUnavailable);
    }
    std::optional<json::Value> reply;
    try {
        ZorvShortcutSlotClearRecord record;
        record.slot = static_cast<int>(slotNumber);
        record.accountSid = S;
        record.accountGeneration = G;
        record.nodeKey = held.nodeKey;
        record.updatedAtMs = n.nowMs();
        record.expectedRevision = held.revision;
        auto clearing = n.bridge()->clearAssignment(std::move(record));
        reply = co_await std::move(clearing);
    } catch (...) {
        reply.reset();
    }
    // An error and an empty answer are treated alike. The intent is already removed at this point,
    // so a later reconcile clears the slot as one the user no longer wants.
    if (!reply) {
        n.finishBusyIfCurrent(G, QString::fromLatin1(kShortcutWriteFailed));
        co_return answer(kShortcutWriteFailed);
    }
    try {
        auto reloading = n.reload(S, G, D);
        co_await std::move(reloading);
    } catch (...) {
        // The clear itself has succeeded, so a failed reload gives no error answer and only ends
        // busy; the displayed slot stays as it was until the next reading.
        n.finishBusyIfCurrent(G);
    }
}

}  // namespace zorv::vpn
