/*
 * Keeps the state behind the anti-phishing page and carries out its actions. Provider values,
 * store contents and the notification permission are collected in input_,
 * buildAntiPhishingPageView turns them into view_, and viewChanged announces the result. start()
 * has to find the container first; until then loads and actions return without effect. Actions
 * that change the lists or the main switch pass through runAction, one at a time, and a reload
 * follows when they succeed. The work runs in static coroutines that can outlive the page, so they
 * carry self and alive and test both before touching it.
 */
#include "client/features/anti_phishing/pages/anti_phishing_page_controller.h"

#include <QDebug>
#include <QVariantMap>
#include <exception>
#include <utility>

#include "client/core/app_lifecycle_provider.h"
#include "client/core/app_navigator.h"
#include "client/features/anti_phishing/anti_phishing_settings.h"
#include "client/features/anti_phishing/blocklist_updater.h"
#include "client/l10n/s.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::anti_phishing {

namespace {

constexpr const char* kTag = "AntiPhishingPage";
constexpr char kConfirmationDialogType[] = "ConfirmationDialog";
constexpr char kNoticeDialogType[] = "NoticeDialog";

using Authorization = vpn::ControlErrorNotificationAuthorization;

// Sets the IDN switch; keeps its holder alive while the write runs.
QCoro::Task<void> setIdn(std::shared_ptr<AntiPhishingIdnAlertsNotifier> notifier, bool on) {
    auto task = notifier->set(on);
    co_await std::move(task);
}

QCoro::Task<void> notifyNative(AntiPhishingNativeInvoker native) {
    auto task = notifyAntiPhishingTunnel(std::move(native));
    co_await std::move(task);
}

}  // namespace

// The view is built here once so that the getters have something to return before start() runs.
AntiPhishingPageController::AntiPhishingPageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {
    view_ = buildAntiPhishingPageView(input_, language(), zone_);
}

// The shared flag is cleared first, so coroutines still running see that the page is going. A
// QPointer alone would not do: it becomes null only in the QObject destructor, after this class's
// members are gone.
AntiPhishingPageController::~AntiPhishingPageController() {
    *alive_ = false;
    // The provider callbacks capture a bare this, so the subscriptions must end before the members
    // they write to.
    availableSubscription_.close();
    switchSubscription_.close();
    idnSubscription_.close();
}

void AntiPhishingPageController::setLocale(const QLocale& locale) {
    // An unchanged locale causes no rebuild and no signal.
    if (locale == locale_) return;
    locale_ = locale;
    rebuild();
}

void AntiPhishingPageController::setTimeZone(const QTimeZone& zone) {
    // Alone among the inputs of the view, zone and locale are held outside input_, so a change
    // needs an explicit rebuild. Unlike the locale, an equal zone rebuilds too.
    zone_ = zone;
    rebuild();
}

// View texts, snack bars and dialogs all take their language from here and therefore agree.
QString AntiPhishingPageController::language() const {
    return l10n::STexts::interfaceLocaleOf(locale_).tag();
}

// Has to follow a change to input_, as the getters read view_ only. The new view is in place
// before the signal, so a slot that reads back at once gets the new values.
void AntiPhishingPageController::rebuild() {
    view_ = buildAntiPhishingPageView(input_, language(), zone_);
    emit viewChanged();
}

// The map keys are the names by which the receiver reads a tile, and some differ from the field
// names, such as showAdd. The tile's time is not exported, which is why acknowledge() looks the
// tile up again by domain.
QVariantList AntiPhishingPageController::alerts() const {
    QVariantList list;
    for (const AntiPhishingAlertTile& tile : view_.alerts) {
        list.push_back(QVariantMap{{QStringLiteral("key"), tile.key},
                                   {QStringLiteral("domain"), tile.domain},
                                   {QStringLiteral("title"), tile.title},
                                   {QStringLiteral("subtitle"), tile.subtitle},
                                   {QStringLiteral("read"), tile.read},
                                   {QStringLiteral("showAdd"), tile.showAddToWhitelist},
                                   {QStringLiteral("showAcknowledge"), tile.showAcknowledge}});
    }
    return list;
}

QVariantList AntiPhishingPageController::userWhitelist() const {
    QVariantList list;
    for (const AntiPhishingDomainTile& tile : view_.userWhitelist) {
        list.push_back(QVariantMap{{QStringLiteral("domain"), tile.domain},
                                   {QStringLiteral("title"), tile.title}});
    }
    return list;
}

