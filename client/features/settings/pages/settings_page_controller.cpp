/*
 * Backs the settings page: it mirrors provider state into plain fields the page reads, and carries
 * out the page's actions. start() subscribes once, and the listeners store the state and emit the
 * page's signals. Actions that take time check their preconditions, then spawn a static coroutine
 * that shows a dialog or calls a notifier. Coroutines that take the controller also take a share
 * of alive_ and test it after a wait before touching the controller again, because the page may be
 * gone by then. The refresh coroutine takes the container alone.
 */
#include "client/features/settings/pages/settings_page_controller.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QVariantMap>

#include "client/core/url_opener_provider.h"
#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/repositories/auth_repository.h"
#include "client/features/settings/pages/settings_rules.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/l10n/s.h"
#include "client/shared/network/ipv6_detector.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

namespace {

constexpr const char* kTag = "Settings";

// Dialogs of this screen close on a tap outside and on Escape, like any dismissible dialog.
constexpr int kDismissible = 0x1 /* CloseOnPressOutside */ | 0x10 /* CloseOnEscape */;

}  // namespace

const providers::StateProvider<bool> settingsRefreshingProvider{
    "settingsRefreshing", [](providers::Ref&) { return false; }};

// The provider yields a function, not a result, so the detection runs each time the function is
// called, at each attempt to switch IPv6 on, and not once when the provider is built.
const providers::Provider<std::function<bool()>> settingsIpv6CheckProvider{
    "settingsIpv6Check", [](providers::Ref&) -> std::function<bool()> {
        return [] { return vpn::Ipv6Detector().hasGlobalIpv6(); };
    }};

SettingsPageController::SettingsPageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The flag goes down first: coroutines still waiting hold their own share of it, so it outlives
// the controller and they can read it when they resume. The listeners capture this, so their
// subscriptions are closed before the fields they write to go away.
SettingsPageController::~SettingsPageController() {
    *alive_ = false;
    authSubscription_.close();
    refreshingSubscription_.close();
    shortcutSubscription_.close();
    modeSubscription_.close();
    ipv6Subscription_.close();
}

providers::ProviderContainer* SettingsPageController::container() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    return navigator ? &navigator->container() : nullptr;
}

QQuickItem* SettingsPageController::pageItem() const { return core::AppNavigator::pageItemOf(this); }

// Needs a navigator, a page item and a route for that item. runReset() and runSetIpv6() ask this
// before they show a dialog, so none appears once this page has left.
bool SettingsPageController::pageShown() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    QQuickItem* page = pageItem();
    return navigator != nullptr && page != nullptr && navigator->pageRouteOf(page) != nullptr;
}

QString SettingsPageController::text(const char* key) const {
    return l10n::S::of(l10n::STexts::interfaceLocaleOf(locale_), QString::fromLatin1(key));
}

void SettingsPageController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
}

// ---- what the rows show -----------------------------------------------------------------------

QString SettingsPageController::email() const {
    return user_ ? user_->email() : QString();
}

// The settings:: prefix is needed here and in the traffic methods below: inside the class the bare
// name finds the member, which hides the free function of the same name.
QString SettingsPageController::planText() const {
    return settings::planText(user_ ? user_->type() : std::nullopt);
}

bool SettingsPageController::hasPlan() const {
    return user_ && user_->type().has_value();
}

QString SettingsPageController::expiresText() const {
    return formatAccountDate(user_ ? user_->expireDate() : std::nullopt);
}

QString SettingsPageController::trafficText() const {
    return user_ ? settings::trafficText(user_->trafficGB(), user_->trafficLimitGB()) : QString();
}

double SettingsPageController::trafficFraction() const {
    return user_ ? user_->trafficFraction() : 0.0;
}

QString SettingsPageController::trafficColour() const {
    return QString::fromLatin1(trafficColourHex(settings::trafficColour(trafficFraction())));
}

