#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/providers/subscription.h"

namespace zorv::app {

// The signed-in home until the tab shell exists: signs out, and returns to the start route
// ("/") when the account is gone, whoever signed it out.
class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)

public:
    explicit HomeController(QObject* parent = nullptr);
    ~HomeController() override;

    QString email() const { return email_; }
    bool signingOut() const { return signingOut_; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void signOut();

signals:
    void accountChanged();
    void signingOutChanged();

private:
    static QCoro::Task<void> runSignOut(HomeController* self, std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    providers::Subscription authSubscription_;
    QString email_;
    bool signingOut_ = false;
    bool started_ = false;
};

}  // namespace zorv::app
