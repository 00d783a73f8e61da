/*
 * Opens a tunnel through a proxy listener with HTTP CONNECT or SOCKS5, and performs one
 * size-limited GET exchange over a connected stream. Both state machines work alike: start()
 * creates a shared object, and begin() subscribes to the stream, registers cancellation, enables
 * events and sends the first bytes. Later events lead to write() or read(); read() appends to
 * buffer_, and the parsers take from it only when enough bytes have arrived. Broken rules are
 * thrown as coded errors from deep in the parsers and end up in fail(). The finished_ flag ensures
 * that done_ is completed once, by either finish() or fail().
 */
#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <QUrl>

#include "client/features/vpn/probes/probe_stream_text.h"
#include "platform/http/http_headers.h"
#include "platform/net/ip_address.h"

namespace zorv::vpn {

namespace {

using http::isTokenChar;
using probe_text::headerColon;
using probe_text::isDigit;
using probe_text::isHexDigit;
using probe_text::isPrintable;
using probe_text::lower;
using probe_text::splitCrLf;
using probe_text::statusOf;
using probe_text::trimBlanks;

// Used on failure paths only: an exception from close() must not replace the original error or
// stop the completer from being completed.
void closeQuietly(net::RawStream& stream) {
    try {
        stream.close();
    } catch (...) {
    }
}

}  // namespace

// Control characters, including NUL and 0x7F, pass through; callers that need printable text check
// that themselves. The cast matters because char may be signed, which would make a byte such as
// 0x80 negative and let it slip past the comparison.
std::string decodeStrictAscii(QByteArrayView bytes) {
    std::string out;
    out.reserve(static_cast<std::size_t>(bytes.size()));
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7F) throw ProbeFormatError("invalid_ascii");
        out.push_back(c);
    }
    return out;
}

// Parses the URI strictly and rebuilds the request from its encoded parts, so a fragment or user
// info in the URI is not sent. Every refusal uses the same request_limit code, whether the URI is
// invalid, too long or holds a bad character.
QByteArray buildBoundedHttpRequest(const std::string& uri, const std::string& codePrefix) {
    const auto limit = [&]() { return ProbeFormatError(codePrefix + "request_limit"); };
    const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) throw limit();
    const std::string host = url.host(QUrl::FullyEncoded).toStdString();
    // QUrl returns an IPv6 host without brackets, and Host needs them to keep the address apart
    // from a port.
    std::string hostValue = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const int defaultPort = url.scheme() == QLatin1String("http") ? 80 : 443;
    const int port = url.port(-1);
    // A port is written only when it differs from the scheme's default: with https, port 8443 is
    // appended to the host, while 443 or no port leaves the host alone.
    if (port != -1 && port != defaultPort) hostValue += ":" + std::to_string(port);

    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (target.empty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toStdString();

    // With 160 bytes reserved for the fixed text, the target and Host value may take 3936 bytes
    // together; 3937 is refused.
    if (static_cast<qsizetype>(target.size() + hostValue.size()) +
            BoundedHttpLimits::requestOverhead >
        BoundedHttpLimits::requestBytes) {
        throw limit();
    }
    // A space or line break in the target would end the request line early or add a header. Bytes
    // above 0x7E are refused whether char is signed or not.
    for (char c : target) {
        if (c < 0x21 || c > 0x7E) throw limit();
    }
    // "Connection: close" lets a response without a declared length end with the stream, which
    // end() accepts. "identity" matches parseHeaders(), which refuses any other content encoding.
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: " + hostValue +
                             "\r\nConnection: close\r\nAccept-Encoding: identity\r\n"
                             "Cache-Control: no-store\r\n\r\n";
    return QByteArray::fromStdString(text);
}

BoundedHttpFlavour healthHttpFlavour() {
    return BoundedHttpFlavour{
        "proxy_health_", false,
        []() { return std::make_exception_ptr(MacProxyProbeCancelled()); }};
}

// ---------------------------------------------------------------------------------------------
// Bounded reader

