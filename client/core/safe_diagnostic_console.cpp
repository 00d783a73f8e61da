#include "client/core/safe_diagnostic_console.h"

#include <algorithm>
#include <cstdio>

namespace zorv::core {

namespace {

bool isTagChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
           u == u'_' || u == u'.' || u == u'-';
}

// The listed tag the message starts with, or the default tag.
std::string_view leadingTag(const QString& message) {
    if (!message.startsWith(QLatin1Char('['))) return kDefaultConsoleTag;
    qsizetype end = 1;
    while (end < message.size() && end <= kMaxConsoleTagChars && isTagChar(message.at(end))) ++end;
    const qsizetype length = end - 1;
    if (length < 1 || length > kMaxConsoleTagChars || end >= message.size() ||
        message.at(end) != QLatin1Char(']')) {
        return kDefaultConsoleTag;
    }
    // Tag characters are ASCII, so the UTF-16 text converts one to one.
    const std::string tag = message.mid(1, length).toStdString();
    const auto* found = std::find(kConsoleTags.begin(), kConsoleTags.end(), tag);
    return found == kConsoleTags.end() ? kDefaultConsoleTag : *found;
}

}  // namespace

std::optional<std::string> safeConsoleLine(const QString& message) {
    if (message.isEmpty()) return std::nullopt;
    std::string line = "[";
    line += leadingTag(message);
    line += "] event";
    return line;
}

void safeDiagnosticConsole(QtMsgType, const QMessageLogContext&, const QString& message) {
    const std::optional<std::string> line = safeConsoleLine(message);
    if (!line) return;
    // One write per line, so that lines of messages from other threads do not interleave.
    const std::string out = *line + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

QtMessageHandler installSafeDiagnosticConsole() {
    return qInstallMessageHandler(&safeDiagnosticConsole);
}

}  // namespace zorv::core
