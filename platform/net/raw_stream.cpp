/*
 * Turns readiness reports from a transport into listener events and into results for awaited reads
 * and writes. A read or write first tries the transport directly and is parked as a waiter only if
 * it cannot finish; the dispatch functions later serve the waiter, then the listener, then let the
 * transport update what it watches. Completing a waiter or calling a handler can run code that
 * closes or destroys the stream, so the dispatch functions check life_ and closed_ before going
 * on. Closing posts the final results to the event loop.
 */
#include "platform/net/raw_stream.h"

#include <QDebug>
#include <algorithm>

#include "platform/async/with_timeout.h"
#include "platform/net/loop_post.h"
#include "platform/net/socket_error.h"

namespace zorv::net {

// Shared with callbacks that may outlive the stream. Clearing the active flag silences the
// listener even when a closing notice is already queued.
struct RawStream::ListenerSlot {
    StreamHandlers handlers;
    bool active = true;
};

// A parked read. With exact set, size is the full count and got collects bytes across several
// wakeups; otherwise size is only an upper limit.
struct RawStream::ReadWaiter {
    qsizetype size = 0;
    bool exact = false;
    QByteArray got;
    async::Completer<QByteArray> done;
    async::Timer timer;
};

// A parked write; offset counts the bytes the transport has accepted, so the next attempt
// continues from there.
struct RawStream::WriteWaiter {
    QByteArray data;
    qsizetype offset = 0;
    async::Completer<void> done;
    async::Timer timer;
};

namespace {

// Gives a task that has already failed, so argument and state errors reach the caller by awaiting,
// like transport errors.
template <typename T>
QCoro::Task<T> failedTask(std::exception_ptr error) {
    async::Completer<T> c;
    c.completeError(std::move(error));
    return async::toTask(c.future());
}

// Runs a listener callback; a throwing handler is a bug of its owner, logged by tag only.
template <typename Fn, typename... Args>
void invokeHandler(const Fn& fn, Args&&... args) {
    if (!fn) return;
    try {
        fn(std::forward<Args>(args)...);
    } catch (...) {
        qWarning("[Net] listener_threw");
    }
}

}  // namespace

// Nothing is stored in life_; weak pointers to it expire when the stream is destroyed, which is
// how the dispatch functions notice.
RawStream::RawStream() : life_(std::make_shared<int>(0)) {}

RawStream::~RawStream() {
    if (!closed_) {
        // An implementation that did not close itself: its transport is already gone.
        closed_ = true;
        postTerminal();
    }
}

async::Subscription RawStream::listen(StreamHandlers handlers) {
    // There is one listener at a time. The replaced one is silenced without a closed event or
    // onDone.
    if (listener_) {
        listener_->active = false;
        listener_->handlers = {};
    }
    auto slot = std::make_shared<ListenerSlot>();
    slot->handlers = std::move(handlers);
    listener_ = slot;
    // Listening to a closed stream still brings the closed event and onDone, on a later loop turn.
    if (closed_) {
        postTerminal();
    } else {
        interestChanged();
    }
    std::weak_ptr<ListenerSlot> weak = slot;
    return async::Subscription([weak]() {
        if (auto s = weak.lock()) {
            s->active = false;
            s->handlers = {};
        }
    });
}

void RawStream::setReadEventsEnabled(bool enabled) {
    if (readEvents_ == enabled) return;
    readEvents_ = enabled;
    if (!closed_) interestChanged();
}

void RawStream::setWriteEventsEnabled(bool enabled) {
    if (writeEvents_ == enabled) return;
    writeEvents_ = enabled;
    if (!closed_) interestChanged();
}

void RawStream::close() {
    if (closed_) return;
    // Set before the transport closes, so a nested close() returns at once and the ending is
    // posted once.
    closed_ = true;
    closeTransport();
    postTerminal();
}

std::exception_ptr RawStream::closingError() const {
    return error_ ? error_ : std::make_exception_ptr(SocketError("closed"));
}

// Moves the parked completers out of the stream and finishes them later. The posted callback
// captures no pointer to the stream, so the stream may be destroyed before it runs.
void RawStream::postTerminal() {
    std::optional<async::Completer<QByteArray>> reader;
    std::optional<async::Completer<void>> writer;
    if (readWaiter_) {
        reader = readWaiter_->done;
        readWaiter_.reset();
    }
    if (writeWaiter_) {
        writer = writeWaiter_->done;
        writeWaiter_.reset();
    }
    auto slot = listener_;
    const bool listening = slot && slot->active;
    if (!reader && !writer && !listening) return;
    detail::postToLoop([reader, writer, slot, error = closingError()]() mutable {
        if (reader) reader->completeError(error);
        if (writer) writer->completeError(error);
        // Checked again at delivery, because the subscription may have been cancelled or replaced
        // since posting.
        if (!slot || !slot->active) return;
        // Both handlers are copied because cancelling inside onEvent clears the slot; onDone is
        // then skipped by the check below.
        auto onEvent = slot->handlers.onEvent;
        auto onDone = slot->handlers.onDone;
        invokeHandler(onEvent, StreamEvent::closed);
        if (slot->active) invokeHandler(onDone);
        slot->active = false;
        slot->handlers = {};
    });
}

bool RawStream::listenerActive() const {
    return listener_ && listener_->active;
}

// False after the read side has ended: a socket at end of stream stays readable, and watching it
// would wake the loop endlessly.
bool RawStream::wantsRead() const {
    if (closed_ || readClosedDelivered_) return false;
    return readWaiter_ != nullptr || (listenerActive() && readEvents_);
}

// Does not look at the read side, so writing can continue after the peer has finished sending.
bool RawStream::wantsWrite() const {
    if (closed_) return false;
    return writeWaiter_ != nullptr || (listenerActive() && writeEvents_);
}

void RawStream::deliverEvent(StreamEvent event) {
    if (!listenerActive()) return;
    auto fn = listener_->handlers.onEvent;  // a copy: the handler may cancel its subscription
    invokeHandler(fn, event);
}

void RawStream::deliverError(const std::exception_ptr& error) {
    if (!listenerActive()) return;
    auto fn = listener_->handlers.onError;
    invokeHandler(fn, error);
}

void RawStream::dispatchReadable() {
    if (closed_) return;
    std::weak_ptr<void> alive = life_;
    if (readWaiter_) {
        bool finished = false;
        try {
            finished = progressRead(*readWaiter_);
        } catch (...) {
            // The waiter is still parked at this point, so failStream hands it this error.
            failStream(std::current_exception());
            return;
        }
        if (finished) {
            // Taken out of the stream before it completes, so the resumed code can start its next
            // read without getting read_pending.
            auto waiter = std::move(readWaiter_);
            waiter->timer.cancel();
            waiter->done.complete(std::move(waiter->got));
            if (alive.expired() || closed_) return;
        }
    }
    if (listenerActive() && readEvents_) {
        deliverEvent(StreamEvent::read);
        if (alive.expired() || closed_) return;
    }
    interestChanged();
}

// Runs once per stream. A parked readSome gets an empty array as its end mark; a readExactly(10)
// that has only 4 bytes fails, and those 4 are dropped.
void RawStream::dispatchReadClosed() {
    if (closed_ || readClosedDelivered_) return;
    std::weak_ptr<void> alive = life_;
    // Both flags are set before any waiter resumes, so a new read started from there ends at once
    // instead of parking.
    eof_ = true;
    readClosedDelivered_ = true;
    if (readWaiter_) {
        auto waiter = std::move(readWaiter_);
        waiter->timer.cancel();
        if (waiter->exact) {
            waiter->done.completeError(SocketError("end_of_stream"));
        } else {
            waiter->done.complete(QByteArray());
        }
        if (alive.expired() || closed_) return;
    }
    // Sent whether or not read events are enabled.
    deliverEvent(StreamEvent::readClosed);
    if (alive.expired() || closed_) return;
    interestChanged();
}

void RawStream::dispatchWritable() {
    if (closed_) return;
    std::weak_ptr<void> alive = life_;
    if (writeWaiter_) {
        bool finished = false;
        try {
            finished = progressWrite(*writeWaiter_);
        } catch (...) {
            failStream(std::current_exception());
            return;
        }
        if (finished) {
            auto waiter = std::move(writeWaiter_);
            waiter->timer.cancel();
            waiter->done.complete();
            if (alive.expired() || closed_) return;
        }
    }
    if (listenerActive() && writeEvents_) {
        // Write events fire once per request, since an idle socket is nearly always writable.
        // Switching off before delivery lets the handler switch them on again.
        writeEvents_ = false;
        deliverEvent(StreamEvent::write);
        if (alive.expired() || closed_) return;
    }
    interestChanged();
}

// Tells the listener first, then the reader, then the writer, and closes last. If one of them
// closes the stream, the function stops, and close() has already posted the same stored error to
// whoever was left.
void RawStream::failStream(std::exception_ptr error) {
    if (closed_) return;
    std::weak_ptr<void> alive = life_;
    error_ = error;
    deliverError(error);
    if (alive.expired() || closed_) return;
    if (readWaiter_) {
        auto waiter = std::move(readWaiter_);
        waiter->timer.cancel();
        waiter->done.completeError(error);
        if (alive.expired() || closed_) return;
    }
    if (writeWaiter_) {
        auto waiter = std::move(writeWaiter_);
        waiter->timer.cancel();
        waiter->done.completeError(error);
        if (alive.expired() || closed_) return;
    }
    close();
}

// --- Awaitable use ------------------------------------------------------------------------

QCoro::Task<QByteArray> RawStream::readSome(qsizetype maxBytes) {
    // Without a clock no timer is started, so the wait has no time limit.
    return startRead(maxBytes, false, nullptr, {});
}

QCoro::Task<QByteArray> RawStream::readSome(qsizetype maxBytes, async::Clock& clock,
                                            async::Duration limit) {
    return startRead(maxBytes, false, &clock, limit);
}

QCoro::Task<QByteArray> RawStream::readExactly(qsizetype count) {
    return startRead(count, true, nullptr, {});
}

QCoro::Task<QByteArray> RawStream::readExactly(qsizetype count, async::Clock& clock,
                                               async::Duration limit) {
    return startRead(count, true, &clock, limit);
}

QCoro::Task<void> RawStream::writeAll(QByteArray data) {
    return startWrite(std::move(data), nullptr, {});
}

QCoro::Task<void> RawStream::writeAll(QByteArray data, async::Clock& clock, async::Duration limit) {
    return startWrite(std::move(data), &clock, limit);
}

// Returns false when the transport has nothing more for now, keeping what was collected. For
// readExactly(10), a first chunk of 4 leaves 6 to ask for, so bytes beyond the count stay in the
// transport. A plain read finishes with its first non-empty chunk, however short.
bool RawStream::progressRead(ReadWaiter& waiter) {
    for (;;) {
        const qsizetype want = waiter.exact ? waiter.size - waiter.got.size() : waiter.size;
        QByteArray chunk = read(want);
        if (chunk.isEmpty()) return false;
        waiter.got.append(chunk);
        if (!waiter.exact || waiter.got.size() >= waiter.size) return true;
    }
}

// Writes until everything is accepted or the transport takes no more. If 600 of 1000 bytes go
// through, the next call starts at 600; empty data is finished immediately.
bool RawStream::progressWrite(WriteWaiter& waiter) {
    while (waiter.offset < waiter.data.size()) {
        const qsizetype taken = write(QByteArrayView(waiter.data).sliced(waiter.offset));
        if (taken <= 0) return false;
        waiter.offset += taken;
    }
    return true;
}

// These are plain functions returning a Task built from a Completer, not coroutines: nothing
// here runs after a wait, so a stream destroyed meanwhile is never touched.
QCoro::Task<QByteArray> RawStream::startRead(qsizetype size, bool exact, async::Clock* clock,
                                             async::Duration limit) {
    if (closed_) return failedTask<QByteArray>(closingError());
    if (readWaiter_)
        return failedTask<QByteArray>(std::make_exception_ptr(SocketError("read_pending")));
    if (size <= 0 || (exact && size > kMaxReadExactlyBytes)) {
        return failedTask<QByteArray>(std::make_exception_ptr(SocketError("invalid_argument")));
    }
    auto waiter = std::make_unique<ReadWaiter>();
    // A large readSome is cut to the chunk limit, while a readExactly above its own limit was
    // refused earlier, as a shorter result would break its promise.
    waiter->size = exact ? size : std::min(size, kMaxReadChunkBytes);
    waiter->exact = exact;
    try {
        if (progressRead(*waiter)) {
            waiter->done.complete(std::move(waiter->got));
            return async::toTask(waiter->done.future());
        }
    } catch (...) {
        // Only this task receives the error; failStream is used by the dispatch functions.
        return failedTask<QByteArray>(std::current_exception());
    }
    // Tested after the read attempt, so bytes still available at the end of the stream are
    // delivered first.
    if (eof_) {
        if (exact)
            return failedTask<QByteArray>(std::make_exception_ptr(SocketError("end_of_stream")));
        waiter->done.complete(QByteArray());
        return async::toTask(waiter->done.future());
    }
    if (clock) waiter->timer = clock->singleShot(limit, [this]() { onReadTimeout(); });
    // Fetched before the waiter is moved into the stream, where a completion will remove it.
    auto future = waiter->done.future();
    readWaiter_ = std::move(waiter);
    interestChanged();
    return async::toTask(future);
}

// Follows the same steps as startRead, with its own waiter slot, so one read and one write can be
// parked together.
QCoro::Task<void> RawStream::startWrite(QByteArray data, async::Clock* clock,
                                        async::Duration limit) {
    if (closed_) return failedTask<void>(closingError());
    if (writeWaiter_)
        return failedTask<void>(std::make_exception_ptr(SocketError("write_pending")));
    auto waiter = std::make_unique<WriteWaiter>();
    waiter->data = std::move(data);
    try {
        if (progressWrite(*waiter)) {
            waiter->done.complete();
            return async::toTask(waiter->done.future());
        }
    } catch (...) {
        return failedTask<void>(std::current_exception());
    }
    if (clock) waiter->timer = clock->singleShot(limit, [this]() { onWriteTimeout(); });
    auto future = waiter->done.future();
    writeWaiter_ = std::move(waiter);
    interestChanged();
    return async::toTask(future);
}

// Completing the waiter comes last because the resumed code may destroy the stream. Bytes already
// collected for an exact read go away with the waiter.
void RawStream::onReadTimeout() {
    if (!readWaiter_) return;
    auto waiter = std::move(readWaiter_);
    if (!closed_) interestChanged();
    waiter->done.completeError(async::TimeoutError());
}

// Bytes accepted before the limit are not taken back, so a timed-out write may have been sent in
// part.
void RawStream::onWriteTimeout() {
    if (!writeWaiter_) return;
    auto waiter = std::move(writeWaiter_);
    if (!closed_) interestChanged();
    waiter->done.completeError(async::TimeoutError());
}

}  // namespace zorv::net
