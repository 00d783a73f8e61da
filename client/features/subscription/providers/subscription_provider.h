#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "platform/async/clock.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"

namespace zorv::storage {
class Preferences;
}

namespace zorv::subscription {

// Error keys of the catalog state (text keys of the server list).
inline constexpr char kErrGeneric[] = "err_generic";
inline constexpr char kErrUsingCache[] = "err_using_cache";

// The node catalog as the screens see it. `nodes` is never null; the list object is shared
// with the catalog's bookkeeping and its identity carries meaning (a new object is a new list:
// the server list measures latency again). Two states are equal when they hold the same list
// and node objects, the same index and the same error key.
struct SubscriptionState {
    NodeList nodes;
    std::optional<int> selectedIndex;
    ProxyNodePtr selectedNode;  // null: nothing selected
    // kErrGeneric (with an empty list) or kErrUsingCache (with the last fetched or cached list).
    std::optional<std::string> errorKey;

    // The fields copyWith may replace; an absent member keeps the current value, so a copy can
    // never clear a field, and the list is always kept.
    struct Changes {
        std::optional<std::string> errorKey;
        std::optional<int> selectedIndex;
        ProxyNodePtr selectedNode;
    };

    // An empty list and every other field absent.
    static SubscriptionState empty();
    SubscriptionState copyWith(const Changes& changes) const;

    bool operator==(const SubscriptionState& other) const;
};

// The position and object of a node found in a list.
using NodeMatch = std::optional<std::pair<int, ProxyNodePtr>>;

// The fresh-source currency test: true exactly when the fetch generation is unchanged, the
// published list is the very captured list object, the published account is the captured one
// and the signed-in account still has the captured id and subscription token.
bool isZorvShortcutFreshSourceCurrent(const QString& expectedSid, std::uint64_t expectedGeneration,
                                      const NodeList& expectedList, const QString& expectedToken,
                                      const std::optional<QString>& signedInSid,
                                      const std::optional<QString>& signedInToken,
                                      std::uint64_t currentGeneration,
                                      const NodeList& publishedList,
                                      const std::optional<QString>& publishedSid);

// The node catalog of the signed-in account: fetches the subscription, keeps the raw list as
// the offline cache ("cached_nodes" in the secure store), adds IPv6 variants while IPv6 is
// enabled, restores the selection after every fetch, falls back to the last list or the cache
// when the service cannot be reached, and persists the user's choice per account and globally
// through the account cleanup coordinator.
//
// The provider's value is loading while the build runs, the catalog afterwards, and an error
// when the build fails (the VPN status could not be read, or the secure store failed while
// falling back). The build runs again when the signed-in account's subscription token changes;
// the holder, with its generations and bookkeeping, survives rebuilds. The operations below
// publish new states directly and never fail towards their callers.
class SubscriptionNotifier : public QObject, public providers::AsyncNotifier<SubscriptionState> {
    Q_OBJECT
public:
    using CurrencyTest = std::function<bool()>;

    // Options of one fetch.
    struct FetchOptions {
        bool keepConnection = false;
        ProxyNodePtr previousNode;
        std::optional<std::string> restoreActiveNodeKey;
        std::optional<std::string> restoreNodeKey;
        std::optional<std::string> restoreServerName;
        bool retryCachedPing = false;
    };

    SubscriptionNotifier();
    ~SubscriptionNotifier() override;

    // Fetches again for the signed-in account (nothing without one) and publishes the result,
    // matching only the previously selected node. Unless `silent`, an empty catalog shows the
    // loading state meanwhile and a fallback to a cached list gives a new list object.
    QCoro::Task<void> refresh(bool keepConnection = false, bool silent = false);
    // Selects the node at `index` of the current list at once, then saves the choice. An index
    // outside the list is refused: nothing changes.
    QCoro::Task<void> selectNode(int index);
    // Selects the only node of the current list with `key` (the running session's node) and
    // saves it; null when `isCurrent` fails, the key is unknown or shared, or the test failed
    // during the save (the selection then stays published).
    QCoro::Task<ProxyNodePtr> adoptActiveNodeKey(std::string key, CurrencyTest isCurrent);
    // After an account cleanup was replayed: selects the account's saved node again when the
    // current list is the fresh list of the signed-in account. Saves nothing; null when
    // nothing was selected.
    QCoro::Task<ProxyNodePtr> restoreSavedAccountSelection();
    // Hands a fresh catalog to the shortcut feature and adopts the node it names.
    QCoro::Task<vpn::ZorvShortcutFreshRestoreResult> restoreShortcutPreferencesFromFreshCatalog();

