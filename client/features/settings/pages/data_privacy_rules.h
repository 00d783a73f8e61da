#pragma once

#include <QString>
#include <optional>
#include <string>

#include "client/features/auth/providers/auth_notifier.h"

namespace zorv::settings {

// The deletion form's rule for the password: empty is refused with the text key "password";
// anything else (spaces included) is sent exactly as typed.
std::optional<QString> deletePasswordError(const QString& password);

// What follows a finished deletion request.
struct DeleteFollowUp {
    // The app-wide warning that the sign-out's clean-up did not finish
    // ("shortcut_logout_cleanup_warning").
    bool cleanupWarning = false;
    // Take the dialog down (it is still open and the request has been answered).
    bool closeDialog = false;
    // Leave for "/welcome" (the account is gone and the page is still there).
    bool toWelcome = false;
    // The error key whose text the snack bar shows.
    std::optional<std::string> errorKey;

    bool operator==(const DeleteFollowUp&) const = default;
};

// `buttonShown`: the dialog's delete button is still on screen (the dialog was not dismissed
// meanwhile); `pageShown`: the data and privacy page is still there. A dismissed dialog keeps
// the clean-up warning (the sign-out happened anyway) but neither navigates nor shows an error.
// A deletion whose page went meanwhile still takes its dialog down, so no progress circle is
// left spinning over whatever replaced the page.
DeleteFollowUp deleteFollowUp(const auth::DeleteAccountResult& result, bool buttonShown,
                              bool pageShown);

}  // namespace zorv::settings
