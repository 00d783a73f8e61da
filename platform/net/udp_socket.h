#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/net/ip_address.h"

namespace zorv::net {

namespace detail {
class SocketNotifiers;
}

// The largest datagram payload this socket sends or receives.
inline constexpr qsizetype kMaxDatagramBytes = 65507;

struct Datagram {
    QByteArray data;     // at most the size asked for
    SocketAddress from;  // the sender
    qsizetype size = 0;  // its real size; above data.size() when it was cut

    bool truncated() const { return size > data.size(); }
};

// A UDP socket bound on the IPv4 wildcard address (0.0.0.0) and an ephemeral port, driven by
// QSocketNotifier. Single-threaded. Sends to IPv4 addresses only.
class UdpSocket {
public:
    // Fails with SocketError socket_failed or bind_failed (errno).
    static std::unique_ptr<UdpSocket> bindAnyIpv4();

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    // Closes; a waiting receive fails with "closed" on a later loop turn.
    ~UdpSocket();

    std::uint16_t localPort() const { return localPort_; }

    // Sends one datagram at once and returns the bytes the system took (the whole datagram or
    // nothing, 0 when its buffer is full). Fails: datagram_too_large (above
    // kMaxDatagramBytes), unsupported_address_family (an IPv6 target), send_failed (errno),
    // closed.
    qsizetype send(const SocketAddress& to, QByteArrayView datagram);

    // A datagram that is already waiting, cut to maxBytes (1 to kMaxDatagramBytes); nothing
    // when none waits. Fails: receive_failed (errno), invalid_argument, closed.
    std::optional<Datagram> tryReceive(qsizetype maxBytes);

    // Waits for the next datagram. One receive may wait at a time (else receive_pending).
    // Fails as tryReceive, with closed when the socket is closed or destroyed meanwhile (on a
    // later loop turn), and with async::TimeoutError when `limit` passed first.
    QCoro::Task<Datagram> receive(qsizetype maxBytes);
    QCoro::Task<Datagram> receive(qsizetype maxBytes, async::Clock& clock, async::Duration limit);

    // Idempotent; releases the descriptor at once.
    void close();
    bool isClosed() const { return fd_ < 0; }

private:
    struct Waiter;
    UdpSocket(int fd, std::uint16_t port);
    QCoro::Task<Datagram> startReceive(qsizetype maxBytes, async::Clock* clock,
                                       async::Duration limit);
    void onReadable();

    int fd_;
    std::uint16_t localPort_;
    std::unique_ptr<detail::SocketNotifiers> notifiers_;
    std::unique_ptr<Waiter> waiter_;
};

}  // namespace zorv::net
