/*
 * Runs the client side of TLS over another stream, with OpenSSL working on two memory buffers
 * instead of a socket. Ciphertext read from the transport goes into incoming_; what OpenSSL
 * produces passes from outgoing_ through out_ to the transport. Transport events and posted pumps
 * both lead to progress(), which first completes the handshake and then reports readiness to the
 * base class. Until the handshake is done, read() and write() move no data. Code that may run
 * handlers or resume a coroutine is followed by a check that the session still exists.
 */
#include "platform/net/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/async/with_timeout.h"
#include "platform/net/ip_address.h"
#include "platform/net/loop_post.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::net {

namespace {

// Bytes asked of the stream under the session per read, and reads per readiness event (the
// rest waits for the next turn, so a flooding peer cannot hold the loop).
constexpr qsizetype kCiphertextReadBytes = 16 * 1024;
// Eight reads could bring 128 KiB, but from an empty buffer four full reads of 16 KiB already
// reach the 64 KiB limit and end the loop.
constexpr int kMaxTransportReadsPerEvent = 8;
// Received ciphertext not yet decrypted: above this the session stops reading the stream
// until its reader catches up.
constexpr std::size_t kMaxBufferedCiphertextBytes = 64 * 1024;
// Encrypted bytes the stream under the session has not taken yet: above this write() takes
// nothing until they drain.
constexpr qsizetype kMaxPendingCiphertextBytes = 64 * 1024;
// Plaintext bytes encrypted by one write() call (one TLS record).
constexpr qsizetype kMaxPlaintextPerWrite = 16 * 1024;
// Longest DNS name, longest ALPN protocol id, biggest PEM text of extra CAs.
constexpr std::size_t kMaxHostChars = 253;
// The id is sent behind a single length byte, which cannot hold more than 255.
constexpr std::size_t kMaxAlpnBytes = 255;
// This bound also keeps the size within the int that BIO_new_mem_buf takes.
constexpr std::size_t kMaxCaPemBytes = 1024 * 1024;

// The OpenSSL error queue of this thread as a TlsFailure; the queue is emptied.
TlsFailure takeFailure(SSL* ssl) {
    TlsFailure failure;
    // The oldest entry is the one kept; later ones are dropped by the clear below.
    if (const unsigned long first = ERR_peek_error(); first != 0) {
        failure.library = ERR_GET_LIB(first);
        failure.reason = ERR_GET_REASON(first);
        if (const char* text = ERR_reason_error_string(first)) failure.reasonText = text;
    }
    ERR_clear_error();
    // The verify result belongs to the session and not to the error queue, so it survives the
    // clear. Without a session it stays 0, which reads as X509_V_OK.
    if (ssl) {
        failure.verifyResult = SSL_get_verify_result(ssl);
        if (failure.verifyResult != X509_V_OK) {
            failure.verifyText = X509_verify_cert_error_string(failure.verifyResult);
        }
    }
    return failure;
}

// Checks length and characters only. A name outside ASCII must come in its xn-- form. A NUL is
// refused too, so the later c_str() calls see the whole name.
bool isDnsName(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostChars) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

void addCaPem(SSL_CTX* ctx, const std::string& pem) {
    if (pem.size() > kMaxCaPemBytes) throw TlsCertificateError("tls_ca_invalid", {});
    // The BIO reads straight from the string without copying it, so the string must outlive the
    // BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw TlsError("tls_setup_failed", takeFailure(nullptr));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // The loop ends at the first block that does not parse, which is normally the end of the text.
    // Certificates read before that stay in the store.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store holds its own reference to an added certificate, so this one is released
        // either way.
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the reader ends on a "no start line" error
    if (added == 0) throw TlsCertificateError("tls_ca_invalid", {});
}

std::unique_ptr<SSL_CTX, CtxFree> makeContext(const TlsOptions& options) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw TlsError("tls_setup_failed", takeFailure(nullptr));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (options.useDefaultTrustStore) SSL_CTX_set_default_verify_paths(ctx.get());
    // Drops errors left by loading the default store, so that a later takeFailure does not report
    // them as its cause.
    ERR_clear_error();
    if (!options.extraCaPem.empty()) addCaPem(ctx.get(), options.extraCaPem);
    if (!options.extraCaPath.empty() &&
        SSL_CTX_load_verify_file(ctx.get(), options.extraCaPath.c_str()) != 1) {
        ERR_clear_error();
        throw TlsCertificateError("tls_ca_invalid", {});
    }
    // Makes an untrusted certificate abort the handshake. With the client default the handshake
    // would go on whatever the check found.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

}  // namespace