bool SettingsPageController::hasTrafficReset() const {
    return user_ && user_->trafficResetDate().has_value();
}

QString SettingsPageController::trafficResetText() const {
    return formatAccountDate(user_ ? user_->trafficResetDate() : std::nullopt);
}

// hasTrafficReset() is false without an account, so the short circuit keeps an empty user_ from
// being dereferenced. resetTraffic() relies on a true answer here when it dereferences the account
// and both of its dates.
bool SettingsPageController::canResetTraffic() const {
    return hasTrafficReset() && user_->expireDate().has_value();
}

bool SettingsPageController::resetHighlighted() const {
    return resetAvailable(trafficFraction());
}

// ---- following the providers ------------------------------------------------------------------

void SettingsPageController::start() {
    providers::ProviderContainer* found = container();
    // started_ is set only once a container was found, so a call that comes too early leaves the
    // next one free to subscribe. After that a repeat does nothing, and no listener is doubled.
    if (started_ || found == nullptr) return;
    started_ = true;
    providers::ProviderContainer& c = *found;

    using Account = providers::AsyncValue<auth::AuthNotifier::Account>;
    authSubscription_ = c.listen(
        auth::authNotifierProvider,
        [this](const std::optional<Account>&, const Account& next) {
            // While loading or failed there is no account to show.
            const auth::AuthNotifier::Account* held = next.valueOrNull();
            // Two levels are unwrapped: held is null when there is no value at all, and the
            // account it points to may itself be empty. Both end as an empty user_. An account is
            // copied, so user_ does not depend on the provider's object.
            std::optional<auth::UserModel> user =
                held != nullptr && held->has_value() ? std::optional(**held) : std::nullopt;
            if (user == user_) return;
            user_ = std::move(user);
            emit accountChanged();
        },
        {.fireImmediately = true});

    refreshingSubscription_ = c.listen(
        settingsRefreshingProvider,
        [this](const std::optional<bool>&, const bool& running) {
            if (running == refreshing_) return;
            refreshing_ = running;
            emit refreshingChanged();
        },
        {.fireImmediately = true});

    using Shortcuts = providers::AsyncValue<vpn::ZorvShortcutState>;
    shortcutSubscription_ = c.listen(
        vpn::zorvShortcutProvider,
        [this](const std::optional<Shortcuts>&, const Shortcuts& next) {
            const vpn::ZorvShortcutState* state = next.valueOrNull();
            const bool supported = state != nullptr && state->supported;
            if (supported == shortcutsSupported_) return;
            shortcutsSupported_ = supported;
            emit shortcutsChanged();
        },
        {.fireImmediately = true});

    using Mode = providers::AsyncValue<std::string>;
    modeSubscription_ = c.listen(
        vpn::vpnModeProvider,
        [this](const std::optional<Mode>&, const Mode& next) {
            const std::string* mode = next.valueOrNull();
            tunMode_ = mode != nullptr && *mode == vpn::kVpnModeTun;
            // Neither field is compared with its old value, so the signal also goes out when only
            // the loading state moved. While this flag is false, setTunMode() refuses input.
            vpnModeEnabled_ = !next.isLoading();
            emit vpnModeChanged();
        },
        {.fireImmediately = true});

    using Ipv6 = providers::AsyncValue<bool>;
    ipv6Subscription_ = c.listen(
        ipv6EnabledProvider,
        [this](const std::optional<Ipv6>&, const Ipv6& next) {
            const bool* value = next.valueOrNull();
            ipv6Enabled_ = value != nullptr && *value;
            ipv6SwitchEnabled_ = !next.isLoading();
            emit ipv6Changed();
        },
        {.fireImmediately = true});
}

// ---- refresh ----------------------------------------------------------------------------------

