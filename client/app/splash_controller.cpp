#include "client/app/splash_controller.h"

#include <QTimer>

#include "client/app/root_view.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::app {

SplashController::SplashController(QObject* parent)
    : QObject(parent),
      startTime_(std::chrono::steady_clock::now()),
      alive_(std::make_shared<bool>(true)) {}

SplashController::~SplashController() {
    *alive_ = false;
}

void SplashController::start() {
    if (started_) return;
    started_ = true;
    async::spawn("Splash", run(this, alive_));
}

QCoro::Task<void> SplashController::run(SplashController* self, std::shared_ptr<bool> alive) {
    RootViewState* root = RootViewState::of(self);
    if (root == nullptr) co_return;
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

    // The rest of the minimum time on a timer of the page's own, so nothing waits on past the
    // page's end.
    const auto elapsed = std::chrono::steady_clock::now() - self->startTime_;
    const auto remaining = elapsed < kSplashMinimum
                               ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     kSplashMinimum - elapsed)
                               : std::chrono::milliseconds::zero();
    QTimer::singleShot(remaining, self, [self, route]() {
        if (RootViewState* current = RootViewState::of(self)) current->replaceRoute(route);
    });
}

}  // namespace zorv::app
