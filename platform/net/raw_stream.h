#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <exception>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"

namespace zorv::net {

// The most bytes one read() or one awaited read hands out; larger requests are cut to it.
inline constexpr qsizetype kMaxReadChunkBytes = 64 * 1024;
// The most bytes readExactly() may ask for (it buffers them all).
inline constexpr qsizetype kMaxReadExactlyBytes = 1024 * 1024;

// Events of a stream, delivered to its one listener:
//   read        bytes are waiting (level-triggered: repeats on the next loop turn while bytes
//               remain and read events are on);
//   write       the stream can take bytes (one-shot: write events turn themselves off when
//               one is delivered; turn them on again to get the next);
//   readClosed  the peer ended its side; nothing more will arrive (once);
//   closed      the stream is closed (once, always followed by onDone).
enum class StreamEvent { read, write, readClosed, closed };

struct StreamHandlers {
    std::function<void(StreamEvent)> onEvent;
    // A failure of the connection (SocketError with errno, or TlsError). The stream is closed
    // right after it: `closed` and onDone follow on a later loop turn.
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
};

// A connected byte stream driven by the Qt event loop: a TCP socket or a TLS session over
// another stream. Single-threaded (the thread that created it). It offers two styles:
//
// Event-driven: listen() installs the one listener (a second listen() takes the stream over
// from the first, whose subscription goes inert: that is how a TLS session takes over the
// subscription of the socket under it). read() and write() never wait.
//
// Awaitable: readSome/readExactly/writeAll. One read and one write may wait at a time; they
// may run together with each other but should not be mixed with a listener that reads.
//
// Completion rules common to every call: close() and the destructor never resume a waiting
// coroutine or call a handler before they return; waiting reads and writes then fail with
// SocketError "closed" and the listener gets `closed` + onDone, on a later loop turn. After a
// connection failure, later calls fail with that failure instead of "closed". Handlers of
// `closed` and onDone must not touch the stream: it may already be destroyed.
class RawStream {
public:
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;
    virtual ~RawStream();

    // --- Event-driven use -----------------------------------------------------------------
    // Starts delivering events to `handlers`. Read events start on and write events off (the
    // switches keep their values across listen calls). On a closed stream the listener gets
    // `closed` and onDone on a later loop turn. Destroying the handle stops delivery.
    async::Subscription listen(StreamHandlers handlers);
    void setReadEventsEnabled(bool enabled);
    bool readEventsEnabled() const { return readEvents_; }
    void setWriteEventsEnabled(bool enabled);
    bool writeEventsEnabled() const { return writeEvents_; }

    // Up to `maxBytes` (cut to kMaxReadChunkBytes) bytes that are waiting; empty when none
    // are (also at the end of the peer's data, see isReadClosed). Throws SocketError
    // read_failed (errno) or TlsError tls_read_failed; on a closed stream the closing error.
    virtual QByteArray read(qsizetype maxBytes) = 0;
    // Takes as many bytes from the front of `data` as it can without waiting and returns that
    // count (0 when none fit now). After 0, retry with the same bytes (TLS needs it). Throws
    // SocketError write_failed (errno) or TlsError tls_write_failed; closed as above.
    virtual qsizetype write(QByteArrayView data) = 0;
    // Sends the end of data to the peer once the bytes already taken are out; reading goes on.
    // Throws SocketError shutdown_failed (errno).
    virtual void shutdownWrite() = 0;
    // Closes at once and releases the connection; idempotent.
    void close();

    bool isClosed() const { return closed_; }
    // True once the end of the peer's data was seen.
    bool isReadClosed() const { return eof_; }

    // --- Awaitable use --------------------------------------------------------------------
    // Completes with 1 to maxBytes bytes (cut to kMaxReadChunkBytes), or with an empty array
    // at the end of the peer's data. Fails: read_pending (another read waits), the
    // connection's failure, closed; with a limit, async::TimeoutError when no byte came in
    // time (the stream stays usable).
    QCoro::Task<QByteArray> readSome(qsizetype maxBytes);
    QCoro::Task<QByteArray> readSome(qsizetype maxBytes, async::Clock& clock,
                                     async::Duration limit);
    // Completes with exactly `count` bytes (1 to kMaxReadExactlyBytes, else invalid_argument).
    // Fails as readSome, and with end_of_stream when the peer's data ends first. After a
    // time-out the bytes read so far are lost: close the stream.
    QCoro::Task<QByteArray> readExactly(qsizetype count);
    QCoro::Task<QByteArray> readExactly(qsizetype count, async::Clock& clock,
                                        async::Duration limit);
    // Completes when every byte was taken by the stream. Fails: write_pending, the
    // connection's failure, closed, or (with a limit) async::TimeoutError.
    QCoro::Task<void> writeAll(QByteArray data);
    QCoro::Task<void> writeAll(QByteArray data, async::Clock& clock, async::Duration limit);

protected:
    RawStream();

    // Implementations report transport readiness through these (from event-loop callbacks
    // only, never from inside read/write). Each may run user code that destroys the stream:
    // check lifeToken() afterwards.
    void dispatchReadable();
    void dispatchReadClosed();
    void dispatchWritable();
    // A fatal connection failure: onError, waiting calls fail with it, then close().
    void failStream(std::exception_ptr error);
    // read() saw the end of the peer's data (the readClosed event follows from
    // dispatchReadClosed).
    void markReadClosed() { eof_ = true; }

    // Whether someone waits for read or write readiness now.
    bool wantsRead() const;
    bool wantsWrite() const;
    // Called when wantsRead/wantsWrite may have changed (never after close).
    virtual void interestChanged() = 0;
    // Releases the transport; called once, by close().
    virtual void closeTransport() noexcept = 0;

    std::weak_ptr<void> lifeToken() const { return life_; }
    // The error later calls fail with: the connection failure, else SocketError "closed".
    std::exception_ptr closingError() const;

private:
    struct ListenerSlot;
    struct ReadWaiter;
    struct WriteWaiter;

    QCoro::Task<QByteArray> startRead(qsizetype size, bool exact, async::Clock* clock,
                                      async::Duration limit);
    QCoro::Task<void> startWrite(QByteArray data, async::Clock* clock, async::Duration limit);
    bool progressRead(ReadWaiter& waiter);
    bool progressWrite(WriteWaiter& waiter);
    void onReadTimeout();
    void onWriteTimeout();
    void deliverEvent(StreamEvent event);
    void deliverError(const std::exception_ptr& error);
    bool listenerActive() const;
    void postTerminal();

    std::shared_ptr<ListenerSlot> listener_;
    std::unique_ptr<ReadWaiter> readWaiter_;
    std::unique_ptr<WriteWaiter> writeWaiter_;
    std::exception_ptr error_;
    std::shared_ptr<int> life_;
    bool readEvents_ = true;
    bool writeEvents_ = false;
    bool closed_ = false;
    bool eof_ = false;
    bool readClosedDelivered_ = false;
};

}  // namespace zorv::net
