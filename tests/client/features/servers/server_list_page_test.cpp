// The server list page in an offscreen window of its own, over a container with a scripted
// catalog, latency map and shortcut state, and doubles for the connection warning and the
// explicit connect.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QPointer>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/root_view.h"
#include "client/core/active_tab_provider.h"
#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/servers/pages/server_list_controller.h"
#include "client/features/servers/ping_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/system_fake_lifecycle.h"

// Declared by hand and outside the namespaces, because the QML module's registration function has
// global linkage. Calling it in open() makes `import Zorv` resolvable.
void qml_register_types_Zorv();

namespace zorv::servers {
namespace {

using subscription::NodeList;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using subscription::SubscriptionState;
using zorv::testing::pumpUntil;

// Port 443 makes the latency key "address:443", and with TLS and "ws" a vless node shows
// "vless|ws|tls" in its row. Tests below spell out both strings, so changing these fields changes
// them.
ProxyNodePtr makeNode(const std::string& label, const std::string& address,
                      subscription::ProxyProtocol protocol = subscription::ProxyProtocol::vless) {
    ProxyNode::Fields f;
    f.protocol = protocol;
    f.label = label;
    f.address = address;
    f.port = 443;
    f.tls = true;
    f.network = "ws";
    return std::make_shared<const ProxyNode>(f);
}

NodeList listOf(std::vector<ProxyNodePtr> nodes) {
    return std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
}

// With no account signed in, a refresh has nothing to fetch and ends at once, so the retry and
// pull tests need no network.
class TestAuth final : public auth::AuthNotifier {
protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return std::nullopt; }
};

// A catalog whose states the test publishes; it starts loading.
class TestCatalog final : public subscription::SubscriptionNotifier {
public:
    // `selectedNode` lets a test select an object that is not the one in the list, as happens
    // after a refresh. It is ignored unless `selected` is given, and without it the node at that
    // index is used.
    void show(NodeList nodes, std::optional<int> selected = std::nullopt,
              std::optional<std::string> errorKey = std::nullopt,
              ProxyNodePtr selectedNode = nullptr) {
        auto state = SubscriptionState::empty();
        state.nodes = std::move(nodes);
        if (selected) {
            state.selectedIndex = selected;
            state.selectedNode =
                selectedNode ? selectedNode : (*state.nodes)[static_cast<std::size_t>(*selected)];
        }
        state.errorKey = std::move(errorKey);
        setState(providers::AsyncValue<SubscriptionState>::data(std::move(state)));
    }
    void fail() {
        // Publishes an error state without a value, so catalogValue() gives the empty state
        // afterwards.
        setState(providers::AsyncValue<SubscriptionState>::error(
            std::make_exception_ptr(std::runtime_error("fetch failed"))));
    }
    void load() { setState(providers::AsyncValue<SubscriptionState>::loading()); }
    // Ends the build that keeps the catalog loading until a test shows something, so that
    // nothing waits for ever once the test is over.
    void release() { never_.complete(); }

protected:
    // Stays suspended until release(), which keeps the provider loading; show() and fail() set the
    // state directly without waiting for it.
    QCoro::Task<SubscriptionState> build(providers::Ref) override {
        co_await never_.future();
        co_return SubscriptionState::empty();
    }

private:
    // Completed once per catalog: close() calls release() and then drops its pointer.
    async::Completer<void> never_;
};

// The latency map as the test sets it.
class TestPing final : public PingNotifier {
public:
    void set(PingMap map) { setState(std::move(map)); }

protected:
    // Starts without any key, so rows show "..." for their latency until a test calls set().
    PingMap build(providers::Ref&) override { return {}; }
};

class TestShortcuts final : public vpn::ZorvShortcutNotifier {
public:
    // Filled in by open() from shortcutState_ before the notifier is handed over, because build()
    // returns whatever it holds at that time.
    vpn::ZorvShortcutState initial;

protected:
    QCoro::Task<vpn::ZorvShortcutState> build(providers::Ref) override { co_return initial; }
};

vpn::ZorvShortcutSlot readySlot(std::int64_t number, const char* nodeKey) {
    vpn::ZorvShortcutSlot slot;
    slot.slot = number;
    slot.nodeKey = QString::fromLatin1(nodeKey);
    slot.state = vpn::ZorvShortcutSnapshotState::ready;
    return slot;
}

// Takes the place of the platform client, so opening the page in some language reaches no
// notification service.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// Searches depth first through the visual children. isVisible() also reflects hidden ancestors, so
// an item that exists on a tab not shown counts as not found; the tab test depends on this.
QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == objectName && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

class ServerListPageTest : public ::testing::Test {
protected:
    // Runs close() while the members still exist, so their teardown follows its order and not the
    // order of declaration.
    ~ServerListPageTest() override { close(); }