std::shared_ptr<BoundedHttpReader> BoundedHttpReader::start(net::RawStream& stream,
                                                            BoundedHttpRequestHooks hooks,
                                                            BoundedHttpFlavour flavour) {
    // Runs before the request is built, so a request_limit failure already counts as having
    // reached the header phase.
    if (hooks.headersStarted) hooks.headersStarted();
    // Must come before the next statement, which moves hooks and flavour away.
    auto outgoing = buildBoundedHttpRequest(hooks.uri, flavour.codePrefix);
    auto reader = std::make_shared<BoundedHttpReader>(stream, std::move(hooks),
                                                      std::move(flavour), std::move(outgoing));
    // Separate from the constructor because begin() calls shared_from_this(), which works only
    // once a shared_ptr owns the object.
    reader->begin();
    return reader;
}

BoundedHttpReader::BoundedHttpReader(net::RawStream& stream, BoundedHttpRequestHooks hooks,
                                     BoundedHttpFlavour flavour, QByteArray outgoing)
    : stream_(stream),
      hooks_(std::move(hooks)),
      flavour_(std::move(flavour)),
      outgoing_(std::move(outgoing)) {}

void BoundedHttpReader::begin() {
    // The handlers capture this pointer, so the reader stays alive while they are held, even if
    // the caller drops its own.
    auto self = shared_from_this();
    subscription_ = stream_.listen(net::StreamHandlers{
        [self](net::StreamEvent kind) { self->onEvent(kind); },
        [self](std::exception_ptr error) { self->fail(std::move(error)); },
        [self]() {
            // end() throws when the body is incomplete; the exception has to become the result's
            // failure here instead of escaping into the stream's callback.
            try {
                self->end();
            } catch (...) {
                self->fail(std::current_exception());
            }
        }});
    // An already closed request runs this callback at once, which is why finished_ is checked
    // right after and nothing is sent in that case.
    hooks_.onCancel([self]() { self->cancel(); });
    if (finished_) return;
    if (!active()) {
        cancel();
        return;
    }
    try {
        stream_.setReadEventsEnabled(true);
        stream_.setWriteEventsEnabled(true);
        // Tries to send immediately instead of waiting for the first write event.
        write();
    } catch (...) {
        fail(std::current_exception());
    }
}

// A missing isActive hook counts as active.
bool BoundedHttpReader::active() const { return !hooks_.isActive || hooks_.isActive(); }

void BoundedHttpReader::raise(const char* suffix) const {
    throw ProbeFormatError(flavour_.codePrefix + suffix);
}

void BoundedHttpReader::onEvent(net::StreamEvent kind) {
    if (finished_) return;
    // Checked on each event, so a request that closed in the meantime ends as cancelled and its
    // new bytes are not parsed.
    if (!active()) {
        cancel();
        return;
    }
    dispatchProbeStreamEvent(
        kind, [this] { write(); }, [this] { read(); }, [this] { end(); },
        [this](std::exception_ptr error) { fail(std::move(error)); });
}

void BoundedHttpReader::write() {
    if (finished_ || !active()) return;
    writeProbeOutgoing(stream_, outgoing_, written_);
}

// Takes at most 32 chunks of 8192 bytes per event, so a fast peer cannot hold the event loop.
// Throws on a broken rule. The finished_ test stops the loop as soon as the body is complete or a
// hook has cancelled the exchange.
void BoundedHttpReader::read() {
    for (int i = 0; i < BoundedHttpLimits::readsPerEvent && !finished_; ++i) {
        const QByteArray data = stream_.read(BoundedHttpLimits::readChunk);
        if (data.isEmpty()) break;
        // Counts everything received, including headers, chunk framing and trailers, so heavy
        // framing around a small body is limited too.
        wire_ += data.size();
        if (wire_ > BoundedHttpLimits::wireBytes) raise("wire_limit");
        buffer_.append(data);
        if (!headersAccepted_) {
            // Searches the whole buffer again after each read, because the blank line may be split
            // between two reads.
            const auto blank = buffer_.indexOf("\r\n\r\n");
            if (blank < 0) {
                if (buffer_.size() > BoundedHttpLimits::headerBytes) raise("header_limit");
                continue;
            }
            if (blank > BoundedHttpLimits::headerBytes) raise("header_limit");
            const std::string block = decodeStrictAscii(QByteArrayView(buffer_).first(blank));
            // Drops the block and its four terminator bytes. What remains is the start of the body
            // and is consumed in this same pass.
            buffer_.remove(0, blank + 4);
            parseHeaders(block);
        }
        consumeBody();
    }
}

