/*
 * Turns a quit request identifier reported by the bridge into a dialog and carries the answer
 * back. An identifier passes from the status subscription through observeRequestId() and
 * schedulePresentation() to present(), which stays suspended until its route ends. A button runs
 * confirm() or cancel(); once native accepts, these remove the route, and present() resumes to
 * clear the host's state. visibleRoute_ tells a resumed present() whether the dialog is still its
 * own. The coroutines are static and share the alive flag, because the host can be destroyed while
 * they wait.
 */
#include "client/features/vpn/widgets/mac_proxy_pending_quit_dialog.h"

#include <QTimer>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {

constexpr const char* kTag = "VpnUi";
// Without a root navigator, "the next frame" is this far away.
constexpr int kNoNavigatorFrameMs = 16;

// hostOwner is 0 while no host is bound. lastToken only grows and survives an unbind, so a token
// is not handed out twice.
struct CoordinatorState {
    bool legacyDialogOpen = false;
    std::optional<std::string> pendingRequestId;
    std::optional<std::string> resolvedRequestId;
    MacProxyQuitDialogCoordinator::Handler legacyClosedHandler;
    MacProxyQuitDialogCoordinator::OwnerToken hostOwner = 0;
    MacProxyQuitDialogCoordinator::OwnerToken lastToken = 0;
};

CoordinatorState& coordinator() {
    static CoordinatorState state;
    return state;
}

}  // namespace

// ---- MacProxyQuitDialogCoordinator ------------------------------------------------------------

void MacProxyQuitDialogCoordinator::legacyOpened() {
    coordinator().legacyDialogOpen = true;
}

void MacProxyQuitDialogCoordinator::legacyClosed() {
    // The flag must fall before the handler runs: the handler reaches schedulePresentation(),
    // which refuses while the flag is set. The handler is called through a copy, so it may be
    // rebound or cleared during its own call.
    coordinator().legacyDialogOpen = false;
    if (auto handler = coordinator().legacyClosedHandler) handler();
}

MacProxyQuitDialogCoordinator::OwnerToken MacProxyQuitDialogCoordinator::bindLegacyClosed(
    Handler handler) {
    auto& state = coordinator();
    // The first token is 1, which keeps 0 free for none. If a second host binds and gets 2, the
    // first host's unbind with 1 no longer matches and cannot clear the second one's state.
    state.hostOwner = ++state.lastToken;
    state.legacyClosedHandler = std::move(handler);
    return state.hostOwner;
}

void MacProxyQuitDialogCoordinator::unbindLegacyClosed(OwnerToken owner) {
    auto& state = coordinator();
    // A host that never bound passes 0, which would equal hostOwner when nobody is bound; the
    // first test keeps it from wiping the shared state.
    if (owner == 0 || owner != state.hostOwner) return;
    state.legacyDialogOpen = false;
    state.pendingRequestId.reset();
    state.resolvedRequestId.reset();
    state.legacyClosedHandler = nullptr;
    state.hostOwner = 0;
}

bool MacProxyQuitDialogCoordinator::legacyDialogOpen() {
    return coordinator().legacyDialogOpen;
}

const std::optional<std::string>& MacProxyQuitDialogCoordinator::pendingRequestId() {
    return coordinator().pendingRequestId;
}

void MacProxyQuitDialogCoordinator::setPendingRequestId(std::optional<std::string> id) {
    coordinator().pendingRequestId = std::move(id);
}

const std::optional<std::string>& MacProxyQuitDialogCoordinator::resolvedRequestId() {
    return coordinator().resolvedRequestId;
}

void MacProxyQuitDialogCoordinator::setResolvedRequestId(std::optional<std::string> id) {
    coordinator().resolvedRequestId = std::move(id);
}

// ---- the dialog -------------------------------------------------------------------------------

QVariantMap macProxyQuitConfirmationDialog(const std::function<QString(const char* key)>& text,
                                           bool closesOnAnswer) {
    // `text` is called for its four keys before this returns, so it may capture locals of the
    // caller by reference.
    return QVariantMap{
        {QStringLiteral("objectName"), QString::fromLatin1(kMacProxyQuitDialogName)},
        {QStringLiteral("title"), text("mac_proxy_quit_title")},
        {QStringLiteral("body"), text("mac_proxy_quit_body")},
        {QStringLiteral("cancelText"), text("mac_proxy_quit_cancel")},
        {QStringLiteral("confirmText"), text("mac_proxy_quit_anyway")},
        {QStringLiteral("cancelObjectName"), QString::fromLatin1(kMacProxyQuitCancelName)},
        {QStringLiteral("confirmObjectName"), QString::fromLatin1(kMacProxyQuitConfirmName)},
        {QStringLiteral("closesOnAnswer"), closesOnAnswer},
    };
}

