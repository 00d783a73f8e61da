/*
 * Feeds the settings tab with the signed-in email and runs its sign-out. start() subscribes to the
 * sign-in state, whose changes become accountChanged, while signOut() spawns a coroutine that
 * shares the alive_ flag with the object.
 */
#include "client/app/settings_placeholder_controller.h"

#include "client/core/app_navigator.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::app {

SettingsPlaceholderController::SettingsPlaceholderController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

SettingsPlaceholderController::~SettingsPlaceholderController() {
    *alive_ = false;
    authSubscription_.close();
}

void SettingsPlaceholderController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // started_ is set only once a navigator is found, so a call that came too early can be
    // repeated.
    if (started_ || navigator == nullptr) return;
    started_ = true;
    using Value = providers::AsyncValue<auth::AuthNotifier::Account>;
    authSubscription_ = navigator->container().listen(
        auth::authNotifierProvider,
        [this](const std::optional<Value>&, const Value& next) {
            // A loading state keeps the last email shown instead of blanking it for a moment.
            if (next.isLoading()) return;
            const auto* held = next.valueOrNull();
            const QString email = held && held->has_value() ? (*held)->email() : QString();
            if (email == email_) return;
            email_ = email;
            emit accountChanged();
        },
        {.fireImmediately = true});
}

void SettingsPlaceholderController::signOut() {
    if (signingOut_) return;
    signingOut_ = true;
    emit signingOutChanged();
    async::spawn("App", runSignOut(this, alive_));
}

QCoro::Task<void> SettingsPlaceholderController::runSignOut(SettingsPlaceholderController* self,
                                                            std::shared_ptr<bool> alive) {
    if (core::AppNavigator* navigator = core::AppNavigator::of(self)) {
        const auto auth = navigator->container().notifier(auth::authNotifierProvider);
        co_await auth->logout();
    }
    // The page may have gone during the logout, so the shared flag is checked before self is
    // touched again.
    if (!*alive) co_return;
    self->signingOut_ = false;
    emit self->signingOutChanged();
}

}  // namespace zorv::app
