#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::core {

// Tags that may reach the console. A debug message of the client starts with "[Tag]"; whatever
// follows the tag (error texts, addresses, tokens) is never printed.
inline constexpr std::array<std::string_view, 10> kConsoleTags{
    "App",       "Auth",        "VpnBridge",   "VpnConnectFailure", "VpnConnectCancelled",
    "VpnHealth", "VpnRecovery", "BuildMarker", "DnsResolver",       "ConfigPreResolver"};
// Printed for a message without a listed tag.
inline constexpr std::string_view kDefaultConsoleTag = "App";
// Longest tag looked for at the start of a message.
inline constexpr qsizetype kMaxConsoleTagChars = 64;

// The console line for a debug message, without the line end: "[Tag] event" when the message
// starts with a bracketed tag of kConsoleTags (exact letter case), "[App] event" for any other
// text, and nothing for a null or empty message. Never fails.
std::optional<std::string> safeConsoleLine(const QString& message);

// The message handler that replaces Qt's default one: prints safeConsoleLine of every message
// (debug, info, warning, critical and fatal alike) to stderr at once, and nothing else. The
// context (file, line, function) is not printed either.
void safeDiagnosticConsole(QtMsgType type, const QMessageLogContext& context,
                           const QString& message);

// Makes safeDiagnosticConsole the process's message handler; returns the handler it replaced.
QtMessageHandler installSafeDiagnosticConsole();

}  // namespace zorv::core
