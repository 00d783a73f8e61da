#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/servers/pages/server_rows_model.h"
#include "client/features/servers/ping_provider.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "platform/async/completer.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"

class QQuickItem;

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::servers {

// What the server list hands to its neighbours, as one seam (tests put doubles in its place).
struct ServerListActions {
    // The connection warning gate: none when no warning applies, else the user's
    // answer. Default: vpn::checkMacVpnConnectionWarning(caller, targetNode).
    std::function<std::optional<QCoro::Task<bool>>(QQuickItem* caller,
                                                   subscription::ProxyNodePtr targetNode)>
        connectionWarning;
    // Starts an explicit connect to `node` without waiting for it. Default: the session
    // controller's connectExplicitly with its other defaults.
    std::function<void(providers::ProviderContainer& container, subscription::ProxyNodePtr node)>
        connectExplicitly;
    // ShortcutSettingsPage.open: completes when the page is closed. Default:
    // vpn::openShortcutSettingsPage (the button that asks for it shows only while shortcuts
    // are supported).
    std::function<QCoro::Task<void>(QQuickItem* caller, providers::ProviderContainer& container)>
        openShortcutSettings;
};
extern const providers::Provider<ServerListActions> serverListActionsProvider;

// The controller of ServerListPage, a child of the page: it follows the catalog,
// the latency map, the shortcut state and the Secure DNS providers, derives the rows the page
// shows, and runs the page's sequences (refresh, select-and-connect, Secure DNS). Every step
// after a wait checks that the page is still shown (the alive flag).
class ServerListController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "loading", "failed", "empty" or "list".
    Q_PROPERTY(QString bodyState READ bodyState NOTIFY bodyStateChanged)
    // The node rows in shown order; each a map (see rowsChanged).
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    // The same rows as a list model that changes in place (what the list view shows).
    Q_PROPERTY(QAbstractItemModel* rowModel READ rowModel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool shortcutsSupported READ shortcutsSupported NOTIFY shortcutsChanged)
    Q_PROPERTY(bool secureDnsAvailable READ secureDnsAvailable NOTIFY secureDnsChanged)
    Q_PROPERTY(bool secureDnsActive READ secureDnsActive NOTIFY secureDnsChanged)
    // The pull-to-refresh indicator runs.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    // The Secure DNS introduction shows the china texts.
    Q_PROPERTY(bool introChina READ introChina NOTIFY introRequested)
    // The page's locale: the texts the controller builds (the badge in the accessibility value).
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY localeChanged)

public:
    explicit ServerListController(QObject* parent = nullptr);
    ~ServerListController() override;

    QString bodyState() const { return bodyState_; }
    QVariantList rows() const { return rows_; }
    QAbstractItemModel* rowModel() { return &rowModel_; }
    bool busy() const { return busy_; }
    bool shortcutsSupported() const { return shortcutsSupported_; }
    bool secureDnsAvailable() const { return secureDnsAvailable_; }
    bool secureDnsActive() const { return secureDnsActive_; }
    bool refreshing() const { return refreshRuns_ > 0; }
    bool introChina() const { return introChina_; }
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);

    // Starts following the providers (once; the page calls it when it is complete).
    Q_INVOKABLE void start();
    // _refresh: the catalog's refresh with its defaults; `withIndicator` runs the pull-to-refresh
    // indicator until it ends.
    Q_INVOKABLE void refresh(bool withIndicator = false);
    // _triggerRefresh: with the indicator while the list is shown, else plain.
    Q_INVOKABLE void triggerRefresh();
    // The tap of the row at `row` of the shown order (_selectAndConnect).
    Q_INVOKABLE void selectRow(int row);
    // The tap of the Secure DNS card (_selectSecureDns).
    Q_INVOKABLE void selectSecureDns();
    // The "What is Secure DNS?" link: shows the introduction.
    Q_INVOKABLE void showSecureDnsIntro();
    // The page reports that the introduction sheet was closed.
    Q_INVOKABLE void introClosed();
    // The title bar's "shortcut_settings" button.
    Q_INVOKABLE void openShortcutSettings();

    // The node shown at `row`, null outside the list (for tests).
    subscription::ProxyNodePtr nodeAt(int row) const;

signals:
    void bodyStateChanged();
    // Row maps: index, label, pingKey, nodeKey, selected, slot (0: no badge), badgeText,
    // latencyText, level, levelColour, titleState ("reachable", "measuring", "unreachable"),
    // accessibleValue, enabled.
    void rowsChanged();
    void busyChanged();
    void shortcutsChanged();
    void secureDnsChanged();
    void refreshingChanged();
    void localeChanged();
    // Hide the message shown and show the text of `key` as a transient message.
    void messageRequested(const QString& key);
    // Show the Secure DNS introduction sheet; answer with introClosed().
    void introRequested();

private:
    using CatalogValue = providers::AsyncValue<subscription::SubscriptionState>;

    providers::ProviderContainer* container() const;
    QQuickItem* pageItem() const;
    void onCatalog(const std::optional<CatalogValue>& previous, const CatalogValue& next);
    void setBodyState(const QString& state);
    void followLatency(bool follow);
    void rebuildRows();

    void selectAndConnect(subscription::ProxyNodePtr node, subscription::SubscriptionState state);
    void connectSelectedNode(const subscription::ProxyNodePtr& node,
                             const subscription::SubscriptionState& state);
    void clearSecureDnsSelection();
    void connectInMicrotask(subscription::ProxyNodePtr node);
    bool windowsVpnClosing() const;

    static QCoro::Task<void> runRefresh(ServerListController* self, std::shared_ptr<bool> alive,
                                        bool withIndicator);
    static QCoro::Task<void> awaitWarning(ServerListController* self, std::shared_ptr<bool> alive,
                                          QCoro::Task<bool> warning,
                                          subscription::ProxyNodePtr node);
    static QCoro::Task<void> awaitWindowsConfirmation(ServerListController* self,
                                                      std::shared_ptr<bool> alive,
                                                      subscription::ProxyNodePtr node,
                                                      subscription::SubscriptionState state);
    static QCoro::Task<void> runSelectSecureDns(ServerListController* self,
                                                std::shared_ptr<bool> alive);
    static QCoro::Task<void> runIntro(ServerListController* self, std::shared_ptr<bool> alive);
    static QCoro::Task<void> runShortcutSettings(ServerListController* self,
                                                 std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    // The catalog listener has seen the state the page was built with.
    bool catalogSeen_ = false;
    QLocale locale_;

    providers::Subscription catalogSubscription_;
    providers::Subscription latencySubscription_;
    providers::Subscription shortcutSubscription_;
    providers::Subscription secureDnsAvailableSubscription_;
    providers::Subscription secureDnsActiveSubscription_;
    providers::Subscription statusSubscription_;

    // The catalog value that built the list, and its nodes in shown order.
    std::optional<subscription::SubscriptionState> shown_;
    std::vector<subscription::ProxyNodePtr> order_;
    PingMap latencies_;
    std::optional<vpn::ZorvShortcutState> shortcuts_;
    std::map<std::string, int> badges_;

    QString bodyState_ = QStringLiteral("loading");
    QVariantList rows_;
    ServerRowsModel rowModel_;
    bool busy_ = false;
    bool isWindows_ = false;
    // The Windows connection confirmation is open.
    bool windowsConfirming_ = false;
    bool shortcutsSupported_ = false;
    bool secureDnsAvailable_ = false;
    bool secureDnsActive_ = false;
    bool introChina_ = false;
    int refreshRuns_ = 0;
    std::optional<async::Completer<void>> introClosed_;
};

}  // namespace zorv::servers
