/*
 * Turns the signed-in account's token into a catalog of nodes with at most one selected. A build
 * waits for earlier account work, collects hints about the running session and the saved choice,
 * and hands them to a fetch, which downloads, parses, caches and composes the list. When the fetch
 * throws, a fallback offers the last known or cached list instead, and both paths choose the node
 * by the same rules. The last raw list, kept with its account id, feeds that fallback and the IPv6
 * toggle. A fetch counter and the account checks after waits keep an outdated fetch from marking
 * its list as the fresh one.
 */
#include "client/features/subscription/providers/subscription_provider.h"

#include <QtGlobal>
#include <exception>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/subscription/models/node_list_cache.h"
#include "client/features/subscription/repositories/subscription_fetch.h"
#include "client/features/subscription/repositories/subscription_repository.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/spawn.h"
#include "platform/http/http_error.h"

namespace zorv::subscription {

const providers::AsyncNotifierProvider<SubscriptionNotifier> subscriptionNotifierProvider{
    "subscriptionNotifier"};

const providers::Provider<async::Clock*> subscriptionClockProvider{
    "subscriptionClock", [](providers::Ref&) { return async::Clock::system().get(); }};

// Gives nullopt both while the sign-in state holds no value and when nobody is signed in, so the
// build treats the two alike and returns an empty catalog.
const providers::Provider<std::optional<QString>> subscriptionTokenProvider{
    "subscriptionToken", [](providers::Ref& ref) -> std::optional<QString> {
        const auto value = ref.watch(auth::authNotifierProvider);
        const auto* account = value.valueOrNull();
        if (!account || !account->has_value()) return std::nullopt;
        return (*account)->token();
    }};

namespace {

// Allocates a new list on each call. It is never null, so callers may iterate it unchecked, but
// two empty lists from separate calls are different pointers and make their states compare
// unequal.
NodeList emptyList() {
    return std::make_shared<const std::vector<ProxyNodePtr>>();
}

// The variant flag is part of the identity, so an IPv6 entry never stands in for its base node.
// Labels and keys are not compared: a renamed node still matches its old self.
bool sameEndpoint(const ProxyNode& a, const ProxyNode& b) {
    return a.address() == b.address() && a.port() == b.port() &&
           a.isIpv6Variant() == b.isIpv6Variant();
}

// The first node of `nodes` that reaches the same server as `node`.
NodeMatch firstSameEndpoint(const NodeList& nodes, const ProxyNode& node) {
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        if (sameEndpoint(*(*nodes)[i], node))
            return std::make_pair(static_cast<int>(i), (*nodes)[i]);
    }
    return std::nullopt;
}

// Rethrows the stored exception to inspect its type, so the pointer must not be null. Only an HTTP
// error with status 400 or 401 counts; a 500, an HTTP error without a status or another exception
// gives false and leaves the cached list usable.
bool isAuthRejection(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const http::HttpError& error) {
        const auto status = error.status();
        return status && (*status == 400 || *status == 401);
    } catch (...) {
        return false;
    }
}

// The barrier the build queues on the coordinator: it only waits for earlier account work.
QCoro::Task<void> nothingQueued() {
    co_return;
}

}  // namespace

// ---- SubscriptionState -------------------------------------------------------------------------

SubscriptionState SubscriptionState::empty() {
    SubscriptionState state;
    state.nodes = emptyList();
    return state;
}

// An unset field means "keep", so this cannot clear a selection or an error key, and the node list
// is carried over as it is. Clearing needs a newly built state.
SubscriptionState SubscriptionState::copyWith(const Changes& changes) const {
    SubscriptionState copy = *this;
    if (changes.errorKey) copy.errorKey = changes.errorKey;
    if (changes.selectedIndex) copy.selectedIndex = changes.selectedIndex;
    if (changes.selectedNode) copy.selectedNode = changes.selectedNode;
    return copy;
}

