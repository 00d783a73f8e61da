/*
 * Drives the server list page: it merges the node catalog, latencies, shortcut slots, Secure DNS
 * state and, under Windows, the VPN's shutdown phase into row maps, and turns taps into
 * connections. The subscriptions opened by start() store their part in members and most then call
 * rebuildRows, which replaces the rows and the node order that taps are resolved against. Waiting
 * work runs in static coroutines that hold a raw page pointer and a shared alive flag; after a
 * wait they must check the flag before touching the page. Both ways of connecting, a node or
 * Secure DNS, end in connectInMicrotask.
 */
#include "client/features/servers/pages/server_list_controller.h"

#include <unordered_map>

#include <QMetaObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

#include "client/core/active_tab_provider.h"
#include "client/core/app_navigator.h"
#include "client/features/servers/pages/server_list_rules.h"
#include "client/features/shortcuts/pages/shortcut_settings_controller.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/secure_dns_providers.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"
#include "client/features/vpn/widgets/windows_connection_dialogs.h"
#include "client/l10n/s.h"
#include "client/shared/network/geo_detector.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::servers {

namespace {

constexpr const char* kTag = "ServerList";

using subscription::NodeList;
using subscription::ProxyNodePtr;
using subscription::SubscriptionState;

// Wraps a future as a task that can be awaited. The future is taken by value, so the coroutine
// frame holds its own copy while it is suspended.
QCoro::Task<void> waitFor(async::Future<void> done) {
    co_await done;
}

}  // namespace

// Gathers the steps that lead out of the page behind one provider; the controller reads them from
// the container at the moment of use.
const providers::Provider<ServerListActions> serverListActionsProvider{
    "serverListActions", [](providers::Ref&) {
        ServerListActions actions;
        // The result is an optional task: empty means there is nothing to ask and selectAndConnect
        // goes on at once, otherwise the task yields the user's answer.
        actions.connectionWarning = [](QQuickItem* caller, ProxyNodePtr targetNode) {
            return vpn::checkMacVpnConnectionWarning(caller, std::move(targetNode));
        };
        actions.connectExplicitly = [](providers::ProviderContainer& container,
                                       ProxyNodePtr node) {
            const auto session = container.notifier(vpn::vpnNotifierProvider);
            // Not waited for: its outcome reaches the screens through the session status.
            async::spawn(kTag, session->connectExplicitly(std::move(node)));
        };
        actions.openShortcutSettings = [](QQuickItem* caller,
                                          providers::ProviderContainer& container) {
            return vpn::openShortcutSettingsPage(QPointer<QQuickItem>(caller), container);
        };
        return actions;
    }};

// The flag is shared with every coroutine and queued call, so it can still be read after the
// controller itself is destroyed.
ServerListController::ServerListController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The flag must fall before introClosed_ is completed: a coroutine that resumes from that wait
// reads it to learn that it may no longer use the page. The subscriptions close in between, so
// their callbacks, which capture this, cannot run on a dying object.
ServerListController::~ServerListController() {
    *alive_ = false;
    catalogSubscription_.close();
    latencySubscription_.close();
    shortcutSubscription_.close();
    secureDnsAvailableSubscription_.close();
    secureDnsActiveSubscription_.close();
    statusSubscription_.close();
    // A Secure DNS selection waiting for the introduction ends (it sees the page gone).
    if (introClosed_) introClosed_->complete();
}

providers::ProviderContainer* ServerListController::container() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    return navigator ? &navigator->container() : nullptr;
}

QQuickItem* ServerListController::pageItem() const { return core::AppNavigator::pageItemOf(this); }

void ServerListController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
    // The badge texts inside the rows are in the page's language, so a new locale needs new rows.
    rebuildRows();
}