// Checks the status line and headers, then settles how the body is framed: chunked, by length, or
// until the stream ends. Interim 1xx responses are refused, and the limit of 101 lines means the
// status line plus 100 headers.
void BoundedHttpReader::parseHeaders(const std::string& block) {
    const auto lines = splitCrLf(block);
    bool restPrintable = false;
    const auto status = statusOf(lines.front(), restPrintable);
    if (!status || !restPrintable || *status < 200 || *status > 599 ||
        static_cast<int>(lines.size()) > BoundedHttpLimits::headerLines) {
        raise("http_headers");
    }
    status_ = *status;
    // Reported before the headers are checked, so the status is known even when one of them is
    // then refused.
    if (hooks_.statusAccepted) hooks_.statusAccepted(status_);

    std::optional<std::string> contentLength;
    std::optional<std::string> transferEncoding;
    std::optional<std::string> contentEncoding;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        const auto colon = headerColon(line);
        if (!colon) raise("http_headers");
        const auto name = line.substr(0, *colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) raise("http_headers");
        const auto key = lower(name);
        const std::string value(trimBlanks(line.substr(*colon + 1)));
        if (key == "content-length") {
            // A repeated length is refused even if both values agree.
            if (contentLength) raise("ambiguous_framing");
            contentLength = value;
        } else if (key == "transfer-encoding") {
            if (transferEncoding) raise("ambiguous_framing");
            transferEncoding = value;
        } else if (key == "content-encoding") {
            contentEncoding = value;
        }
    }
    if (contentEncoding && lower(*contentEncoding) != "identity") raise("encoding");
    if (transferEncoding) {
        // Only plain "chunked" is supported. Together with Content-Length there would be two
        // competing answers to where the body ends, so that is refused as well.
        if (lower(*transferEncoding) != "chunked" || contentLength) raise("ambiguous_framing");
        chunked_ = true;
    } else if (contentLength) {
        // Eight digits at most keep std::stoll well within range. The empty case needs its own
        // test because all_of is true for an empty string. "65536" is accepted, "65537" raises
        // body_limit, and a nine-digit value raises content_length even with leading zeros.
        if (contentLength->empty() || contentLength->size() > 8 ||
            !std::all_of(contentLength->begin(), contentLength->end(), isDigit)) {
            raise("content_length");
        }
        contentLength_ = std::stoll(*contentLength);
        if (*contentLength_ > BoundedHttpLimits::bodyBytes) raise("body_limit");
    }
    // These statuses carry no body. Setting the length to 0 lets consumeBody() finish at once
    // instead of waiting for the peer to close.
    if (status_ == 204 || status_ == 304) {
        if (chunked_ || (contentLength_ && *contentLength_ != 0)) raise("unexpected_body");
        contentLength_ = 0;
    }
    // Set last, so a header block that throws never counts as accepted.
    headersAccepted_ = true;
    if (hooks_.headersAccepted) hooks_.headersAccepted();
}

// Enforces the body limit for all three framings, before anything is stored. Without keepBody the
// bytes are only counted.
void BoundedHttpReader::addBody(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    if (bodyLength_ + bytes.size() > BoundedHttpLimits::bodyBytes) raise("body_limit");
    if (flavour_.keepBody) body_.append(bytes);
    bodyLength_ += bytes.size();
    if (hooks_.bodyProgress) hooks_.bodyProgress(bodyLength_);
}

