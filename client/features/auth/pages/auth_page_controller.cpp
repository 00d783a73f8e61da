/*
 * Gives a screen's controllers their way to the app: container() and openExternal() both start
 * from navigator(), so outside the root view they yield null or do nothing.
 */
#include "client/features/auth/pages/auth_page_controller.h"

#include <QUrl>

#include "client/core/app_navigator.h"
#include "client/core/url_opener_provider.h"
#include "platform/providers/provider_container.h"

namespace zorv::auth {

AuthPageController::AuthPageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

AuthPageController::~AuthPageController() {
    // Derived destructors have already run by now, so one that resumes a coroutine must clear the
    // flag itself beforehand.
    markGone();
}

core::AppNavigator* AuthPageController::navigator() const {
    return core::AppNavigator::of(this);
}

providers::ProviderContainer* AuthPageController::container() const {
    core::AppNavigator* found = navigator();
    return found == nullptr ? nullptr : &found->container();
}

void AuthPageController::openExternal(const QString& url) const {
    try {
        if (auto* found = container()) found->read(core::urlOpenerProvider)->open(QUrl(url));
    } catch (...) {
    }
}

}  // namespace zorv::auth
