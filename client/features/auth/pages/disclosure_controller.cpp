/*
 * Records the user's consent to the disclosure and moves on to the welcome route, with the
 * container, navigator and alive flag taken from the base controller.
 */
#include "client/features/auth/pages/disclosure_controller.h"

#include "client/core/app_navigator.h"
#include "client/core/website_link.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::auth {

DisclosureController::DisclosureController(QObject* parent) : AuthPageController(parent) {}

void DisclosureController::accept() {
    // The coroutine gets its own share of the flag, which can outlive this controller.
    async::spawn(kTag, onContinue(this, alive()));
}

void DisclosureController::openPrivacyPolicy() {
    openExternal(core::privacyPageUrl());
}

QCoro::Task<void> DisclosureController::onContinue(DisclosureController* self,
                                                   std::shared_ptr<bool> alive) {
    try {
        // A null container means the navigator was null too, so outside the root view nothing is
        // stored.
        if (auto* container = self->container())
            acceptDisclosure(*container->read(shared::preferencesProvider));
    } catch (...) {
        // The write's result is not checked: the user goes on either way.
    }
    if (!*alive) co_return;
    if (auto* navigator = self->navigator()) navigator->replaceRoute(QStringLiteral("/welcome"));
}

}  // namespace zorv::auth