void BoundedHttpReader::consumeBody() {
    // finished_ may have changed since read() tested it, because a header hook can close the
    // request.
    if (!headersAccepted_ || finished_) return;
    if (chunked_) {
        consumeChunked();
        return;
    }
    // Bytes beyond the declared length are an error, not ignored. With a length of 10, 6 bytes
    // counted and 5 buffered, 5 > 4 raises trailing_data.
    if (contentLength_ && buffer_.size() > *contentLength_ - bodyLength_) raise("trailing_data");
    addBody(buffer_);
    buffer_.clear();
    // Without a declared length this never finishes here; end() does it when the stream ends.
    if (contentLength_ && bodyLength_ == *contentLength_) finish();
}

// Cycles through size line, data and line end until a zero size switches to trailers. Each step
// either consumes bytes or returns to wait for more, with its position kept in the members. For
// "4\r\nabcd\r\n0\r\n\r\n" it sets chunkRemaining_ to 4, adds "abcd", drops the line end, reads
// size 0, and finishes on the empty line.
void BoundedHttpReader::consumeChunked() {
    while (!finished_) {
        if (trailers_) {
            const auto line = takeLine(BoundedHttpLimits::trailerLine);
            if (!line) return;
            // The 2 accounts for the line end that takeLine() removed, so a run of tiny trailers
            // reaches the limit too.
            trailerBytes_ += static_cast<std::int64_t>(line->size()) + 2;
            if (trailerBytes_ > BoundedHttpLimits::trailerBytes) raise("trailer_limit");
            if (line->empty()) {
                // The empty line closes the message; with "Connection: close" nothing may follow
                // it.
                if (!buffer_.isEmpty()) raise("trailing_data");
                finish();
                return;
            }
            if (line->find(':') == std::string::npos ||
                !std::all_of(line->begin(), line->end(), isPrintable)) {
                raise("trailers");
            }
            continue;
        }
        if (chunkLineEnd_) {
            if (buffer_.size() < 2) return;
            if (buffer_[0] != '\r' || buffer_[1] != '\n') raise("chunk_crlf");
            buffer_.remove(0, 2);
            chunkLineEnd_ = false;
            continue;
        }
        if (!chunkRemaining_) {
            const auto line = takeLine(BoundedHttpLimits::chunkSizeLine);
            if (!line) return;
            const auto semicolon = line->find(';');
            const std::string_view digits = std::string_view(*line).substr(0, semicolon);
            // Eight hex digits fit in a long long, so the conversion below cannot overflow.
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(), isHexDigit)) {
                raise("chunk_size");
            }
            // A chunk extension is ignored, but it must still be printable.
            if (semicolon != std::string::npos &&
                !std::all_of(line->begin() + static_cast<std::ptrdiff_t>(semicolon) + 1,
                             line->end(), isPrintable)) {
                raise("chunk_size");
            }
            const auto size = std::stoll(std::string(digits), nullptr, 16);
            // Refuses an oversized chunk from its size line, before its data arrives. With 65000
            // bytes counted, 536 are left: "218" (536) passes and "219" (537) raises.
            if (size > BoundedHttpLimits::bodyBytes - bodyLength_) raise("body_limit");
            if (size == 0) {
                trailers_ = true;
            } else {
                chunkRemaining_ = size;
            }
            continue;
        }
        if (buffer_.isEmpty()) return;
        // A chunk may span several reads, and the buffer may already hold the start of the next
        // chunk, so the smaller amount is taken.
        const auto take = std::min<std::int64_t>(*chunkRemaining_, buffer_.size());
        // The view points into buffer_, so the bytes must be added before they are removed.
        addBody(QByteArrayView(buffer_).first(take));
        buffer_.remove(0, take);
        *chunkRemaining_ -= take;
        if (*chunkRemaining_ == 0) {
            // An empty chunkRemaining_ means a size line comes next, once the line end after the
            // data has been dropped.
            chunkRemaining_.reset();
            chunkLineEnd_ = true;
        }
    }
}