    // Removes the global "selected_node_address_port"; the store's result.
    static bool clearSavedNode(storage::Preferences& preferences);

    // The only node of `nodes` whose node key is `key`; none when no node or several have it.
    static NodeMatch findUniqueNodeByKey(const NodeList& nodes, const std::string& key);
    // The selection rules after a fetch, without side effects: the active key alone when given
    // (unique match), else the previous node (same address, port and IPv6-variant flag), else
    // the server name (label); then, with no active key and nothing chosen, the saved key
    // (unique match). The state holds `nodes`, the choice and no error key.
    static SubscriptionState buildRestoredState(NodeList nodes, const ProxyNodePtr& previousNode,
                                                const std::optional<std::string>& activeNodeKey,
                                                const std::optional<std::string>& savedNodeKey,
                                                const std::optional<std::string>& serverName);
    // The unique node with `key` in `currentList` when the published account and the
    // signed-in account are both `expectedSid` and `publishedList` is the very object
    // `currentList`; none otherwise.
    static NodeMatch findSavedAccountSelection(const std::optional<QString>& publishedSid,
                                               const NodeList& publishedList,
                                               const std::optional<QString>& signedInSid,
                                               const NodeList& currentList, const std::string& key,
                                               const QString& expectedSid);
    // `raw` followed, node by node, by the IPv6 variant of every node with a non-empty v6Ip when
    // `ipv6Enabled` is known and true and the list is not empty (a new list); else `raw` itself.
    static NodeList composeNodes(const NodeList& raw, std::optional<bool> ipv6Enabled);

signals:
    void stateChanged();

protected:
    QCoro::Task<SubscriptionState> build(providers::Ref ref) override;
    void stateDidChange(const std::optional<providers::AsyncValue<SubscriptionState>>& previous,
                        const providers::AsyncValue<SubscriptionState>& next) override;

private:
    struct FreshSource {
        QString sid;
        NodeList nodes;
        QString token;
    };
    struct SaveJob;

    std::shared_ptr<SubscriptionNotifier> self();

    // Surroundings, read when used.
    std::optional<auth::UserModel> signedInAccount() const;
    std::optional<bool> ipv6Enabled() const;
    async::Clock* clock() const;
    // The published state's value, or none while loading or failed.
    std::optional<SubscriptionState> currentState() const;
    void publish(SubscriptionState state);

    // Fetch, cache and composition (subscription_provider.cpp).
    QCoro::Task<SubscriptionState> fetch(QString token, QString sid, FetchOptions options);
    QCoro::Task<SubscriptionState> fetchFailed(std::exception_ptr failure, QString sid,
                                               FetchOptions options);
    QCoro::Task<NodeList> loadCachedNodes();
    QCoro::Task<void> cacheNodes(NodeList nodes);
    QCoro::Task<void> disconnectIfConnected();
    QCoro::Task<void> onIpv6ToggleChanged(bool enabled);
    void publishAuthoritativeFreshSource(const QString& sid, const NodeList& nodes,
                                         const QString& token);
    void clearAuthoritativeFreshSource();
    void setLastRawList(NodeList nodes, const QString& sid);
    void clearLastRawList();

    // Selection and persistence (subscription_selection.cpp).
    QCoro::Task<void> saveSelectedNode(ProxyNodePtr node, CurrencyTest isCurrent);
    static QCoro::Task<void> persistSelection(SaveJob* job);
    void startShortcutHandOver();

    std::uint64_t fetchGeneration_ = 0;
    std::uint64_t selectionGeneration_ = 0;
    // The raw list of the last successful fetch or cache fallback, and the account it was
    // fetched for: a fallback for another account never offers it.
    NodeList lastRawList_;
    std::optional<QString> lastRawSid_;
    std::optional<FreshSource> freshSource_;
};

extern const providers::AsyncNotifierProvider<SubscriptionNotifier> subscriptionNotifierProvider;

// The clock of the subscription request's time limit: the process-wide system clock, which
// lives as long as the process; tests override it with a manual clock that outlives the
// container.
extern const providers::Provider<async::Clock*> subscriptionClockProvider;

// The signed-in account's subscription token (none while signed out or loading): the value
// the catalog's build follows, so only a change of token rebuilds the catalog.
extern const providers::Provider<std::optional<QString>> subscriptionTokenProvider;

}  // namespace zorv::subscription