// Lists and nodes compare by pointer, not by content: a refetched list with identical nodes makes
// a different state.
bool SubscriptionState::operator==(const SubscriptionState& other) const {
    return nodes == other.nodes && selectedIndex == other.selectedIndex &&
           selectedNode == other.selectedNode && errorKey == other.errorKey;
}

bool isZorvShortcutFreshSourceCurrent(const QString& expectedSid, std::uint64_t expectedGeneration,
                                      const NodeList& expectedList, const QString& expectedToken,
                                      const std::optional<QString>& signedInSid,
                                      const std::optional<QString>& signedInToken,
                                      std::uint64_t currentGeneration,
                                      const NodeList& publishedList,
                                      const std::optional<QString>& publishedSid) {
    // Everything must still hold at once. A fetch begun since is enough to fail: expected
    // generation 4 against current 5 gives false even if the list has not changed. The lists are
    // compared by pointer, and a missing account id or token never equals an expected one.
    return currentGeneration == expectedGeneration && publishedList &&
           publishedList == expectedList && publishedSid == expectedSid &&
           signedInSid == expectedSid && signedInToken == expectedToken;
}

// ---- rules without side effects ----------------------------------------------------------------

NodeMatch SubscriptionNotifier::findUniqueNodeByKey(const NodeList& nodes, const std::string& key) {
    // A key held by several nodes identifies none of them. With the keys a, b, a, looking for "b"
    // gives index 1, while "a" gives nullopt at the second hit. A null list also gives nullopt.
    NodeMatch found;
    if (!nodes) return found;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        if (nodeKey(*(*nodes)[i]) != key) continue;
        if (found) return std::nullopt;
        found = std::make_pair(static_cast<int>(i), (*nodes)[i]);
    }
    return found;
}

// Chooses the node from the strongest hint available: the running session's key, else the previous
// node's endpoint, else the server name. The saved key is a second attempt for the latter two. The
// list must not be null when an endpoint or a name has to be searched.
SubscriptionState SubscriptionNotifier::buildRestoredState(
    NodeList nodes, const ProxyNodePtr& previousNode,
    const std::optional<std::string>& activeNodeKey, const std::optional<std::string>& savedNodeKey,
    const std::optional<std::string>& serverName) {
    NodeMatch choice;
    // A known running key rules out the other hints. If it is missing from the list or not unique,
    // nothing is selected, rather than showing a node the session does not use.
    if (activeNodeKey) {
        choice = findUniqueNodeByKey(nodes, *activeNodeKey);
    } else if (previousNode) {
        choice = firstSameEndpoint(nodes, *previousNode);
    } else if (serverName) {
        // Labels need not be unique; the first match wins.
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            if ((*nodes)[i]->label() == *serverName) {
                choice = std::make_pair(static_cast<int>(i), (*nodes)[i]);
                break;
            }
        }
    }
    // Reached with no hint at all or after a failed endpoint or name search. A previous node that
    // left the list therefore leads straight here, without trying the server name.
    if (!activeNodeKey && !choice && savedNodeKey)
        choice = findUniqueNodeByKey(nodes, *savedNodeKey);

    SubscriptionState state;
    state.nodes = std::move(nodes);
    if (choice) {
        state.selectedIndex = choice->first;
        state.selectedNode = choice->second;
    }
    return state;
}

NodeMatch SubscriptionNotifier::findSavedAccountSelection(
    const std::optional<QString>& publishedSid, const NodeList& publishedList,
    const std::optional<QString>& signedInSid, const NodeList& currentList, const std::string& key,
    const QString& expectedSid) {
    // An unset id never equals the expected one, so a signed-out state finds nothing.
    if (publishedSid != expectedSid || signedInSid != expectedSid) return std::nullopt;
    // Pointer comparison: the index found below is valid only for this very list, not for a later
    // one with equal content.
    if (!publishedList || publishedList != currentList) return std::nullopt;
    return findUniqueNodeByKey(currentList, key);
}

