/*
 * Keeps one preference with the accepted disclosure version, written by acceptDisclosure and
 * compared by hasAcceptedDisclosure.
 */
#include "client/features/auth/pages/disclosure.h"

#include "client/features/auth/providers/auth_notifier.h"

namespace zorv::auth {

QCoro::Task<bool> hasAcceptedDisclosure(std::shared_ptr<storage::Preferences> preferences) {
    if (!preferences) co_return false;
    try {
        const auto stored =
            preferences->getString(QString::fromLatin1(kDisclosureAcceptedPreference));
        // An exact text match, not an ordering: a later stored version gives false just like an
        // earlier one.
        co_return stored && *stored == QLatin1String(kCurrentDisclosureVersion);
    } catch (...) {
        co_return false;
    }
}

void acceptDisclosure(storage::Preferences& preferences) {
    preferences.setString(QString::fromLatin1(kDisclosureAcceptedPreference),
                          QString::fromLatin1(kCurrentDisclosureVersion));
}

}  // namespace zorv::auth