    // Takes down one opened page; open() calls it first, so a test may open several in turn.
    // Afterwards window_ and controller_ point to destroyed objects until open() sets them again.
    void close() {
        // Lets work the page has queued run while the page and the container both exist.
        if (engine_) async::pumpEvents(std::chrono::milliseconds(50));
        // The engine goes before the container, because its QML objects still use the container's
        // providers.
        engine_.reset();
        // There is no catalog on the first call, which comes from open(). Later calls finish the
        // suspended build, and the pumping below lets it end before the container goes.
        if (catalog_) catalog_->release();
        async::pumpEvents(std::chrono::milliseconds(10));
        catalog_.reset();
        container_.reset();
        // Objects given to deleteLater() outside a running event loop may stay queued, so their
        // deletion is forced. It is repeated after the pumping, which can queue more.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        async::pumpEvents(std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static l10n::AppLocale english() {
        for (const l10n::AppLocale& language : l10n::supportedLocales()) {
            if (language.tag() == QLatin1String("en")) return language;
        }
        // Used only if no supported language has the tag "en".
        return l10n::supportedLocales().front();
    }

    // With `inTabs`, the page sits in an indexed stack beside another page ("test.otherTab"),
    // as the tab shell holds it; switchTo() shows one or the other.
    void open(std::optional<l10n::AppLocale> chosen = std::nullopt, bool inTabs = false) {
        const l10n::AppLocale language = chosen ? *chosen : english();
        // Drops the previous page and container before new ones are made. The preferences and the
        // lifecycle double belong to the fixture and carry over.
        close();
        std::vector<providers::Override> overrides;
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences_)));
        overrides.push_back(core::appLifecycleProvider.overrideWithValue(
            std::static_pointer_cast<sys::AppLifecycle>(lifecycle_)));
        overrides.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        overrides.push_back(l10n::localeProvider.overrideWithValue(language));
        overrides.push_back(auth::authNotifierProvider.overrideWith(
            [] { return std::make_shared<TestAuth>(); }));
        overrides.push_back(subscription::subscriptionNotifierProvider.overrideWith(
            [] { return std::make_shared<TestCatalog>(); }));
        overrides.push_back(pingProvider.overrideWith([] { return std::make_shared<TestPing>(); }));
        // Copies shortcutState_ when the provider is created, so a test has to set it before
        // open().
        overrides.push_back(vpn::zorvShortcutProvider.overrideWith([this] {
            auto made = std::make_shared<TestShortcuts>();
            made->initial = shortcutState_;
            return made;
        }));
        ServerListActions actions;
        actions.connectionWarning = [this](QQuickItem*,
                                           ProxyNodePtr node) -> std::optional<QCoro::Task<bool>> {
            warned_.push_back(node);
            // nullopt means that no warning is needed and the selection goes on within the same
            // call. Otherwise the controller waits until the test completes warning_.
            if (!warning_) return std::nullopt;
            return answer(warning_->future());
        };
        actions.connectExplicitly = [this](providers::ProviderContainer&, ProxyNodePtr node) {
            // Records the node instead of connecting, which lets tests check both the count and
            // the exact object.
            connects_.push_back(node);
        };
        actions.openShortcutSettings = [](QQuickItem*, providers::ProviderContainer&) {
            return done();
        };
        overrides.push_back(serverListActionsProvider.overrideWithValue(actions));
        container_ = std::make_unique<providers::ProviderContainer>(std::move(overrides));
        catalog_ = std::static_pointer_cast<TestCatalog>(
            container_->notifier(subscription::subscriptionNotifierProvider));
        // Requesting the notifiers here creates the doubles, so tests can publish states as soon
        // as open() returns.
        ping_ = std::static_pointer_cast<TestPing>(container_->notifier(pingProvider));
        // Begins on the server list tab, so that a later switch to the dashboard is a visible
        // change.
        container_->notifier(core::activeTabProvider)->setState(core::kServerListTab);

        qml_register_types_Zorv();
        // The controls style has to be chosen before QML first imports Qt Quick Controls. The
        // check skips the call on later opens in the same process, when the style is already set.
        if (QQuickStyle::name() != QLatin1String("Basic")) QQuickStyle::setStyle("Basic");
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Has to come before loadData(), because the bindings in the page are evaluated while it
        // loads.
        app::RootViewState::attach(*engine_, *container_);
        engine_->loadData(inTabs ? R"(
            import QtQuick
            import QtQuick.Controls
            import QtQuick.Layouts
            import Zorv
            ApplicationWindow {
                width: 420
                height: 760
                visible: true
                locale: AppState.locale
                StackLayout {
                    objectName: "test.tabs"
                    anchors.fill: parent
                    ServerListPage {}
                    Item { objectName: "test.otherTab" }
                }
            }
        )"
                                 : R"(
            import QtQuick
            import QtQuick.Controls
            import Zorv
            ApplicationWindow {
                width: 420
                height: 760
                visible: true
                locale: AppState.locale
                ServerListPage { anchors.fill: parent }
            }
        )");
        // A QML error makes no root object, so this stops before front() is called on an empty
        // list.
        ASSERT_FALSE(engine_->rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        // The controller is made inside the page, so the fixture borrows it and must not delete
        // it.
        controller_ = window_->findChild<ServerListController*>();
        ASSERT_NE(controller_, nullptr);
    }

    // Turns the completer's future into the task type the action expects. The future is taken by
    // value, so it lives in the coroutine frame across the wait.
    static QCoro::Task<bool> answer(async::Future<bool> future) { co_return co_await future; }
    static QCoro::Task<void> done() { co_return; }

    // Pumps events for up to three seconds, since delegates and states appear asynchronously. For
    // something expected to be absent use findItem(), which looks once and does not wait.
    QQuickItem* item(const QString& name) {
        QQuickItem* found = nullptr;
        pumpUntil([&] { return (found = findItem(window_->contentItem(), name)) != nullptr; },
                  std::chrono::seconds(3));
        // Looks one level further out for items beside the content item; findItem() accepts a null
        // parent and returns null.
        if (found == nullptr) found = findItem(window_->contentItem()->parentItem(), name);
        return found;
    }
    QString text(const QString& name) {
        QQuickItem* found = item(name);
        // A missing item gives an empty string, so a text comparison fails instead of
        // dereferencing null.
        return found ? found->property("text").toString() : QString();
    }
    void tap(const QString& name) {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isEnabled()) << name.toStdString();
        // Sends the click through the window at the item's centre, so an item covering it would
        // take the event, as with a real pointer.
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }
    // Shows the tab at `index` of the stack that open(…, true) made.
    void switchTo(int index) {
        QObject* tabs = window_->findChild<QObject*>(QStringLiteral("test.tabs"));
        ASSERT_NE(tabs, nullptr);
        tabs->setProperty("currentIndex", index);
        // Gives the stack time to change visibility and lay out before the test looks for items.
        async::pumpEvents(std::chrono::milliseconds(20));
    }
    QVariantMap row(int index) {
        const QVariantList rows = controller_->rows();
        // An index past the end gives an empty map, so the caller's comparison fails without an
        // out-of-range access.
        if (index >= rows.size()) return {};
        return rows.at(index).toMap();
    }
    QStringList shownLabels() {
        QStringList labels;
        for (const QVariant& entry : controller_->rows()) labels << entry.toMap()["label"].toString();
        return labels;
    }
    int activeTab() { return container_->read(core::activeTabProvider); }
    // The catalog's current value (empty while loading or failed).
    SubscriptionState catalogValue() {
        const auto value = container_->read(subscription::subscriptionNotifierProvider);
        return value.valueOrNull() ? *value.valueOrNull() : SubscriptionState::empty();
    }

    std::shared_ptr<zorv::testing::MemoryPreferences> preferences_ =
        std::make_shared<zorv::testing::MemoryPreferences>();
    std::shared_ptr<zorv::testing::FakeAppLifecycle> lifecycle_ =
        std::make_shared<zorv::testing::FakeAppLifecycle>();
    vpn::ZorvShortcutState shortcutState_;
    // Engaged by tests that want a warning; completing it with true or false stands for the user's
    // answer.
    std::optional<async::Completer<bool>> warning_;
    std::vector<ProxyNodePtr> warned_;
    std::vector<ProxyNodePtr> connects_;
    std::unique_ptr<providers::ProviderContainer> container_;
    std::shared_ptr<TestCatalog> catalog_;
    std::shared_ptr<TestPing> ping_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    ServerListController* controller_ = nullptr;
};