QVariantList AntiPhishingPageController::records() const {
    QVariantList list;
    for (const AntiPhishingRecordTile& tile : view_.records) {
        list.push_back(QVariantMap{{QStringLiteral("title"), tile.title},
                                   {QStringLiteral("subtitle"), tile.subtitle}});
    }
    return list;
}

// ---- following the providers ----------------------------------------------------------------

void AntiPhishingPageController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // A second call does nothing, so no provider is subscribed twice. Without a navigator
    // container_ stays null, and start() can be called again later.
    if (container_ != nullptr || navigator == nullptr) return;
    container_ = &navigator->container();
    providers::ProviderContainer& c = *container_;

    // With fireImmediately the callback also runs for the current value, so input_ is filled
    // without waiting for a change.
    availableSubscription_ = c.listen(antiPhishingAvailableProvider,
                                      [this](const std::optional<bool>&, const bool& next) {
                                          input_.available = next;
                                          rebuild();
                                      },
                                      {.fireImmediately = true});
    switchSubscription_ = c.listen(antiPhishingSwitchProvider,
                                   [this](const auto&, const providers::AsyncValue<bool>& next) {
                                       // A missing value is stored as nullopt and not as false, so
                                       // the view can tell "not known" from "off".
                                       const bool* value = next.valueOrNull();
                                       input_.switchValue =
                                           value ? std::optional<bool>(*value) : std::nullopt;
                                       rebuild();
                                   },
                                   {.fireImmediately = true});
    idnSubscription_ = c.listen(antiPhishingIdnAlertsProvider,
                                [this](const auto&, const providers::AsyncValue<bool>& next) {
                                    const bool* value = next.valueOrNull();
                                    input_.idnValue =
                                        value ? std::optional<bool>(*value) : std::nullopt;
                                    rebuild();
                                },
                                {.fireImmediately = true});

    // The shared pointer is kept in a member so that the lifecycle object stays alive as long as
    // the page listens to it.
    lifecycle_ = c.read(core::appLifecycleProvider);
    if (lifecycle_) {
        connect(lifecycle_.get(), &sys::AppLifecycle::stateChanged, this,
                [this](sys::LifecycleState state) {
                    // The user may have changed the notification permission in the system settings
                    // while the app was in the background, so it is read again on return.
                    if (state == sys::LifecycleState::Resumed) readAuthorization();
                });
    }
    reload();
}

// Starts a fresh read of permission and store without cancelling a load that is still running.
void AntiPhishingPageController::reload() {
    if (container_ == nullptr) return;
    readAuthorization();
    // loads_ counts the loads under way, while the generation marks the newest. After two quick
    // calls loads_ is 2 and the generations are 1 and 2: only load 2 may publish, whichever ends
    // first, and loads_ returns to 0 when both are done.
    ++loads_;
    const std::uint64_t generation = ++loadGeneration_;
    // view_ has not changed at this point, but loads_ has, so listeners are told.
    emit viewChanged();
    async::spawn(kTag, loadData(this, alive_, container_, generation));
}

// Reads everything the page shows from the store and publishes it in one piece. The container is a
// plain pointer and must stay valid while this runs.
QCoro::Task<void> AntiPhishingPageController::loadData(QPointer<AntiPhishingPageController> self,
                                                       std::shared_ptr<bool> alive,
                                                       providers::ProviderContainer* container,
                                                       std::uint64_t generation) {
    std::optional<AntiPhishingPageData> data;
    std::exception_ptr failure;
    try {
        auto storeTask = container->future(antiPhishingStoreProvider);
        std::optional<AntiPhishingStore> store = co_await std::move(storeTask);
        // Without a store data stays empty, and that emptiness is published like any other result.
        if (store && *alive) {
            // The reads are collected in a local and moved to data only after the last one
            // succeeded, so the page never gets a half-filled set.
            AntiPhishingPageData read;
            auto records = store->readRecords();
            read.records = co_await std::move(records);
            auto acknowledged = store->readAcknowledged();
            read.acknowledged = co_await std::move(acknowledged);
            auto user = store->readUserWhitelist();
            read.userWhitelist = co_await std::move(user);
            auto manifest = store->readBlocklistManifest();
            read.manifest = co_await std::move(manifest);
            auto published = store->readPublishedWhitelist();
            read.publishedWhitelist = co_await std::move(published);
            auto passes = store->readWhitelistPasses();
            read.whitelistPasses = co_await std::move(passes);
            data = std::move(read);
        }
    } catch (...) {
        // Held back, not passed on at once, because the load counter still has to be lowered
        // below.
        failure = std::current_exception();
    }
    if (!*alive || self == nullptr) co_return;
    // Lowered for failed and outdated loads too; otherwise the count would never return to 0.
    --self->loads_;
    // A newer load publishes its own result; a failed one keeps what the page shows.
    if (failure == nullptr && generation == self->loadGeneration_)
        self->input_.data = std::move(data);
    self->rebuild();
    // Rethrown only after the page is in order again, so the failure still reaches the spawned
    // task's owner. If the page is gone, the return above drops it.
    if (failure != nullptr) std::rethrow_exception(failure);
}