void ServerListController::start() {
    providers::ProviderContainer* found = container();
    // started_ is set only once a container is found. A call made before the page has a navigator
    // therefore does nothing and can be repeated, while a second successful call cannot subscribe
    // twice.
    if (started_ || found == nullptr) return;
    started_ = true;
    providers::ProviderContainer& c = *found;

    isWindows_ = c.read(vpn::vpnPlatformIsWindowsProvider);
    // The VPN status is followed under Windows only, and nothing else here changes busy_; on other
    // platforms the rows are not disabled by a shutdown.
    if (isWindows_) {
        using Status = providers::AsyncValue<vpn::VpnStatusPtr>;
        statusSubscription_ = c.listen(
            vpn::vpnNotifierProvider,
            [this](const std::optional<Status>&, const Status& next) {
                const vpn::VpnStatusPtr* status = next.valueOrNull();
                // No status yet, or a null one, counts as not busy. Any phase other than idle
                // disables the rows.
                const bool busy = status != nullptr && *status &&
                                  (*status)->shutdownPhase != vpn::VpnShutdownPhase::idle;
                if (busy == busy_) return;
                busy_ = busy;
                emit busyChanged();
                rebuildRows();
            },
            {.fireImmediately = true});
    }

    using Shortcuts = providers::AsyncValue<vpn::ZorvShortcutState>;
    shortcutSubscription_ = c.listen(
        vpn::zorvShortcutProvider,
        [this](const std::optional<Shortcuts>&, const Shortcuts& next) {
            const vpn::ZorvShortcutState* state = next.valueOrNull();
            // While the shortcuts load or have failed there is no state, so the stored copy is
            // emptied and the badges are worked out again from nothing rather than left over from
            // before.
            shortcuts_ = state ? std::optional(*state) : std::nullopt;
            const bool supported = state != nullptr && state->supported;
            if (supported != shortcutsSupported_) {
                shortcutsSupported_ = supported;
                emit shortcutsChanged();
            }
            badges_ = uniqueReadyShortcutSlots(shortcuts_);
            rebuildRows();
        },
        {.fireImmediately = true});

    // Availability is no part of a row, so this listener only signals. The active flag below
    // decides which row is marked as selected and so also rebuilds.
    secureDnsAvailableSubscription_ = c.listen(
        vpn::secureDnsAvailableProvider,
        [this](const std::optional<bool>&, const bool& available) {
            if (available == secureDnsAvailable_) return;
            secureDnsAvailable_ = available;
            emit secureDnsChanged();
        },
        {.fireImmediately = true});
    secureDnsActiveSubscription_ = c.listen(
        vpn::secureDnsActiveProvider,
        [this](const std::optional<bool>&, const bool& active) {
            if (active == secureDnsActive_) return;
            secureDnsActive_ = active;
            emit secureDnsChanged();
            rebuildRows();
        },
        {.fireImmediately = true});

    // Followed last, so that the first catalog callback builds its rows with the busy, badge and
    // Secure DNS values already in place. Until it has run, shown_ is empty and the earlier
    // callbacks produce no rows.
    catalogSubscription_ = c.listen(
        subscription::subscriptionNotifierProvider,
        [this](const std::optional<CatalogValue>& previous, const CatalogValue& next) {
            onCatalog(previous, next);
        },
        {.fireImmediately = true});
}

// Maps the catalog to one of four body states. An error is tested first, so it wins even if a
// value comes with it. For "failed" and "loading" the stored copy is dropped, which makes
// rebuildRows clear the rows and selectRow ignore taps.
void ServerListController::onCatalog(const std::optional<CatalogValue>& previous,
                                     const CatalogValue& next) {
    const SubscriptionState* value = next.valueOrNull();
    if (next.hasError()) {
        shown_.reset();
        setBodyState(QStringLiteral("failed"));
    } else if (value == nullptr) {
        shown_.reset();
        setBodyState(QStringLiteral("loading"));
    } else if (!value->nodes || value->nodes->empty()) {
        shown_ = *value;
        setBodyState(QStringLiteral("empty"));
    } else {
        shown_ = *value;
        setBodyState(QStringLiteral("list"));
    }
    // The latency map is followed once nodes are shown.
    followLatency(bodyState_ == QLatin1String("list"));
    // Needed even though a fresh latency subscription rebuilds too: when latencies are already
    // followed, followLatency returns early and only this call brings in the new catalog.
    rebuildRows();

    // The error-key listener: the first call (fired at once, no previous change) is the state
    // the page was built with, not a change.
    if (!catalogSeen_) {
        catalogSeen_ = true;
        return;
    }
    if (value == nullptr || !value->errorKey) return;
    const SubscriptionState* before = previous ? previous->valueOrNull() : nullptr;
    const std::optional<std::string> beforeKey = before ? before->errorKey : std::nullopt;
    // Reports a change of key, not each state that carries one. Going from no key to k sends k
    // once, a further state with k is silent, and k after a state without it is sent again.
    if (beforeKey == value->errorKey) return;
    emit messageRequested(QString::fromStdString(*value->errorKey));
}

