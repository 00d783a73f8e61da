/*
 * Drives the disclosure, welcome and login screens: QML calls an invokable, which spawns a static
 * coroutine, and the results return as property changes, signals or route changes. Each coroutine
 * gets the raw controller pointer and a shared alive flag. The flag outlives the controller, so it
 * must be tested after a wait before the pointer is used again. Routes and the provider container
 * are both looked up through the root view, and without one the screens do nothing.
 */
#include "client/features/auth/pages/auth_page_controllers.h"

#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "client/app/root_view.h"
#include "client/core/url_opener_provider.h"
#include "client/core/website_link.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/shared/network/geo_detector.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/system/device_info.h"

namespace zorv::auth {

namespace {

constexpr const char* kTag = "Auth";
constexpr char kGenericErrorKey[] = "err_generic";

providers::ProviderContainer* containerOf(const QObject* object) {
    app::RootViewState* root = app::RootViewState::of(object);
    return root == nullptr ? nullptr : &root->container();
}

// Does nothing without a root view or for an action other than the three tested here.
void navigate(const QObject* object, const char* action, const QString& route) {
    app::RootViewState* root = app::RootViewState::of(object);
    if (root == nullptr) return;
    if (qstrcmp(action, "replace") == 0) root->replaceRoute(route);
    if (qstrcmp(action, "push") == 0) root->pushRoute(route);
    if (qstrcmp(action, "reset") == 0) root->resetToRoute(route);
}

// Opening a page never reports a failure to the user.
void openExternal(const QObject* object, const QString& url) {
    try {
        if (auto* container = containerOf(object))
            container->read(core::urlOpenerProvider)->open(QUrl(url));
    } catch (...) {
    }
}

// Takes the detector by value so that the coroutine frame owns it: the caller's temporary pointer
// is gone long before detect() finishes.
QCoro::Task<vpn::GeoRegion> detectWith(std::shared_ptr<vpn::GeoDetector> detector) {
    const vpn::GeoRegion region = co_await detector->detect();
    co_return region;
}

// The future is a by-value parameter, so the frame keeps its own handle while it waits.
QCoro::Task<void> waitFor(async::Future<void> closed) {
    co_await closed;
}

}  // namespace

// Each detect() call builds a new detector, while lastSource() is static and can still be asked
// once that detector is gone.
const providers::Provider<WelcomeRegionDetection> welcomeRegionDetectionProvider{
    "welcomeRegionDetection", [](providers::Ref&) {
        return WelcomeRegionDetection{
            []() { return detectWith(std::make_shared<vpn::GeoDetector>()); },
            []() { return vpn::GeoDetector::lastSource(); }};
    }};

QString welcomeVersionText() {
    const sys::AppVersion version = sys::builtAppVersion();
    return QStringLiteral("v") + version.version + QStringLiteral(" (") + version.buildNumber +
           QStringLiteral(") · ") + QString::fromLatin1(kBuildVariant);
}

// ---- disclosure ----------------------------------------------------------------------------

DisclosureController::DisclosureController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

DisclosureController::~DisclosureController() {
    *alive_ = false;
}

void DisclosureController::accept() {
    async::spawn(kTag, onContinue(this, alive_));
}

void DisclosureController::openPrivacyPolicy() {
    openExternal(this, core::privacyPageUrl());
}

QCoro::Task<void> DisclosureController::onContinue(DisclosureController* self,
                                                   std::shared_ptr<bool> alive) {
    try {
        if (auto* container = containerOf(self))
            acceptDisclosure(*container->read(shared::preferencesProvider));
    } catch (...) {
        // The write's result is not checked: the user goes on either way.
    }
    if (!*alive) co_return;
    navigate(self, "replace", QStringLiteral("/welcome"));
}

// ---- welcome -------------------------------------------------------------------------------

WelcomeController::WelcomeController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The order matters: the flag is cleared before the completers fire, because completing one may
// resume init(), which must already see the screen as gone. Closing the subscription keeps its
// listener from being called with a dead pointer.
WelcomeController::~WelcomeController() {
    *alive_ = false;
    trailSubscription_.close();
    // Lets a sequence waiting on a dialog end (it sees the screen is gone).
    if (keychainClosed_) keychainClosed_->complete();
    if (offlineClosed_) offlineClosed_->complete();
}

providers::ProviderContainer* WelcomeController::container() const {
    return containerOf(this);
}

void WelcomeController::start() {
    // started_ is set only once a container is found, so a call made too early can be repeated. It
    // also lets init() dereference the container without a test.
    if (started_ || container() == nullptr) return;
    started_ = true;
    async::spawn(kTag, init(this, alive_));
}

void WelcomeController::keychainPromptClosed() {
    if (keychainClosed_) keychainClosed_->complete();
}

void WelcomeController::offlineDialogClosed() {
    if (offlineClosed_) offlineClosed_->complete();
}

void WelcomeController::signUp() {
    openExternal(this, core::getWebsiteUrl());
}

void WelcomeController::logIn() {
    navigate(this, "push", QStringLiteral("/login"));
}

void WelcomeController::openPrivacyPolicy() {
    openExternal(this, core::privacyPageUrl());
}

// One-way: ready never returns to false, so readyChanged is emitted at most once per controller.
void WelcomeController::setReady() {
    if (ready_) return;
    ready_ = true;
    emit readyChanged();
}

// Joins the codes for display: KC, CN and →home become "KC · CN · →home". An unchanged text emits
// nothing.
void WelcomeController::setTrail(const std::vector<QString>& codes) {
    QStringList list;
    for (const QString& code : codes) list << code;
    const QString joined = list.join(QStringLiteral(" · "));
    if (joined == trail_) return;
    trail_ = joined;
    emit trailChanged();
}

// Steps in order: start the region detection, show the keychain notice, await the region, restore
// the session, then branch. Without an account the screen becomes ready for sign-up or login; with
// one, the offline dialog comes first if needed, then home. The trail gains a code at each stage,
// so its last entry shows how far a start got.
QCoro::Task<void> WelcomeController::init(WelcomeController* self, std::shared_ptr<bool> alive) {
    providers::ProviderContainer& container = *self->container();
    const auto trail = container.notifier(startupTrailProvider);
    // Subscribed before the reset below, so the screen follows the trail from its current value
    // onwards. The listener holds a plain pointer, which is why the subscription is a member
    // closed in the destructor.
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

        // A detection that failed while the notice was open throws here, not earlier, and so
        // reaches the catch below.
        const vpn::GeoRegion detected = co_await std::move(region);
        if (!*alive) co_return;
        const bool china = detected == vpn::GeoRegion::china;
        trail->add(china ? QStringLiteral("CN") : QStringLiteral("GL"));
        const auto facts = container.read(startupDiagnosticsProvider);
        facts->region = china ? "china" : "global";
        if (const auto source = detection.lastSource()) {
            facts->regionSource = std::string(vpn::wireName(*source));
        } else {
            // Clears the source so that the region just stored is not paired with one from another
            // decision.
            facts->regionSource.reset();
        }

        co_await auth->restoreSession();
    } catch (...) {
        failed = true;
    }
    // Reached after success and failure alike, so it stands before any further use of self.
    if (!*alive || self->navigated_) co_return;
    if (failed) {
        // The restore or the detection gave up with an error of its own: instead of a spinner
        // that never ends, say so and offer the ways on.
        self->errorKey_ = QString::fromLatin1(kGenericErrorKey);
        // The key is set before ready, so the controls never appear without the reason for the
        // failure.
        emit self->errorKeyChanged();
        self->setReady();
        co_return;
    }