// SSL_free also releases the two memory BIOs once SSL_set_bio has handed them over, so incoming_
// and outgoing_ are not freed separately.
void TlsSession::SslFree::operator()(ssl_st* ssl) const {
    SSL_free(ssl);
}

TlsSession::TlsSession(std::unique_ptr<RawStream> transport, TlsOptions options)
    : transport_(std::move(transport)) {
    // The transport is already a member here, so a throw from this constructor destroys it along
    // with the unfinished session.
    if (!transport_) throw SocketError("closed");
    const auto ip = IpAddress::parse(options.host);
    if (!ip && !isDnsName(options.host)) throw TlsError("tls_invalid_host", {});
    if (options.alpn.size() > kMaxAlpnBytes) throw TlsError("tls_invalid_alpn", {});

    auto ctx = makeContext(options);
    // The SSL object keeps its own reference to the context, which lets the local one go when the
    // constructor ends.
    ssl_.reset(SSL_new(ctx.get()));
    if (!ssl_) throw TlsError("tls_setup_failed", takeFailure(nullptr));
    SSL* ssl = ssl_.get();
    SSL_set_connect_state(ssl);
    // Partial writes let SSL_write report a finished record without the rest. The moving buffer
    // mode lets a retry pass the same bytes from another address.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);

    // An address is matched against the IP entries of the certificate and sends no server name,
    // because that TLS extension carries DNS names only.
    if (ip) {
        // The certificate names addresses without a scope.
        const std::string literal =
            ip->isV6() ? IpAddress::v6(ip->bytes()).toString() : ip->toString();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.c_str()) != 1) {
            throw TlsError("tls_invalid_host", takeFailure(nullptr));
        }
    } else {
        // The first call tells the server which name is wanted; the second sets the name the
        // certificate must match. Neither replaces the other.
        if (SSL_set_tlsext_host_name(ssl, options.host.c_str()) != 1 ||
            SSL_set1_host(ssl, options.host.c_str()) != 1) {
            throw TlsError("tls_invalid_host", takeFailure(nullptr));
        }
        // A certificate for w*.site.test is refused, while one for *.site.test can still match.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (!options.alpn.empty()) {
        std::string wire;
        // The wire form is a length byte and then the id: "h2" becomes the three bytes 2, 'h',
        // '2'.
        wire.push_back(static_cast<char>(options.alpn.size()));
        wire += options.alpn;
        // Unlike most of OpenSSL, 0 means success here.
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
            throw TlsError("tls_invalid_alpn", takeFailure(nullptr));
        }
    }

    incoming_ = BIO_new(BIO_s_mem());
    outgoing_ = BIO_new(BIO_s_mem());
    if (!incoming_ || !outgoing_) {
        // Ownership has not passed to the SSL object yet, so both are freed by hand; BIO_free
        // accepts null.
        BIO_free(incoming_);
        BIO_free(outgoing_);
        incoming_ = outgoing_ = nullptr;
        throw TlsError("tls_setup_failed", takeFailure(nullptr));
    }
    // An empty buffer means "more to come" until the stream under it ends.
    BIO_set_mem_eof_return(incoming_, -1);
    BIO_set_mem_eof_return(outgoing_, -1);
    // From here the SSL object owns both BIOs, and the two members are borrowed pointers.
    SSL_set_bio(ssl, incoming_, outgoing_);

    // The end may have been seen before this session took over. It is announced once, so waiting
    // for the event could wait forever.
    transportEof_ = transport_->isReadClosed();
    if (transportEof_) BIO_set_mem_eof_return(incoming_, 0);
    // Take the stream's subscription over; its earlier listener goes inert.
    transportSubscription_ = transport_->listen(StreamHandlers{
        [this](StreamEvent event) { onTransportEvent(event); },
        [this](std::exception_ptr error) { failStream(std::move(error)); },
        nullptr,
    });
    // Nothing is read until the handshake starts; updateTransportInterest then decides both
    // switches.
    transport_->setReadEventsEnabled(false);
    transport_->setWriteEventsEnabled(false);
}

TlsSession::~TlsSession() {
    // Must run while this class is still whole, so that closeTransport is reached and a
    // close_notify can be sent.
    close();
}