void ServerListController::setBodyState(const QString& state) {
    if (state == bodyState_) return;
    bodyState_ = state;
    emit bodyStateChanged();
}

// Closing keeps the last latency map in latencies_; following again fires at once and replaces it.
void ServerListController::followLatency(bool follow) {
    if (!follow) {
        latencySubscription_.close();
        return;
    }
    // Each catalog change in the "list" state comes through here, so a running subscription is
    // kept instead of being opened anew.
    if (latencySubscription_.active()) return;
    providers::ProviderContainer* c = container();
    if (c == nullptr) return;
    latencySubscription_ = c->listen(
        pingProvider,
        [this](const std::optional<PingMap>&, const PingMap& next) {
            latencies_ = next;
            rebuildRows();
        },
        {.fireImmediately = true});
}

// Builds all rows from scratch out of the stored parts, so any listener can call it without saying
// what changed. order_, the row maps and the identities run in parallel: entry i of each belongs
// to the same node.
void ServerListController::rebuildRows() {
    QVariantList rows;
    std::vector<const void*> identities;
    // The order is replaced even when the finished rows equal the old ones, so nodeAt hands out
    // nodes of the current catalog.
    order_.clear();
    if (shown_ && shown_->nodes && !shown_->nodes->empty()) {
        const auto& catalog = *shown_->nodes;
        order_ = orderByReachability(catalog, latencies_);
        // A node's place in the catalog (the last one, should a node be listed twice).
        std::unordered_map<const subscription::ProxyNode*, int> catalogIndexOf;
        catalogIndexOf.reserve(catalog.size());
        for (std::size_t i = 0; i < catalog.size(); ++i)
            catalogIndexOf[catalog[i].get()] = static_cast<int>(i);
        const l10n::AppLocale& language = l10n::STexts::interfaceLocaleOf(locale_);
        const QString badgeWord = l10n::S::of(language, QStringLiteral("shortcut_slot"));
        for (std::size_t row = 0; row < order_.size(); ++row) {
            const ProxyNodePtr& node = order_[row];
            const std::optional<std::int64_t> latency = latencyOf(latencies_, *node);
            const LatencyLook look = latencyLook(latency);
            const std::string key = subscription::nodeKey(*node);
            // Selection is judged by the place in the catalog, not on the screen. With catalog A,
            // B, C shown as C, A, B, row 0 holds C and has catalog index 2.
            const int catalogIndex = catalogIndexOf[node.get()];
            const auto badge = badges_.find(key);
            std::optional<std::string> badgeText;
            // Slot 0 stands for "no badge". A node in slot 2 gets the translated word followed by
            // " 2", and the same text goes into the accessible value.
            int slot = 0;
            if (badge != badges_.end()) {
                slot = badge->second;
                badgeText = (badgeWord + QStringLiteral(" ") + QString::number(slot)).toStdString();
            }
            QVariantMap map;
            map.insert(QStringLiteral("index"), static_cast<int>(row));
            map.insert(QStringLiteral("label"), QString::fromStdString(node->label()));
            map.insert(QStringLiteral("pingKey"), QString::fromStdString(pingKey(*node)));
            map.insert(QStringLiteral("nodeKey"), QString::fromStdString(key));
            map.insert(QStringLiteral("selected"),
                       isSelectedNode(*shown_, catalogIndex, secureDnsActive_));
            map.insert(QStringLiteral("slot"), slot);
            map.insert(QStringLiteral("badgeText"),
                       badgeText ? QString::fromStdString(*badgeText) : QString());
            map.insert(QStringLiteral("latencyText"), QString::fromStdString(look.text));
            map.insert(QStringLiteral("level"), look.level);
            map.insert(QStringLiteral("levelColour"), QString::fromLatin1(colourHex(look.colour)));
            // No entry in the latency map means the node is still being measured; the kUnreachable
            // value is a finished measurement that failed, and any other number counts as
            // reachable.
            map.insert(QStringLiteral("titleState"),
                       !latency ? QStringLiteral("measuring")
                                : (*latency == kUnreachable ? QStringLiteral("unreachable")
                                                            : QStringLiteral("reachable")));
            map.insert(QStringLiteral("accessibleValue"),
                       QString::fromStdString(accessibilityValue(*node, look.text, badgeText)));
            map.insert(QStringLiteral("enabled"), !busy_);
            rows.push_back(map);
            identities.push_back(node.get());
        }
    }
    // Many callbacks end here without a visible difference. Comparing the complete maps spares the
    // model an update and the page a signal; every value shown in a row must therefore be in its
    // map, or a change to it would go unnoticed.
    if (rows == rows_) return;
    rows_ = rows;
    rowModel_.update(rows_, identities);
    emit rowsChanged();
}

