// The selection side of the node catalog: choosing, adopting and restoring a node, saving the
// choice per account and globally, and the hand-over of a fresh catalog to the shortcut feature.

#include <QtGlobal>
#include <exception>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"

namespace zorv::subscription {

namespace {

// A currency test that throws counts as failed.
bool holds(const SubscriptionNotifier::CurrencyTest& test) {
    // An empty std::function counts as failed as well; asking first spares throwing and catching
    // std::bad_function_call.
    if (!test) return false;
    try {
        return test();
    } catch (...) {
        return false;
    }
}

}  // namespace

// What one save needs inside the coordinator's queue. It lives in the frame of the waiting
// saveSelectedNode, which outlives the queued step.
struct SubscriptionNotifier::SaveJob {
    std::shared_ptr<SubscriptionNotifier> notifier;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator;
    // The account the choice was made for, fixed before queueing; persistSelection compares it
    // with the account signed in when its turn comes.
    QString sid;
    QString key;
    CurrencyTest isCurrent;
};

QCoro::Task<void> SubscriptionNotifier::refresh(bool keepConnection, bool silent) {
    // The copy in the coroutine frame keeps the notifier alive across each wait; the other
    // non-static coroutines below do the same.
    auto keep = self();
    const std::optional<auth::UserModel> account = signedInAccount();
    if (!account) co_return;
    // Taken before the loading state is published, because currentState() gives nothing while
    // loading and the previous node would be lost.
    const std::optional<SubscriptionState> current = currentState();

    FetchOptions options;
    options.previousNode = current ? current->selectedNode : nullptr;
    options.keepConnection = keepConnection;
    options.retryCachedPing = !silent;
    // A shown list stays visible while it is fetched again.
    if (!silent && (!current || current->nodes->empty())) {
        setState(providers::AsyncValue<SubscriptionState>::loading());
    }

    std::optional<SubscriptionState> fetched;
    std::exception_ptr failure;
    try {
        auto fetching = fetch(account->token(), account->sid(), options);
        fetched = co_await fetching;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!fetched) {
        // The secure store failed while falling back: the catalog shows its error state (with
        // its retry) rather than staying in loading.
        setState(providers::AsyncValue<SubscriptionState>::error(failure));
        co_return;
    }
    // Published before the hand-over starts, as adopting a node looks its key up in the published
    // list. The hand-over is not awaited, so its outcome does not reach the caller.
    publish(std::move(*fetched));
    startShortcutHandOver();
}

QCoro::Task<void> SubscriptionNotifier::selectNode(int index) {
    auto keep = self();
    // Without a published state the list counts as empty, so the range test below refuses any
    // index.
    const SubscriptionState current = currentState().value_or(SubscriptionState::empty());
    // No caller passes an index outside the list; one that does changes nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= current.nodes->size()) co_return;

    // Marks older choices as superseded. With two quick choices numbered 7 and 8, the test of the
    // first compares 7 with 8 and its save stops.
    const std::uint64_t generation = ++selectionGeneration_;
    const ProxyNodePtr node = (*current.nodes)[static_cast<std::size_t>(index)];
    SubscriptionState::Changes changes;
    changes.selectedIndex = index;
    changes.selectedNode = node;
    publish(current.copyWith(changes));

    const std::weak_ptr<SubscriptionNotifier> weak = keep;
    CurrencyTest latestChoice = [weak, generation]() {
        auto notifier = weak.lock();
        return notifier && notifier->selectionGeneration_ == generation;
    };
    auto saving = saveSelectedNode(node, std::move(latestChoice));
    co_await saving;
}

// The lookup and the publishing run without a wait between them, so the matched index fits the
// list it is published with. The caller's test is asked again before and after the save.
QCoro::Task<ProxyNodePtr> SubscriptionNotifier::adoptActiveNodeKey(std::string key,
                                                                   CurrencyTest isCurrent) {
    auto keep = self();
    if (!holds(isCurrent)) co_return ProxyNodePtr{};
    const std::optional<SubscriptionState> current = currentState();
    if (!current) co_return ProxyNodePtr{};
    const NodeMatch match = findUniqueNodeByKey(current->nodes, key);
    if (!match) co_return ProxyNodePtr{};
    if (!holds(isCurrent)) co_return ProxyNodePtr{};

    const std::uint64_t generation = ++selectionGeneration_;
    SubscriptionState::Changes changes;
    changes.selectedIndex = match->first;
    changes.selectedNode = match->second;
    publish(current->copyWith(changes));

    const std::weak_ptr<SubscriptionNotifier> weak = keep;
    // Joins the caller's test with the selection generation, so a node chosen by hand during the
    // save ends the adoption as well.
    CurrencyTest stillAdopted = [weak, generation, isCurrent]() {
        auto notifier = weak.lock();
        return notifier && notifier->selectionGeneration_ == generation && holds(isCurrent);
    };
    if (holds(stillAdopted)) {
        auto saving = saveSelectedNode(match->second, stillAdopted);
        co_await saving;
    }
    if (!holds(stillAdopted)) co_return ProxyNodePtr{};
    ProxyNodePtr adopted = match->second;
    co_return adopted;
}

// Works on a snapshot: it notes the fresh list and both generations, reads the saved key and
// publishes only if none of them changed during the read. The selection generation is not raised,
// so a restore does not count as a new choice.
QCoro::Task<ProxyNodePtr> SubscriptionNotifier::restoreSavedAccountSelection() {
    auto keep = self();
    const std::optional<auth::UserModel> account = signedInAccount();
    const std::optional<SubscriptionState> current = currentState();
    // Lists are compared as objects, not by content: a catalog showing another list, even one with
    // equal nodes, is not the fresh one.
    if (!account || !current || !freshSource_ || freshSource_->sid != account->sid() ||
        freshSource_->nodes != current->nodes) {
        co_return ProxyNodePtr{};
    }
    const QString sid = account->sid();
    const NodeList publishedList = freshSource_->nodes;
    const std::uint64_t fetchGeneration = fetchGeneration_;
    const std::uint64_t selectionGeneration = selectionGeneration_;

    std::optional<QString> key;
    try {
        const auto preferences = ref().read(vpn::zorvShortcutPreferencesProvider);
        auto reading = preferences->readAccount(sid);
        const vpn::ZorvShortcutAccountPreference saved = co_await reading;
        key = saved.lastNodeKey;
    } catch (...) {
        // A failed read is handled like an account without a saved key: the current selection
        // stays.
        key.reset();
    }
    // The read suspended, so a generation that moved on meanwhile wins over the saved key.
    // freshSource_ is tested again before it is dereferenced, since it may have been cleared.
    if (!key || selectionGeneration_ != selectionGeneration ||
        fetchGeneration_ != fetchGeneration || !freshSource_ ||
        freshSource_->nodes != publishedList) {
        co_return ProxyNodePtr{};
    }

    // The copy is built on the state of this moment, so that other fields changed during the read,
    // such as the error key, are not put back.
    const std::optional<SubscriptionState> now = currentState();
    if (!now) co_return ProxyNodePtr{};
    const std::optional<auth::UserModel> signedIn = signedInAccount();
    const NodeMatch match =
        findSavedAccountSelection(freshSource_->sid, publishedList,
                                  signedIn ? std::optional<QString>(signedIn->sid()) : std::nullopt,
                                  now->nodes, key->toStdString(), sid);
    if (!match || selectionGeneration_ != selectionGeneration) co_return ProxyNodePtr{};

    SubscriptionState::Changes changes;
    changes.selectedIndex = match->first;
    changes.selectedNode = match->second;
    publish(now->copyWith(changes));
    ProxyNodePtr restored = match->second;
    co_return restored;
}

// Notes which fresh list it works for, waits for the shortcut provider, lets it reconcile that
// list and then tries to adopt the node it names. An early exit gives a default-made result.
QCoro::Task<vpn::ZorvShortcutFreshRestoreResult>
SubscriptionNotifier::restoreShortcutPreferencesFromFreshCatalog() {
    auto keep = self();
    const std::optional<auth::UserModel> account = signedInAccount();
    // The token counts as well as the account id: a list fetched with an earlier token of the same
    // account is not handed over.
    if (!account || !freshSource_ || !freshSource_->nodes ||
        freshSource_->token != account->token() || freshSource_->sid != account->sid()) {
        co_return vpn::ZorvShortcutFreshRestoreResult{};
    }
    const QString sid = account->sid();
    const QString token = account->token();
    const NodeList list = freshSource_->nodes;
    const std::uint64_t fetchGeneration = fetchGeneration_;
    const std::uint64_t selectionGeneration = selectionGeneration_;
    const std::weak_ptr<SubscriptionNotifier> weak = keep;

    // The captured list pointer keeps that object alive while the test exists, so a later list
    // cannot reuse its address and pass the identity comparison by chance. The account and the
    // generation are read anew on each call.
    CurrencyTest freshSourceIsCurrent = [weak, sid, token, list, fetchGeneration]() {
        auto notifier = weak.lock();
        if (!notifier) return false;
        const auto signedIn = notifier->signedInAccount();
        const auto& fresh = notifier->freshSource_;
        return isZorvShortcutFreshSourceCurrent(
            sid, fetchGeneration, list, token,
            signedIn ? std::optional<QString>(signedIn->sid()) : std::nullopt,
            signedIn ? std::optional<QString>(signedIn->token()) : std::nullopt,
            notifier->fetchGeneration_, fresh ? fresh->nodes : nullptr,
            fresh ? std::optional<QString>(fresh->sid) : std::nullopt);
    };
    // Stricter than the test above: a node chosen meanwhile fails this one while the list itself
    // is still fresh.
    CurrencyTest stageIsCurrent = [weak, freshSourceIsCurrent, selectionGeneration, sid]() {
        auto notifier = weak.lock();
        if (!notifier || !holds(freshSourceIsCurrent)) return false;
        const auto signedIn = notifier->signedInAccount();
        return notifier->selectionGeneration_ == selectionGeneration && signedIn &&
               signedIn->sid() == sid;
    };

    vpn::ZorvShortcutFreshRestoreResult result;
    try {
        const auto preferences = ref().read(vpn::zorvShortcutPreferencesProvider);
        auto listing = preferences->listPendingCleanups();
        const auto pending = co_await listing;
        if (pending.empty()) {
            auto loading = ref().future(vpn::zorvShortcutProvider);
            co_await loading;
            // Both waits above may have outlasted the list, so its currency is settled before the
            // reconcile begins.
            if (holds(freshSourceIsCurrent)) {
                const auto shortcut = ref().notifier(vpn::zorvShortcutProvider);
                auto reconciling =
                    shortcut->reconcileFresh(list, freshSourceIsCurrent, stageIsCurrent);
                result = co_await reconciling;
                if (result.restore) {
                    auto adopting =
                        adoptActiveNodeKey(result.restore->nodeKey.toStdString(), stageIsCurrent);
                    co_await adopting;
                }
            }
        }
    } catch (...) {
        // Also replaces a result that was already assigned when the failure came later, in the
        // adoption step.
        result = vpn::ZorvShortcutFreshRestoreResult{};
    }
    co_return result;
}

void SubscriptionNotifier::startShortcutHandOver() {
    async::spawn("Subscription", restoreShortcutPreferencesFromFreshCatalog());
}

// Checks first whether anything may be saved, then queues the writing and waits for it. A refused
// or failed save does not take the published selection back.
QCoro::Task<void> SubscriptionNotifier::saveSelectedNode(ProxyNodePtr node,
                                                         CurrencyTest isCurrent) {
    auto keep = self();
    const std::optional<auth::UserModel> account = signedInAccount();
    if (!account || !node) co_return;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator;
    try {
        coordinator = ref().read(vpn::accountRuntimeCleanupCoordinatorProvider);
    } catch (...) {
        co_return;
    }
    if (!coordinator->canPersistAccountIntent(account->sid())) co_return;

    SaveJob job{keep, coordinator, account->sid(), QString::fromStdString(nodeKey(*node)),
                std::move(isCurrent)};
    // persistSelection receives the pointer as its parameter and keeps it in its own frame, so it
    // does not depend on how long the lambda lives.
    SaveJob* queued = &job;
    try {
        auto saving = coordinator->serialize([queued]() { return persistSelection(queued); });
        co_await saving;
    } catch (...) {
        qWarning("[Subscription] selection_save_failed");
    }
}

// Runs when the coordinator reaches the step. The account entry is written before the global one,
// and a refused account write skips the global one.
QCoro::Task<void> SubscriptionNotifier::persistSelection(SaveJob* job) {
    SubscriptionNotifier& notifier = *job->notifier;
    // The wait in the queue and the listing below may outlast the choice, the sign-in or the
    // coordinator's permission, so all three are asked anew at each use.
    const auto stillWanted = [job, &notifier]() {
        const auto account = notifier.signedInAccount();
        return holds(job->isCurrent) && account && account->sid() == job->sid &&
               job->coordinator->canPersistAccountIntent(job->sid);
    };
    if (!stillWanted()) co_return;

    const auto shortcutPreferences = notifier.ref().read(vpn::zorvShortcutPreferencesProvider);
    // Nothing is written for any account while a cleanup is still pending.
    auto listing = shortcutPreferences->listPendingCleanups();
    const auto pending = co_await listing;
    if (!pending.empty() || !stillWanted()) co_return;

    auto writingAccount = shortcutPreferences->setLastNodeKey(job->sid, job->key);
    const bool accountSaved = co_await writingAccount;
    if (!accountSaved) co_return;

    const auto preferences = notifier.ref().read(shared::preferencesProvider);
    // A choice made during the account write stops the step here; the account entry just written
    // stays.
    if (!holds(job->isCurrent) || !job->coordinator->canPersistAccountIntent(job->sid)) co_return;
    if (!preferences->setString(QString::fromLatin1(auth::kSelectedNodePreference), job->key)) {
        qWarning("[Subscription] selected_node_write_failed");
    }
}

}  // namespace zorv::subscription
