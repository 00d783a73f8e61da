#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/providers/provider.h"

class QQuickItem;

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::vpn {

// The dialogs with which the Windows client explains a failed connect and asks before a
// connect in TUN mode (which needs administrator permission there). Every entry point first
// asks for the Windows identity; under any other identity they give the neutral answer: the
// prompt answers true, the error dialog shows nothing, and the VPN is never "closing".

// The two text keys that explain a Windows failure code: the code passes the allow-list
// first, so an unknown code, or none, reads as "windows_connection_failed".
struct WindowsConnectionMessageKeys {
    std::string reason;
    std::string solution;
    bool operator==(const WindowsConnectionMessageKeys&) const = default;
};
WindowsConnectionMessageKeys windowsConnectionMessageKeys(const std::optional<std::string>& code);
std::string windowsConnectionReasonKey(const std::optional<std::string>& code);
// Whether the error dialog adds the note on what proxy mode covers (a failed or cancelled
// permission request, where proxy mode is the way to connect without it).
bool windowsConnectionShowsProxyScope(const std::optional<std::string>& code);

// The Windows identity, a status and a shutdown phase that is not idle.
bool isWindowsVpnClosing(providers::ProviderContainer& container);

// At most one Windows dialog on screen at a time, one per provider container. A dialog shown
// through it closes itself once a Windows shutdown begins.
class WindowsDialogs : public std::enable_shared_from_this<WindowsDialogs> {
public:
    // Shows the dialog `type` (a Popup type of the module) with `properties` over the root
    // navigator of `caller` and completes with its answer. Nothing is shown, and the answer is
    // none, while another Windows dialog is on screen or without `caller` or its navigator.
    QCoro::Task<std::optional<bool>> show(QQuickItem* caller, QString type,
                                          QVariantMap properties);
    bool showing() const { return showing_; }

private:
    bool showing_ = false;
};
extern const providers::Provider<std::shared_ptr<WindowsDialogs>> windowsDialogsProvider;

// Under the Windows identity and while the VPN is not closing: shows the error dialog for
// `code` (see windowsConnectionMessageKeys). Otherwise nothing.
QCoro::Task<void> showWindowsConnectionError(QQuickItem* caller, std::optional<std::string> code);

// The question before a connect: under the Windows identity in TUN mode the user confirms
// the administrator permission first. True at once under any other identity; false while the
// VPN is closing, when the mode cannot be read (the error dialog then explains), when the
// caller is gone, when the user does not continue or another Windows dialog is open, or when a
// shutdown began meanwhile.
QCoro::Task<bool> confirmWindowsTunConnection(QQuickItem* caller);

// Object names and dialog types, for automation.
inline constexpr char kWindowsErrorDialogName[] = "windows.connectionError";
inline constexpr char kWindowsErrorCloseName[] = "windows.connectionError.close";
inline constexpr char kWindowsPromptName[] = "windows.connectionPrompt";
inline constexpr char kWindowsPromptCancelName[] = "windows.connectionPrompt.cancel";
inline constexpr char kWindowsPromptContinueName[] = "windows.connectionPrompt.continue";
inline constexpr char kWindowsErrorDialogType[] = "WindowsConnectionErrorDialog";

}  // namespace zorv::vpn