NodeList SubscriptionNotifier::composeNodes(const NodeList& raw, std::optional<bool> ipv6Enabled) {
    // A setting not yet known counts as off. The raw pointer itself is returned, so null and empty
    // lists pass through unchanged.
    if (!ipv6Enabled || !*ipv6Enabled || !raw || raw->empty()) return raw;
    auto composed = std::make_shared<std::vector<ProxyNodePtr>>();
    composed->reserve(raw->size() * 2);
    // Each variant directly follows its base node, which shifts later positions: A with an IPv6
    // address and B without become A, A-v6, B, and B moves from index 1 to 2. An index is
    // therefore meaningful only together with the list it was taken from.
    for (const ProxyNodePtr& node : *raw) {
        composed->push_back(node);
        const auto& v6 = node->v6Ip();
        if (v6 && !v6->empty()) {
            composed->push_back(std::make_shared<const ProxyNode>(node->toIpv6Variant(*v6)));
        }
    }
    return composed;
}

bool SubscriptionNotifier::clearSavedNode(storage::Preferences& preferences) {
    return preferences.remove(QString::fromLatin1(auth::kSelectedNodePreference));
}

// ---- holder ------------------------------------------------------------------------------------

SubscriptionNotifier::SubscriptionNotifier() : lastRawList_(emptyList()) {}

SubscriptionNotifier::~SubscriptionNotifier() = default;

// The coroutines hold the result in a local so that the notifier outlives their suspension points,
// even if its other owners let go meanwhile.
std::shared_ptr<SubscriptionNotifier> SubscriptionNotifier::self() {
    return std::static_pointer_cast<SubscriptionNotifier>(shared_from_this());
}

void SubscriptionNotifier::stateDidChange(
    const std::optional<providers::AsyncValue<SubscriptionState>>&,
    const providers::AsyncValue<SubscriptionState>&) {
    // The signal carries no value; receivers read the current state themselves.
    emit stateChanged();
}

std::optional<auth::UserModel> SubscriptionNotifier::signedInAccount() const {
    // After disposal the account reads as signed out, so a coroutine that resumes late fails its
    // account check instead of reading through an unmounted ref.
    if (!ref().mounted()) return std::nullopt;
    return ref().notifier(auth::authNotifierProvider)->account();
}

// Three answers: on, off, or nullopt when the setting has no value or the holder is no longer
// mounted.
std::optional<bool> SubscriptionNotifier::ipv6Enabled() const {
    if (!ref().mounted()) return std::nullopt;
    const auto value = ref().read(settings::ipv6EnabledProvider);
    const bool* enabled = value.valueOrNull();
    if (!enabled) return std::nullopt;
    return *enabled;
}

async::Clock* SubscriptionNotifier::clock() const {
    return ref().read(subscriptionClockProvider);
}

// Returns a copy, which stays valid when a later publish replaces the state.
std::optional<SubscriptionState> SubscriptionNotifier::currentState() const {
    const SubscriptionState* value = state().valueOrNull();
    if (!value) return std::nullopt;
    return *value;
}

void SubscriptionNotifier::publish(SubscriptionState state) {
    setState(providers::AsyncValue<SubscriptionState>::data(std::move(state)));
}

void SubscriptionNotifier::publishAuthoritativeFreshSource(const QString& sid,
                                                           const NodeList& nodes,
                                                           const QString& token) {
    // The three values describe one fetch and are replaced together, so a list can never be paired
    // with another fetch's token.
    freshSource_ = FreshSource{sid, nodes, token};
}

void SubscriptionNotifier::clearAuthoritativeFreshSource() {
    freshSource_.reset();
}

// The list and its account id change together: the fallback compares the id before offering the
// list again, so setting one alone could show an account someone else's nodes.
void SubscriptionNotifier::setLastRawList(NodeList nodes, const QString& sid) {
    lastRawList_ = std::move(nodes);
    lastRawSid_ = sid;
}

void SubscriptionNotifier::clearLastRawList() {
    lastRawList_ = emptyList();
    lastRawSid_.reset();
}

// ---- build -------------------------------------------------------------------------------------