void SettingsPageController::refresh() {
    providers::ProviderContainer* c = container();
    // The flag is read here and set before the task is spawned, so a second call during a refresh
    // returns at once and starts no second task.
    if (c == nullptr || c->read(settingsRefreshingProvider)) return;
    c->notifier(settingsRefreshingProvider)->setState(true);
    // Not tied to the page: the flag belongs to the container and must come back to false.
    async::spawn(kTag, runRefresh(c));
}

// Takes the container and nothing of the page, so it can finish after the page has gone; the
// container itself must live until the task ends.
QCoro::Task<void> SettingsPageController::runRefresh(providers::ProviderContainer* container) {
    const auto auth = container->notifier(auth::authNotifierProvider);
    async::Clock* clock = container->read(settingsClockProvider);
    // Both start now; the indicator stays until the later of the two has ended.
    auto minimum = async::sleep(*clock, kMinimumRefreshIndicator);
    try {
        auto refreshing = auth->refresh();
        co_await std::move(refreshing);
    } catch (...) {
        // The refresh reports nothing to its caller; the flag must still come back.
    }
    // A refresh that ended early waits here for the rest of the minimum; one that took longer
    // finds the sleep already over and goes on. Standing after the try block, this holds for a
    // failed refresh too.
    co_await std::move(minimum);
    container->notifier(settingsRefreshingProvider)->setState(false);
}

// ---- traffic reset ----------------------------------------------------------------------------

void SettingsPageController::resetTraffic() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    providers::ProviderContainer* c = container();
    if (navigator == nullptr || c == nullptr || !canResetTraffic()) return;
    // A second press while the confirmation is open is dropped. An id whose dialog is no longer
    // active does not block, even if runResetDialog() has not cleared it yet.
    if (resetDialog_ != 0 && navigator->isDialogActive(resetDialog_)) return;

    // The same rule drives resetHighlighted(), so the highlight and this branch agree. The notice
    // is not remembered in resetDialog_, since nothing waits for its answer.
    if (!resetAvailable(user_->trafficFraction())) {
        const QVariantMap properties{
            {QStringLiteral("objectName"), QString::fromLatin1(kResetUnavailableDialogName)},
            {QStringLiteral("body"), text("reset_traffic_unavailable")},
            {QStringLiteral("buttonText"), text("reset_traffic_cancel")},
            {QStringLiteral("buttonObjectName"),
             QString::fromLatin1(kResetUnavailableDialogName) + QStringLiteral(".close")},
            {QStringLiteral("closePolicy"), kDismissible},
        };
        navigator->showDialog(QStringLiteral("NoticeDialog"), properties);
        return;
    }

    const QString plan = settings::planText(user_->type());
    const ResetPlan reset =
        resetPlan(*user_->trafficResetDate(), *user_->expireDate(), c->read(settingsClockProvider)->wallNow());
    const ResetDialogTexts texts =
        resetDialogTexts(l10n::STexts::interfaceLocaleOf(locale_), plan, reset);
    const QVariantMap properties{
        {QStringLiteral("objectName"), QString::fromLatin1(kResetConfirmDialogName)},
        {QStringLiteral("title"), text("reset_traffic_heading")},
        {QStringLiteral("beforeLabel"), text("reset_traffic_before")},
        {QStringLiteral("beforeText"), texts.before},
        {QStringLiteral("afterLabel"), text("reset_traffic_after")},
        {QStringLiteral("afterText"), texts.after},
        {QStringLiteral("warningText"), texts.warning},
        {QStringLiteral("expiryText"), texts.expiry},
        {QStringLiteral("cancelText"), text("reset_traffic_cancel")},
        {QStringLiteral("confirmText"), text("reset_traffic_confirm")},
        {QStringLiteral("confirmingText"), text("reset_traffic_confirming")},
    };
    const core::AppNavigator::DialogRouteId dialog =
        navigator->showDialog(QStringLiteral("ResetTrafficDialog"), properties);
    QObject* object = navigator->dialogObject(dialog);
    // The id is stored only after this test, so a dialog that failed to open does not count as a
    // pending confirmation.
    if (dialog == 0 || object == nullptr) return;
    resetDialog_ = dialog;
    resetBusy_ = false;
    // The dialog is known here only as a QObject, so the connection is made by name: a renamed
    // signal or slot shows up only at run time. Qt drops the connection when either object is
    // destroyed.
    connect(object, SIGNAL(confirmClicked()), this, SLOT(onResetConfirmClicked()));
    async::spawn(kTag, runResetDialog(this, alive_, dialog));
}

