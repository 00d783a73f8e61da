#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/net/ip_address.h"
#include "platform/net/tcp_socket.h"

namespace zorv::net {

namespace detail {
struct ConnectState;
}

// One non-blocking TCP connection attempt to a literal address, limited in time by a Clock and
// cancellable while pending. Move-only; destroying it cancels a pending attempt and closes a
// connection nobody took.
//
// socket() completes with the connected socket, or fails with:
//   SocketError "connect_failed" + errno (111 when refused: reported at once, not at the limit);
//   async::TimeoutError ("timeout") when `limit` passed first;
//   SocketError "connect_cancelled" after cancel() or destruction (delivered on a later loop
//   turn, never inside cancel());
//   SocketError "socket_failed" + errno when no socket could be made.
// After any failure the descriptor is closed and no notifier or timer is left.
class PendingConnection {
public:
    // Starts connecting at once. The clock must outlive the attempt.
    static PendingConnection start(const SocketAddress& to, async::Clock& clock,
                                   async::Duration limit);

    PendingConnection(PendingConnection&& other) noexcept;
    PendingConnection& operator=(PendingConnection&& other) noexcept;
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;
    ~PendingConnection();

    // The outcome; may be awaited once (a second call fails with "connect_cancelled" once the
    // socket was taken).
    QCoro::Task<std::unique_ptr<TcpSocket>> socket();
    // The same outcome without a socket: completes once the handshake is over and closes the
    // connection at once (nothing is sent). For probes that only time the handshake.
    QCoro::Task<void> established();
    // Stops a pending attempt (closing its descriptor at once); nothing after it completed.
    void cancel();
    bool isPending() const;

private:
    explicit PendingConnection(std::shared_ptr<detail::ConnectState> state);
    std::shared_ptr<detail::ConnectState> state_;
};

// Connects and waits: PendingConnection::start(to, clock, limit).socket().
QCoro::Task<std::unique_ptr<TcpSocket>> connectTcp(SocketAddress to, async::Clock& clock,
                                                   async::Duration limit);

// Connects, waits for the handshake and closes: PendingConnection::start(...).established().
QCoro::Task<void> probeTcpConnect(SocketAddress to, async::Clock& clock, async::Duration limit);

}  // namespace zorv::net