QCoro::Task<SubscriptionState> SubscriptionNotifier::build(providers::Ref ref) {
    auto keep = self();
    const std::weak_ptr<SubscriptionNotifier> weak = keep;

    // Only a real change between two known values counts: the setting's first value after
    // loading adds no variants until the next fetch.
    ref.listen(settings::ipv6EnabledProvider,
               [weak](const std::optional<providers::AsyncValue<bool>>& previous,
                      const providers::AsyncValue<bool>& next) {
                   const bool* before = previous ? previous->valueOrNull() : nullptr;
                   const bool* after = next.valueOrNull();
                   if (!before || !after || *before == *after) return;
                   if (auto notifier = weak.lock()) {
                       async::spawn("Subscription", notifier->onIpv6ToggleChanged(*after));
                   }
               });

    const std::optional<QString> token = ref.watch(subscriptionTokenProvider);
    const std::optional<auth::UserModel> account = signedInAccount();
    // The token and the account are read separately and may disagree while the sign-in changes. A
    // disagreement is treated as signed out, and the lists remembered for the earlier account go
    // too.
    if (!token || !account || account->token() != *token) {
        clearAuthoritativeFreshSource();
        clearLastRawList();
        co_return SubscriptionState::empty();
    }
    const QString sid = account->sid();
    const QString accountToken = account->token();
    // Compares the token as well as the id, so signing in again to the same account with a new
    // token also ends this build's claim. The weak pointer keeps the check from holding the
    // notifier alive.
    const auto stillSignedIn = [weak, sid, accountToken]() {
        auto notifier = weak.lock();
        if (!notifier) return false;
        const auto now = notifier->signedInAccount();
        return now && now->sid() == sid && now->token() == accountToken;
    };

    // Every account step queued before (a sign-out's cleanup, a hand-over of the legacy node
    // key) ends before any preference is read.
    const auto coordinator = ref.read(vpn::accountRuntimeCleanupCoordinatorProvider);
    auto barrier = coordinator->serialize(&nothingQueued);
    co_await barrier;
    // The account may have changed during the wait; nothing may be read or fetched for the old
    // one.
    if (!stillSignedIn()) co_return SubscriptionState::empty();

    const auto shortcutPreferences = ref.read(vpn::zorvShortcutPreferencesProvider);
    // Assumes the worst until the listing proves otherwise, and a failed listing counts as
    // pending. While cleanups are pending, no restore hint is used and no selection is saved.
    bool pendingCleanups = true;
    try {
        auto listing = shortcutPreferences->listPendingCleanups();
        const auto pending = co_await listing;
        pendingCleanups = !pending.empty();
    } catch (...) {
        pendingCleanups = true;
    }

    const auto bridge = ref.read(vpn::vpnBridgeProvider);
    auto reading = bridge->getStatus();
    const vpn::VpnStatusPtr status = co_await reading;

    // No previous node is set here, so this fetch never ends a running session merely because no
    // node matched.
    FetchOptions options;
    if (!pendingCleanups && status) {
        options.restoreActiveNodeKey = status->activeNodeKey;
        // The active key is taken in whatever state the session is, the server name only from an
        // established connection.
        if (status->state == vpn::VpnState::connected)
            options.restoreServerName = status->serverName;
        try {
            auto readingSaved = shortcutPreferences->readAccount(sid);
            const vpn::ZorvShortcutAccountPreference saved = co_await readingSaved;
            if (saved.lastNodeKey) options.restoreNodeKey = saved.lastNodeKey->toStdString();
        } catch (...) {
            // An unreadable preference costs only this hint; the session's own hints still apply.
            options.restoreNodeKey.reset();
        }
    }

    auto fetching = fetch(accountToken, sid, options);
    SubscriptionState fetched = co_await fetching;

    // Writes the choice back only when it is the node the session runs on. A selection derived
    // from the server name or the saved key is not confirmed by a running key and stays unsaved
    // here.
    if (!pendingCleanups && options.restoreActiveNodeKey && fetched.selectedNode &&
        nodeKey(*fetched.selectedNode) == *options.restoreActiveNodeKey) {
        auto saving = saveSelectedNode(fetched.selectedNode, stillSignedIn);
        co_await saving;
    }

    startShortcutHandOver();
    co_return fetched;
}

