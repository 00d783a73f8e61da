#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/core/app_navigator.h"

namespace zorv::settings {

// The data and privacy page's controller: opens the privacy policy, and runs the account
// deletion dialog (DeleteAccountDialog, a dialog route) from the press of its delete button to
// the way out.
class DataPrivacyController : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit DataPrivacyController(QObject* parent = nullptr);
    ~DataPrivacyController() override;

    // Opens the privacy policy in the browser when the opener can open it; otherwise nothing.
    Q_INVOKABLE void openPrivacyPolicy();
    // Shows the deletion dialog, made anew for each opening.
    Q_INVOKABLE void openDeleteDialog();
    // The dialog's delete button with the password as typed: an empty one shows the field's
    // error and sends nothing; otherwise the dialog shows its progress until the account
    // service answered.
    Q_INVOKABLE void requestDelete(QObject* dialog, const QString& password);

private:
    static QCoro::Task<void> runDelete(QPointer<QObject> navigatorObject,
                                       std::shared_ptr<bool> pageAlive, QPointer<QObject> dialog,
                                       core::AppNavigator::DialogRouteId dialogId,
                                       QString password);

    std::shared_ptr<bool> alive_;
    core::AppNavigator::DialogRouteId dialogId_ = 0;
};

}  // namespace zorv::settings
