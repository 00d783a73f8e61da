#pragma once

#include <memory>
#include <optional>

#include "platform/net/ip_address.h"
#include "platform/net/raw_stream.h"

namespace zorv::net {

namespace detail {
class SocketNotifiers;
}

// A connected TCP socket on a non-blocking descriptor, driven by QSocketNotifier. Obtain one
// from PendingConnection (pending_connection.h). Every RawStream call completes and fails as
// described there; OS failures carry errno (SocketError::osError). A connection failure the
// socket reports by itself (a reset while waiting to read) arrives as SocketError
// "socket_error" with its errno.
class TcpSocket final : public RawStream {
public:
    // Adopts a connected, non-blocking descriptor (closed with the socket).
    explicit TcpSocket(int connectedFd);
    ~TcpSocket() override;

    QByteArray read(qsizetype maxBytes) override;
    qsizetype write(QByteArrayView data) override;
    void shutdownWrite() override;

    // Addresses of the connection; nothing once closed.
    std::optional<SocketAddress> localAddress() const;
    std::optional<SocketAddress> peerAddress() const;

protected:
    void interestChanged() override;
    void closeTransport() noexcept override;

private:
    void onReadable();
    void onWritable();

    int fd_;
    std::unique_ptr<detail::SocketNotifiers> notifiers_;
};

}  // namespace zorv::net