void AntiPhishingPageController::readAuthorization() {
    if (container_ == nullptr) return;
    async::spawn(kTag, readAuthorizationTask(this, alive_, container_));
}

// Has no generation check: when two reads overlap, the one that finishes last sets the value. If
// the read throws, the page keeps the authorization it had.
QCoro::Task<void> AntiPhishingPageController::readAuthorizationTask(
    QPointer<AntiPhishingPageController> self, std::shared_ptr<bool> alive,
    providers::ProviderContainer* container) {
    // A local copy in the coroutine's frame, so the object whose read() is awaited lasts until the
    // answer is there.
    const AntiPhishingNotificationPermission permission =
        container->read(antiPhishingNotificationPermissionProvider);
    auto task = permission.read();
    const Authorization authorization = co_await std::move(task);
    if (!*alive || self == nullptr) co_return;
    self->input_.authorization = authorization;
    self->rebuild();
}

// ---- actions ------------------------------------------------------------------------------

void AntiPhishingPageController::setSwitch(bool on) {
    // Asking for the state already shown is ignored, so a control that reports back its own update
    // starts no action.
    if (!view_.switchEnabled || on == view_.switchOn) return;
    runAction({on ? Action::switchOn : Action::switchOff, {}, {}});
}

// Does not go through runAction: it sets no busy flag and triggers no reload, as the new value
// comes back through the subscription made in start(). It is still refused while an action runs.
void AntiPhishingPageController::setIdnAlerts(bool on) {
    if (container_ == nullptr || !view_.idnVisible || input_.busy || on == view_.idnOn) return;
    async::spawn(kTag, setIdn(container_->notifier(antiPhishingIdnAlertsProvider), on));
}

void AntiPhishingPageController::openNotificationSettings() {
    if (container_ == nullptr) return;
    async::spawn(kTag, openSettingsTask(this, alive_, container_));
}

void AntiPhishingPageController::checkLists() {
    if (!view_.updateEnabled) return;
    runAction({Action::listCheck, {}, {}});
}

// The request carries the time of the tile on show along with the domain. A domain with no tile
// that offers acknowledging is ignored.
void AntiPhishingPageController::acknowledge(const QString& domain) {
    for (const AntiPhishingAlertTile& tile : view_.alerts) {
        if (tile.domain == domain && tile.showAcknowledge) {
            runAction({Action::acknowledge, domain, tile.time});
            return;
        }
    }
}

void AntiPhishingPageController::addToWhitelist(const QString& domain) {
    runAction({Action::addToWhitelist, domain, {}});
}

void AntiPhishingPageController::removeFromWhitelist(const QString& domain) {
    runAction({Action::remove, domain, {}});
}

void AntiPhishingPageController::runAction(Request request) {
    // One action at a time: whatever is asked for while one runs is dropped.
    if (container_ == nullptr || input_.busy) return;
    // Must be set before the spawn: a QCoro task starts running when called and may finish without
    // suspending, and performAction's reset would then come before this line and leave the page
    // busy for good.
    input_.busy = true;
    rebuild();
    async::spawn(kTag, performAction(this, alive_, container_, std::move(request)));
}

// Without a navigator the message is dropped.
void AntiPhishingPageController::showMessage(const char* key) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator != nullptr)
        navigator->showSnackBar(l10n::S::of(language(), QString::fromLatin1(key)));
}