// ---- fetch -------------------------------------------------------------------------------------

QCoro::Task<SubscriptionState> SubscriptionNotifier::fetch(QString token, QString sid,
                                                           FetchOptions options) {
    auto keep = self();
    // Marks this fetch as the newest. If one takes 7 and another then takes 8, the first finds 8
    // on resuming and neither records its list as the fresh source nor clears the one the second
    // recorded.
    const std::uint64_t generation = ++fetchGeneration_;
    clearAuthoritativeFreshSource();
    if (token.isEmpty()) {
        SubscriptionState failed = SubscriptionState::empty();
        failed.errorKey = kErrGeneric;
        co_return failed;
    }

    // C++ forbids co_await inside a catch handler, so the exception is stored and the fallback
    // runs after the try block. Each path through the block that does not throw sets the outcome;
    // without one, a failure is present.
    std::optional<SubscriptionState> outcome;
    std::exception_ptr failure;
    try {
        const auto client = ref().read(api::apiClientProvider);
        const auto limitClock = clock();
        auto asking = fetchSubscriptionText(*client, *limitClock, token);
        const std::optional<std::string> text = co_await asking;
        NodeList raw;
        if (text && !text->empty()) raw = SubscriptionRepository::parse(*text);
        if (!raw || raw->empty()) {
            // Nothing subscribed, or not one readable node in what was sent: an empty catalog
            // without an error key, and the cache and the last list stay as they were, so a
            // later failure still has the last real list to fall back on.
            outcome = SubscriptionState::empty();
        } else {
            // The fetch itself succeeded: a cache that cannot be written costs only the
            // offline copy, never the list the service just sent.
            try {
                auto caching = cacheNodes(raw);
                co_await caching;
            } catch (...) {
                qWarning("[Subscription] cache_write_failed");
            }
            // Stored without IPv6 variants, so that the toggle can compose the list again in
            // either direction.
            setLastRawList(raw, sid);
            SubscriptionState next = buildRestoredState(
                composeNodes(raw, ipv6Enabled()), options.previousNode,
                options.restoreActiveNodeKey, options.restoreNodeKey, options.restoreServerName);
            if (fetchGeneration_ == generation) {
                // The account is checked again because the download and the cache write both
                // suspended. The recorded list is the same pointer the returned state carries,
                // which is what the later comparison by identity relies on.
                const auto account = signedInAccount();
                if (account && account->sid() == sid && account->token() == token) {
                    publishAuthoritativeFreshSource(sid, next.nodes, token);
                }
            }
            if (!options.keepConnection && options.previousNode && !next.selectedNode) {
                // The list is fetched and cached by now: a session check that fails or times
                // out leaves the session as it is, never throws the fresh list away.
                try {
                    auto disconnecting = disconnectIfConnected();
                    co_await disconnecting;
                } catch (...) {
                    qWarning("[Subscription] disconnect_check_failed");
                }
            }
            outcome = std::move(next);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (outcome) {
        SubscriptionState result = std::move(*outcome);
        co_return result;
    }

    if (fetchGeneration_ == generation) clearAuthoritativeFreshSource();
    auto fallingBack = fetchFailed(failure, sid, options);
    SubscriptionState fallback = co_await fallingBack;
    co_return fallback;
}

QCoro::Task<SubscriptionState> SubscriptionNotifier::fetchFailed(std::exception_ptr failure,
                                                                 QString sid,
                                                                 FetchOptions options) {
    auto keep = self();
    SubscriptionState generic = SubscriptionState::empty();
    generic.errorKey = kErrGeneric;
    // The service refused the token itself, so no older list is offered in its place.
    if (isAuthRejection(failure)) co_return generic;

    // Only this account's own list may stand in for it.
    NodeList list;
    if (lastRawSid_ == sid && lastRawList_ && !lastRawList_->empty()) {
        list = lastRawList_;
    } else {
        auto loading = loadCachedNodes();
        list = co_await loading;
    }
    if (!list || list->empty()) co_return generic;
    // Copies the list, not the nodes, to get a new pointer: otherwise a repeated fallback with
    // IPv6 off could yield a state equal to the one before it.
    if (options.retryCachedPing) list = std::make_shared<const std::vector<ProxyNodePtr>>(*list);
    setLastRawList(list, sid);
    SubscriptionState fallback = buildRestoredState(
        composeNodes(list, ipv6Enabled()), options.previousNode, options.restoreActiveNodeKey,
        options.restoreNodeKey, options.restoreServerName);
    // The state now has both nodes and an error key. Readers that need a list confirmed by the
    // service must check the key, as the overage monitor does before it judges a session.
    fallback.errorKey = kErrUsingCache;
    co_return fallback;
}

QCoro::Task<NodeList> SubscriptionNotifier::loadCachedNodes() {
    auto keep = self();
    const auto storage = ref().read(shared::secureStorageProvider);
    auto reading = storage->readCachedNodes();
    const std::optional<QString> text = co_await reading;
    if (!text || text->isEmpty()) co_return emptyList();
    NodeList nodes = readNodeListCache(text->toStdString());
    co_return nodes;
}

QCoro::Task<void> SubscriptionNotifier::cacheNodes(NodeList nodes) {
    auto keep = self();
    const std::string text = writeNodeListCache(*nodes);
    const auto storage = ref().read(shared::secureStorageProvider);
    auto writing = storage->writeCachedNodes(QString::fromStdString(text));
    co_await writing;
}

QCoro::Task<void> SubscriptionNotifier::disconnectIfConnected() {
    auto keep = self();
    const auto bridge = ref().read(vpn::vpnBridgeProvider);
    auto reading = bridge->getStatus();
    const vpn::VpnStatusPtr status = co_await reading;
    // Without a status nothing is known about a session, so none is stopped.
    if (!status) co_return;
    // A session still connecting counts too; otherwise it could come up on a node no longer
    // offered.
    if (status->state != vpn::VpnState::connected && status->state != vpn::VpnState::connecting) {
        co_return;
    }
    const auto control = ref().read(vpn::vpnSessionControlProvider);
    auto stopping = control->disconnect();
    co_await stopping;
}

QCoro::Task<void> SubscriptionNotifier::onIpv6ToggleChanged(bool enabled) {
    auto keep = self();
    if (!lastRawList_ || lastRawList_->empty()) co_return;

    const std::optional<SubscriptionState> current = currentState();
    ProxyNodePtr kept = current ? current->selectedNode : nullptr;
    bool droppedVariant = false;
    // Switching IPv6 off drops a selected variant without moving to its base node. A base node
    // stays selected in both directions, since the endpoint match includes the variant flag.
    if (!enabled && kept && kept->isIpv6Variant()) {
        kept = nullptr;
        droppedVariant = true;
    }

    SubscriptionState next;
    next.nodes = enabled ? composeNodes(lastRawList_, true) : lastRawList_;
    if (kept) {
        // The position is searched again because variants shift it: with A and B both having IPv6
        // addresses and B selected at index 1, switching on gives A, A-v6, B, B-v6 and index 2.
        if (const NodeMatch match = firstSameEndpoint(next.nodes, *kept)) {
            next.selectedIndex = match->first;
            next.selectedNode = match->second;
        }
    }
    // Published before the session is stopped, so the new list does not wait for the disconnect.
    publish(next);

    if (droppedVariant) {
        // The chosen server is no longer offered: forget it and end a session running on it.
        const auto preferences = ref().read(shared::preferencesProvider);
        // A failed removal is only logged; the session on the dropped variant must end regardless.
        if (!clearSavedNode(*preferences)) qWarning("[Subscription] saved_node_remove_failed");
        auto disconnecting = disconnectIfConnected();
        co_await disconnecting;
    }
}

}  // namespace zorv::subscription
