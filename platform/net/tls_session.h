#pragma once

#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/net/raw_stream.h"

struct ssl_st;
struct bio_st;

namespace zorv::net {

struct TlsOptions {
    // The server's name: a DNS name (sent as SNI and checked against the certificate's names)
    // or an IP literal (checked against the certificate's IP addresses; no SNI is sent).
    std::string host;
    // The one application protocol offered through ALPN ("h2", "http/1.1"); empty offers none.
    std::string alpn;
    // Certificates trusted besides the system's default store: PEM text and/or a PEM file.
    std::string extraCaPem;
    std::string extraCaPath;
    // Whether the system's default trust store is used (on in production).
    bool useDefaultTrustStore = true;
};

// A TLS client session (OpenSSL, TLS 1.2 or later, peer verification always on) over an
// already connected stream, which it owns and whose event subscription it takes over. Once
// established it is a RawStream of the decrypted bytes; all RawStream rules apply.
//
// Construction fails at once (the stream is then closed with the session) with TlsError
// tls_invalid_host, tls_invalid_alpn or tls_setup_failed, or TlsCertificateError
// tls_ca_invalid (extra CA unreadable or without a certificate).
//
// handshake() completes when the session is established, or fails with:
//   TlsHandshakeError tls_certificate_verify_failed (failure().verifyResult tells why: not
//   trusted, host-name or IP mismatch, expired...), or tls_handshake_failed (failure() holds
//   OpenSSL's library/reason, e.g. a received alert or an unexpected end of data);
//   the SocketError (with errno) of the stream under it;
//   async::TimeoutError when `limit` passed first;
//   SocketError "closed" when the session was closed or destroyed meanwhile (on a later turn).
// After a failure the session and the stream under it are closed.
class TlsSession final : public RawStream {
public:
    TlsSession(std::unique_ptr<RawStream> transport, TlsOptions options);
    ~TlsSession() override;

    // Starts the handshake on the next loop turn; a second call joins the first one. The
    // clock must outlive the handshake.
    QCoro::Task<void> handshake(async::Clock& clock, async::Duration limit);
    bool isEstablished() const { return established_; }
    // The protocol the server picked through ALPN; empty when it picked none.
    std::string negotiatedProtocol() const;

    // Builds a session over `transport` and runs its handshake; fails as the constructor and
    // handshake() do (the session and the stream are then closed).
    static QCoro::Task<std::unique_ptr<TlsSession>> start(std::unique_ptr<RawStream> transport,
                                                          TlsOptions options, async::Clock& clock,
                                                          async::Duration limit);

    QByteArray read(qsizetype maxBytes) override;
    qsizetype write(QByteArrayView data) override;
    // Sends close_notify, then ends the stream under it once the pending bytes are out.
    void shutdownWrite() override;

protected:
    void interestChanged() override;
    void closeTransport() noexcept override;

private:
    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };

    void onTransportEvent(StreamEvent event);
    void pullCiphertext();
    void progress();
    void handshakeFailed(std::exception_ptr error);
    bool flushCiphertext(bool fromCall);
    qsizetype pendingOutput() const;
    void updateTransportInterest();
    void schedulePump();

    std::unique_ptr<RawStream> transport_;
    async::Subscription transportSubscription_;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    bio_st* incoming_ = nullptr;  // owned by ssl_
    bio_st* outgoing_ = nullptr;  // owned by ssl_
    QByteArray out_;
    qsizetype outOffset_ = 0;
    async::Completer<void> handshakeDone_;
    async::Timer handshakeTimer_;
    bool handshakeStarted_ = false;
    bool handshakeSettled_ = false;
    bool established_ = false;
    bool transportEof_ = false;
    bool shutdownAfterFlush_ = false;
    bool pumpScheduled_ = false;
};

}  // namespace zorv::net