// Frame around each action: it catches what actionBody throws and then frees the page for the next
// one. An early return in actionBody counts as success, so a refused permission or a failed list
// check is followed by a reload as well.
QCoro::Task<void> AntiPhishingPageController::performAction(
    QPointer<AntiPhishingPageController> self, std::shared_ptr<bool> alive,
    providers::ProviderContainer* container, Request request) {
    bool succeeded = false;
    try {
        // self, alive and container are copied, not moved, because they are needed again after the
        // await.
        auto task = actionBody(self, alive, container, std::move(request));
        co_await std::move(task);
        succeeded = true;
    } catch (...) {
        // The failure ends here: the page stays usable and shows what the store holds.
        qWarning("[%s] action_failed", kTag);
    }
    if (!*alive || self == nullptr) co_return;
    // Cleared after success and failure alike; if it stayed set, runAction would drop all later
    // requests.
    self->input_.busy = false;
    self->rebuild();
    // Comes after the reset and fetches what the action changed in the store.
    if (succeeded) self->reload();
}

QCoro::Task<void> AntiPhishingPageController::actionBody(QPointer<AntiPhishingPageController> self,
                                                         std::shared_ptr<bool> alive,
                                                         providers::ProviderContainer* container,
                                                         Request request) {
    // The two switch actions are handled before the store is opened, since they work on the
    // container alone.
    if (request.action == Action::switchOn) {
        auto task = switchOnBody(self, alive, container);
        co_await std::move(task);
        co_return;
    }
    if (request.action == Action::switchOff) {
        auto task = disableAntiPhishing(*container);
        co_await std::move(task);
        co_return;
    }
    auto storeTask = container->future(antiPhishingStoreProvider);
    const std::optional<AntiPhishingStore> store = co_await std::move(storeTask);
    // With no store the action ends quietly, without a message.
    if (!store || !*alive) co_return;
    switch (request.action) {
        case Action::listCheck: {
            // updateBlocklistAndNotify sends the reload request itself, so this case has no
            // notifyNative, unlike the two allow-list cases below.
            auto update =
                updateBlocklistAndNotify(*store, BlocklistUpdateContext::from(*container));
            const BlocklistUpdateResult result = co_await std::move(update);
            if (!*alive || self == nullptr) co_return;
            // The failure text also covers a partial success: if one list was updated and the
            // other failed, the combined result is failed.
            self->showMessage(result == BlocklistUpdateResult::failed    ? "ap_lists_failed"
                              : result == BlocklistUpdateResult::updated ? "ap_lists_updated"
                                                                         : "ap_lists_up_to_date");
            co_return;
        }
        case Action::acknowledge: {
            // Nothing is sent to the native side here; the reload that follows the action shows
            // the change on the page.
            auto task = store->acknowledge(request.domain, request.time);
            co_await std::move(task);
            co_return;
        }
        case Action::addToWhitelist: {
            // The write is awaited before the notification goes out, as that makes the native
            // check read the store again and it must find the new entry.
            auto task = store->addToUserWhitelist(request.domain);
            co_await std::move(task);
            // Spawned and not awaited, so the action, and with it the busy state, ends without
            // waiting for the native reply.
            async::spawn(kTag, notifyNative(container->read(antiPhishingNativeProvider)));
            co_return;
        }
        case Action::remove: {
            // Same order as for adding: store first, then the notification.
            auto task = store->removeFromUserWhitelist(request.domain);
            co_await std::move(task);
            async::spawn(kTag, notifyNative(container->read(antiPhishingNativeProvider)));
            co_return;
        }
        // Both were dealt with above; they are listed so that the switch names every action.
        case Action::switchOn:
        case Action::switchOff:
            co_return;
    }
}