QCoro::Task<void> SettingsPageController::runResetDialog(SettingsPageController* self,
                                                         std::shared_ptr<bool> alive,
                                                         core::AppNavigator::DialogRouteId dialog) {
    core::AppNavigator* navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;
    auto closing = navigator->dialogResult(dialog);
    co_await std::move(closing);
    // alive is tested before self is touched. The id is compared because a newer confirmation may
    // have taken the field: if dialog 3 closes while the field already holds 4, clearing it would
    // cut 4 off from the confirm handler.
    if (!*alive || self->resetDialog_ != dialog) co_return;
    // Closed or dismissed: another confirmation may open; a request still running goes on.
    self->resetDialog_ = 0;
}

void SettingsPageController::onResetConfirmClicked() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // resetBusy_ turns away a second click before the answer. The account is tested too, because
    // it may have gone while the dialog stood open.
    if (navigator == nullptr || resetDialog_ == 0 || resetBusy_ || !user_) return;
    QObject* object = navigator->dialogObject(resetDialog_);
    if (object == nullptr) return;
    resetBusy_ = true;
    // The names must match the dialog's own properties exactly; for an undeclared name setProperty
    // only adds a dynamic property, and the dialog would show no progress. Clearing errorText
    // removes the message of an earlier failed try.
    object->setProperty("busy", true);
    object->setProperty("errorText", QString());
    async::spawn(kTag, runReset(this, alive_, resetDialog_, user_->jwtToken()));
}

