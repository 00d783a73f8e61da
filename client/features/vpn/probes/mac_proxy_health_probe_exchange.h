#pragma once

// The two byte-level pieces of a health exchange over the loopback proxy listeners: the proxy
// handshake (HTTP CONNECT or SOCKS5) that turns a fresh loopback connection into a tunnel, and
// the bounded reader of one fixed GET exchange over an already connected (and secured) stream.
// Both are strict and bounded: every quantity they touch has a limit, and every failure they
// raise is a fixed code, never text of the peer.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>

#include "platform/async/broadcast_stream.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/net/raw_stream.h"

namespace zorv::vpn {

// A response that cannot be framed or breaks a limit; the code names the rule.
class ProbeFormatError : public CodedError {
public:
    using CodedError::CodedError;
};

// The peer ended the conversation at a point where the protocol does not allow it
// ("proxy_handshake_eof").
class ProbeProtocolError : public CodedError {
public:
    using CodedError::CodedError;
};

// The health request was closed (deadline, sibling success, cancelled session) while an
// exchange ran.
class MacProxyProbeCancelled : public CodedError {
public:
    MacProxyProbeCancelled() : CodedError("proxy_health_cancelled") {}
};

// Limits of the bounded reader.
struct BoundedHttpLimits {
    static constexpr qsizetype requestBytes = 4096;  // target + Host value + 160
    static constexpr qsizetype requestOverhead = 160;
    static constexpr int readsPerEvent = 32;
    static constexpr qsizetype readChunk = 8192;
    static constexpr std::int64_t wireBytes = 262144;
    static constexpr qsizetype headerBytes = 16384;
    static constexpr int headerLines = 101;
    static constexpr std::int64_t bodyBytes = 65536;
    static constexpr qsizetype chunkSizeLine = 1024;
    static constexpr qsizetype trailerLine = 4096;
    static constexpr std::int64_t trailerBytes = 4096;
};

// Decodes strict 7-bit ASCII; a byte above 0x7F throws ProbeFormatError "invalid_ascii".
std::string decodeStrictAscii(QByteArrayView bytes);

// The request bytes of one exchange: "GET <target> HTTP/1.1" with Host, "Connection: close",
// "Accept-Encoding: identity", "Cache-Control: no-store" and nothing else. Throws
// ProbeFormatError codePrefix + "request_limit" for a target with a character outside 0x21 to
// 0x7E or a target and Host value too long, and for a URI without a host.
QByteArray buildBoundedHttpRequest(const std::string& uri, const std::string& codePrefix);

// What the reader needs of the request that owns the exchange. Empty progress hooks are
// skipped.
struct BoundedHttpRequestHooks {
    std::string uri;
    // Whether the exchange may go on (the request is open / active).
    std::function<bool()> isActive;
    // Registers a callback run when the request closes (at once when it already has).
    std::function<void(std::function<void()>)> onCancel;
    std::function<void()> headersStarted;       // start of construction
    std::function<void(int)> statusAccepted;    // the status line's code
    std::function<void()> headersAccepted;      // the header block is accepted
    std::function<void(std::int64_t)> bodyProgress;  // body length so far
    std::function<void()> bodyCompleted;        // just before a successful result
};

// The two readers differ only in these.
struct BoundedHttpFlavour {
    std::string codePrefix;  // "proxy_health_" or "diagnostic_"
    bool keepBody = false;   // the diagnostic reader keeps the bytes, the health reader counts
    std::function<std::exception_ptr()> cancelled;  // the failure of a cancelled exchange
};

struct BoundedHttpResponse {
    int status = 0;
    std::int64_t bodyLength = 0;
    QByteArray body;  // only with keepBody
};

// The flavour of the health probe: prefix "proxy_health_", body counted, MacProxyProbeCancelled.
BoundedHttpFlavour healthHttpFlavour();

// Reads one response over `stream`, which the caller connected and keeps alive while the
// result is pending. Starts at once; construction throws the request_limit failure before
// anything is sent or listened to. On failure or cancellation the stream is closed; after a
// success it is left open (its owner closes it).
class BoundedHttpReader : public std::enable_shared_from_this<BoundedHttpReader> {
public:
    static std::shared_ptr<BoundedHttpReader> start(net::RawStream& stream,
                                                    BoundedHttpRequestHooks hooks,
                                                    BoundedHttpFlavour flavour);

