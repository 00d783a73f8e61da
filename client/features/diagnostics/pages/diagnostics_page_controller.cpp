/*
 * Runs the diagnostics screen: it keeps the last recorder state read from the service, turns it
 * into view and texts, and sends the user's actions to the service. State enters through reload(),
 * which joins a read already in flight, and leaves through rebuild(), which signals QML when
 * something shown has changed. An action goes through run(), which holds the busy flag, moves the
 * read epoch and finishes on a fresh read. The coroutines are static and carry a copy of alive_,
 * because the page can be destroyed while they wait. start() has to find a navigator before a
 * service or clock exists.
 */
#include "client/features/diagnostics/pages/diagnostics_page_controller.h"

#include <QVariantMap>

#include "client/core/app_lifecycle_provider.h"
#include "client/core/app_navigator.h"
#include "client/features/developer_mode/app_platform.h"
#include "client/l10n/s.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::diagnostics {

namespace {

constexpr const char* kTag = "Diagnostics";
constexpr char kConfirmationDialogType[] = "ConfirmationDialog";

// An action's outcome is not shown: the state is read again after every action.
template <typename T>
QCoro::Task<void> discardResult(QCoro::Task<T> task) {
    // The value is dropped but an exception is not: it leaves this co_await and reaches the
    // handler in run(), which shows the failure message.
    const T ignored = co_await std::move(task);
    (void)ignored;
}

// Gives reload() something its callers can await when there is nothing left to read.
async::Future<void> completedFuture() {
    async::Completer<void> done;
    done.complete();
    return done.future();
}

}  // namespace

const providers::Provider<std::shared_ptr<DiagnosticService>> diagnosticsPageServiceProvider{
    "diagnosticsPageService",
    [](providers::Ref&) { return DiagnosticService::instance().shared_from_this(); }};

const providers::Provider<async::Clock*> diagnosticsPageClockProvider{
    "diagnosticsPageClock", [](providers::Ref&) { return async::Clock::system().get(); }};

DiagnosticsPageController::DiagnosticsPageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {
    // Built once before start(), so the page has its "checking" texts from the beginning; service
    // and clock are still null here, which rebuild() and nowMs() allow for.
    rebuild();
}

DiagnosticsPageController::~DiagnosticsPageController() {
    // Sequences still waiting (a read, an action, a dialog) stop at their next step.
    *alive_ = false;
    // The timer callback captures a bare this without the alive flag, so it must not fire after
    // destruction.
    pollTimer_.cancel();
    if (lifecycle_) QObject::disconnect(lifecycle_.get(), nullptr, this, nullptr);
}

core::AppNavigator* DiagnosticsPageController::navigator() const {
    return core::AppNavigator::of(this);
}

providers::ProviderContainer* DiagnosticsPageController::container() const {
    core::AppNavigator* found = navigator();
    return found ? &found->container() : nullptr;
}

// 0 until start() has stored the clock. The "checking" row shown until then does not use the time.
std::int64_t DiagnosticsPageController::nowMs() const {
    return clock_ ? clock_->wallNowMs() : 0;
}

void DiagnosticsPageController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
    rebuild();
}

// The one place where view_ and texts_ are replaced. Call it after changing state_, flags_,
// locale_ or verb_, otherwise QML keeps the old values.
void DiagnosticsPageController::rebuild() {
    const std::int64_t localDropped = service_ ? service_->localDropped() : 0;
    DiagnosticsView view = deriveDiagnosticsView(state_, flags_, localDropped, nowMs(), verb_);
    DiagnosticsTexts texts = diagnosticsTexts(view, l10n::STexts::interfaceLocaleOf(locale_));
    // The flags are compared separately because QML reads them directly and a change may leave the
    // view equal. While recording, for example, enableEnabled is false whatever consentOpen says,
    // so only the flag shows the difference. A poll that brings nothing new emits no signal.
    const bool same = view == view_ && texts == texts_ && flags_.loaded == shownFlags_.loaded &&
                      flags_.busy == shownFlags_.busy &&
                      flags_.consentOpen == shownFlags_.consentOpen;
    view_ = std::move(view);
    texts_ = std::move(texts);
    shownFlags_ = flags_;
    if (!same) emit viewChanged();
}