const ProxyNodePtr kTokyo = makeNode("JP Tokyo 01", "10.0.0.1");
const ProxyNodePtr kSingapore = makeNode("Singapore 2", "10.0.0.2", subscription::ProxyProtocol::trojan);
const ProxyNodePtr kFrankfurt = makeNode("Germany Frankfurt", "10.0.0.3");

TEST_F(ServerListPageTest, BodyFollowsTheCatalogState) {
    open();
    EXPECT_EQ(text("serverList.title"), "Servers");
    ASSERT_NE(item("serverList.loading"), nullptr);
    EXPECT_EQ(controller_->bodyState(), "loading");
    ASSERT_NE(item("serverList.refresh"), nullptr);
    // Looks once through findItem(), because item() would spend its whole three seconds on a
    // button that should not exist.
    EXPECT_EQ(findItem(window_->contentItem(), "serverList.shortcuts"), nullptr)
        << "no shortcut button while shortcuts are unsupported";

    catalog_->fail();
    EXPECT_EQ(text("serverList.error"), "Something went wrong. Please try again.");
    EXPECT_EQ(text("serverList.retry"), "Retry");

    // An empty list is a successful result and has its own text, unlike the error above, but
    // offers the same retry button.
    catalog_->show(listOf({}));
    EXPECT_EQ(text("serverList.empty"), "No servers available");
    EXPECT_EQ(text("serverList.retry"), "Retry");
    tap("serverList.retry");  // no account: the refresh ends at once
    async::pumpEvents(std::chrono::milliseconds(20));

    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    ASSERT_NE(item("vpn.server.0"), nullptr);
    ASSERT_NE(item("vpn.server.1"), nullptr);
    EXPECT_EQ(findItem(window_->contentItem(), "secure_dns_tile"), nullptr)
        << "Secure DNS is never available under the macOS identity";
    // The latency is "..." because the map has no entry for this node yet.
    EXPECT_EQ(item("vpn.server.0")->property("accessibleValue").toString(),
              "meta=vless|ws|tls;latency=...");
}

