/*
 * Reads the text of an HTTP/1.x response head and writes queued request bytes to a stream. A
 * caller cuts a head with splitCrLf, passes the first line to statusOf and the others to
 * headerColon, then compares names through lower and values through trimBlanks. The views returned
 * point into the caller's text, so that text must outlive them; nothing here keeps state between
 * calls.
 */
#include "client/features/vpn/probes/probe_stream_text.h"

#include <algorithm>

namespace zorv::vpn::probe_text {

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
bool isPrintable(char c) {
    return c >= 0x20 && c <= 0x7E;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitCrLf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find("\r\n", start);
        // The remainder is pushed even when empty: "a\r\n" gives "a" and "", and empty text gives
        // one empty line, so lines.front() is valid for callers.
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

std::optional<int> statusOf(std::string_view line, bool& restPrintable) {
    restPrintable = false;
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
        return std::nullopt;
    }
    // For "HTTP/1.1 407 Denied", 4 * 100 + 0 * 10 + 7 gives 407; the rest checked below is "
    // Denied".
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    const auto rest = line.substr(12);
    if (rest.empty()) {
        restPrintable = true;
    } else if (rest.front() == ' ') {
        restPrintable = std::all_of(rest.begin(), rest.end(), isPrintable);
    }
    return status;
}

std::optional<std::size_t> headerColon(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon < 1) return std::nullopt;
    for (char c : line) {
        if (c != '\t' && !isPrintable(c)) return std::nullopt;
    }
    return colon;
}

}  // namespace zorv::vpn::probe_text

namespace zorv::vpn {

bool writeProbeOutgoing(net::RawStream& stream, const QByteArray& outgoing, qsizetype& written) {
    while (written < outgoing.size()) {
        const auto taken = stream.write(QByteArrayView(outgoing).sliced(written));
        // A stream that takes nothing ends the loop without an error; `written` keeps its place
        // for the next write event.
        if (taken <= 0) break;
        written += taken;
    }
    const bool remaining = written < outgoing.size();
    stream.setWriteEventsEnabled(remaining);
    return !remaining;
}

}  // namespace zorv::vpn
