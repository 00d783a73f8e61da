/*
 * Moves a freshly connected socket from its pending connection to whoever waits on a completer,
 * and sorts failures into time limits and cancellations. The slot is shared by the waiter and the
 * request's cancel callback, so the socket is closed by a cancel or by the last release, unless it
 * was taken first. Both failure tests rethrow the error and go by its type, not its text.
 */
#include "client/features/vpn/probes/tun_diagnostic_probe_support.h"

#include <QThread>

#include "platform/async/with_timeout.h"
#include "platform/net/loop_post.h"

namespace zorv::vpn {

std::shared_ptr<TunDiagnosticSocketSlot> TunDiagnosticSocketSlot::make(
    std::unique_ptr<net::TcpSocket> socket) {
    auto slot = std::shared_ptr<TunDiagnosticSocketSlot>(
        new TunDiagnosticSocketSlot(), [](TunDiagnosticSocketSlot* s) {
            s->close();
            // Outside any loop (shut-down) none of its callbacks runs again, and a posted
            // delete might never run.
            if (QThread::currentThread()->loopLevel() == 0) {
                delete s;
                return;
            }
            net::detail::postToLoop([s]() { delete s; });
        });
    slot->socket_ = std::move(socket);
    return slot;
}

QCoro::Task<void> deliverTunDiagnosticSocket(
    QCoro::Task<std::unique_ptr<net::TcpSocket>> pending,
    std::weak_ptr<DiagnosticHttpsTransportRequest> weak,
    async::Completer<std::shared_ptr<TunDiagnosticSocketSlot>> out, std::exception_ptr cancelled) {
    try {
        std::unique_ptr<net::TcpSocket> socket = co_await std::move(pending);
        // Held weakly, so a slow connection does not keep its request alive.
        auto request = weak.lock();
        if (!request || !request->isActive()) {
            // Arrived for a request that ended meanwhile: not used.
            closeDiagnosticRawSocket(socket.get());
            out.completeError(std::move(cancelled));
            co_return;
        }
        auto slot = TunDiagnosticSocketSlot::make(std::move(socket));
        // Registered before `out` completes, so a waiter that resumes at once already holds a
        // socket that a cancel closes.
        request->onCancel([slot]() { slot->close(); });
        out.complete(slot);
    } catch (...) {
        out.completeError(std::current_exception());
    }
}

bool isTunDiagnosticTimeout(const std::exception_ptr& error) noexcept {
    // Rethrowing a null exception pointer is undefined, so a missing error is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const TunDiagnosticTimeout&) {
        return true;
    } catch (const async::TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isTunDiagnosticCancelled(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DiagnosticHttpsTransportCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zorv::vpn