// Without a navigator the message is dropped, since there is nowhere to show it.
void DiagnosticsPageController::showSnackBar(const char* key) {
    core::AppNavigator* root = navigator();
    if (root == nullptr) return;
    root->showSnackBar(
        l10n::S::of(l10n::STexts::interfaceLocaleOf(locale_), QString::fromLatin1(key)));
}

// ---- lifecycle -----------------------------------------------------------------------------

void DiagnosticsPageController::start() {
    providers::ProviderContainer* found = container();
    // started_ is set only after a container was found, so a call made too early does nothing and
    // start() can be called again later.
    if (started_ || found == nullptr) return;
    started_ = true;
    providers::ProviderContainer& c = *found;
    service_ = c.read(diagnosticsPageServiceProvider);
    clock_ = c.read(diagnosticsPageClockProvider);
    verb_ = reportVerbFor(c.read(developer::appPlatformProvider));
    // The service, clock and verb are now known, so the report button gets its final text before
    // the first read answers.
    rebuild();

    lifecycle_ = c.read(core::appLifecycleProvider);
    if (lifecycle_) {
        connect(lifecycle_.get(), &sys::AppLifecycle::stateChanged, this,
                [this](sys::LifecycleState state) {
                    // Coming back before the first read has finished, or during an action, needs
                    // no read here: the first read is already on its way and run() ends with one
                    // of its own.
                    if (state == sys::LifecycleState::Resumed && flags_.loaded && !flags_.busy)
                        reload();
                });
    }
    reload();
    if (clock_ != nullptr) {
        pollTimer_ = clock_->periodic(kPollInterval, [this]() {
            // A slow read makes the poll skip its turn. With a read of 12 s, the ticks at 5 s and
            // 10 s do nothing and the one at 15 s reads again.
            if (flags_.loaded && !flags_.busy && !reading_) reload();
        });
    }
}

// ---- reading the state ---------------------------------------------------------------------

async::Future<void> DiagnosticsPageController::reload() {
    if (!*alive_) return completedFuture();
    // Joining callers get the result of a read that may have begun before their call. run() needs
    // a newer one and therefore waits this read out first.
    if (reading_) return reading_->done;
    async::Completer<void> done;
    const std::uint64_t id = ++lastReadId_;
    // The slot is filled before the task is spawned, because the task runs until its first
    // suspension at once and may even finish there.
    reading_ = Reading{id, done.future()};
    // Registered before anyone else waits, so the slot is free again when they resume; a newer
    // read in the slot is left alone.
    done.future().onComplete([this, alive = alive_, id]() {
        if (*alive && reading_ && reading_->id == id) reading_.reset();
    });
    // The task gets the service as its own shared pointer, so the service outlives the page if the
    // read is still waiting.
    async::spawn(kTag, readState(this, alive_, service_, done));
    return done.future();
}

QCoro::Task<void> DiagnosticsPageController::readState(DiagnosticsPageController* self,
                                                       std::shared_ptr<bool> alive,
                                                       std::shared_ptr<DiagnosticService> service,
                                                       async::Completer<void> done) {
    // Remembered before the first wait. If run() moves the epoch meanwhile, the comparison below
    // fails and this result is thrown away.
    const std::uint64_t epoch = self->readEpoch_;
    DiagnosticState next;
    bool failed = service == nullptr;
    if (!failed) {
        try {
            // The service answers a failed read with the unavailable state itself.
            auto reading = service->getState();
            next = co_await std::move(reading);
        } catch (...) {
            failed = true;
        }
    }
    // The controller may have been destroyed during the wait, so self must not be touched before
    // this check.
    if (*alive) {
        if (failed) {
            // Nothing is known any more about the switch; the rest of what was shown stays.
            next = self->state_;
            // With available false the view shows the unknown status, unless a stop is
            // unconfirmed, and enabling is off. The kept byte count still lets existing records be
            // reported.
            next.enabled = false;
            next.available = false;
        }
        // An action that started meanwhile owns the state: only the read after it is shown.
        if (self->readEpoch_ == epoch) {
            self->state_ = next;
            self->flags_.loaded = true;
            self->rebuild();
        }
    }
    // Completed on every path, also when the result was discarded or the page is gone, because
    // run() and other joined callers wait on it.
    done.complete();
}