// Returns the next line without its line end, or nothing when it is not complete yet. The limit
// also applies to an unfinished line, so a peer that never sends a line end cannot make the buffer
// grow unchecked.
std::optional<std::string> BoundedHttpReader::takeLine(qsizetype limit) {
    const auto at = buffer_.indexOf("\r\n");
    if (at >= 0) {
        if (at > limit) raise("line_limit");
        auto line = decodeStrictAscii(QByteArrayView(buffer_).first(at));
        buffer_.remove(0, at + 2);
        return line;
    }
    if (buffer_.size() > limit) raise("line_limit");
    return std::nullopt;
}

void BoundedHttpReader::end() {
    if (finished_) return;
    // The end of the stream completes only a body without declared framing. A chunked body has to
    // finish through its last chunk, so reaching this point with chunked_ set means it was cut
    // off.
    if (!headersAccepted_ || chunked_ || (contentLength_ && bodyLength_ < *contentLength_)) {
        raise("incomplete_body");
    }
    finish();
}

void BoundedHttpReader::finish() {
    if (finished_) return;
    // Last check before success: a request closed by now reports cancellation even though its body
    // is complete.
    if (!active()) {
        cancel();
        return;
    }
    // Set before the hook runs, so a cancellation triggered from inside bodyCompleted does
    // nothing.
    finished_ = true;
    if (hooks_.bodyCompleted) hooks_.bodyCompleted();
    subscription_.cancel();
    BoundedHttpResponse response{status_, bodyLength_, body_};
    done_.complete(std::move(response));
}

void BoundedHttpReader::fail(std::exception_ptr error) {
    if (finished_) return;
    // Set before the stream is closed, so callbacks caused by closing return early and the first
    // error stays the result.
    finished_ = true;
    subscription_.cancel();
    closeQuietly(stream_);
    done_.completeError(std::move(error));
}

void BoundedHttpReader::cancel() {
    fail(flavour_.cancelled ? flavour_.cancelled()
                            : std::make_exception_ptr(MacProxyProbeCancelled()));
}

// ---------------------------------------------------------------------------------------------
// Proxy handshake

QByteArray buildConnectRequest(const std::string& host, std::uint16_t port) {
    // An IPv6 literal needs brackets, or its colons would run into the port.
    const std::string authority =
        (host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host) +
        ":" + std::to_string(port);
    return QByteArray::fromStdString("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\nConnection: keep-alive\r\n\r\n");
}

QByteArray buildSocksConnectRequest(const std::string& host, std::uint16_t port) {
    // Version 5, command CONNECT and a reserved zero. The explicit length is needed because the
    // zero byte would end a plain C string.
    QByteArray out("\x05\x01\x00", 3);
    const auto ip = net::IpAddress::parse(host);
    // An IPv6 literal parses but is not V4, so it goes to the other branch and is sent as text in
    // the name field.
    if (ip && ip->isV4()) {
        out.append('\x01');
        for (int i = 0; i < 4; ++i) out.append(static_cast<char>(ip->bytes()[i]));
    } else {
        // The length travels in one byte: a longer name cannot be written.
        if (host.empty() || static_cast<qsizetype>(host.size()) > ProxyHandshakeLimits::socksHostBytes) {
            throw ProbeFormatError("proxy_socks_host_limit");
        }
        out.append('\x03');
        out.append(static_cast<char>(host.size()));
        out.append(host.data(), static_cast<qsizetype>(host.size()));
    }
    // The port goes out high byte first: 443 becomes 0x01 0xBB.
    out.append(static_cast<char>(port >> 8));
    out.append(static_cast<char>(port & 0xFF));
    return out;
}

std::shared_ptr<ProxyHandshake> ProxyHandshake::start(net::RawStream& stream,
                                                      ProxyHandshakeKind kind,
                                                      ProxyHandshakeHooks hooks) {
    auto handshake = std::make_shared<ProxyHandshake>(stream, kind, std::move(hooks));
    handshake->begin();
    return handshake;
}

