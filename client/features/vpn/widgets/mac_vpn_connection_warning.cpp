/*
 * Decides whether a connect on macOS must first be confirmed because other VPN or proxy settings
 * are present. checkMacVpnConnectionWarning collects facts from the caller's container,
 * macVpnWarningBlocker turns them into a number, and only 0 leads on to confirm and its coroutine
 * run. There the native query is awaited under a time limit, and the dialog appears only if it
 * answers true. Meanwhile listeners on tab, account, catalog, VPN status and mode can mark the
 * shared Decision invalid, so a yes given under changed conditions counts as false. busy_ covers
 * the whole decision, and a second call during it is refused.
 */
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"

#include <QQuickItem>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <vector>

#include "client/core/active_tab_provider.h"
#include "client/core/app_navigator.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/method_channel.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {

using subscription::ProxyNode;
using subscription::ProxyNodePtr;

QCoro::Task<std::optional<bool>> askNativeForExternalSettings() {
    const channels::MethodChannel channel(kVpnBridgeChannel);
    const channels::Value reply = co_await channel.invoke("hasExternalMacNetworkSettings");
    // A reply of another type becomes none, which run treats like false: the connect goes on
    // without a dialog.
    if (reply.is_boolean()) co_return reply.get<bool>();
    co_return std::nullopt;
}