    if (!auth->account()) {
        trail->add(QStringLiteral("→welcome"));
        self->setReady();
        co_return;
    }
    if (auth->isOffline()) {
        // The completer must exist before the signal: offlineDialogClosed() ignores a call without
        // one, and a slot may answer while the signal is still being emitted.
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
    // On a timer of the screen's own: nothing is left waiting once the screen is gone.
    QTimer::singleShot(kHomeDelay, this, [this]() {
        if (navigated_) return;
        navigated_ = true;
        navigate(this, "replace", QStringLiteral("/home"));
    });
}

QCoro::Task<void> WelcomeController::showKeychainPromptIfNeeded(WelcomeController* self,
                                                                std::shared_ptr<bool> alive) {
    // The notice never stops the sequence: any failure on the way is dropped.
    try {
        const auto preferences = self->container()->read(shared::preferencesProvider);
        const QString key = QString::fromLatin1(kKeychainPromptShownPreference);
        // A missing preference counts as not shown yet, so a first start gets the notice.
        if (preferences->getBool(key).value_or(false) || !*alive) co_return;
        self->keychainClosed_.emplace();
        const async::Future<void> closed = self->keychainClosed_->future();
        emit self->keychainPromptRequested();
        co_await waitFor(closed);
        if (!*alive) co_return;
        // Written only after the user closed the notice; if the screen goes away first, the next
        // start shows it again.
        preferences->setBool(key, true);
    } catch (...) {
    }
}

// ---- login ---------------------------------------------------------------------------------

LoginController::LoginController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

LoginController::~LoginController() {
    *alive_ = false;
}

void LoginController::start() {
    if (started_ || containerOf(this) == nullptr) return;
    started_ = true;
    async::spawn(kTag, readSavedEmail(this, alive_));
}

void LoginController::setLoading(bool loading) {
    // Equal values are dropped here and in setErrorKey(), so QML is notified only of real changes.
    if (loading_ == loading) return;
    loading_ = loading;
    emit loadingChanged();
}

void LoginController::setErrorKey(const QString& key) {
    if (errorKey_ == key) return;
    errorKey_ = key;
    emit errorKeyChanged();
}

QCoro::Task<void> LoginController::readSavedEmail(LoginController* self,
                                                  std::shared_ptr<bool> alive) {
    std::optional<QString> email;
    try {
        const auto storage = containerOf(self)->read(shared::secureStorageProvider);
        email = co_await storage->readEmail();
    } catch (...) {
        co_return;  // the field stays empty
    }
    // The flag is tested first because the signal is emitted through self. An empty saved address
    // is treated like none.
    if (!*alive || !email || email->isEmpty()) co_return;
    emit self->savedEmailLoaded(*email);
}

void LoginController::submit(const QString& email, const QString& password) {
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty() || password.isEmpty()) return;
    // A second Enter while a sign-in runs must not start another one beside it.
    if (loading_ || containerOf(this) == nullptr) return;
    // Both are set before the spawn, since the coroutine may run at once and its own results must
    // come last. Clearing the key also lets the same error be announced again on a second failed
    // attempt.
    setLoading(true);
    setErrorKey(QString());
    async::spawn(kTag, signIn(this, alive_, trimmed, password));
}

// The e-mail and password are taken by value, as references to the caller's strings would not
// survive the wait.
QCoro::Task<void> LoginController::signIn(LoginController* self, std::shared_ptr<bool> alive,
                                          QString email, QString password) {
    std::optional<std::string> errorKey;
    try {
        const auto auth = containerOf(self)->notifier(authNotifierProvider);
        errorKey = co_await auth->login(email, password);
    } catch (...) {
        // A failure outside the sign-in's own error keys still ends the spinner.
        errorKey = kGenericErrorKey;
    }
    if (!*alive) co_return;
    // No key means success. Loading stays true on this path, so submit() keeps refusing input
    // while the screen is being left.
    if (!errorKey) {
        navigate(self, "reset", QStringLiteral("/home"));
        co_return;
    }
    // Loading ends before the key is published, so a handler of the error can already submit
    // again.
    self->setLoading(false);
    self->setErrorKey(QString::fromStdString(*errorKey));
}

}  // namespace zorv::auth