// Supplies the dialogs, while enableAntiPhishing decides which of them to show and when.
QCoro::Task<void> AntiPhishingPageController::switchOnBody(
    QPointer<AntiPhishingPageController> self, std::shared_ptr<bool> alive,
    providers::ProviderContainer* container) {
    AntiPhishingPermissionPrompts prompts;
    // Each prompt captures self and alive by value, since it may be called after the page has been
    // destroyed; ask() then answers false.
    prompts.request = [self, alive]() { return ask(self, alive, Prompt::request); };
    prompts.settings = [self, alive]() { return ask(self, alive, Prompt::settings); };
    prompts.unavailable = [self, alive]() { return ask(self, alive, Prompt::unavailable); };
    std::optional<AntiPhishingEnableResult> result;
    try {
        auto task = enableAntiPhishing(*container, std::move(prompts));
        result = co_await std::move(task);
    } catch (const WhitelistDownloadException&) {
        result.reset();
    }
    if (!*alive || self == nullptr) co_return;
    if (!result) {
        self->showMessage("ap_whitelist_failed");
        co_return;
    }
    // A denial is a regular result and not an exception, so the steps after it still run.
    if (*result == AntiPhishingEnableResult::denied) self->showMessage("ap_notify_denied");
    // Read again whatever the result, because the prompts may have led the user to change the
    // permission.
    self->readAuthorization();
}

// Shows one of the three dialogs and waits for its result. True means confirmed with the page
// still there; a cancelled dialog, a missing navigator and a destroyed page all give false.
QCoro::Task<bool> AntiPhishingPageController::ask(QPointer<AntiPhishingPageController> self,
                                                  std::shared_ptr<bool> alive, Prompt prompt) {
    if (!*alive || self == nullptr) co_return false;
    core::AppNavigator* navigator = core::AppNavigator::of(self.data());
    if (navigator == nullptr) co_return false;
    // Taken once, so all texts of a dialog are in the same language.
    const QString tag = self->language();
    const auto text = [&tag](const char* key) {
        return l10n::S::of(tag, QString::fromLatin1(key));
    };
    core::AppNavigator::DialogRouteId id = 0;
    // The notice has a single button; the other two prompts share a dialog with cancel and confirm
    // and differ only in texts and object names.
    if (prompt == Prompt::unavailable) {
        const QVariantMap properties{
            {QStringLiteral("objectName"), QStringLiteral("antiPhishing.unavailableDialog")},
            {QStringLiteral("title"), text("ap_notify_title")},
            {QStringLiteral("body"), text("ap_notify_unavailable_body")},
            {QStringLiteral("buttonText"), text("ap_notify_ok")},
            {QStringLiteral("buttonObjectName"),
             QStringLiteral("antiPhishing.unavailableDialog.ok")},
        };
        id = navigator->showDialog(QString::fromLatin1(kNoticeDialogType), properties);
    } else {
        const bool request = prompt == Prompt::request;
        // The buttons' object names are derived from this one, for example
        // antiPhishing.requestDialog.confirm.
        const QString name = request ? QStringLiteral("antiPhishing.requestDialog")
                                     : QStringLiteral("antiPhishing.settingsDialog");
        const QVariantMap properties{
            {QStringLiteral("objectName"), name},
            {QStringLiteral("title"), text("ap_notify_title")},
            {QStringLiteral("body"),
             text(request ? "ap_notify_request_body" : "ap_notify_settings_body")},
            {QStringLiteral("cancelText"),
             text(request ? "ap_notify_not_now" : "ap_notify_cancel")},
            {QStringLiteral("confirmText"),
             text(request ? "ap_notify_continue" : "ap_notify_open_settings")},
            {QStringLiteral("cancelObjectName"), name + QStringLiteral(".cancel")},
            {QStringLiteral("confirmObjectName"), name + QStringLiteral(".confirm")},
            {QStringLiteral("initialFocus"), QStringLiteral("confirm")},
        };
        id = navigator->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    }
    // 0 stands for a dialog that was not opened, so there is no result to wait for.
    if (id == 0) co_return false;
    auto wait = navigator->dialogResult(id);
    const std::optional<bool> answer = co_await std::move(wait);
    // A dialog that ended without an answer gives an empty optional, which does not equal true.
    // The page is tested again because it may have gone while the dialog was open.
    co_return answer == true && *alive&& self != nullptr;
}

// Reads the authorization when openSettings() completes; the Resumed handler set up in start()
// reads it once more when the app returns to the front.
QCoro::Task<void> AntiPhishingPageController::openSettingsTask(
    QPointer<AntiPhishingPageController> self, std::shared_ptr<bool> alive,
    providers::ProviderContainer* container) {
    const AntiPhishingNotificationPermission permission =
        container->read(antiPhishingNotificationPermissionProvider);
    auto task = permission.openSettings();
    co_await std::move(task);
    if (!*alive || self == nullptr) co_return;
    self->readAuthorization();
}

}  // namespace zorv::anti_phishing