TEST_F(ServerListPageTest, RowsFollowTheLatencyMap) {
    open();
    catalog_->show(listOf({kTokyo, kSingapore, kFrankfurt}), 0);
    ping_->set({{"10.0.0.1:443", std::nullopt}, {"10.0.0.2:443", std::nullopt},
                {"10.0.0.3:443", std::nullopt}});
    EXPECT_EQ(shownLabels(), QStringList({"JP Tokyo 01", "Singapore 2", "Germany Frankfurt"}));
    // Two of three nodes are done, one of them unreachable. Sorting waits for the last value, so
    // rows do not jump about during a sweep.
    ping_->set({{"10.0.0.1:443", -1}, {"10.0.0.2:443", 87}, {"10.0.0.3:443", std::nullopt}});
    EXPECT_EQ(shownLabels(), QStringList({"JP Tokyo 01", "Singapore 2", "Germany Frankfurt"}))
        << "still measuring: catalog order";
    // The three texts cover the three cases: unreachable gives "---", a number gives its
    // milliseconds, and no value gives "...".
    EXPECT_EQ(row(0)["latencyText"], "---");
    EXPECT_EQ(row(1)["latencyText"], "87ms");
    EXPECT_EQ(row(1)["level"], 3);
    EXPECT_EQ(row(2)["latencyText"], "...");
    ping_->set({{"10.0.0.1:443", -1}, {"10.0.0.2:443", 87}, {"10.0.0.3:443", 310}});
    // With all values in, 87 comes before 310 and the unreachable node goes last, although its
    // stored -1 is the smallest number.
    EXPECT_EQ(shownLabels(), QStringList({"Singapore 2", "Germany Frankfurt", "JP Tokyo 01"}));
    EXPECT_EQ(row(2)["titleState"], "unreachable");
    // Tokyo was selected at index 0 and now stands in row 2, so the mark has to be found by node
    // after sorting.
    EXPECT_EQ(row(2)["selected"], true) << "the selection follows the node, not the row";
    ASSERT_NE(item("vpn.server.2.check"), nullptr);
    QQuickItem* last = item("vpn.server.2");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->property("accessibleValue").toString(), "meta=vless|ws|tls;latency=---");
}

