#pragma once

#include <QString>
#include <optional>
#include <string>

#include "client/features/lan_sharing/allow_lan_notifier.h"

namespace zorv::lan {

// What stands for the password until the user reveals it (never its length).
inline constexpr char kLanMaskedPassword[] = "••••••••";

// Operations run or the controller has not confirmed the native side yet: the page's controls
// that start or change sharing wait.
bool lanWorking(const AllowLanState& state);

// The interface the page works with: the page's own choice, else the session's interface;
// when that is not listed (any more), the only listed interface, else none.
std::optional<std::string> lanSelectionKey(const AllowLanState& state,
                                           const std::optional<std::string>& pageKey);
// The listed interface with that key.
std::optional<LanInterface> lanSelectedInterface(const AllowLanState& state,
                                                 const std::optional<std::string>& pageKey);

// The word under the sharing switch ("allow_lan_status_" + word): "unconfirmed", "listening",
// "off", "starting" or "suspended", the first that applies.
std::string lanStatusWord(const AllowLanState& state);

// The sharing switch: on while a session exists; with a session it can always be turned off,
// without one it can be turned on only when nothing runs, the platform supports sharing and an
// interface is selected.
bool lanSwitchOn(const AllowLanState& state);
bool lanSwitchEnabled(const AllowLanState& state, const std::optional<std::string>& pageKey);

// The availability note's text key when the controller is ready and the platform says no,
// else empty.
std::string lanCapabilityNoteKey(const AllowLanState& state);
// "No suitable network" under the drop-down: ready, supported and nothing listed.
bool lanNoNetworkNote(const AllowLanState& state);

// The reason the page may explain: the controller's error, else the native reason.
std::optional<std::string> lanShownReason(const AllowLanState& state);
// The reason as an error note, or none: not when it repeats the capability reason, and never
// for the quiet ends of a session (the user's own stop, the VPN going down).
std::optional<std::string> lanErrorNoteCode(const AllowLanState& state);

// The text key of an error code: the native start failures share the port text and the host's
// unavailability shares "unavailable".
QString lanErrorKey(const std::string& code);
// The error text of `code` in `language`; a code without its own text gets the generic one.
QString lanErrorText(const QString& language, const std::string& code);

// One drop-down entry: "name · address/prefix".
QString lanInterfaceLabel(const LanInterface& network);
// What the other device enters: the session interface's address and the LAN port.
QString lanProxyAddress(const LanSession& session);

// The body of the confirmation before sharing is switched on. Without authentication it says
// first, plainly, that every device on the subnet can use the node without a password.
QString lanConfirmBody(const QString& language, bool authEnabled);

}  // namespace zorv::lan