// ---- actions -------------------------------------------------------------------------------

void DiagnosticsPageController::runAction(Action action) {
    // The coroutine is handed its own copy of alive_, so it can still tell that the controller is
    // gone after the member itself has been destroyed.
    async::spawn(kTag, run(this, alive_, std::move(action)));
}

QCoro::Task<void> DiagnosticsPageController::run(DiagnosticsPageController* self,
                                                 std::shared_ptr<bool> alive, Action action) {
    // An action that arrives while another runs is dropped, not queued. The check and the busy
    // flag below lie before the first wait, so two actions cannot both pass.
    if (!*alive || !self->flags_.loaded || self->flags_.busy) co_return;
    self->flags_.busy = true;
    // A read already in flight can no longer change the state shown.
    ++self->readEpoch_;
    self->rebuild();

    bool failed = false;
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        failed = true;
    }
    // Everything below uses self, which may have been destroyed while the action waited.
    if (!*alive) co_return;
    if (failed) self->showSnackBar("diag_failed");

    // In every case the screen ends on what the recorder reports after the action.
    if (self->reading_) {
        // No read starts while busy is set, so this one began before the action and its result
        // will be dropped. Calling reload() now would merely join it and leave the old state on
        // screen. The future is copied because the slot is emptied when the read completes.
        const async::Future<void> pending = self->reading_->done;
        co_await pending;
        if (!*alive) co_return;
    }
    const async::Future<void> fresh = self->reload();
    co_await fresh;
    if (!*alive) co_return;
    // Cleared only after the fresh read, so the buttons come back together with the state that
    // decides which of them apply.
    self->flags_.busy = false;
    self->rebuild();
}

// Uses self only before its wait and therefore takes no alive flag. Callers must check theirs
// before they go on with the answer.
QCoro::Task<bool> DiagnosticsPageController::confirm(DiagnosticsPageController* self,
                                                     const char* titleKey, const char* bodyKey,
                                                     const char* dialogName) {
    core::AppNavigator* root = self->navigator();
    if (root == nullptr) co_return false;
    const l10n::AppLocale& language = l10n::STexts::interfaceLocaleOf(self->locale_);
    const QString name = QString::fromLatin1(dialogName);
    // The button names derive from the dialog name: "diagnostics.clearDialog" gives
    // "diagnostics.clearDialog.cancel" and "diagnostics.clearDialog.confirm".
    const QVariantMap properties{
        {QStringLiteral("objectName"), name},
        {QStringLiteral("title"), l10n::S::of(language, QString::fromLatin1(titleKey))},
        {QStringLiteral("body"), l10n::S::of(language, QString::fromLatin1(bodyKey))},
        {QStringLiteral("cancelText"), l10n::S::of(language, QStringLiteral("shortcut_cancel"))},
        {QStringLiteral("confirmText"), l10n::S::of(language, QStringLiteral("shortcut_confirm"))},
        {QStringLiteral("cancelObjectName"), name + QStringLiteral(".cancel")},
        {QStringLiteral("confirmObjectName"), name + QStringLiteral(".confirm")},
        {QStringLiteral("initialFocus"), QStringLiteral("cancel")},
    };
    const core::AppNavigator::DialogRouteId id =
        root->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    // An id of 0 means there is no dialog to wait for, so it is treated as a refusal.
    if (id == 0) co_return false;
    auto answering = root->dialogResult(id);
    const std::optional<bool> answer = co_await std::move(answering);
    // Dismissed counts as no.
    co_return answer == true;
}

void DiagnosticsPageController::enable() {
    if (!service_) return;
    // The press is checked against the view last built, so a call that arrives while the button is
    // off has no effect.
    if (!view_.enableEnabled || view_.recordingControls) return;
    async::spawn(kTag, enableFlow(this, alive_));
}