TEST_F(ServerListPageTest, LatenciesUpdateTheTilesInPlaceAndKeepTheScrollPosition) {
    // A sweep publishes a map per node while the user may be scrolling the list: the tiles
    // change in place and the list stays where it was, also when the last value reorders it.
    open();
    std::vector<ProxyNodePtr> nodes;
    PingMap map;
    for (int i = 0; i < 60; ++i) {
        const std::string address = "10.0.1." + std::to_string(i);
        nodes.push_back(makeNode("Node " + std::to_string(i), address));
        map[address + ":443"] = std::nullopt;
    }
    catalog_->show(listOf(nodes), 0);
    ping_->set(map);
    QQuickItem* list = item("serverList.list");
    ASSERT_NE(list, nullptr);
    // Scrolls far enough that row 30 is built; its tile pointer is kept to detect a rebuild.
    list->setProperty("contentY", 1500.0);
    QQuickItem* tile = item("vpn.server.30");
    ASSERT_NE(tile, nullptr);

    // Stops at node 58, so node 59 has no value and the catalog order still holds. Node i gets 40
    // + i, which makes row 30 read 70ms.
    for (int i = 0; i < 59; ++i) {
        map["10.0.1." + std::to_string(i) + ":443"] = 40 + i;
        ping_->set(map);
    }
    EXPECT_EQ(list->property("contentY").toDouble(), 1500.0);
    // Compares pointers: a recreated delegate would show the same text but be another object.
    EXPECT_EQ(item("vpn.server.30"), tile) << "the tile was made again";
    EXPECT_EQ(text("vpn.server.30.latency"), "70ms");

    // The last value: the unreachable node goes to the end, the others move up by one.
    map["10.0.1.0:443"] = kUnreachable;
    // 99 follows the 98 of node 58, so the sorted order equals the catalog order except for node
    // 0, and row 30 now shows node 31.
    map["10.0.1.59:443"] = 99;
    ping_->set(map);
    EXPECT_EQ(shownLabels().front(), "Node 1");
    EXPECT_EQ(shownLabels().back(), "Node 0");
    EXPECT_EQ(list->property("contentY").toDouble(), 1500.0);
    EXPECT_EQ(text("vpn.server.30.label"), "Node 31");
}

TEST_F(ServerListPageTest, AnotherTabKeepsTheTilesAndTheScrollPosition) {
    // While another tab shows, the list stays built: coming back finds the very same tiles
    // (their flags loaded once) where the user left them.
    open(std::nullopt, true);
    std::vector<ProxyNodePtr> nodes;
    for (int i = 0; i < 60; ++i)
        nodes.push_back(makeNode("Node " + std::to_string(i), "10.0.2." + std::to_string(i)));
    catalog_->show(listOf(nodes), 0);
    QQuickItem* list = item("serverList.list");
    ASSERT_NE(list, nullptr);
    list->setProperty("contentY", 1500.0);
    // A QPointer turns null when its object is destroyed, so a tile that was deleted and rebuilt
    // cannot pass for the old one by reusing its address.
    std::vector<QPointer<QQuickItem>> tiles;
    for (int index : {25, 30, 35}) {
        tiles.emplace_back(item(QStringLiteral("vpn.server.%1").arg(index)));
        ASSERT_NE(tiles.back(), nullptr) << index;
    }

    // Runs twice, so that a loss which shows only on a second return is caught as well.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        switchTo(1);
        ASSERT_NE(item("test.otherTab"), nullptr);
        // The list object still exists here; findItem() passes it over because its page is hidden.
        EXPECT_EQ(findItem(window_->contentItem(), "serverList.list"), nullptr);
        switchTo(0);
        ASSERT_EQ(item("serverList.list"), list);
        EXPECT_EQ(list->property("contentY").toDouble(), 1500.0);
        int at = 0;
        for (int index : {25, 30, 35}) {
            ASSERT_FALSE(tiles[static_cast<std::size_t>(at)].isNull())
                << "tile " << index << " was destroyed";
            EXPECT_EQ(item(QStringLiteral("vpn.server.%1").arg(index)),
                      tiles[static_cast<std::size_t>(at)].data())
                << "tile " << index << " was made again";
            ++at;
        }
    }
}

