/*
 * Turns the byte stream of one connection into whole requests. append() only collects bytes;
 * take() cuts off a head once its blank line is in, has parseHead() check it, then waits until the
 * announced body is buffered. Between those two steps the parsed head sits in pending_, which also
 * tells append() which size error applies. Bytes after a body stay buffered for the next request,
 * so take() is to be called until it returns nothing. The first failure is final and empties the
 * reader.
 */
#include "host/account_service/request_reader.h"

#include <algorithm>
#include <charconv>

#include "platform/http/http_headers.h"

namespace zorv::host::account {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Caps the length of the text, not its value: thirteen zeros are malformed (400), while twelve
// nines parse and then exceed the body limit (413).
constexpr std::size_t kMaxContentLengthDigits = 12;

// Tab and bytes from 0x80 up pass; a lone CR or LF, NUL and other control characters do not.
bool isFieldValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether a comma-separated header value lists `token` (Connection: keep-alive, close).
bool listsToken(std::string_view value, std::string_view token) {
    // For "keep-alive, Close" the pieces are "keep-alive" and " Close"; the second matches "close"
    // after trimming and case folding. The last piece has no comma, and substr() with npos then
    // takes all of it.
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// Returns a copy, so the result stays valid when the request is moved or changed.
std::optional<std::string> WireRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
}

// Keeps the first failure if called again, and gives the buffer's memory back, since no more input
// will be read. Callers must return at once: pending_ is gone afterwards.
void RequestReader::fail(int status, const char* code) {
    if (!failure_) failure_ = ReadFailure{status, code};
    buffer_.clear();
    buffer_.shrink_to_fit();
    pending_.reset();
}

void RequestReader::append(std::string_view bytes) {
    // Bytes that arrive after a failure are dropped, so a client that keeps sending cannot make
    // the buffer grow.
    if (failure_) return;
    // Never hold more than one whole request; take() drains complete ones as they come.
    if (buffer_.size() + bytes.size() > kMaxHeadBytes + kMaxBodyBytes) {
        // The ceiling is 16384 + 65536 = 81920 bytes. With a head already parsed the excess
        // belongs to the body; otherwise no head has been taken yet and it counts against the
        // headers.
        if (pending_) {
            fail(413, "body_too_large");
        } else {
            fail(431, "headers_too_large");
        }
        return;
    }
    buffer_.append(bytes);
}

// Meant to be called after take() has parsed the head. The question is used up even when the
// answer is false, which happens if the whole body is already buffered and no interim reply is
// needed.
bool RequestReader::takeContinueRequest() {
    if (!continueAsked_) return false;
    continueAsked_ = false;
    return pending_.has_value() && buffer_.size() < pendingBodyBytes_;
}

bool RequestReader::parseHead(std::string_view head) {
    WireRequest request;
    const auto lineEnd = head.find(kLineEnd);
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // npos + 1 would wrap to 0 and search from the start, so a missing first space is passed on as
    // npos. In "GET /a HTTP/1.1" the spaces are at 3 and 6; a third space would end up in the
    // version and fail the comparison below.
    const auto secondSpace = requestLine.find(
        ' ', firstSpace == std::string_view::npos ? std::string_view::npos : firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
        fail(400, "malformed_request");
        return false;
    }
    const auto method = requestLine.substr(0, firstSpace);
    const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto version = requestLine.substr(secondSpace + 1);
    const bool targetOk = !target.empty() && target.front() == '/' &&
                          std::all_of(target.begin(), target.end(), isTargetChar);
    if (!http::isToken(method) || !targetOk || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        fail(400, "malformed_request");
        return false;
    }
    request.method = method;
    request.target = target;
    // The version sets the default: persistent for 1.1, not for 1.0. A Connection header may
    // change it below.
    request.keepAlive = version == "HTTP/1.1";

    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    std::optional<std::size_t> contentLength;
    while (!rest.empty()) {
        const auto end = rest.find(kLineEnd);
        const std::string_view line = rest.substr(0, end);
        // take() cuts the head before its final blank line, so the last header has no CRLF of its
        // own and npos marks the end.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !http::isToken(line.substr(0, colon))) {
            fail(400, "malformed_request");  // also a folded (indented) continuation line
            return false;
        }
        const auto value = trimBlanks(line.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(), isFieldValueChar)) {
            fail(400, "malformed_request");
            return false;
        }
        // Tested before the header is stored: the 64th is accepted, the 65th fails.
        if (request.headers.size() >= kMaxHeaderCount) {
            fail(431, "headers_too_large");
            return false;
        }
        const auto name = line.substr(0, colon);
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            fail(501, "unsupported_transfer_encoding");
            return false;
        }
        if (equalsIgnoreCase(name, "Content-Length")) {
            std::size_t length = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), length);
            // A second Content-Length is refused even if it repeats the same number. The end
            // pointer must reach the end of the value, which rules out "12abc"; from_chars itself
            // takes no sign or leading blank.
            if (contentLength || value.empty() || value.size() > kMaxContentLengthDigits ||
                ec != std::errc{} || end != value.data() + value.size()) {
                fail(400, "malformed_request");
                return false;
            }
            contentLength = length;
        }
        // One value each for the headers the service acts on: two would leave it guessing.
        for (const auto single : {"Authorization", "Content-Type", "Expect"}) {
            if (equalsIgnoreCase(name, single) && request.header(single)) {
                fail(400, "malformed_request");
                return false;
            }
        }
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    // A body of exactly 65536 bytes is allowed. This comes after the loop, so a malformed header
    // further down is reported in preference to the size.
    if (contentLength.value_or(0) > kMaxBodyBytes) {
        fail(413, "body_too_large");
        return false;
    }
    if (const auto connection = request.header("Connection")) {
        if (listsToken(*connection, "close")) request.keepAlive = false;
        if (listsToken(*connection, "keep-alive")) request.keepAlive = true;
    }
    if (const auto expect = request.header("Expect")) {
        if (!equalsIgnoreCase(*expect, "100-continue")) {
            fail(400, "malformed_request");
            return false;
        }
        // A request without a body has nothing to wait for, so it asks for no interim reply.
        continueAsked_ = contentLength.value_or(0) > 0;
    }
    pendingBodyBytes_ = contentLength.value_or(0);
    // Set only after every check has passed, so a pending request is always a valid one.
    pending_ = std::move(request);
    return true;
}

std::optional<WireRequest> RequestReader::take() {
    if (failure_) return std::nullopt;
    if (!pending_) {
        const auto headEnd = buffer_.find(kHeadEnd);
        if (headEnd == std::string::npos) {
            if (buffer_.size() > kMaxHeadBytes) fail(431, "headers_too_large");
            return std::nullopt;
        }
        // The limit includes the four bytes of the blank-line marker: a marker at offset 16380
        // just fits.
        if (headEnd + kHeadEnd.size() > kMaxHeadBytes) {
            fail(431, "headers_too_large");
            return std::nullopt;
        }
        // A copy, because parseHead() works on views into it while the buffer is erased here and
        // may be cleared by fail().
        const std::string head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + kHeadEnd.size());
        if (!parseHead(head)) return std::nullopt;
    }
    // Without Content-Length the expected size is 0, so the request is complete as soon as its
    // head is.
    if (buffer_.size() < pendingBodyBytes_) return std::nullopt;
    WireRequest request = std::move(*pending_);
    pending_.reset();
    request.body = buffer_.substr(0, pendingBodyBytes_);
    buffer_.erase(0, pendingBodyBytes_);
    pendingBodyBytes_ = 0;
    continueAsked_ = false;
    return request;
}

}  // namespace zorv::host::account
