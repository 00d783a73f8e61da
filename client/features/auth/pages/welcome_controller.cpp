/*
 * Drives the welcome screen's start-up as one coroutine: region detection runs alongside the
 * keychain notice, then the stored session is restored, and the outcome either shows the controls
 * or leads home. Dialogs are awaited through completers: the sequence creates one, emits a request
 * signal, and goes on when the screen's closing call or the destructor completes it. After a wait
 * the alive flag is tested before the controller is used again. Step codes reach the screen
 * through a subscription to the trail provider.
 */
#include "client/features/auth/pages/welcome_controller.h"

#include <QStringList>

#include "client/core/app_navigator.h"
#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/shared/network/geo_detector.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/system/device_info.h"

namespace zorv::auth {

namespace {

// The coroutine frame owns the detector, since detect() works on it across the wait and the caller
// keeps no reference.
QCoro::Task<vpn::GeoRegion> detectWith(std::shared_ptr<vpn::GeoDetector> detector) {
    const vpn::GeoRegion region = co_await detector->detect();
    co_return region;
}

QCoro::Task<void> waitFor(async::Future<void> closed) {
    co_await closed;
}

}  // namespace

const providers::Provider<WelcomeRegionDetection> welcomeRegionDetectionProvider{
    "welcomeRegionDetection", [](providers::Ref&) {
        // The source is asked of the class, not of an instance, because the detector made for the
        // detection is gone once its coroutine ends.
        return WelcomeRegionDetection{
            []() { return detectWith(std::make_shared<vpn::GeoDetector>()); },
            []() { return vpn::GeoDetector::lastSource(); }};
    }};

const providers::Provider<async::Clock*> welcomeClockProvider{
    "welcomeClock", [](providers::Ref&) { return async::Clock::system().get(); }};

QString welcomeVersionText() {
    const sys::AppVersion version = sys::builtAppVersion();
    return QStringLiteral("v") + version.version + QStringLiteral(" (") + version.buildNumber +
           QStringLiteral(") · ") + QString::fromLatin1(kBuildVariant);
}

WelcomeController::WelcomeController(QObject* parent) : AuthPageController(parent) {}

WelcomeController::~WelcomeController() {
    // This comes before the completions below, because completing a dialog may resume the
    // sequence, which must then find the alive flag lowered.
    markGone();
    trailSubscription_.close();
    // Lets a sequence waiting on a dialog end (it sees the screen is gone).
    if (keychainClosed_) keychainClosed_->complete();
    if (offlineClosed_) offlineClosed_->complete();
}

void WelcomeController::start() {
    if (started_ || container() == nullptr) return;
    started_ = true;
    async::spawn(kTag, init(this, alive()));
}

void WelcomeController::keychainPromptClosed() {
    if (keychainClosed_) keychainClosed_->complete();
}

void WelcomeController::offlineDialogClosed() {
    if (offlineClosed_) offlineClosed_->complete();
}

void WelcomeController::signUp() {
    openExternal(core::getWebsiteUrl());
}

void WelcomeController::logIn() {
    if (auto* found = navigator()) found->pushRoute(QStringLiteral("/login"));
}

void WelcomeController::openPrivacyPolicy() {
    openExternal(core::privacyPageUrl());
}

// Ready goes one way: nothing sets it back to false, so the signal is emitted at most once.
void WelcomeController::setReady() {
    if (ready_) return;
    ready_ = true;
    emit readyChanged();
}

// The codes KC and GL become "KC · GL"; a text equal to the shown one emits nothing.
void WelcomeController::setTrail(const std::vector<QString>& codes) {
    QStringList list;
    for (const QString& code : codes) list << code;
    const QString joined = list.join(QStringLiteral(" · "));
    if (joined == trail_) return;
    trail_ = joined;
    emit trailChanged();
}

QCoro::Task<void> WelcomeController::init(WelcomeController* self, std::shared_ptr<bool> alive) {
    providers::ProviderContainer& container = *self->container();
    const auto trail = container.notifier(startupTrailProvider);
    // The callback holds the raw controller, so it is valid only until the destructor closes the
    // subscription. With fireImmediately the codes already in the trail are taken over at once.
    self->trailSubscription_ = container.listen(
        startupTrailProvider,
        [self](const std::optional<std::vector<QString>>&, const std::vector<QString>& codes) {
            self->setTrail(codes);
        },
        {.fireImmediately = true});
    const auto auth = container.notifier(authNotifierProvider);

    bool failed = false;
    try {
        trail->reset();
        container.notifier(startupDiagnosticsProvider)->reset();
        const WelcomeRegionDetection detection = container.read(welcomeRegionDetectionProvider);
        // Runs while the keychain notice is shown.
        QCoro::Task<vpn::GeoRegion> region = detection.detect();

        co_await showKeychainPromptIfNeeded(self, alive);
        if (!*alive) co_return;
        trail->add(QStringLiteral("KC"));

        // The region is awaited only after the notice, so KC stands before CN or GL in the trail
        // however fast the detection was.
        const vpn::GeoRegion detected = co_await std::move(region);
        if (!*alive) co_return;
        const bool china = detected == vpn::GeoRegion::china;
        trail->add(china ? QStringLiteral("CN") : QStringLiteral("GL"));
        const auto facts = container.read(startupDiagnosticsProvider);
        facts->region = china ? "china" : "global";
        // Asked after the detection has ended, as it names the source of the last decision;
        // without one, the fact is cleared so that no older value stays.
        if (const auto source = detection.lastSource()) {
            facts->regionSource = std::string(vpn::wireName(*source));
        } else {
            facts->regionSource.reset();
        }

        co_await auth->restoreSession();
    } catch (...) {
        failed = true;
    }
    // This test also covers the failure path, since an exception can arrive after the screen has
    // gone.
    if (!*alive || self->navigated_) co_return;
    if (failed) {
        // The restore or the detection gave up with an error of its own: instead of a spinner
        // that never ends, say so and offer the ways on.
        self->errorKey_ = QString::fromLatin1(kGenericErrorKey);
        emit self->errorKeyChanged();
        self->setReady();
        co_return;
    }

    // The account is read only after the restore returned, because account() is also empty while
    // the state is loading.
    if (!auth->account()) {
        trail->add(QStringLiteral("→welcome"));
        self->setReady();
        co_return;
    }
    if (auth->isOffline()) {
        // The completer must exist before the signal is emitted: a dialog that answers at once
        // would otherwise find nothing to complete, and the wait would not end.
        self->offlineClosed_.emplace();
        const async::Future<void> closed = self->offlineClosed_->future();
        emit self->offlineDialogRequested();
        co_await waitFor(closed);
        if (!*alive || self->navigated_) co_return;
    }
    trail->add(QStringLiteral("→home"));
    self->goHome();
}

void WelcomeController::goHome() {
    // The timer is the screen's own: nothing is left waiting once the screen is gone.
    providers::ProviderContainer* found = container();
    if (found == nullptr) return;
    homeTimer_ = found->read(welcomeClockProvider)->singleShot(kHomeDelay, [this]() {
        if (navigated_) return;
        navigated_ = true;
        if (core::AppNavigator* root = navigator()) root->replaceRoute(QStringLiteral("/home"));
    });
}

QCoro::Task<void> WelcomeController::showKeychainPromptIfNeeded(WelcomeController* self,
                                                                std::shared_ptr<bool> alive) {
    // The notice never stops the sequence: any failure on the way is dropped.
    try {
        const auto preferences = self->container()->read(shared::preferencesProvider);
        const QString key = QString::fromLatin1(kKeychainPromptShownPreference);
        // A missing preference counts as not shown yet.
        if (preferences->getBool(key).value_or(false) || !*alive) co_return;
        self->keychainClosed_.emplace();
        const async::Future<void> closed = self->keychainClosed_->future();
        emit self->keychainPromptRequested();
        co_await waitFor(closed);
        if (!*alive) co_return;
        // Stored only once the notice was closed with the screen still there; if the screen goes
        // first, the notice appears again on the next run.
        preferences->setBool(key, true);
    } catch (...) {
    }
}

}  // namespace zorv::auth