TEST(ServerRowsModel, AppliesNewRowsAsUpdatesMovesOrAReset) {
    // Each row is its node's name and a value; the tester checks every signal against the
    // model's contents.
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
        int resets;
        int moves;
    };
    // The move counts follow from placing rows front to back. For a b c d to d b a c, d moves to
    // the front, then b moves before a: two moves. The full reversal takes three. A changed set of
    // nodes is a reset, without moves.
    const Case cases[] = {
        {"values only", {"a1", "b1", "c1"}, {"a2", "b1", "c3"}, 0, 0},
        {"a new order", {"a1", "b1", "c1", "d1"}, {"d1", "b2", "a1", "c1"}, 0, 2},
        {"reversed", {"a1", "b1", "c1", "d1"}, {"d1", "c1", "b1", "a1"}, 0, 3},
        {"another node", {"a1", "b1"}, {"a1", "e1"}, 1, 0},
        {"one node fewer", {"a1", "b1"}, {"a1"}, 1, 0},
    };
    static const char* const kNodes = "abcde";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRowsModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        const auto apply = [&model](const std::vector<std::string>& rows) {
            QVariantList values;
            std::vector<const void*> identities;
            for (const std::string& row : rows) {
                values.push_back(QString::fromStdString(row));
                // Points into one static string, so a letter gives the same address each time:
                // "a1" and "a2" are the same node with different values.
                identities.push_back(std::strchr(kNodes, row[0]));
            }
            model.update(values, identities);
        };
        // Filled before the counters are connected, so the signals of the first fill are not
        // counted.
        apply(c.before);
        int resets = 0;
        int moves = 0;
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&moves] { ++moves; });
        apply(c.after);
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(moves, c.moves);
        std::vector<std::string> shown;
        // Reads back through data() and the row role, so the check covers what a view would get as
        // well as the signals.
        for (int row = 0; row < model.rowCount(); ++row)
            shown.push_back(model.data(model.index(row), Qt::UserRole + 1).toString().toStdString());
        EXPECT_EQ(shown, c.after);
    }
}

TEST_F(ServerListPageTest, SelectionByKeySurvivesARefresh) {
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 1);
    EXPECT_EQ(row(1)["selected"], true);
    // The refreshed catalog delivers new node objects and keeps the old selected object.
    const ProxyNodePtr tokyo = makeNode("JP Tokyo 01", "10.0.0.1");
    const ProxyNodePtr singapore =
        makeNode("Singapore 2", "10.0.0.2", subscription::ProxyProtocol::trojan);
    // The selected object is the old kSingapore, which is no longer in the list. Comparing
    // pointers would mark no row, so the match has to use the key.
    catalog_->show(listOf({tokyo, singapore}), 1, std::nullopt, kSingapore);
    EXPECT_EQ(row(0)["selected"], false);
    EXPECT_EQ(row(1)["selected"], true);
    ASSERT_NE(item("vpn.server.1.check"), nullptr);
    EXPECT_EQ(findItem(window_->contentItem(), "vpn.server.0.check"), nullptr);
}

TEST_F(ServerListPageTest, TapSelectsSwitchesToTheDashboardThenConnectsOnce) {
    open();
    catalog_->show(listOf({kTokyo, kSingapore, kFrankfurt}), 0);
    ASSERT_NE(item("vpn.server.2"), nullptr);
    EXPECT_EQ(activeTab(), core::kServerListTab);

    // Calls the controller directly, so the effects can be checked before the event loop runs the
    // queued connect.
    controller_->selectRow(2);
    // At once: the warning was asked with the node, the catalog selected it, the tab switched;
    // the connect waits for the queued call.
    ASSERT_EQ(warned_.size(), 1u);
    EXPECT_EQ(warned_[0], kFrankfurt);
    EXPECT_EQ(catalogValue().selectedIndex, 2);
    EXPECT_EQ(catalogValue().selectedNode, kFrankfurt);
    EXPECT_EQ(activeTab(), core::kDashboardTab);
    EXPECT_TRUE(connects_.empty());

    async::pumpEvents(std::chrono::milliseconds(50));
    ASSERT_EQ(connects_.size(), 1u);
    EXPECT_EQ(connects_[0], kFrankfurt);
    // Pumps again after the first connect to show that no second one was queued.
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(connects_.size(), 1u);
}

TEST_F(ServerListPageTest, ARealTapOnARowConnects) {
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    tap("vpn.server.1");
    // Waits on the connect, since the click also passes through event delivery and the queued
    // call.
    ASSERT_TRUE(pumpUntil([&] { return connects_.size() == 1; }));
    EXPECT_EQ(connects_[0], kSingapore);
    EXPECT_EQ(activeTab(), core::kDashboardTab);
}

TEST_F(ServerListPageTest, NoConnectWhenThePageIsGoneBeforeTheMicrotask) {
    open();
    catalog_->show(listOf({kTokyo}), std::nullopt);
    controller_->selectRow(0);
    // The page goes (its engine with it) before the queued connect runs.
    engine_.reset();
    // The controller was destroyed with the engine, so the pointer is cleared to keep it from
    // being used.
    controller_ = nullptr;
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_TRUE(connects_.empty());
}

