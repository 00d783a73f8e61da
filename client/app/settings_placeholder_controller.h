#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/providers/subscription.h"

namespace zorv::app {

// The settings tab until the settings screen exists: shows who is signed in and signs out.
// Signing out only asks the sign-in state to log out; the tab shell's listener is the one
// that leaves "/home" once the account is gone.
class SettingsPlaceholderController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)

public:
    explicit SettingsPlaceholderController(QObject* parent = nullptr);
    ~SettingsPlaceholderController() override;

    QString email() const { return email_; }
    bool signingOut() const { return signingOut_; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void signOut();

signals:
    void accountChanged();
    void signingOutChanged();

private:
    static QCoro::Task<void> runSignOut(SettingsPlaceholderController* self,
                                        std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    providers::Subscription authSubscription_;
    QString email_;
    bool signingOut_ = false;
    bool started_ = false;
};

}  // namespace zorv::app
