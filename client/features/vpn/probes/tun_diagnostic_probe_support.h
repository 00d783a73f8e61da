#pragma once

// Pieces shared by the in-tunnel diagnostic probes: a socket slot whose closing can be
// registered with a request before the socket is handed on, the hand-over of a freshly
// connected socket into such a slot, the bounded wait of a probe step, and the time-limit
// failure of such a wait.

#include <exception>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/diagnostic_https_transport.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/net/tcp_socket.h"

namespace zorv::vpn {

// A probe step ran out of its time limit; the code names the step's limit.
class TunDiagnosticTimeout : public CodedError {
public:
    using CodedError::CodedError;
};

// Holds a probe's connected socket until someone takes it over. Closing is safe at any time
// (also after the socket was taken: then it does nothing). Released on a later turn of the
// loop, so that a socket never goes away inside one of its own event handlers.
class TunDiagnosticSocketSlot {
public:
    static std::shared_ptr<TunDiagnosticSocketSlot> make(std::unique_ptr<net::TcpSocket> socket);

    net::TcpSocket* socket() const { return socket_.get(); }
    std::unique_ptr<net::TcpSocket> take() { return std::move(socket_); }
    void close() noexcept { closeDiagnosticRawSocket(socket_.get()); }

private:
    TunDiagnosticSocketSlot() = default;
    std::unique_ptr<net::TcpSocket> socket_;
};

// Hands the socket `pending` connects to `out` in a slot whose closing is registered with the
// request, or closes it at once and fails `out` with `cancelled` when the request has ended
// meanwhile. A failed connection fails `out`.
QCoro::Task<void> deliverTunDiagnosticSocket(
    QCoro::Task<std::unique_ptr<net::TcpSocket>> pending,
    std::weak_ptr<DiagnosticHttpsTransportRequest> request,
    async::Completer<std::shared_ptr<TunDiagnosticSocketSlot>> out, std::exception_ptr cancelled);

// Whether a failure is one of the time limits (a step's own or a platform wait's).
bool isTunDiagnosticTimeout(const std::exception_ptr& error) noexcept;
// Whether a failure is the transport's cancellation.
bool isTunDiagnosticCancelled(const std::exception_ptr& error) noexcept;

// Waits for `operation` until it ends, `limit` passes (TunDiagnosticTimeout `timeoutCode`),
// or `stop` completes (DiagnosticHttpsTransportCancelled), whichever comes first. The
// operation is not stopped: it runs on and its late outcome is dropped.
template <typename T>
QCoro::Task<T> tunDiagnosticBounded(async::Clock& clock, async::Duration limit,
                                    std::string timeoutCode, QCoro::Task<T> operation,
                                    async::Future<void> stop) {
    async::Completer<T> outcome;
    async::forwardTo(std::move(operation), outcome);
    async::Timer timer = clock.singleShot(limit, [outcome, timeoutCode]() mutable {
        outcome.completeError(TunDiagnosticTimeout(timeoutCode));
    });
    if (stop.valid()) {
        stop.onComplete([outcome]() mutable {
            outcome.completeError(DiagnosticHttpsTransportCancelled());
        });
    }
    auto result = outcome.future();
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        T value = co_await result;
        co_return value;
    }
}

}  // namespace zorv::vpn