// Sends the reset, then either puts the failure into the open dialog, or reloads the account,
// takes the dialog down and shows a success notice. The token comes by value, so the request uses
// the one held at the click.
QCoro::Task<void> SettingsPageController::runReset(SettingsPageController* self,
                                                   std::shared_ptr<bool> alive,
                                                   core::AppNavigator::DialogRouteId dialog,
                                                   QString token) {
    providers::ProviderContainer* c = self->container();
    if (c == nullptr) co_return;
    const auto repository = c->read(auth::authRepositoryProvider);
    std::exception_ptr failure;
    try {
        auto resetting = repository->resetUserTraffic(std::move(token));
        co_await std::move(resetting);
    } catch (...) {
        // Keeping the exception lets success and failure share the next steps: the test of alive
        // and the release of resetBusy_, without which the dialog could not send again.
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    self->resetBusy_ = false;
    core::AppNavigator* navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;

    if (failure) {
        // The service's own reason when it gave one (the dialog shows it as plain text).
        if (QObject* object = navigator->dialogObject(dialog)) {
            // Reached only if the dialog still exists; a failure after it was dismissed is not
            // shown.
            object->setProperty("busy", false);
            object->setProperty("errorText",
                                resetFailureText(l10n::STexts::interfaceLocaleOf(self->locale_),
                                                 failure));
        }
        co_return;
    }

    // The account is reloaded while the dialog still shows its progress, so the listener can bring
    // the new traffic figures before the dialog goes.
    const auto auth = self->container()->notifier(auth::authNotifierProvider);
    auto refreshing = auth->refresh();
    co_await std::move(refreshing);
    if (!*alive) co_return;
    navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;
    // The dialog may have been dismissed during either wait, so it is removed only if still
    // active.
    if (navigator->isDialogActive(dialog)) navigator->removeDialog(dialog);
    // The reset happened, also when the confirmation was dismissed while it ran: the user
    // hears so while the reset row is still there.
    if (!self->pageShown() || !self->canResetTraffic()) co_return;
    const QVariantMap properties{
        {QStringLiteral("objectName"), QString::fromLatin1(kResetSuccessDialogName)},
        {QStringLiteral("title"), self->text("reset_traffic_heading")},
        {QStringLiteral("body"), self->text("reset_traffic_success")},
        {QStringLiteral("buttonText"), self->text("offline_dialog_ok")},
        {QStringLiteral("buttonObjectName"),
         QString::fromLatin1(kResetSuccessDialogName) + QStringLiteral(".ok")},
        {QStringLiteral("closePolicy"), kDismissible},
    };
    navigator->showDialog(QStringLiteral("NoticeDialog"), properties);
}

// ---- the two switches -------------------------------------------------------------------------

void SettingsPageController::setTunMode(bool on) {
    if (!vpnModeEnabled_ || on == tunMode_) return;
    async::spawn(kTag, runSetMode(this, alive_, on));
}

QCoro::Task<void> SettingsPageController::runSetMode(SettingsPageController* self,
                                                     std::shared_ptr<bool> alive, bool on) {
    providers::ProviderContainer* c = self->container();
    if (c == nullptr) co_return;
    const auto mode = c->notifier(vpn::vpnModeProvider);
    try {
        auto setting = mode->setMode(on ? vpn::kVpnModeTun : vpn::kVpnModeProxy);
        co_await std::move(setting);
    } catch (...) {
        // The mode stays as it was; the switch shows it again below.
    }
    if (!*alive) co_return;
    // Sent on success and on failure, so that a switch the user has moved reads tunMode_ again.
    // The field itself is written only by the listener in start().
    emit self->vpnModeChanged();
}

void SettingsPageController::setIpv6(bool on) {
    if (!ipv6SwitchEnabled_) return;
    async::spawn(kTag, runSetIpv6(this, alive_, on));
}

QCoro::Task<void> SettingsPageController::runSetIpv6(SettingsPageController* self,
                                                     std::shared_ptr<bool> alive, bool on) {
    providers::ProviderContainer* c = self->container();
    if (c == nullptr) co_return;
    // Only switching on needs the check; switching off goes straight to storing. The provider is
    // read for its function, and the second pair of parentheses calls it.
    if (on && !c->read(settingsIpv6CheckProvider)()) {
        core::AppNavigator* navigator = core::AppNavigator::of(self);
        if (navigator == nullptr || !self->pageShown()) co_return;
        const QVariantMap properties{
            {QStringLiteral("objectName"), QString::fromLatin1(kNoIpv6DialogName)},
            {QStringLiteral("body"), self->text("ipv6_no_v6_body")},
            {QStringLiteral("cancelText"), self->text("ipv6_no_v6_cancel")},
            {QStringLiteral("confirmText"), self->text("ipv6_no_v6_confirm")},
            {QStringLiteral("cancelObjectName"),
             QString::fromLatin1(kNoIpv6DialogName) + QStringLiteral(".cancel")},
            {QStringLiteral("confirmObjectName"),
             QString::fromLatin1(kNoIpv6DialogName) + QStringLiteral(".confirm")},
            {QStringLiteral("closePolicy"), kDismissible},
        };
        const auto dialog = navigator->showDialog(QStringLiteral("ConfirmationDialog"), properties);
        auto answering = navigator->dialogResult(dialog);
        const std::optional<bool> answer = co_await std::move(answering);
        if (!*alive) co_return;
        // An empty optional also differs from true, so an empty answer counts as a refusal just
        // like false; only an explicit true goes on to store the setting.
        if (answer != true) {
            emit self->ipv6Changed();  // the switch shows the unchanged value
            co_return;
        }
        c = self->container();
        if (c == nullptr) co_return;
    }
    const auto preference = c->notifier(ipv6EnabledProvider);
    try {
        auto setting = preference->set(on);
        co_await std::move(setting);
    } catch (...) {
        // Not stored: the value stays as it was.
    }
    if (!*alive) co_return;
    emit self->ipv6Changed();
}

// ---- website ----------------------------------------------------------------------------------

void SettingsPageController::openWebsite() {
    providers::ProviderContainer* c = container();
    if (c == nullptr) return;
    // The try block spans both the building of the address and the opening, so an exception from
    // either is swallowed. Without an account, the address is asked for with no platform.
    try {
        const QString url =
            core::getWebsiteUrl(user_ ? std::optional(user_->platform()) : std::nullopt);
        c->read(core::urlOpenerProvider)->open(QUrl(url));
    } catch (...) {
        // A page that cannot be opened is not reported.
    }
}

// ---- sign-out ---------------------------------------------------------------------------------

void SettingsPageController::confirmLogout() {
    // loggingOut_ covers the question as well as the sign-out, so a second press opens no second
    // dialog. It is released when the answer is not yes, or after the sign-out has returned.
    if (loggingOut_ || core::AppNavigator::of(this) == nullptr) return;
    loggingOut_ = true;
    async::spawn(kTag, runLogout(this, alive_));
}

QCoro::Task<void> SettingsPageController::runLogout(SettingsPageController* self,
                                                    std::shared_ptr<bool> alive) {
    core::AppNavigator* navigator = core::AppNavigator::of(self);
    const QVariantMap properties{
        {QStringLiteral("objectName"), QString::fromLatin1(kLogoutDialogName)},
        {QStringLiteral("title"), self->text("logout")},
        {QStringLiteral("body"), QStringLiteral("Are you sure you want to log out?")},
        {QStringLiteral("cancelText"), QStringLiteral("Cancel")},
        {QStringLiteral("confirmText"), self->text("logout")},
        {QStringLiteral("cancelObjectName"),
         QString::fromLatin1(kLogoutDialogName) + QStringLiteral(".cancel")},
        {QStringLiteral("confirmObjectName"), QStringLiteral("settings.logoutConfirm")},
        {QStringLiteral("destructive"), true},
        {QStringLiteral("closePolicy"), kDismissible},
    };
    const auto dialog = navigator->showDialog(QStringLiteral("ConfirmationDialog"), properties);
    auto answering = navigator->dialogResult(dialog);
    const std::optional<bool> answer = co_await std::move(answering);
    if (!*alive) co_return;
    if (answer != true) {
        self->loggingOut_ = false;
        co_return;
    }

    // What must outlive the page: the app-wide navigator (for the snack bar) and the warning
    // text in the page's language.
    QPointer<QObject> root = core::AppNavigator::registeredOn(qmlEngine(self));
    const QString warning = self->text("shortcut_logout_cleanup_warning");
    const auto auth = navigator->container().notifier(auth::authNotifierProvider);
    auto signingOut = auth->logout();
    const vpn::AccountRuntimeCleanupResult result = co_await std::move(signingOut);

    // The warning is due even if the page went during the sign-out, so it comes before the test of
    // alive and uses only locals. root is a QPointer and turns null if the navigator is destroyed.
    if (signOutNeedsCleanupWarning(result) && root) {
        if (auto* app = dynamic_cast<core::AppNavigator*>(root.data())) app->showSnackBar(warning);
    }
    if (!*alive) co_return;
    self->loggingOut_ = false;
    // The shell leaves "/home" itself once the account is gone; only when the page is still
    // the top route after the sign-out (nobody routed) does it go to the start route.
    navigator = core::AppNavigator::of(self);
    // The page item and the navigator are fetched afresh, since the sign-out may have changed the
    // routes. If another route already lies on top, nothing is replaced.
    QQuickItem* page = self->pageItem();
    if (navigator != nullptr && page != nullptr &&
        navigator->isTopmostRoute(navigator->pageRouteOf(page)))
        navigator->replaceRoute(QStringLiteral("/"));
}

}  // namespace zorv::settings