// The query's answer within the limit; a failure, a null reply or a late one is none.
QCoro::Task<std::optional<bool>> askWithinLimit(async::Clock& clock,
                                                MacVpnExternalSettingsQuery query) {
    try {
        // query() is called inside the try, so an exception thrown before its first suspension is
        // caught too. The result is nested: the outer optional is empty on a timeout, the inner
        // one when the query itself had no answer.
        const auto answer = co_await async::withTimeoutOrNull(clock, kMacVpnExternalSettingsLimit,
                                                              query());
        co_return answer ? *answer : std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

bool listsNode(const subscription::SubscriptionState& catalog, const ProxyNodePtr& node) {
    if (!catalog.nodes || !node) return false;
    // This compares shared pointers, not node contents. A reloaded catalog that holds a new object
    // for the same node therefore no longer lists the old one.
    return std::find(catalog.nodes->begin(), catalog.nodes->end(), node) != catalog.nodes->end();
}

// The account pair the decision watches: (sid, isBlocked), both absent without a user.
using AccountSelection = std::pair<std::optional<QString>, std::optional<bool>>;
AccountSelection selectAccount(const providers::AsyncValue<auth::AuthNotifier::Account>& value,
                               const async::Clock& clock) {
    const auto* held = value.valueOrNull();
    // A provider without a value and a provider that holds no user give the same empty pair, so
    // moving between the two is not a change.
    if (held == nullptr || !held->has_value()) return {};
    // Blocking is judged against the clock at the moment of selection. Passing time alone triggers
    // nothing; the value is worked out again when the account provider next notifies.
    return {(*held)->sid(), (*held)->isBlocked(clock)};
}

// The catalog pair: (selected node, whether the target is still listed; true without one).
using CatalogSelection = std::pair<ProxyNodePtr, bool>;
CatalogSelection selectCatalog(const providers::AsyncValue<subscription::SubscriptionState>& value,
                               const ProxyNodePtr& target) {
    const auto* catalog = value.valueOrNull();
    // Without a catalog a given target counts as unlisted, so losing the catalog during a decision
    // changes the pair if a node was selected or a listed target was given.
    if (catalog == nullptr) return {nullptr, target == nullptr};
    return {catalog->selectedNode, target == nullptr || listsNode(*catalog, target)};
}

std::optional<VpnConnectionIdentity> selectIdentity(
    const providers::AsyncValue<VpnStatusPtr>& value) {
    const auto* status = value.valueOrNull();
    // A missing value and a null status both end up as none.
    return connectionIdentity(status ? *status : nullptr);
}

std::optional<std::string> selectMode(const providers::AsyncValue<std::string>& value) {
    const auto* mode = value.valueOrNull();
    return mode ? std::optional(*mode) : std::nullopt;
}

// A watch of one selected value: the first change calls `changed`.
template <typename P, typename Select>
providers::Subscription watchSelected(providers::ProviderContainer& container, const P& provider,
                                      Select select, std::function<void()> changed) {
    using Selected = decltype(select(container.read(provider)));
    // The starting value is taken when the watch is set up. It sits behind a shared pointer
    // because the listener is not mutable and still has to update it.
    auto last = std::make_shared<Selected>(select(container.read(provider)));
    return container.listen(
        provider, [last, select, changed](const auto&, const typename P::Value& next) {
            Selected now = select(next);
            // Notifications that leave the selected part equal stop here. Each later difference
            // calls changed again, so the callback must tolerate repeated calls.
            if (now == *last) return;
            *last = std::move(now);
            changed();
        });
}

}  // namespace

// The provider holds the function and not an answer, so each decision asks the native side anew.
const providers::Provider<MacVpnExternalSettingsQuery> macVpnExternalSettingsProvider{
    "macVpnExternalSettings",
    [](providers::Ref&) -> MacVpnExternalSettingsQuery { return askNativeForExternalSettings; }};

// Callers must get the decision object from here: busy_ belongs to the instance, and separate
// instances would not refuse each other.
const providers::Provider<std::shared_ptr<MacVpnConnectionWarning>>
    macVpnConnectionWarningProvider{"macVpnConnectionWarning", [](providers::Ref&) {
                                        return std::make_shared<MacVpnConnectionWarning>();
                                    }};

std::optional<VpnConnectionIdentity> connectionIdentity(const VpnStatusPtr& status) {
    if (!status) return std::nullopt;
    // The shutdown phase is reduced to idle or not. A step from one non-idle phase to another
    // leaves the identity equal and does not end a decision.
    return VpnConnectionIdentity{
        .state = status->state,
        .isRecovering = status->isRecovering,
        .needsRecovery = status->needsRecovery,
        .activeMode = status->activeMode,
        .activeNodeKey = status->activeNodeKey,
        .requestId = status->requestId,
        .coreInstanceId = status->coreInstanceId,
        .requiresExplicitRetry = status->requiresExplicitRetry,
        .nativeStopped = status->nativeStopped,
        .shuttingDown = status->shutdownPhase != VpnShutdownPhase::idle,
    };
}

// The checks run in a fixed order and the first failure wins. For example, state error with
// nativeStopped absent, activeMode proxy and requiresExplicitRetry true passes checks 3 and 4 and
// returns 5.
int macVpnWarningBlocker(const MacVpnWarningFacts& facts) {
    if (!facts.isMacOS) return 1;
    const VpnStatusPtr& s = facts.status;
    if (!s) return 2;
    const bool idleState = s->state == VpnState::disconnected || s->state == VpnState::error;
    if (!idleState || s->isRecovering || s->needsRecovery ||
        s->shutdownPhase != VpnShutdownPhase::idle)
        return 3;
    // Only a known false stops here; an absent value passes on to the next check.
    if (s->nativeStopped == false) return 4;
    // False has already returned 4, so this catches the absent value: an explicit retry in proxy
    // mode needs a confirmed native stop.
    if (s->activeMode == kVpnModeProxy && s->requiresExplicitRetry && s->nativeStopped != true)
        return 5;
    if (!facts.accountAndCatalogHeld) return 6;
    if (!facts.signedIn || facts.blocked) return 7;
    // With a target only its listing counts. A target missing from the catalog gives 8 even when
    // another node is selected.
    if (facts.hasTarget ? !facts.targetListed : !facts.hasSelectedNode) return 8;
    return 0;
}

std::optional<QCoro::Task<bool>> checkMacVpnConnectionWarning(QQuickItem* caller,
                                                              ProxyNodePtr targetNode) {
    if (caller == nullptr) return std::nullopt;
    core::AppNavigator* navigator = core::AppNavigator::of(caller);
    if (navigator == nullptr) return std::nullopt;
    providers::ProviderContainer& container = navigator->container();

    MacVpnWarningFacts facts;
    facts.isMacOS = container.read(vpnPlatformIsMacOSProvider);
    // On other platforms the VPN status is not read. It stays null, and blocker 1 is returned
    // before the status is looked at.
    if (facts.isMacOS) {
        const auto value = container.read(vpnNotifierProvider);
        const VpnStatusPtr* status = value.valueOrNull();
        facts.status = status ? *status : nullptr;
    }
    // Existence is tested before either provider is read, so this check does not itself bring the
    // account or the catalog into being.
    facts.accountAndCatalogHeld = container.exists(auth::authNotifierProvider) &&
                                  container.exists(subscription::subscriptionNotifierProvider);
    facts.hasTarget = targetNode != nullptr;
    // When this block is skipped, the account and catalog facts keep their permissive defaults.
    // That has no effect, because a null status stops at 1 or 2 and missing providers stop at 6 or
    // earlier.
    if (facts.status && facts.accountAndCatalogHeld) {
        const auto account = container.read(auth::authNotifierProvider);
        const auto* held = account.valueOrNull();
        facts.signedIn = held != nullptr && held->has_value();
        // held may be dereferenced only once signedIn has shown that it points to a real account.
        if (facts.signedIn) {
            async::Clock* clock = container.read(vpnSessionClockProvider);
            facts.blocked = (*held)->isBlocked(*clock);
        }
        const auto catalog = container.read(subscription::subscriptionNotifierProvider);
        const auto* state = catalog.valueOrNull();
        facts.hasSelectedNode = state != nullptr && state->selectedNode != nullptr;
        // Without a target this is false, but the blocker then looks at hasSelectedNode instead.
        facts.targetListed = state != nullptr && listsNode(*state, targetNode);
    }
    if (macVpnWarningBlocker(facts) != 0) return std::nullopt;
    return container.read(macVpnConnectionWarningProvider)->confirm(caller, std::move(targetNode));
}

// The raw pointer becomes a QPointer and the object a shared pointer before the coroutine starts.
// Both live in its frame, so run can notice a destroyed caller and its own object survives the
// waits.
QCoro::Task<bool> MacVpnConnectionWarning::confirm(QQuickItem* caller, ProxyNodePtr targetNode) {
    return run(shared_from_this(), QPointer<QQuickItem>(caller), std::move(targetNode));
}

QCoro::Task<bool> MacVpnConnectionWarning::run(std::shared_ptr<MacVpnConnectionWarning> self,
                                               QPointer<QQuickItem> caller,
                                               ProxyNodePtr targetNode) {
    // 1.
    if (self->busy_ || caller == nullptr) co_return false;
    // 2.
    core::AppNavigator* navigator = core::AppNavigator::of(caller);
    // Without a navigator no question can be asked, so the connect proceeds; a busy gate or a
    // missing caller answers false instead.
    if (navigator == nullptr) co_return true;
    // The QPointer is what reveals after a wait that the navigator was destroyed. The raw
    // navigator pointer, and the container and clock obtained through it, must not be used before
    // that check.
    QPointer<QObject> navigatorObject(dynamic_cast<QObject*>(navigator));
    QPointer<QQuickItem> page(navigator->pageRouteOf(caller));
    // This tells a page that was destroyed later from a caller that had no page at the start.
    const bool hadPage = page != nullptr;
    // 3.
    providers::ProviderContainer& container = navigator->container();
    // If the mode provider does not exist yet, it is not watched; its appearance during the
    // decision then counts as a change in current().
    const bool modeExisted = container.exists(vpnModeProvider);
    const MacVpnExternalSettingsQuery query = container.read(macVpnExternalSettingsProvider);
    async::Clock* clock = container.read(vpnSessionClockProvider);

    // 4. Every way out from here closes the watches and clears the flag.
    struct Decision {
        bool valid = true;
        core::AppNavigator::DialogRouteId dialog = 0;
        std::vector<providers::Subscription> watches;
    };
    // The decision is shared because the listeners and the release guard need the same valid flag
    // and dialog id.
    auto decision = std::make_shared<Decision>();
    // No co_await lies between the busy_ test and this line, so a second call on the same thread
    // cannot slip in between.
    self->busy_ = true;
    struct Release {
        MacVpnConnectionWarning* owner;
        std::shared_ptr<Decision> decision;
        // This also runs when an exception leaves the coroutine or its frame is destroyed, so
        // busy_ cannot stay set. The raw owner is valid here because the self parameter outlives
        // the locals.
        ~Release() {
            for (auto& watch : decision->watches) watch.close();
            decision->watches.clear();
            owner->busy_ = false;
        }
    } release{self.get(), decision};

    // 5.
    const auto invalidate = [decision, navigatorObject, navigator]() {
        if (decision->valid) decision->valid = false;
        // An id of 0 means that no dialog is up yet. Clearing valid is then enough, since run
        // tests it after the native answer.
        const auto dialog = decision->dialog;
        if (dialog == 0 || navigatorObject == nullptr) return;
        // Removal waits for the event loop, so the dialog is not taken down in the middle of a
        // provider notification. With navigatorObject as context, Qt drops the call if the
        // navigator is destroyed first.
        QTimer::singleShot(0, navigatorObject, [navigator, dialog]() {
            // The user may have answered before the timer fires, or several changes may each have
            // queued a removal, so the dialog must still be active.
            if (navigator->navigatorMounted() && navigator->isDialogActive(dialog))
                navigator->removeDialog(dialog);
        });
    };
    auto& watches = decision->watches;
    // Unlike the selected watches, any notification from the tab provider invalidates the
    // decision.
    watches.push_back(container.listen(core::activeTabProvider,
                                       [invalidate](const std::optional<int>&, const int&) {
                                           invalidate();
                                       }));
    watches.push_back(watchSelected(
        container, auth::authNotifierProvider,
        [clock](const auto& value) { return selectAccount(value, *clock); }, invalidate));
    watches.push_back(watchSelected(
        container, subscription::subscriptionNotifierProvider,
        [targetNode](const auto& value) { return selectCatalog(value, targetNode); }, invalidate));
    watches.push_back(watchSelected(
        container, vpnNotifierProvider, [](const auto& value) { return selectIdentity(value); },
        invalidate));
    if (modeExisted)
        watches.push_back(watchSelected(
            container, vpnModeProvider, [](const auto& value) { return selectMode(value); },
            invalidate));

    // Used after the native answer and again after the dialog. It captures locals by reference, so
    // it must not outlive this coroutine frame.
    const auto current = [&]() {
        if (!decision->valid) return false;
        // With a page at the start, that page must still exist and be the topmost route; without
        // one, this test is skipped.
        if (hadPage && (page == nullptr || navigatorObject == nullptr ||
                        !navigator->isTopmostRoute(page)))
            return false;
        return modeExisted || !container.exists(vpnModeProvider);
    };

    // 6.
    const std::optional<bool> answer = co_await askWithinLimit(*clock, query);
    // 7.
    if (caller == nullptr || navigatorObject == nullptr || !current()) co_return false;
    // 8.
    if (answer != true) co_return true;
    // 9.
    const QString tag = l10n::matchSupportedLocale(container.read(l10n::localeProvider)).tag();
    // The tag is fixed before the texts are built, so all of them use one language even if the
    // locale changes later.
    const auto text = [&tag](const char* key) {
        return l10n::S::of(tag, QString::fromLatin1(key));
    };
    const QVariantMap properties{
        {QStringLiteral("objectName"), QString::fromLatin1(kMacVpnWarningDialogName)},
        {QStringLiteral("title"), text("mac_tun_conflict_title")},
        {QStringLiteral("body"), text("mac_tun_conflict_body")},
        {QStringLiteral("cancelText"), text("mac_tun_cancel")},
        {QStringLiteral("confirmText"), text("mac_tun_continue")},
        {QStringLiteral("cancelObjectName"), QString::fromLatin1(kMacVpnWarningCancelName)},
        {QStringLiteral("confirmObjectName"), QString::fromLatin1(kMacVpnWarningContinueName)},
        {QStringLiteral("initialFocus"), QStringLiteral("cancel")},
    };
    // Storing the id is what lets invalidate remove the dialog from now on.
    decision->dialog =
        navigator->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    // Other settings are known to be present but the question could not be shown, so the connect
    // does not go on.
    if (decision->dialog == 0) co_return false;
    // Closing without an answer gives none, which counts as no. Even a yes is tested against
    // current() again, because conditions may have changed while the dialog was open.
    const std::optional<bool> confirmed = co_await navigator->dialogResult(decision->dialog);
    // 10.
    co_return confirmed == true && caller != nullptr && navigatorObject != nullptr && current();
}

}  // namespace zorv::vpn