ProxyHandshake::ProxyHandshake(net::RawStream& stream, ProxyHandshakeKind kind,
                               ProxyHandshakeHooks hooks)
    : stream_(stream), kind_(kind), hooks_(std::move(hooks)) {}

void ProxyHandshake::begin() {
    auto self = shared_from_this();
    subscription_ = stream_.listen(net::StreamHandlers{
        [self](net::StreamEvent kind) { self->onEvent(kind); },
        [self](std::exception_ptr error) { self->fail(std::move(error)); },
        [self]() {
            // The listener has to keep the connection open for the tunnel, so the stream ending at
            // any point of the handshake is a failure.
            self->fail(std::make_exception_ptr(ProbeProtocolError("proxy_handshake_eof")));
        }});
    hooks_.onCancel(
        [self]() { self->fail(std::make_exception_ptr(MacProxyProbeCancelled())); });
    // The cancel callback may already have run during registration.
    if (finished_) return;
    if (hooks_.isOpen && !hooks_.isOpen()) {
        fail(std::make_exception_ptr(MacProxyProbeCancelled()));
        return;
    }
    try {
        if (kind_ == ProxyHandshakeKind::httpConnect) {
            outgoing_ = buildConnectRequest(hooks_.targetHost, hooks_.targetPort);
        } else {
            // Built now so that a target that cannot be written fails before anything is sent.
            socksConnect_ = buildSocksConnectRequest(hooks_.targetHost, hooks_.targetPort);
            // The SOCKS5 greeting: version 5 and one offered method, "no authentication".
            outgoing_ = QByteArray("\x05\x01\x00", 3);
        }
        stream_.setReadEventsEnabled(true);
        stream_.setWriteEventsEnabled(true);
        write();
    } catch (...) {
        fail(std::current_exception());
    }
}

void ProxyHandshake::onEvent(net::StreamEvent kind) {
    if (finished_) return;
    if (hooks_.isOpen && !hooks_.isOpen()) {
        fail(std::make_exception_ptr(MacProxyProbeCancelled()));
        return;
    }
    dispatchProbeStreamEvent(
        kind, [this] { write(); }, [this] { read(); },
        [] { throw ProbeProtocolError("proxy_handshake_eof"); },
        [this](std::exception_ptr error) { fail(std::move(error)); });
}

void ProxyHandshake::write() {
    if (finished_ || (hooks_.isOpen && !hooks_.isOpen())) return;
    writeProbeOutgoing(stream_, outgoing_, written_);
}

void ProxyHandshake::read() {
    for (int i = 0; i < ProxyHandshakeLimits::readsPerEvent && !finished_; ++i) {
        const QByteArray data = stream_.read(ProxyHandshakeLimits::readChunk);
        if (data.isEmpty()) break;
        buffer_.append(data);
        // Checked before parsing, so an answer that never completes stops at 16384 buffered bytes.
        if (buffer_.size() > ProxyHandshakeLimits::bufferBytes) {
            throw ProbeFormatError("proxy_handshake_limit");
        }
        if (kind_ == ProxyHandshakeKind::httpConnect) {
            http();
        } else {
            socks();
        }
    }
}

