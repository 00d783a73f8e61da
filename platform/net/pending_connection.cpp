/*
 * Runs a non-blocking connect and reports its outcome through a completer that the returned tasks
 * await. The attempt lives in a shared ConnectState, so a task can finish after its
 * PendingConnection is gone. A writable socket, the timer or cancel() may end the attempt;
 * whichever comes first sets the finished flag, and the others then do nothing. On success the
 * descriptor stays in the state until socket() takes it or established() closes it.
 */
#include "platform/net/pending_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/async/completer.h"
#include "platform/async/with_timeout.h"
#include "platform/net/loop_post.h"
#include "platform/net/socket_error.h"
#include "platform/net/socket_notifiers.h"

namespace zorv::net {

namespace detail {

// Owns the descriptor until it is handed over. An fd of -1 means none is held: taken, closed or
// never opened.
struct ConnectState : std::enable_shared_from_this<ConnectState> {
    int fd = -1;
    bool finished = false;
    async::Completer<void> done;
    std::unique_ptr<SocketNotifiers> notifiers;
    async::Timer timer;

    ~ConnectState() { release(); }

    // Drops the notifier and the timer and closes the descriptor.
    void release() {
        notifiers.reset();
        timer.cancel();
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // The descriptor is closed and the flag set before the completer fires, so code resumed by the
    // error finds the attempt fully ended.
    void fail(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        release();
        done.completeError(std::move(error));
    }

    // A connecting socket turns writable on failure as well as on success, so SO_ERROR tells them
    // apart: 0 is connected, 111 is refused. The in-progress codes leave the notifier and timer in
    // place for another round.
    void onWritable() {
        if (finished) return;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error == EINPROGRESS || error == EALREADY || error == EINTR) return;
        if (error != 0) {
            fail(std::make_exception_ptr(SocketError("connect_failed", error)));
            return;
        }
        finished = true;
        notifiers.reset();
        timer.cancel();
        done.complete();
    }
};

}  // namespace detail

PendingConnection::PendingConnection(std::shared_ptr<detail::ConnectState> state)
    : state_(std::move(state)) {}

PendingConnection::PendingConnection(PendingConnection&& other) noexcept = default;

// The attempt held so far is cancelled first; the self-assignment check keeps an object from
// cancelling its own.
PendingConnection& PendingConnection::operator=(PendingConnection&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

PendingConnection::~PendingConnection() {
    if (!state_) return;
    cancel();
    // A connection that completed but was never taken is closed here.
    if (state_.use_count() == 1) state_->release();
}

// Errors found here are stored in the completer instead of thrown, so a caller meets every connect
// outcome in one place, when awaiting the task.
PendingConnection PendingConnection::start(const SocketAddress& to, async::Clock& clock,
                                           async::Duration limit) {
    auto state = std::make_shared<detail::ConnectState>();
    const int domain = to.ip.isV4() ? AF_INET : AF_INET6;
    state->fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (state->fd < 0) {
        state->fail(std::make_exception_ptr(SocketError("socket_failed", errno)));
        return PendingConnection(state);
    }
    // Probes send short requests and wait for the answer: do not hold them back.
    const int one = 1;
    ::setsockopt(state->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage address{};
    const socklen_t length = to.toSockaddr(address);
    int rc;
    do {
        rc = ::connect(state->fd, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    // The connection was made at once, so neither notifier nor timer is needed.
    if (rc == 0) {
        state->finished = true;
        state->done.complete();
        return PendingConnection(state);
    }
    if (errno != EINPROGRESS) {
        state->fail(std::make_exception_ptr(SocketError("connect_failed", errno)));
        return PendingConnection(state);
    }
    // The state owns the notifier and the timer, so their callbacks hold it weakly; a shared
    // pointer would form a cycle and keep the descriptor open.
    std::weak_ptr<detail::ConnectState> weak = state;
    state->notifiers = std::make_unique<detail::SocketNotifiers>(state->fd, nullptr, [weak]() {
        if (auto s = weak.lock()) s->onWritable();
    });
    state->notifiers->setWriteEnabled(true);
    state->timer = clock.singleShot(limit, [weak]() {
        if (auto s = weak.lock()) s->fail(std::make_exception_ptr(async::TimeoutError()));
    });
    return PendingConnection(state);
}

void PendingConnection::cancel() {
    if (!state_ || state_->finished) return;
    state_->finished = true;
    // The callback posted below carries its own copy of the completer, so it does not need the
    // state to survive until then.
    state_->release();
    // Completed on a later loop turn: a waiting coroutine never resumes inside cancel().
    detail::postToLoop(
        [done = state_->done]() mutable { done.completeError(SocketError("connect_cancelled")); });
}

bool PendingConnection::isPending() const {
    return state_ && !state_->finished;
}

namespace {
QCoro::Task<std::unique_ptr<TcpSocket>> awaitSocket(std::shared_ptr<detail::ConnectState> state) {
    co_await state->done.future();
    // Taking the descriptor leaves -1 behind, so the state's destructor will not close a socket
    // now in use, and a second call fails here.
    const int fd = std::exchange(state->fd, -1);
    if (fd < 0) throw SocketError("connect_cancelled");
    co_return std::make_unique<TcpSocket>(fd);
}
}  // namespace

QCoro::Task<std::unique_ptr<TcpSocket>> PendingConnection::socket() {
    if (!state_) {
        async::Completer<void> failed;
        failed.completeError(SocketError("connect_cancelled"));
        auto orphan = std::make_shared<detail::ConnectState>();
        orphan->done = failed;
        orphan->finished = true;
        return awaitSocket(orphan);
    }
    return awaitSocket(state_);
}

QCoro::Task<void> PendingConnection::established() {
    // This local copy keeps the state alive across the wait, since the PendingConnection may be
    // destroyed meanwhile.
    std::shared_ptr<detail::ConnectState> state = state_;
    if (!state) throw SocketError("connect_cancelled");
    async::Future<void> done = state->done.future();
    co_await done;
    // No descriptor after success means an earlier socket() or established() call already used the
    // connection.
    if (state->fd < 0) throw SocketError("connect_cancelled");
    state->release();
}

QCoro::Task<void> probeTcpConnect(SocketAddress to, async::Clock& clock, async::Duration limit) {
    auto pending = PendingConnection::start(to, clock, limit);
    auto handshake = pending.established();
    co_await std::move(handshake);
}

QCoro::Task<std::unique_ptr<TcpSocket>> connectTcp(SocketAddress to, async::Clock& clock,
                                                   async::Duration limit) {
    // The coroutine frame holds the attempt during the wait, so it is not cancelled early. Once
    // the socket is taken, its destructor has nothing left to close.
    auto pending = PendingConnection::start(to, clock, limit);
    co_return co_await pending.socket();
}

}  // namespace zorv::net
