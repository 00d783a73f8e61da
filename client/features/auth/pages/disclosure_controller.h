#pragma once

#include <QtQml/qqmlregistration.h>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/features/auth/pages/auth_page_controller.h"

namespace zorv::auth {

// The data-use disclosure: accepting stores the current version and leads on to "/welcome".
class DisclosureController : public AuthPageController {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit DisclosureController(QObject* parent = nullptr);

    Q_INVOKABLE void accept();
    Q_INVOKABLE void openPrivacyPolicy();

private:
    static QCoro::Task<void> onContinue(DisclosureController* self, std::shared_ptr<bool> alive);
};

}  // namespace zorv::auth