// Parses the whole buffer afresh after each read until the blank line is there. Any byte above
// 0x7F fails at once, even before the reply is complete.
void ProxyHandshake::http() {
    const std::string text = decodeStrictAscii(buffer_);
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return;
    // TLS starts with the client's message, so no tunnel data can be expected this early.
    if (blank + 4 < text.size()) throw ProbeFormatError("proxy_connect_payload");
    const auto lines = splitCrLf(std::string_view(text).substr(0, blank));
    bool restPrintable = false;
    const auto status = statusOf(lines.front(), restPrintable);
    // The code is kept also for a refusal: a 407 or 502 tells what the listener thought.
    const bool statusLine = status && lines.front().size() >= 12 &&
                            (lines.front().size() == 12 || lines.front()[12] == ' ');
    if (statusLine && hooks_.connectStatus) hooks_.connectStatus(*status);
    // "HTTP/1.1 200" is exactly 12 characters, so a valid line either ends there or continues with
    // a space. Only 200 opens the tunnel; other 2xx codes are refused.
    if (!statusLine || *status != 200 || !restPrintable ||
        static_cast<int>(lines.size()) > ProxyHandshakeLimits::replyLines) {
        throw ProbeFormatError("proxy_connect_rejected");
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = headerColon(lines[i]);
        if (!colon) throw ProbeFormatError("proxy_connect_headers");
        const auto name = lower(lines[i].substr(0, *colon));
        // A reply that announces a body would mix its bytes with those of the tunnel. A
        // Content-Length of exactly "0" is tolerated.
        if (name == "transfer-encoding") throw ProbeFormatError("proxy_connect_payload");
        if (name == "content-length" && trimBlanks(lines[i].substr(*colon + 1)) != "0") {
            throw ProbeFormatError("proxy_connect_payload");
        }
    }
    // Only the parsed reply is in the buffer here; it has to go because finish() refuses leftover
    // bytes.
    buffer_.clear();
    finish();
}

// Stage 0 waits for the answer to the greeting and stage 1 for the answer to the CONNECT request.
// Returning early leaves the partial answer in buffer_ for the next read.
void ProxyHandshake::socks() {
    if (socksStage_ == 0) {
        if (buffer_.size() < 2) return;
        // Compares the whole buffer, so a listener that picks another method or sends more than
        // two bytes before our request is refused.
        if (buffer_ != QByteArray("\x05\x00", 2)) throw ProbeFormatError("proxy_socks_auth");
        buffer_.clear();
        outgoing_ = socksConnect_;
        // The offset belongs to the greeting just sent; without the reset the start of the new
        // request would be skipped.
        written_ = 0;
        socksStage_ = 1;
        if (hooks_.socksConnectStarted) hooks_.socksConnectStarted();
        write();
        return;
    }
    if (buffer_.size() < 4) return;
    // The second byte is the reply code, and anything but zero is a refusal.
    if (buffer_[0] != '\x05' || buffer_[1] != '\x00' || buffer_[2] != '\x00') {
        throw ProbeFormatError("proxy_socks_rejected");
    }
    qsizetype length = 0;
    // The address type fixes the reply's full length: 4 leading bytes, the address and a 2-byte
    // port. IPv4 gives 4 + 4 + 2 = 10 and IPv6 gives 4 + 16 + 2 = 22. A name adds a length byte,
    // so 9 characters give 7 + 9 = 16.
    switch (static_cast<unsigned char>(buffer_[3])) {
        case 0x01:
            length = 10;
            break;
        case 0x04:
            length = 22;
            break;
        case 0x03:
            // The name's length byte may not have arrived yet.
            if (buffer_.size() < 5) return;
            length = 7 + static_cast<unsigned char>(buffer_[4]);
            break;
        default:
            throw ProbeFormatError("proxy_socks_address");
    }
    if (buffer_.size() < length) return;
    // The bound address in the reply is not used. Bytes beyond it stay in the buffer and make
    // finish() throw.
    buffer_.remove(0, length);
    finish();
}

void ProxyHandshake::finish() {
    if (!buffer_.isEmpty()) throw ProbeFormatError("proxy_handshake_payload");
    finished_ = true;
    // Events go off before completion, so the stream is quiet when the caller takes it over for
    // TLS.
    stream_.setReadEventsEnabled(false);
    stream_.setWriteEventsEnabled(false);
    subscription_.cancel();
    done_.complete();
}

void ProxyHandshake::fail(std::exception_ptr error) {
    // After a success, a late call from the cancel hook stops here and does not close the stream
    // that now carries the tunnel.
    if (finished_) return;
    finished_ = true;
    subscription_.cancel();
    closeQuietly(stream_);
    done_.completeError(std::move(error));
}

}  // namespace zorv::vpn
