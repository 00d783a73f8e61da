#pragma once

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/features/auth/pages/auth_page_controller.h"

namespace zorv::auth {

// The login form: signs in with the account service and leads to "/home".
class LoginController : public AuthPageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY errorKeyChanged)

public:
    explicit LoginController(QObject* parent = nullptr);

    bool loading() const { return loading_; }
    QString errorKey() const { return errorKey_; }

    // Reads the saved e-mail (savedEmailLoaded when there is one); the screen does not wait.
    Q_INVOKABLE void start();
    // Signs in with the trimmed e-mail and the password as typed; does nothing when either is
    // empty or a sign-in of this screen is still running.
    Q_INVOKABLE void submit(const QString& email, const QString& password);

signals:
    void loadingChanged();
    void errorKeyChanged();
    void savedEmailLoaded(const QString& email);

private:
    static QCoro::Task<void> readSavedEmail(LoginController* self, std::shared_ptr<bool> alive);
    static QCoro::Task<void> signIn(LoginController* self, std::shared_ptr<bool> alive,
                                    QString email, QString password);
    void setLoading(bool loading);
    void setErrorKey(const QString& key);

    bool started_ = false;
    bool loading_ = false;
    QString errorKey_;
};

}  // namespace zorv::auth
