#include "client/app/splash_controller.h"

#include "client/app/root_view.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::app {

const providers::Provider<async::Clock*> splashClockProvider{
    "splashClock", [](providers::Ref&) { return async::Clock::system().get(); }};

SplashController::SplashController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

SplashController::~SplashController() {
    *alive_ = false;
}

void SplashController::classBegin() {
    RootViewState* root = RootViewState::of(this);
    if (root == nullptr) return;
    clock_ = root->container().read(splashClockProvider);
    startTime_ = clock_->now();
}

void SplashController::start() {
    if (started_) return;
    started_ = true;
    async::spawn("Splash", run(this, alive_));
}

QCoro::Task<void> SplashController::run(SplashController* self, std::shared_ptr<bool> alive) {
    RootViewState* root = RootViewState::of(self);
    if (root == nullptr || self->clock_ == nullptr) co_return;
    std::shared_ptr<storage::Preferences> preferences;
    try {
        preferences = root->container().read(shared::preferencesProvider);
    } catch (...) {
        // Without a store nothing was accepted: the disclosure is shown.
    }
    const bool accepted = co_await auth::hasAcceptedDisclosure(preferences);
    if (!*alive || self->navigated_) co_return;
    self->navigated_ = true;
    const QString route = accepted ? QStringLiteral("/welcome") : QStringLiteral("/disclosure");

    // The rest of the minimum time (none once it has passed) on a timer of the page's own, so
    // nothing waits on past the page's end.
    const async::Duration remaining = kSplashMinimum - (self->clock_->now() - self->startTime_);
    self->navigateTimer_ = self->clock_->singleShot(remaining, [self, route]() {
        if (RootViewState* current = RootViewState::of(self)) current->replaceRoute(route);
    });
}

}  // namespace zorv::app