// The row number comes from outside and may be stale, so both ends are checked and null means no
// such row. The negative test must come before the cast, which would turn -1 into a huge index.
ProxyNodePtr ServerListController::nodeAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= order_.size()) return nullptr;
    return order_[static_cast<std::size_t>(row)];
}

// ---- refresh -------------------------------------------------------------------------------

void ServerListController::refresh(bool withIndicator) {
    // runRefresh uses container() without a test of its own. A QCoro task starts running as soon
    // as it is called, so this check still holds when it does.
    if (container() == nullptr) return;
    async::spawn(kTag, runRefresh(this, alive_, withIndicator));
}

void ServerListController::triggerRefresh() {
    // The indicator is asked for only when a list is on screen.
    refresh(bodyState_ == QLatin1String("list"));
}

QCoro::Task<void> ServerListController::runRefresh(ServerListController* self,
                                                   std::shared_ptr<bool> alive,
                                                   bool withIndicator) {
    const auto catalog = self->container()->notifier(subscription::subscriptionNotifierProvider);
    if (withIndicator) {
        // Counts overlapping refreshes, so the indicator changes only at the edges. Two at once
        // take the count 0, 1, 2, 1, 0, and the signal is sent on the first and the last step.
        ++self->refreshRuns_;
        if (self->refreshRuns_ == 1) emit self->refreshingChanged();
    }
    try {
        co_await catalog->refresh();
    } catch (...) {
        // The indicator closes whether the refresh succeeded or not.
    }
    // The flag is tested first, because after the wait self may point to a destroyed page. A run
    // without the indicator never raised the count and must not lower it.
    if (!*alive || !withIndicator) co_return;
    --self->refreshRuns_;
    if (self->refreshRuns_ == 0) emit self->refreshingChanged();
}

// ---- select and connect --------------------------------------------------------------------

void ServerListController::selectRow(int row) {
    // The tap action: absent while busy.
    if (busy_ || !shown_) return;
    ProxyNodePtr node = nodeAt(row);
    if (!node) return;
    // Passes a copy of the catalog state as it was at the tap; shown_ may be replaced while a
    // dialog is open.
    selectAndConnect(std::move(node), *shown_);
}

bool ServerListController::windowsVpnClosing() const {
    // isWindowsVpnClosing: the Windows identity and a shutdown phase that is not
    // idle; never under macOS.
    return isWindows_ && busy_;
}

void ServerListController::selectAndConnect(ProxyNodePtr node, SubscriptionState state) {
    providers::ProviderContainer* c = container();
    if (c == nullptr) return;
    if (isWindows_) {
        // One Windows confirmation at a time; none while the VPN is closing.
        if (windowsConfirming_ || windowsVpnClosing()) return;
        // Set before the coroutine is called, since that starts running at once and clears the
        // mark when it ends. Set afterwards, the mark could stay up after a confirmation that
        // finished without waiting and block later taps.
        windowsConfirming_ = true;
        async::spawn(kTag, awaitWindowsConfirmation(this, alive_, std::move(node), std::move(state)));
        return;
    }
    const ServerListActions actions = c->read(serverListActionsProvider);
    std::optional<QCoro::Task<bool>> warning = actions.connectionWarning(pageItem(), node);
    // Without a warning no time passes, so the state from the tap is still good and can be used
    // directly.
    if (!warning) {
        connectSelectedNode(node, state);
        return;
    }
    async::spawn(kTag, awaitWarning(this, alive_, std::move(*warning), std::move(node)));
}

