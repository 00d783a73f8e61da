/*
 * Decides, apart from the page, whether a typed password may be sent and what has to happen once
 * the deletion request is answered.
 */
#include "client/features/settings/pages/data_privacy_rules.h"

namespace zorv::settings {

std::optional<QString> deletePasswordError(const QString& password) {
    if (password.isEmpty()) return QStringLiteral("password");
    return std::nullopt;
}

DeleteFollowUp deleteFollowUp(const auth::DeleteAccountResult& result, bool buttonShown,
                              bool pageShown) {
    DeleteFollowUp next;
    // Set before the early return, so a dismissed dialog still leads to the warning.
    next.cleanupWarning = !result.errorKey && !result.cleanup.isAllClear();
    if (!buttonShown) return next;
    next.closeDialog = true;
    if (result.errorKey) {
        next.errorKey = result.errorKey;
    } else {
        next.toWelcome = pageShown;
    }
    return next;
}

}  // namespace zorv::settings