TEST_F(ServerListPageTest, ConfirmedWarningConnectsWithTheFreshCatalog) {
    warning_.emplace();
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    controller_->selectRow(1);
    // The answer is still open, so even a long wait must not switch the tab or connect.
    async::pumpEvents(std::chrono::milliseconds(30));
    EXPECT_EQ(activeTab(), core::kServerListTab) << "nothing happens before the answer";
    EXPECT_TRUE(connects_.empty());
    // A refresh meanwhile: the node is offered again as a new object, at another index.
    const ProxyNodePtr singapore =
        makeNode("Singapore 2", "10.0.0.2", subscription::ProxyProtocol::trojan);
    // The refresh puts the tapped server at index 0 and selects index 1, so both the old index and
    // the current selection would point to Tokyo.
    catalog_->show(listOf({singapore, kTokyo}), 1);
    warning_->complete(true);
    ASSERT_TRUE(pumpUntil([&] { return connects_.size() == 1; }));
    // The connect gets the object that was tapped, while the index comes from the current list: it
    // was 1 at the tap and is 0 now.
    EXPECT_EQ(connects_[0], kSingapore);
    EXPECT_EQ(catalogValue().selectedIndex, 0);
    EXPECT_EQ(activeTab(), core::kDashboardTab);
}

TEST_F(ServerListPageTest, ConfirmedWarningAfterTheNodeLeftTheCatalogDoesNothing) {
    warning_.emplace();
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    controller_->selectRow(1);
    // The tapped server disappears while the question is open. The yes that follows must not fall
    // back on index 1, which the list no longer has.
    catalog_->show(listOf({kTokyo}), 0);
    warning_->complete(true);
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_TRUE(connects_.empty());
    EXPECT_EQ(activeTab(), core::kServerListTab);
    EXPECT_EQ(catalogValue().selectedIndex, 0);
}

TEST_F(ServerListPageTest, RefusedWarningDoesNothing) {
    warning_.emplace();
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    controller_->selectRow(1);
    // A refusal ends the selection before any of its effects, so neither the tab nor the connect
    // is touched.
    warning_->complete(false);
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_TRUE(connects_.empty());
    EXPECT_EQ(activeTab(), core::kServerListTab);
}

TEST_F(ServerListPageTest, ErrorKeyShowsOnceUntilItChanges) {
    open();
    QSignalSpy messages(controller_, &ServerListController::messageRequested);
    // The first state has no error key, which makes the key in the next state a change that must
    // be announced.
    catalog_->show(listOf({kTokyo}), 0);
    catalog_->show(listOf({kTokyo}), 0, "err_using_cache");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "err_using_cache");
    EXPECT_EQ(text("serverList.message"), "Network unavailable, using cached data.");
    catalog_->show(listOf({kTokyo}), 0, "err_using_cache");
    // Even with different nodes the same key stays silent; the comparison is on the key alone.
    catalog_->show(listOf({kSingapore}), 0, "err_using_cache");
    EXPECT_EQ(messages.size(), 1) << "the same key again is not repeated";
    catalog_->show(listOf({kTokyo}), 0, "err_generic");
    EXPECT_EQ(messages.size(), 2);
    // A state without an error resets the comparison, so the key that was shown last is announced
    // again.
    catalog_->show(listOf({kTokyo}), 0);
    catalog_->show(listOf({kTokyo}), 0, "err_generic");
    EXPECT_EQ(messages.size(), 3) << "none came in between";
}

TEST_F(ServerListPageTest, ErrorKeyOfTheFirstStateIsNoChange) {
    open();
    catalog_->show(listOf({kTokyo}), 0, "err_using_cache");
    QSignalSpy messages(controller_, &ServerListController::messageRequested);
    close();
    open();
    QSignalSpy again(controller_, &ServerListController::messageRequested);
    async::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(again.size(), 0);
}

TEST_F(ServerListPageTest, RetryReadsRetryInEveryLanguage) {
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        // Each pass builds a new container and page, as the locale is fixed by an override when
        // the page opens.
        open(language);
        catalog_->fail();
        // The button text is the same English word in all languages, unlike the texts below, which
        // are compared with the language's own strings.
        EXPECT_EQ(text("serverList.retry"), "Retry");
        EXPECT_EQ(text("serverList.error"), l10n::S::of(language, QStringLiteral("err_generic")));
        catalog_->show(listOf({}));
        EXPECT_EQ(text("serverList.retry"), "Retry");
        EXPECT_EQ(text("serverList.empty"), l10n::S::of(language, QStringLiteral("no_servers")));
        EXPECT_EQ(text("serverList.title"), l10n::S::of(language, QStringLiteral("tab_servers")));
    }
}

