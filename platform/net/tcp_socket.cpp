/*
 * Implements the byte stream directly on a socket descriptor with non-waiting system calls. Two
 * notifiers report readiness, are switched to match what the base class wants, and lead to its
 * dispatch calls. Failures of a direct call are thrown, while those found by the readiness probe
 * go through failStream.
 */
#include "platform/net/tcp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/socket_error.h"
#include "platform/net/socket_notifiers.h"

namespace zorv::net {

namespace {
// An interrupted call counts as "nothing now": the caller gets an empty result and tries again at
// the next readiness event.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
}  // namespace

TcpSocket::TcpSocket(int connectedFd) : fd_(connectedFd) {
    notifiers_ = std::make_unique<detail::SocketNotifiers>(
        fd_, [this]() { onReadable(); }, [this]() { onWritable(); });
}

TcpSocket::~TcpSocket() {
    // Must happen here: once the base destructor runs, the virtual call to closeTransport no
    // longer reaches this class.
    close();
}

QByteArray TcpSocket::read(qsizetype maxBytes) {
    if (isClosed()) std::rethrow_exception(closingError());
    if (maxBytes <= 0) return {};
    QByteArray buffer(std::min(maxBytes, kMaxReadChunkBytes), Qt::Uninitialized);
    const ssize_t n = ::recv(fd_, buffer.data(), static_cast<size_t>(buffer.size()), MSG_DONTWAIT);
    if (n > 0) {
        buffer.truncate(n);
        return buffer;
    }
    if (n == 0) {
        // Just records the end. The readClosed event comes from the probe in onReadable, as read()
        // must not run handlers.
        markReadClosed();
        return {};
    }
    if (wouldBlock(errno)) return {};
    throw SocketError("read_failed", errno);
}

qsizetype TcpSocket::write(QByteArrayView data) {
    if (isClosed()) std::rethrow_exception(closingError());
    if (data.isEmpty()) return 0;
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n =
        ::send(fd_, data.data(), static_cast<size_t>(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (wouldBlock(errno)) return 0;
    throw SocketError("write_failed", errno);
}

void TcpSocket::shutdownWrite() {
    if (isClosed()) std::rethrow_exception(closingError());
    if (::shutdown(fd_, SHUT_WR) != 0) throw SocketError("shutdown_failed", errno);
}

std::optional<SocketAddress> TcpSocket::localAddress() const {
    if (isClosed()) return std::nullopt;
    // sockaddr_storage is large enough for an IPv4 or an IPv6 address.
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
}

std::optional<SocketAddress> TcpSocket::peerAddress() const {
    if (isClosed()) return std::nullopt;
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
    return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
}

void TcpSocket::interestChanged() {
    if (!notifiers_) return;
    notifiers_->setReadEnabled(wantsRead());
    notifiers_->setWriteEnabled(wantsWrite());
}

void TcpSocket::closeTransport() noexcept {
    // The notifiers go before the descriptor is closed, because the system may give the same
    // number to a new file at once.
    notifiers_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void TcpSocket::onReadable() {
    // Interest may have ended since the notifier was armed; switching it off stops it from firing
    // on each loop turn.
    if (!wantsRead()) {
        interestChanged();
        return;
    }
    // Look without taking: bytes go to whoever reads, the end and errors are reported here.
    char probe = 0;
    const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        dispatchReadable();
    } else if (n == 0) {
        markReadClosed();
        // The dispatch and failure calls come last in their branches, since a handler may destroy
        // this socket.
        dispatchReadClosed();
    } else if (!wouldBlock(errno)) {
        failStream(std::make_exception_ptr(SocketError("socket_error", errno)));
    }
}

void TcpSocket::onWritable() {
    if (!wantsWrite()) {
        interestChanged();
        return;
    }
    dispatchWritable();
}

}  // namespace zorv::net