QCoro::Task<void> DiagnosticsPageController::enableFlow(DiagnosticsPageController* self,
                                                        std::shared_ptr<bool> alive) {
    // The button stays off from here until the switch-on has been read back, so a second
    // press cannot open a second consent.
    self->flags_.consentOpen = true;
    self->rebuild();
    auto asking = confirm(self, "diag_enable", "diag_consent", kConsentDialogName);
    const bool confirmed = co_await std::move(asking);
    if (confirmed && *alive) {
        std::shared_ptr<DiagnosticService> service = self->service_;
        Action action = [service]() { return discardResult(service->setRecording(true)); };
        // run() is awaited here, not spawned through runAction(), so that consentOpen stays set
        // until its closing read is done. It also checks loaded and busy again, as time has passed
        // in the dialog.
        auto running = run(self, alive, std::move(action));
        co_await std::move(running);
    }
    if (!*alive) co_return;
    // Reached after a refusal as well as after the action, so the enable button cannot stay
    // locked.
    self->flags_.consentOpen = false;
    self->rebuild();
}

void DiagnosticsPageController::mark() {
    if (!service_) return;
    if (!view_.controlsEnabled || !view_.recordingControls) return;
    std::shared_ptr<DiagnosticService> service = service_;
    // The lambda holds its own service pointer and alive flag, because marking shows a message
    // after its wait and the page may be gone by then.
    runAction([this, alive = alive_, service]() { return markIncident(this, alive, service); });
}

QCoro::Task<void> DiagnosticsPageController::markIncident(
    DiagnosticsPageController* self, std::shared_ptr<bool> alive,
    std::shared_ptr<DiagnosticService> service) {
    auto marking = service->markIncident();
    // If marking throws, the success message is skipped and run() shows "diag_failed" instead. The
    // returned state is not used, as run() reads it again.
    const DiagnosticState marked = co_await std::move(marking);
    (void)marked;
    if (*alive) self->showSnackBar("diag_marked");
}

void DiagnosticsPageController::extend() {
    if (!service_) return;
    if (!view_.controlsEnabled || !view_.recordingControls) return;
    std::shared_ptr<DiagnosticService> service = service_;
    // Differs from switching on by the second argument, and asks for no new consent since a
    // recording is already running.
    runAction([service]() { return discardResult(service->setRecording(true, true)); });
}

void DiagnosticsPageController::stop() {
    if (!service_) return;
    if (!view_.controlsEnabled || !view_.recordingControls) return;
    std::shared_ptr<DiagnosticService> service = service_;
    runAction([service]() { return discardResult(service->setRecording(false)); });
}

void DiagnosticsPageController::report() {
    if (!service_) return;
    // Depends on stored bytes and not on recording, so a report can be made during a recording or
    // after it has stopped.
    if (!view_.reportEnabled) return;
    // The native side shows its own save or share interface; "cancelled" is no failure.
    std::shared_ptr<DiagnosticService> service = service_;
    runAction([service]() { return discardResult(service->exportAndShare()); });
}

void DiagnosticsPageController::clear() {
    if (!service_) return;
    // recordingControls is not asked for, so clearing is possible both while recording and while
    // stopped.
    if (!view_.controlsEnabled) return;
    async::spawn(kTag, clearFlow(this, alive_));
}

QCoro::Task<void> DiagnosticsPageController::clearFlow(DiagnosticsPageController* self,
                                                       std::shared_ptr<bool> alive) {
    auto asking = confirm(self, "diag_clear", "diag_clear_body", kClearDialogName);
    const bool confirmed = co_await std::move(asking);
    // Nothing has been changed up to here, so a refusal or a closed page needs no clean-up.
    if (!confirmed || !*alive) co_return;
    std::shared_ptr<DiagnosticService> service = self->service_;
    Action action = [service]() { return discardResult(service->clearRecords()); };
    auto running = run(self, alive, std::move(action));
    co_await std::move(running);
}

}  // namespace zorv::diagnostics
