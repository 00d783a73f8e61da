/*
 * Sends and receives single datagrams on a non-blocking descriptor, with at most one receive
 * waiting at a time. A receive tries the system's queue first; when that is empty, its size limit,
 * completer and optional timer are parked in waiter_ and read notifications are switched on. A
 * datagram, a receive error, the timeout or close() ends the wait: whichever comes first moves
 * waiter_ out, so the others find nothing left to complete.
 */
#include "platform/net/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/async/completer.h"
#include "platform/async/with_timeout.h"
#include "platform/net/loop_post.h"
#include "platform/net/socket_error.h"
#include "platform/net/socket_notifiers.h"

namespace zorv::net {

struct UdpSocket::Waiter {
    qsizetype maxBytes = 0;
    async::Completer<Datagram> done;
    async::Timer timer;
};

namespace {

// EINTR counts as "nothing now": tryReceive() then returns empty, and a parked receive simply
// stays parked until the next notification.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Wraps the error in an already failed task, so a caller of receive() meets it when awaiting, not
// as a throw from the call itself.
QCoro::Task<Datagram> failed(std::exception_ptr error) {
    async::Completer<Datagram> c;
    c.completeError(std::move(error));
    return async::toTask(c.future());
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::bindAnyIpv4() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketError("socket_failed", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free port; getsockname() below reads back which one it chose.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw SocketError("bind_failed", error);
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw SocketError("bind_failed", error);
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, ntohs(address.sin_port)));
}

UdpSocket::UdpSocket(int fd, std::uint16_t port) : fd_(fd), localPort_(port) {
    notifiers_ = std::make_unique<detail::SocketNotifiers>(
        fd_, [this]() { onReadable(); }, nullptr);
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (fd_ < 0) return;
    // The notifiers go before the descriptor is closed, so none is left watching a number the
    // system may hand out again.
    notifiers_.reset();
    ::close(fd_);
    fd_ = -1;
    if (waiter_) {
        auto waiter = std::move(waiter_);
        waiter->timer.cancel();
        // The lambda holds its own copy of the completer and touches no member, so it still works
        // when close() was called by the destructor and the socket is gone by then.
        detail::postToLoop(
            [done = waiter->done]() mutable { done.completeError(SocketError("closed")); });
    }
}

qsizetype UdpSocket::send(const SocketAddress& to, QByteArrayView datagram) {
    if (fd_ < 0) throw SocketError("closed");
    if (datagram.size() > kMaxDatagramBytes) throw SocketError("datagram_too_large");
    if (!to.ip.isV4()) throw SocketError("unsupported_address_family");
    sockaddr_storage address{};
    const socklen_t length = to.toSockaddr(address);
    ssize_t n;
    // Only an interrupted call is repeated. A full buffer returns 0 below, which leaves the retry
    // to the caller.
    do {
        n = ::sendto(fd_, datagram.data(), static_cast<size_t>(datagram.size()), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&address), length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw SocketError("send_failed", errno);
}

std::optional<Datagram> UdpSocket::tryReceive(qsizetype maxBytes) {
    if (fd_ < 0) throw SocketError("closed");
    if (maxBytes <= 0 || maxBytes > kMaxDatagramBytes) throw SocketError("invalid_argument");
    Datagram out;
    out.data.resize(maxBytes);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the result is the datagram's real size even when it was cut.
    const ssize_t n =
        ::recvfrom(fd_, out.data.data(), static_cast<size_t>(maxBytes), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        if (wouldBlock(errno)) return std::nullopt;
        throw SocketError("receive_failed", errno);
    }
    // With maxBytes 100, a 300-byte datagram gives n = 300: size is 300, data keeps 100 bytes and
    // truncated() is true. A 40-byte one shrinks data to 40. An empty datagram gives n = 0 and is
    // still returned, unlike the empty optional for "none waits".
    out.size = n;
    out.data.truncate(std::min<qsizetype>(n, maxBytes));
    if (auto sender = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from))) {
        out.from = *sender;
    }
    return out;
}

QCoro::Task<Datagram> UdpSocket::receive(qsizetype maxBytes) {
    return startReceive(maxBytes, nullptr, {});
}

QCoro::Task<Datagram> UdpSocket::receive(qsizetype maxBytes, async::Clock& clock,
                                         async::Duration limit) {
    return startReceive(maxBytes, &clock, limit);
}

// Not a coroutine: nothing runs here after a wait, so a socket destroyed meanwhile is safe.
QCoro::Task<Datagram> UdpSocket::startReceive(qsizetype maxBytes, async::Clock* clock,
                                              async::Duration limit) {
    if (waiter_) return failed(std::make_exception_ptr(SocketError("receive_pending")));
    try {
        // Tried before any timer is started, so a datagram already queued is delivered even when
        // the limit is zero. Argument and closed-socket errors surface here too, before anything
        // is parked.
        if (auto ready = tryReceive(maxBytes)) {
            async::Completer<Datagram> c;
            c.complete(std::move(*ready));
            return async::toTask(c.future());
        }
    } catch (...) {
        return failed(std::current_exception());
    }
    auto waiter = std::make_unique<Waiter>();
    waiter->maxBytes = maxBytes;
    if (clock) {
        waiter->timer = clock->singleShot(limit, [this]() {
            if (!waiter_) return;
            auto expired = std::move(waiter_);
            // notifiers_ still exists here: close() resets it but also takes waiter_, which the
            // check above would have noticed.
            notifiers_->setReadEnabled(false);
            expired->done.completeError(async::TimeoutError());
        });
    }
    auto future = waiter->done.future();
    waiter_ = std::move(waiter);
    notifiers_->setReadEnabled(true);
    return async::toTask(future);
}

void UdpSocket::onReadable() {
    if (!waiter_) {
        // The notifier keeps firing while a datagram stays unread in the queue, so it is switched
        // off until a receive wants it.
        notifiers_->setReadEnabled(false);
        return;
    }
    std::optional<Datagram> got;
    try {
        got = tryReceive(waiter_->maxBytes);
    } catch (...) {
        auto waiter = std::move(waiter_);
        notifiers_->setReadEnabled(false);
        waiter->timer.cancel();
        waiter->done.completeError(std::current_exception());
        return;
    }
    // A wake-up without a datagram leaves the waiter, its timer and the notifications as they are.
    if (!got) return;
    // The slot is emptied and notifications are switched off before completing. In the other
    // order, a new receive started by the completion could be refused as pending or have its
    // notifications switched off again.
    auto waiter = std::move(waiter_);
    notifiers_->setReadEnabled(false);
    waiter->timer.cancel();
    waiter->done.complete(std::move(*got));
}

}  // namespace zorv::net