    async::Future<BoundedHttpResponse> result() const { return done_.future(); }

    BoundedHttpReader(net::RawStream& stream, BoundedHttpRequestHooks hooks,
                      BoundedHttpFlavour flavour, QByteArray outgoing);

private:
    void begin();
    bool active() const;
    void onEvent(net::StreamEvent kind);
    void write();
    void read();
    void parseHeaders(const std::string& block);
    void consumeBody();
    void consumeChunked();
    std::optional<std::string> takeLine(qsizetype limit);
    void addBody(QByteArrayView bytes);
    void end();
    void finish();
    void fail(std::exception_ptr error);
    void cancel();
    [[noreturn]] void raise(const char* suffix) const;

    net::RawStream& stream_;
    BoundedHttpRequestHooks hooks_;
    BoundedHttpFlavour flavour_;
    async::Completer<BoundedHttpResponse> done_;
    async::Subscription subscription_;
    QByteArray outgoing_;
    qsizetype written_ = 0;
    std::int64_t wire_ = 0;
    QByteArray buffer_;
    QByteArray body_;
    std::int64_t bodyLength_ = 0;
    int status_ = 0;
    std::optional<std::int64_t> contentLength_;
    std::optional<std::int64_t> chunkRemaining_;
    std::int64_t trailerBytes_ = 0;
    bool headersAccepted_ = false;
    bool chunked_ = false;
    bool chunkLineEnd_ = false;
    bool trailers_ = false;
    bool finished_ = false;
};

// Which listener the handshake talks to.
enum class ProxyHandshakeKind { httpConnect, socks5 };

// What the handshake needs of its request.
struct ProxyHandshakeHooks {
    std::string targetHost;  // as written in the target URI (IPv6 without brackets)
    std::uint16_t targetPort = 443;
    std::function<bool()> isOpen;
    std::function<void(std::function<void()>)> onCancel;
    std::function<void(int)> connectStatus;  // the CONNECT reply's status code, also non-200
    std::function<void()> socksConnectStarted;  // the greeting was accepted
};

// Limits of the handshake.
struct ProxyHandshakeLimits {
    static constexpr int readsPerEvent = 4;
    static constexpr qsizetype readChunk = 8192;
    static constexpr qsizetype bufferBytes = 16384;
    static constexpr int replyLines = 101;
    static constexpr qsizetype socksHostBytes = 255;
};

// "CONNECT <authority> HTTP/1.1" with Host and "Connection: keep-alive"; the authority is the
// host (bracketed when it is an IPv6 literal), ":" and the port.
QByteArray buildConnectRequest(const std::string& host, std::uint16_t port);
// The SOCKS5 CONNECT request: an IPv4 literal as address type 1, anything else as a name
// (type 3). A name longer than 255 bytes cannot be written and throws ProbeFormatError
// "proxy_socks_host_limit".
QByteArray buildSocksConnectRequest(const std::string& host, std::uint16_t port);

// Turns a fresh connection to a loopback proxy listener into a tunnel to the target. Completes
// once the listener's answer is complete, well formed and followed by nothing, with the stream's
// read and write events off and nothing buffered (the caller then starts TLS over it). On
// failure or cancellation the stream is closed.
class ProxyHandshake : public std::enable_shared_from_this<ProxyHandshake> {
public:
    static std::shared_ptr<ProxyHandshake> start(net::RawStream& stream, ProxyHandshakeKind kind,
                                                 ProxyHandshakeHooks hooks);

    async::Future<void> result() const { return done_.future(); }

    ProxyHandshake(net::RawStream& stream, ProxyHandshakeKind kind, ProxyHandshakeHooks hooks);

private:
    void begin();
    void onEvent(net::StreamEvent kind);
    void write();
    void read();
    void http();
    void socks();
    void finish();
    void fail(std::exception_ptr error);

    net::RawStream& stream_;
    ProxyHandshakeKind kind_;
    ProxyHandshakeHooks hooks_;
    async::Completer<void> done_;
    async::Subscription subscription_;
    QByteArray outgoing_;
    QByteArray socksConnect_;
    qsizetype written_ = 0;
    int socksStage_ = 0;
    QByteArray buffer_;
    bool finished_ = false;
};

}  // namespace zorv::vpn