QCoro::Task<std::unique_ptr<TlsSession>> TlsSession::start(std::unique_ptr<RawStream> transport,
                                                           TlsOptions options, async::Clock& clock,
                                                           async::Duration limit) {
    // The coroutine owns the session while it waits, so a failed handshake destroys the session
    // and its transport.
    auto session = std::make_unique<TlsSession>(std::move(transport), std::move(options));
    co_await session->handshake(clock, limit);
    co_return session;
}

// Repeated calls share one outcome, and the clock and limit of the first call are the ones that
// count. A session closed before it was established fails at once, since no pump runs on a closed
// session.
QCoro::Task<void> TlsSession::handshake(async::Clock& clock, async::Duration limit) {
    if (isClosed() && !established_) {
        async::Completer<void> failed;
        failed.completeError(closingError());
        return async::toTask(failed.future());
    }
    if (!handshakeStarted_) {
        handshakeStarted_ = true;
        handshakeTimer_ = clock.singleShot(
            limit, [this]() { handshakeFailed(std::make_exception_ptr(async::TimeoutError())); });
        // The first step runs on a later loop turn, so the caller holds the task before anything
        // is decided.
        schedulePump();
    }
    return async::toTask(handshakeDone_.future());
}

std::string TlsSession::negotiatedProtocol() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    // The text is not NUL-terminated, so the length is needed to copy it. The result is empty
    // before the handshake or when the server chose nothing.
    if (!data || length == 0) return {};
    return std::string(reinterpret_cast<const char*>(data), length);
}

QByteArray TlsSession::read(qsizetype maxBytes) {
    if (isClosed()) std::rethrow_exception(closingError());
    if (!established_ || maxBytes <= 0) return {};
    QByteArray buffer(std::min(maxBytes, kMaxReadChunkBytes), Qt::Uninitialized);
    // SSL_get_error also looks at this thread's error queue, so a leftover entry would turn a
    // plain "need more bytes" into a failure. The other SSL calls clear it first for the same
    // reason.
    ERR_clear_error();
    // One call yields at most one record, so a request for 65536 bytes may return 16384 or fewer.
    const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
        buffer.truncate(n);
        // Reading can make OpenSSL queue an answer, such as a key update. It also frees room in
        // incoming_, and the flush re-evaluates whether the transport may be read again.
        flushCiphertext(true);
        updateTransportInterest();
        return buffer;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) {
        markReadClosed();
        // read() must not call handlers itself, so the pump lets progress() find the end again and
        // deliver readClosed.
        schedulePump();
        return {};
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        flushCiphertext(true);
        updateTransportInterest();
        return {};
    }
    throw TlsError("tls_read_failed", takeFailure(ssl_.get()));
}

qsizetype TlsSession::write(QByteArrayView data) {
    if (isClosed()) std::rethrow_exception(closingError());
    // The limit is tested before encrypting, so one more record may go past it: with 65535 bytes
    // pending, a write of 16384 is still accepted.
    if (!established_ || data.isEmpty() || pendingOutput() >= kMaxPendingCiphertextBytes) return 0;
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), data.data(),
                            static_cast<int>(std::min(data.size(), kMaxPlaintextPerWrite)));
    // Bytes count as taken once they are encrypted, even if the transport has not accepted them
    // yet; out_ keeps the rest.
    if (n > 0) {
        flushCiphertext(true);
        return n;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 0;
    }
    throw TlsError("tls_write_failed", takeFailure(ssl_.get()));
}

void TlsSession::shutdownWrite() {
    if (isClosed()) std::rethrow_exception(closingError());
    if (!established_) {
        transport_->shutdownWrite();
        return;
    }
    ERR_clear_error();
    // Queues the close_notify. The result is not needed, because the peer's own close_notify is
    // not awaited here.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    // Set before the flush, which shuts the transport's write side only when out_ is empty. Doing
    // it sooner would cut off pending data and the close_notify.
    shutdownAfterFlush_ = true;
    flushCiphertext(true);
}

void TlsSession::interestChanged() {
    if (!transport_) return;
    updateTransportInterest();
    // Bytes already decrypted or room to write produce no readiness event of the stream
    // under the session: look on the next turn.
    schedulePump();
}