// ---- the host ---------------------------------------------------------------------------------

MacProxyPendingQuitDialogHostState::MacProxyPendingQuitDialogHostState(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The flag falls first, so a coroutine that resumes later leaves without touching the host. Then
// both sources of events are shut and the handler that captures `this` is unbound.
MacProxyPendingQuitDialogHostState::~MacProxyPendingQuitDialogHostState() {
    *alive_ = false;
    bridgeWatch_.close();
    statusSubscription_ = async::Subscription();
    MacProxyQuitDialogCoordinator::unbindLegacyClosed(ownerToken_);
}

core::AppNavigator* MacProxyPendingQuitDialogHostState::navigator() const {
    return core::AppNavigator::of(this);
}

void MacProxyPendingQuitDialogHostState::start() {
    core::AppNavigator* nav = navigator();
    // started_ is set only once a navigator exists, so a call that came too early can be repeated.
    if (started_ || nav == nullptr) return;
    started_ = true;
    providers::ProviderContainer& container = nav->container();
    if (!container.read(vpnPlatformIsMacOSProvider)) return;
    // Each new bridge value that is not the bound one is bound after the next frame; binding
    // keeps the first bridge for the host's life.
    bridgeWatch_ = container.listen(
        vpnBridgeProvider,
        [this](const auto&, const std::shared_ptr<VpnBridge>& bridge) {
            if (!bridge || bridge == boundBridge_) return;
            // The wait for the frame holds the bridge weakly: if it is released in between,
            // nothing is bound.
            std::weak_ptr<VpnBridge> weak = bridge;
            const auto bindLater = [this, weak]() {
                if (auto held = weak.lock()) bind(std::move(held));
            };
            if (core::AppNavigator* at = navigator())
                at->afterNextFrame(this, bindLater);
            else
                QTimer::singleShot(kNoNavigatorFrameMs, this, bindLater);
        },
        {.fireImmediately = true});
}

void MacProxyPendingQuitDialogHostState::bind(std::shared_ptr<VpnBridge> bridge) {
    // Two bridges can both be queued before a frame ends; the first callback to run binds, and the
    // later one stops here.
    if (!*alive_ || boundBridge_) return;
    boundBridge_ = bridge;
    ownerToken_ = MacProxyQuitDialogCoordinator::bindLegacyClosed([this]() { schedulePending(); });
    statusSubscription_ = bridge->subscribeStatus([this](const VpnStatusPtr& status) {
        ++statusEventCount_;
        observeRequestId(status ? status->proxyQuitRequestId : std::nullopt);
    });
    async::spawn(kTag, readInitialStatus(this, alive_, bridge, statusEventCount_));
}

QCoro::Task<void> MacProxyPendingQuitDialogHostState::readInitialStatus(
    MacProxyPendingQuitDialogHostState* self, std::shared_ptr<bool> alive,
    std::shared_ptr<VpnBridge> bridge, std::uint64_t countBefore) {
    VpnStatusPtr status;
    try {
        status = co_await bridge->getStatus();
    } catch (...) {
        co_return;  // the stream alone drives the host
    }
    // Any status event during the query wins over its reply. With the count at 0 before the query
    // and 1 after it, the reply may be older than the event and is dropped.
    if (!*alive || self->statusEventCount_ != countBefore || !status) co_return;
    self->observeRequestId(status->proxyQuitRequestId);
}

// An identifier already answered is turned away before it is stored as pending, so a status that
// still repeats it cannot reopen the dialog. An empty identifier counts as none, which takes a
// visible dialog down.
void MacProxyPendingQuitDialogHostState::observeRequestId(std::optional<std::string> id) {
    // 1.-2.
    if (!*alive_) return;
    if (id && id->empty()) id.reset();
    // 3.
    if (id && id == MacProxyQuitDialogCoordinator::resolvedRequestId()) return;
    // 4.
    MacProxyQuitDialogCoordinator::setPendingRequestId(id);
    // 5.
    if (id == observedRequestId_) {
        // A repeated identifier stops here while its dialog is up. If no dialog is up, it goes on,
        // so that a presentation held back earlier gets another chance.
        if (!id || id == visibleRequestId_ || visibleRoute_ != 0) return;
    }
    // 6.
    observedRequestId_ = id;
    MacProxyQuitDialogCoordinator::setResolvedRequestId(std::nullopt);
    // 7.
    if (!id) {
        scheduledRequestId_.reset();
        invalidateVisibleDialog();
        return;
    }
    // Taking the old dialog down sets visibleRoute_ to 0 at once, which the frame callback
    // scheduled next requires before it presents.
    if (visibleRoute_ != 0 && visibleRequestId_ != id) invalidateVisibleDialog();
    schedulePresentation(*id);
}

// Holds one callback per identifier. While the power button's dialog is open nothing is scheduled;
// the identifier stays pending in the coordinator, and schedulePending() picks it up on closing.
void MacProxyPendingQuitDialogHostState::schedulePresentation(const std::string& id) {
    if (MacProxyQuitDialogCoordinator::legacyDialogOpen() || scheduledRequestId_ == id) return;
    scheduledRequestId_ = id;
    const auto afterFrame = [this, id]() {
        // If B was scheduled after A, A's callback finds B here and leaves it. Its own mark is
        // cleared before present() runs, since present() may need to schedule the same identifier
        // again.
        if (scheduledRequestId_ == id) scheduledRequestId_.reset();
        if (!*alive_ || MacProxyQuitDialogCoordinator::legacyDialogOpen() ||
            observedRequestId_ != id || visibleRoute_ != 0)
            return;
        async::spawn(kTag, present(this, alive_, id));
    };
    if (core::AppNavigator* nav = navigator())
        nav->afterNextFrame(this, afterFrame);
    else
        QTimer::singleShot(kNoNavigatorFrameMs, this, afterFrame);
}

void MacProxyPendingQuitDialogHostState::schedulePending() {
    const auto& pending = MacProxyQuitDialogCoordinator::pendingRequestId();
    if (pending && pending != MacProxyQuitDialogCoordinator::resolvedRequestId())
        schedulePresentation(*pending);
}

void MacProxyPendingQuitDialogHostState::setVisible(std::optional<std::string> id) {
    if (visibleRequestId_ == id) return;
    visibleRequestId_ = std::move(id);
    emit changed();
}

QCoro::Task<void> MacProxyPendingQuitDialogHostState::present(
    MacProxyPendingQuitDialogHostState* self, std::shared_ptr<bool> alive, std::string id) {
    core::AppNavigator* nav = self->navigator();
    // 1.
    if (nav == nullptr || !nav->navigatorMounted()) {
        // Tries again a frame later, and keeps doing so until the navigator is mounted or the
        // observed identifier changes.
        self->schedulePresentation(id);
        co_return;
    }
    // 2.
    if (MacProxyQuitDialogCoordinator::legacyDialogOpen() || self->observedRequestId_ != id ||
        self->visibleRoute_ != 0)
        co_return;
    // 3.
    const QString tag =
        l10n::matchSupportedLocale(nav->container().read(l10n::localeProvider)).tag();
    const QVariantMap properties = macProxyQuitConfirmationDialog(
        [&tag](const char* key) { return l10n::S::of(tag, QString::fromLatin1(key)); }, false);
    const auto route = nav->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    if (route == 0) {
        self->schedulePresentation(id);
        co_return;
    }
    // Recorded before the wait, because the button handlers and invalidateVisibleDialog() work
    // from these two fields.
    self->visibleRoute_ = route;
    self->setVisible(id);
    // The dialog is known only as a QObject, so its signals are connected by name.
    if (QObject* dialog = nav->dialogObject(route)) {
        connect(dialog, SIGNAL(cancelClicked()), self, SLOT(onCancelClicked()));
        connect(dialog, SIGNAL(confirmClicked()), self, SLOT(onConfirmClicked()));
    }
    // During this wait the host may be destroyed, or the dialog invalidated and even replaced by
    // another route. In those cases the fields no longer belong to this call and must stay as they
    // are.
    const std::optional<bool> ended = co_await nav->dialogResult(route);
    // 4.
    if (!*alive || self->visibleRoute_ != route) co_return;  // invalidated
    self->visibleRoute_ = 0;
    self->setVisible(std::nullopt);
    // A matching identifier means a button has already started the answer, so no second one is
    // sent. Otherwise an end value of none or false both differ from true and lead to the cancel.
    if (self->answeringRequestId_ == id) {
        self->answeringRequestId_.reset();
    } else if (ended != true) {
        // Dismissed without a button: native hears a cancel; a refused one brings it back.
        const bool accepted = co_await cancelNative(self->boundBridge_, id);
        if (!*alive) co_return;
        if (!accepted) {
            // observedRequestId_ still holds the identifier here, so the scheduled callback passes
            // its checks.
            self->schedulePresentation(id);
            co_return;
        }
        MacProxyQuitDialogCoordinator::setResolvedRequestId(id);
    }
    // Another identifier may have been observed while the cancel was awaited; that one is kept.
    if (self->observedRequestId_ == id) self->observedRequestId_.reset();
}

void MacProxyPendingQuitDialogHostState::onConfirmClicked() {
    if (!visibleRequestId_ || answeringRequestId_) return;
    // Locks both buttons until the answer is refused or the dialog ends. It must be set before
    // confirm() starts: a refusal without any wait clears it at once, and setting it afterwards
    // would leave the buttons locked.
    answeringRequestId_ = visibleRequestId_;
    async::spawn(kTag, confirm(this, alive_, visibleRoute_, *visibleRequestId_));
}

void MacProxyPendingQuitDialogHostState::onCancelClicked() {
    if (!visibleRequestId_ || answeringRequestId_) return;
    answeringRequestId_ = visibleRequestId_;
    async::spawn(kTag, cancel(this, alive_, visibleRoute_, *visibleRequestId_));
}

QCoro::Task<void> MacProxyPendingQuitDialogHostState::confirm(
    MacProxyPendingQuitDialogHostState* self, std::shared_ptr<bool> alive,
    core::AppNavigator::DialogRouteId route, std::string id) {
    bool accepted = false;
    const auto bridge = self->boundBridge_;
    // A null bridge or another implementation fails the cast and counts as a refusal.
    if (dynamic_cast<VpnBridgeImpl*>(bridge.get()) != nullptr) {
        try {
            accepted = co_await bridge->quitWithPendingProxyCleanup(id);
        } catch (...) {
            accepted = false;
        }
    }
    // If the dialog was taken down or replaced during the wait, the lock has been cleared or
    // belongs to another identifier.
    if (!*alive || self->visibleRequestId_ != id) co_return;
    if (accepted) {
        // Native quits the application once the route is gone.
        core::AppNavigator* nav = self->navigator();
        // answeringRequestId_ stays set on acceptance, so present() sees the request as answered
        // and does not send a cancel after the quit.
        if (nav != nullptr && nav->isDialogActive(route)) nav->removeDialog(route);
    } else {
        self->answeringRequestId_.reset();
    }
}

QCoro::Task<void> MacProxyPendingQuitDialogHostState::cancel(
    MacProxyPendingQuitDialogHostState* self, std::shared_ptr<bool> alive,
    core::AppNavigator::DialogRouteId route, std::string id) {
    const bool accepted = co_await cancelNative(self->boundBridge_, id);
    if (!*alive) co_return;
    if (accepted) {
        // Marked as resolved even if the dialog has gone meanwhile, and before the route is
        // removed, because present() then forgets the observed identifier and only this mark stops
        // a repeated status.
        MacProxyQuitDialogCoordinator::setResolvedRequestId(id);
        core::AppNavigator* nav = self->navigator();
        if (self->visibleRequestId_ == id && nav != nullptr && nav->isDialogActive(route))
            nav->removeDialog(route);
    } else if (self->answeringRequestId_ == id) {
        self->answeringRequestId_.reset();
    }
}

// Takes its arguments by value so that the coroutine owns them across the wait, independent of the
// host. An exception becomes false, which the callers treat as a refusal.
QCoro::Task<bool> MacProxyPendingQuitDialogHostState::cancelNative(
    std::shared_ptr<VpnBridge> bridge, std::string id) {
    if (dynamic_cast<VpnBridgeImpl*>(bridge.get()) == nullptr) co_return false;
    try {
        co_return co_await bridge->cancelPendingProxyQuit(id);
    } catch (...) {
        co_return false;
    }
}

void MacProxyPendingQuitDialogHostState::invalidateVisibleDialog() {
    if (visibleRoute_ == 0 || !visibleRequestId_) return;
    const auto route = visibleRoute_;
    // The fields are cleared before the route ends, so the waiting present() finds a different
    // route and leaves without cancelling a request that native itself withdrew or replaced.
    visibleRoute_ = 0;
    setVisible(std::nullopt);
    answeringRequestId_.reset();
    core::AppNavigator* nav = navigator();
    if (nav == nullptr || !nav->isDialogActive(route)) return;
    // The route may end by itself before the next frame, so it is checked again there.
    nav->afterNextFrame(this, [this, route]() {
        core::AppNavigator* at = navigator();
        if (at != nullptr && at->navigatorMounted() && at->isDialogActive(route))
            at->removeDialog(route);
    });
}

}  // namespace zorv::vpn