TEST_F(ServerListPageTest, ShortcutBadgesAndButtonWhenSupported) {
    shortcutState_.supported = true;
    // Slot 1 has a key to itself, while slots 2 and 3 both name Singapore, so that one list covers
    // a clear badge and an ambiguous one.
    shortcutState_.slotsByNumber = {{1, readySlot(1, "10.0.0.1:443")},
                                    {2, readySlot(2, "10.0.0.2:443")},
                                    {3, readySlot(3, "10.0.0.2:443")}};
    open();
    catalog_->show(listOf({kTokyo, kSingapore, kFrankfurt}), 0);
    ASSERT_NE(item("serverList.shortcuts"), nullptr);
    EXPECT_EQ(text("serverList.shortcuts"), "Shortcuts");
    ASSERT_NE(item("vpn.server.0.shortcut.1"), nullptr);
    EXPECT_EQ(row(0)["badgeText"], "Shortcut 1");
    // Slot 0 stands for no badge: with two candidates the row shows neither.
    EXPECT_EQ(row(1)["slot"], 0) << "two ready slots share this key";
    // The shortcut part is added to the accessible value only for a row with a badge; the body
    // test sees the same row without it.
    EXPECT_EQ(item("vpn.server.0")->property("accessibleValue").toString(),
              "meta=vless|ws|tls;latency=...;shortcut=Shortcut 1");
}

TEST_F(ServerListPageTest, PullPastTheTopRefreshes) {
    open();
    catalog_->show(listOf({kTokyo, kSingapore}), 0);
    QQuickItem* list = item("serverList.list");
    ASSERT_NE(list, nullptr);
    // Connected before the gesture, because the refresh may start and end while the mouse events
    // are being delivered.
    QSignalSpy refreshing(controller_, &ServerListController::refreshingChanged);
    // Drag down from the first row by 200 px.
    const QPoint from = list->mapToScene(QPointF(list->width() / 2, 40)).toPoint();
    QTest::mousePress(window_, Qt::LeftButton, {}, from);
    // Moves in 20 steps of 10 px with 10 ms between them, 200 px in all, so the list sees a
    // continuous drag and not a single jump.
    for (int step = 1; step <= 20; ++step) {
        QTest::mouseMove(window_, from + QPoint(0, step * 10), 10);
    }
    QTest::mouseRelease(window_, Qt::LeftButton, {}, from + QPoint(0, 200), 10);
    // No account: the refresh ends at once; the indicator ran and closed.
    ASSERT_TRUE(pumpUntil([&] { return refreshing.size() >= 2; }));
    EXPECT_FALSE(controller_->refreshing());
}

// A picture of the list in each language, for a person to look at.
TEST_F(ServerListPageTest, ScreenshotsInEveryLanguage) {
    // Runs only when a target directory is given, so ordinary runs write no files.
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    shortcutState_.supported = true;
    // The slot refers to "United States West", the fifth node shown below, so the pictures include
    // a badge.
    shortcutState_.slotsByNumber = {{2, readySlot(2, "10.0.0.5:443")}};
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        open(language);
        catalog_->show(listOf({kTokyo, kSingapore, kFrankfurt, makeNode("香港 3", "10.0.0.4"),
                               makeNode("United States West", "10.0.0.5"),
                               makeNode("Korea Seoul", "10.0.0.6")}),
                       1);
        // Mixes fast, slow, unreachable and waiting nodes, so the pictures cover the different
        // latency looks. The one missing value keeps the rows in catalog order.
        ping_->set({{"10.0.0.1:443", 87}, {"10.0.0.2:443", 163}, {"10.0.0.3:443", -1},
                    {"10.0.0.4:443", 320}, {"10.0.0.5:443", 149}, {"10.0.0.6:443", std::nullopt}});
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        // Gives images and transitions time to settle before the window is captured.
        async::pumpEvents(std::chrono::milliseconds(400));
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath("20-server-list.png")));
        // Reuses the open page for the second picture, this time of the error state.
        catalog_->fail();
        async::pumpEvents(std::chrono::milliseconds(200));
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath("21-server-list-failed.png")));
    }
}

}  // namespace
}  // namespace zorv::servers