// Waits for the user's answer and connects only on a yes. A warning that throws counts as a no.
QCoro::Task<void> ServerListController::awaitWarning(ServerListController* self,
                                                     std::shared_ptr<bool> alive,
                                                     QCoro::Task<bool> warning,
                                                     ProxyNodePtr node) {
    bool proceed = false;
    try {
        proceed = co_await std::move(warning);
    } catch (...) {
        proceed = false;
    }
    if (!proceed || !*alive) co_return;
    providers::ProviderContainer* c = self->container();
    if (c == nullptr) co_return;
    // The catalog again: the node may have left it while the warning was open.
    const CatalogValue fresh = c->read(subscription::subscriptionNotifierProvider);
    // The pointer refers into fresh, which has to stay in scope until connectSelectedNode returns.
    const SubscriptionState* value = fresh.valueOrNull();
    if (value == nullptr || !value->nodes) co_return;
    if (!indexOfNode(*value->nodes, node)) co_return;
    // Hands over the state just read, not the one from the tap, so that the index found for the
    // node fits the present catalog.
    self->connectSelectedNode(node, *value);
}

QCoro::Task<void> ServerListController::awaitWindowsConfirmation(ServerListController* self,
                                                                 std::shared_ptr<bool> alive,
                                                                 ProxyNodePtr node,
                                                                 SubscriptionState state) {
    // The mark goes down on every way out while the page is still shown.
    struct ClearMark {
        ServerListController* page;
        std::shared_ptr<bool> alive;
        // Runs when the coroutine ends, after an exception as well as after a return. It holds its
        // own copy of the flag, because the page may be gone by then.
        ~ClearMark() {
            if (*alive) page->windowsConfirming_ = false;
        }
    } clear{self, alive};
    auto confirmation = vpn::confirmWindowsTunConnection(self->pageItem());
    const bool confirmed = co_await std::move(confirmation);
    if (!confirmed || !*alive) co_return;
    // The VPN may have begun to shut down while the dialog was open, so the test made before it is
    // repeated.
    if (!self->windowsVpnClosing()) self->connectSelectedNode(node, state);
}

// Takes the choice off Secure DNS before an ordinary node is connected; where Secure DNS is not
// available there is nothing to take back.
void ServerListController::clearSecureDnsSelection() {
    providers::ProviderContainer* c = container();
    if (c == nullptr || !c->read(vpn::secureDnsAvailableProvider)) return;
    try {
        c->notifier(vpn::secureDnsSelectionProvider)->set(false);
    } catch (...) {
        // Not waited for: a failed write changes nothing here.
    }
}

// The common end of every node choice. The closing test comes before the first change, so a
// refused connection leaves the selection and the tab as they were.
void ServerListController::connectSelectedNode(const ProxyNodePtr& node,
                                               const SubscriptionState& state) {
    providers::ProviderContainer* c = container();
    if (c == nullptr || windowsVpnClosing()) return;
    clearSecureDnsSelection();
    if (state.nodes) {
        // Tests whether an index was found, not its value, so index 0 is selected like any other.
        // A node that is not in the given state skips the selection but is still connected.
        if (const std::optional<int> index = indexOfNode(*state.nodes, node)) {
            const auto catalog = c->notifier(subscription::subscriptionNotifierProvider);
            // Not waited for; it also persists the choice when the account allows it.
            async::spawn(kTag, catalog->selectNode(*index));
        }
    }
    c->notifier(core::activeTabProvider)->setState(core::kDashboardTab);
    connectInMicrotask(node);
}

