/*
 * Mirrors the signed-in account's email for QML and runs the sign-out. start() subscribes to the
 * auth state, and that listener alone changes the route; signOut() just launches a coroutine that
 * awaits the logout and keeps signingOut_ set meanwhile.
 */
#include "client/app/home_controller.h"

#include "client/app/root_view.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::app {

HomeController::HomeController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

HomeController::~HomeController() {
    *alive_ = false;
    authSubscription_.close();
}

void HomeController::start() {
    RootViewState* root = RootViewState::of(this);
    if (started_ || root == nullptr) return;
    started_ = true;
    using Value = providers::AsyncValue<auth::AuthNotifier::Account>;
    authSubscription_ = root->container().listen(
        auth::authNotifierProvider,
        [this, root](const std::optional<Value>& previous, const Value& next) {
            // While loading, the last email stays in place instead of flickering to empty.
            if (next.isLoading()) return;
            const auto* held = next.valueOrNull();
            const auth::AuthNotifier::Account account = held ? *held : std::nullopt;
            const QString email = account ? account->email() : QString();
            if (email != email_) {
                email_ = email;
                emit accountChanged();
            }
            const auto* before = previous ? previous->valueOrNull() : nullptr;
            const bool hadAccount = before != nullptr && before->has_value();
            // Needing a previous account keeps the immediate first call, which may find nobody
            // signed in, from replacing the route.
            if (!account && hadAccount) root->replaceRoute(QStringLiteral("/"));
        },
        {.fireImmediately = true});
}

void HomeController::signOut() {
    // A second call during a running sign-out does nothing.
    if (signingOut_) return;
    signingOut_ = true;
    emit signingOutChanged();
    async::spawn("App", runSignOut(this, alive_));
}

QCoro::Task<void> HomeController::runSignOut(HomeController* self, std::shared_ptr<bool> alive) {
    RootViewState* root = RootViewState::of(self);
    if (root != nullptr) {
        const auto auth = root->container().notifier(auth::authNotifierProvider);
        co_await auth->logout();
    }
    // The controller may be destroyed during the await; the coroutine's own share of the flag
    // outlives it and is tested before self is touched.
    if (!*alive) co_return;
    self->signingOut_ = false;
    emit self->signingOutChanged();
}

}  // namespace zorv::app