void TlsSession::closeTransport() noexcept {
    // The timer and the subscription go first, so that neither can call into the session while it
    // is being taken down.
    handshakeTimer_.cancel();
    transportSubscription_.cancel();
    if (transport_) {
        if (established_ && !transport_->isClosed()) {
            // Best effort close_notify; the peer may already be gone.
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
            try {
                // What the transport does not accept in this one attempt is lost, as it is closed
                // next.
                flushCiphertext(true);
            } catch (...) {
            }
        }
        transport_->close();
        transport_.reset();
    }
    if (handshakeStarted_ && !handshakeSettled_) {
        // A handshake still waiting fails with "closed". The posted call holds a copy of the
        // completer, since the session may be gone by then, and close() must not resume a
        // coroutine itself.
        handshakeSettled_ = true;
        detail::postToLoop(
            [done = handshakeDone_]() mutable { done.completeError(SocketError("closed")); });
    }
}

void TlsSession::onTransportEvent(StreamEvent event) {
    switch (event) {
        case StreamEvent::read:
            pullCiphertext();
            break;
        case StreamEvent::readClosed:
            transportEof_ = true;
            // Bytes still in the buffer are decrypted first; after them OpenSSL now sees the end
            // instead of a request for more.
            BIO_set_mem_eof_return(incoming_, 0);
            break;
        case StreamEvent::write:
            // Nothing special to do: progress() below flushes what is waiting in out_.
            break;
        case StreamEvent::closed:
            failStream(std::make_exception_ptr(SocketError("closed")));
            return;
    }
    if (!isClosed()) progress();
}

void TlsSession::pullCiphertext() {
    for (int i = 0; i < kMaxTransportReadsPerEvent; ++i) {
        // Tested before each read, so the buffer may exceed the limit by less than one chunk: at
        // 65535 bytes another 16384 may come in, making 81919.
        if (BIO_ctrl_pending(incoming_) >= kMaxBufferedCiphertextBytes) return;
        QByteArray chunk;
        try {
            chunk = transport_->read(kCiphertextReadBytes);
        } catch (...) {
            failStream(std::current_exception());
            return;
        }
        // Empty means nothing now or the end of data; the end is acted upon when the readClosed
        // event arrives.
        if (chunk.isEmpty()) return;
        BIO_write(incoming_, chunk.constData(), static_cast<int>(chunk.size()));
    }
}

// Takes the session as far as the buffered bytes allow and then returns. Calling it with nothing
// to do is harmless, so events and pumps need not be matched to particular work.
void TlsSession::progress() {
    if (isClosed()) return;
    std::weak_ptr<void> alive = lifeToken();
    if (!established_) {
        if (!handshakeStarted_ || handshakeSettled_) return;
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_.get());
        const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        TlsFailure failure;
        if (rc != 1 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // Taken before the flush, while the queue still holds the errors of this handshake
            // step.
            failure = takeFailure(ssl_.get());
        }
        // Flushes on failure as well, so that an alert OpenSSL produced can reach the peer.
        if (!flushCiphertext(false) || alive.expired()) return;
        if (rc == 1) {
            established_ = true;
            handshakeSettled_ = true;
            // From now on a peer that ends the connection without close_notify ends the data
            // (servers commonly do); during the handshake the same is a failure.
            SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
            handshakeTimer_.cancel();
            // Completing may resume a coroutine that destroys the session, so a local copy keeps
            // the completer alive.
            auto done = handshakeDone_;
            done.complete();
            if (alive.expired() || isClosed()) return;
        } else if (error == SSL_ERROR_WANT_READ && !transportEof_) {
            updateTransportInterest();
            return;
        } else {
            // OpenSSL wants more bytes but the transport has ended, so waiting cannot help and
            // this counts as a failure.
            if (error == SSL_ERROR_WANT_READ) failure = takeFailure(ssl_.get());
            // For example, verifyResult 62 (host name mismatch) gives the certificate code, while
            // a failure with result 0 gives tls_handshake_failed.
            const std::string code = failure.verifyResult != X509_V_OK
                                         ? "tls_certificate_verify_failed"
                                         : "tls_handshake_failed";
            handshakeFailed(std::make_exception_ptr(TlsHandshakeError(code, failure)));
            return;
        }
    }

    if (wantsRead()) {
        unsigned char probe = 0;
        ERR_clear_error();
        // Buffered ciphertext may be an incomplete record or carry no data, so a one-byte peek
        // decides readiness and leaves the byte for the reader.
        const int n = SSL_peek(ssl_.get(), &probe, 1);
        if (n > 0) {
            dispatchReadable();
            if (alive.expired() || isClosed()) return;
            // Bytes already held here cause no transport event, so the pump repeats the read
            // event. An incomplete record does not spin: the next peek finds nothing and schedules
            // no pump.
            if (wantsRead() && (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(incoming_) > 0)) {
                schedulePump();
            }
        } else {
            const int error = SSL_get_error(ssl_.get(), n);
            if (error == SSL_ERROR_ZERO_RETURN) {
                markReadClosed();
                dispatchReadClosed();
                if (alive.expired() || isClosed()) return;
            } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                failStream(
                    std::make_exception_ptr(TlsError("tls_read_failed", takeFailure(ssl_.get()))));
                return;
            }
            ERR_clear_error();
        }
        // The peek may have processed records that need an answer, which has to be sent even if
        // nobody reads.
        if (!flushCiphertext(false) || alive.expired()) return;
    }
    if (wantsWrite() && pendingOutput() < kMaxPendingCiphertextBytes) {
        dispatchWritable();
        if (alive.expired() || isClosed()) return;
    }
    updateTransportInterest();
}

