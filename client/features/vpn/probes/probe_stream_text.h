#pragma once

// Byte-level pieces the probes' own small stream exchanges share: reading the text of an
// HTTP/1.x response head (its lines, status line and header fields), writing queued request
// bytes as far as the stream takes them, and sending a stream event to its handler.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "platform/net/raw_stream.h"

namespace zorv::vpn::probe_text {

bool isPrintable(char c);
bool isDigit(char c);
bool isHexDigit(char c);
// ASCII letters only; other bytes stay as they are.
std::string lower(std::string_view text);
// Without leading and trailing blanks (space and TAB).
std::string_view trimBlanks(std::string_view text);

// The lines of a head without its final blank line, split at each CRLF; always at least one.
std::vector<std::string_view> splitCrLf(std::string_view text);

// "HTTP/1.0 " or "HTTP/1.1 " and three digits; gives the digits' value and whether the rest
// of the line is empty or a blank followed by printable characters.
std::optional<int> statusOf(std::string_view line, bool& restPrintable);

// A header line: ":" at index 1 or later, and only TAB or printable characters. Gives the
// index of the first ":".
std::optional<std::size_t> headerColon(std::string_view line);

}  // namespace zorv::vpn::probe_text

namespace zorv::vpn {

// Writes as much of `outgoing` from `written` on as `stream` takes now and advances `written`;
// write events stay on while bytes remain. Whether every byte is written.
bool writeProbeOutgoing(net::RawStream& stream, const QByteArray& outgoing, qsizetype& written);

// Runs the handler of one stream event: `write` or `read`, or `ended` at the end of the
// stream (its read side or all of it). Whatever they throw goes to `fail`.
template <typename Write, typename Read, typename Ended, typename Fail>
void dispatchProbeStreamEvent(net::StreamEvent kind, Write&& write, Read&& read, Ended&& ended,
                              Fail&& fail) {
    try {
        switch (kind) {
            case net::StreamEvent::write:
                write();
                break;
            case net::StreamEvent::read:
                read();
                break;
            case net::StreamEvent::readClosed:
            case net::StreamEvent::closed:
                ended();
                break;
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

}  // namespace zorv::vpn