void ServerListController::connectInMicrotask(ProxyNodePtr node) {
    // One queued call, after the selection and the tab switch; it does nothing once the page
    // is gone (the controller is its context object and its alive flag is checked).
    QMetaObject::invokeMethod(
        this,
        [this, alive = alive_, node = std::move(node)]() {
            // Tested again because the call runs later from the event loop, and a shutdown may
            // have started since it was queued.
            if (!*alive || windowsVpnClosing()) return;
            providers::ProviderContainer* c = container();
            if (c == nullptr) return;
            c->read(serverListActionsProvider).connectExplicitly(*c, node);
        },
        Qt::QueuedConnection);
}

// ---- Secure DNS ----------------------------------------------------------------------------

void ServerListController::selectSecureDns() {
    if (busy_ || container() == nullptr) return;
    async::spawn(kTag, runSelectSecureDns(this, alive_));
}

// Switches the selection to Secure DNS, shows the introduction the first time, then moves to the
// dashboard and connects. The selection is written before the introduction opens, so it stands
// even if the page goes away while the sheet is up.
QCoro::Task<void> ServerListController::runSelectSecureDns(ServerListController* self,
                                                           std::shared_ptr<bool> alive) {
    providers::ProviderContainer* c = self->container();
    c->notifier(vpn::secureDnsSelectionProvider)->set(true);
    const auto preferences = c->read(shared::preferencesProvider);
    const bool firstTime = vpn::markSecureDnsIntroSeen(*preferences);
    if (firstTime && *alive) {
        co_await runIntro(self, alive);
    }
    // runIntro also returns when the destructor completes its future, so reaching this line does
    // not mean the page still exists.
    if (!*alive) co_return;
    c = self->container();
    if (c == nullptr) co_return;
    c->notifier(core::activeTabProvider)->setState(core::kDashboardTab);
    // Goes straight to the queued call: connectSelectedNode would clear the Secure DNS selection
    // that was just made.
    self->connectInMicrotask(subscription::secureDnsPseudoNode());
}

void ServerListController::showSecureDnsIntro() {
    async::spawn(kTag, runIntro(this, alive_));
}

// Opens the introduction and finishes when it closes. Callers that arrive while it is open wait on
// the same future, so there is one sheet and one signal however many ask.
QCoro::Task<void> ServerListController::runIntro(ServerListController* self,
                                                 std::shared_ptr<bool> alive) {
    if (self->introClosed_ && !self->introClosed_->isCompleted()) {
        // Already open: wait for the same sheet to close.
        const async::Future<void> open = self->introClosed_->future();
        co_await waitFor(open);
        co_return;
    }
    const std::optional<vpn::GeoDecision> decision = vpn::GeoDetector::cachedDecision();
    // Set before the signal, so a handler of introRequested already finds the right value. Without
    // a cached decision it is false.
    self->introChina_ = decision && decision->region == vpn::GeoRegion::china;
    // A new promise for each opening, since the previous one is already completed. It is in place,
    // and its future taken, before the signal, so a handler that closes the sheet at once still
    // ends this wait.
    self->introClosed_.emplace();
    const async::Future<void> closed = self->introClosed_->future();
    emit self->introRequested();
    // Nothing after this wait may use self, because the destructor can be what ended it.
    co_await waitFor(closed);
    (void)alive;
}

// Ends the wait of every runIntro call on this sheet; before the first opening there is no promise
// and the call does nothing.
void ServerListController::introClosed() {
    if (introClosed_) introClosed_->complete();
}

// ---- shortcuts -----------------------------------------------------------------------------

void ServerListController::openShortcutSettings() {
    if (!shortcutsSupported_ || container() == nullptr) return;
    async::spawn(kTag, runShortcutSettings(this, alive_));
}

QCoro::Task<void> ServerListController::runShortcutSettings(ServerListController* self,
                                                            std::shared_ptr<bool> alive) {
    providers::ProviderContainer* c = self->container();
    // A copy kept in the coroutine frame, so the action stays alive for as long as its task is
    // awaited.
    const ServerListActions actions = c->read(serverListActionsProvider);
    co_await actions.openShortcutSettings(self->pageItem(), *c);
    (void)alive;
}

}  // namespace zorv::servers