void TlsSession::handshakeFailed(std::exception_ptr error) {
    // The timer and progress() can both report a failure; the first one wins, and a late one is
    // ignored.
    if (established_ || handshakeSettled_ || !handshakeStarted_) return;
    // Set before failStream, whose close would otherwise settle the handshake with "closed"
    // instead of this error.
    handshakeSettled_ = true;
    handshakeTimer_.cancel();
    auto done = handshakeDone_;
    // Close first, so that the caller resumes with the descriptor already released.
    failStream(error);
    done.completeError(error);
}

// Moves encrypted bytes to the transport as far as it takes them. With fromCall set, a failure is
// thrown to the caller of read() or write(); otherwise it goes to failStream. False means the
// stream is gone or has failed, and the caller must stop.
bool TlsSession::flushCiphertext(bool fromCall) {
    if (!transport_) return false;
    char buffer[16 * 1024];
    while (BIO_ctrl_pending(outgoing_) > 0) {
        const int n = BIO_read(outgoing_, buffer, sizeof buffer);
        if (n <= 0) break;
        out_.append(buffer, n);
    }
    while (outOffset_ < out_.size()) {
        qsizetype taken = 0;
        try {
            taken = transport_->write(QByteArrayView(out_).sliced(outOffset_));
        } catch (...) {
            if (fromCall) throw;
            failStream(std::current_exception());
            return false;
        }
        // The transport is full. The rest stays in out_, and its next write event brings the flush
        // back.
        if (taken <= 0) break;
        outOffset_ += taken;
    }
    if (outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
        if (shutdownAfterFlush_) {
            shutdownAfterFlush_ = false;
            try {
                transport_->shutdownWrite();
            } catch (...) {
                if (fromCall) throw;
                failStream(std::current_exception());
                return false;
            }
        }
    } else if (outOffset_ >= kMaxPendingCiphertextBytes) {
        // Sent bytes are cut off in bulk rather than after each write: with 100000 bytes stored
        // and 70000 sent, the last 30000 move to the front.
        out_.remove(0, outOffset_);
        outOffset_ = 0;
    }
    if (!isClosed()) updateTransportInterest();
    return true;
}

qsizetype TlsSession::pendingOutput() const {
    // Counts both stages: 20000 bytes in out_ with 5000 sent, plus 300 still in outgoing_, make
    // 15300.
    return out_.size() - outOffset_ + static_cast<qsizetype>(BIO_ctrl_pending(outgoing_));
}

void TlsSession::updateTransportInterest() {
    if (!transport_ || transport_->isClosed()) return;
    const bool handshaking = handshakeStarted_ && !established_ && !handshakeSettled_;
    // Once incoming_ holds 64 KiB, reading stops and the unread bytes slow the peer down through
    // the transport. It resumes when the reader has drained some.
    const bool needRead = !transportEof_ && (handshaking || wantsRead()) &&
                          BIO_ctrl_pending(incoming_) < kMaxBufferedCiphertextBytes;
    transport_->setReadEventsEnabled(needRead);
    // Write events turn themselves off when delivered, so they are switched on again here while
    // bytes are left.
    transport_->setWriteEventsEnabled(outOffset_ < out_.size());
}

void TlsSession::schedulePump() {
    // One posted pump is enough for several requests, as progress() looks at the whole state.
    if (pumpScheduled_ || isClosed()) return;
    pumpScheduled_ = true;
    std::weak_ptr<void> alive = lifeToken();
    detail::postToLoop([this, alive]() {
        if (alive.expired()) return;
        // Reset before progress(), so that it can schedule the next pump itself.
        pumpScheduled_ = false;
        progress();
    });
}

}  // namespace zorv::net
