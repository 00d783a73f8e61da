/*
 * Runs the login form's two background steps, fetching the remembered e-mail and signing in, as
 * coroutines spawned from the screen. Each one takes the controller as a raw pointer together with
 * a shared alive flag, and tests the flag after its wait before it touches the controller again.
 * The loading flag raised before a sign-in also bars a second one, and is lowered only when the
 * sign-in ends with an error key.
 */
#include "client/features/auth/pages/login_controller.h"

#include <optional>
#include <string>

#include "client/core/app_navigator.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::auth {

LoginController::LoginController(QObject* parent) : AuthPageController(parent) {}

void LoginController::start() {
    // The started flag is raised only once a container exists, so a call that came too early can
    // be repeated.
    if (started_ || container() == nullptr) return;
    started_ = true;
    async::spawn(kTag, readSavedEmail(this, alive()));
}

void LoginController::setLoading(bool loading) {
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
        const auto storage = self->container()->read(shared::secureStorageProvider);
        email = co_await storage->readEmail();
    } catch (...) {
        co_return;  // the field stays empty
    }
    if (!*alive || !email || email->isEmpty()) co_return;
    emit self->savedEmailLoaded(*email);
}

void LoginController::submit(const QString& email, const QString& password) {
    // An address of blanks trims to empty and is dropped, while a password of blanks is kept as
    // typed and goes through.
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty() || password.isEmpty()) return;
    // A second Enter while a sign-in runs must not start another one beside it.
    if (loading_ || container() == nullptr) return;
    setLoading(true);
    setErrorKey(QString());
    async::spawn(kTag, signIn(this, alive(), trimmed, password));
}

QCoro::Task<void> LoginController::signIn(LoginController* self, std::shared_ptr<bool> alive,
                                          QString email, QString password) {
    std::optional<std::string> errorKey;
    try {
        const auto auth = self->container()->notifier(authNotifierProvider);
        errorKey = co_await auth->login(email, password);
    } catch (...) {
        // A failure outside the sign-in's own error keys still ends the spinner.
        errorKey = kGenericErrorKey;
    }
    if (!*alive) co_return;
    // On success loading stays true while the route changes, so the form cannot be submitted again
    // in between.
    if (!errorKey) {
        if (auto* navigator = self->navigator()) navigator->resetToRoute(QStringLiteral("/home"));
        co_return;
    }
    self->setLoading(false);
    self->setErrorKey(QString::fromStdString(*errorKey));
}

}  // namespace zorv::auth
