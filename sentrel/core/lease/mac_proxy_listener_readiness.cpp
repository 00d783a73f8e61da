/*
 * Polls a started process until it owns listeners on both loopback proxy ports, or fails with a
 * lease error. The overload that takes a process object reduces it to a number and a liveness
 * callback and passes them to the other overload, which holds the loop. Clock, pause and listener
 * test come in through the constructor, so the loop itself touches no system call.
 */
#include "core/lease/mac_proxy_listener_readiness.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/lease/mac_proxy_endpoint.h"
#include "core/lease/mac_proxy_owned_process_store.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {

bool MacProxyChildProcess::isRunning() const {
    if (pid_ <= 0) return false;
    while (true) {
        // Zeroed so that si_pid reads 0 when WNOHANG finds no exited child; waitid returns 0 in
        // that case too.
        siginfo_t info{};
        // WNOWAIT leaves an exited child waiting to be reaped by its owner.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == 0;
        }
        if (errno != EINTR) return false;  // not (or no longer) a child of this process
    }
}

MacProxyListenerReadiness::ListenerTest MacProxyListenerReadiness::ownedProcessListeners() {
    auto store = std::make_shared<const MacProxyOwnedProcessStore>();
    return [store](std::int32_t pid, const std::set<std::uint16_t>& ports) {
        // False also covers process or socket tables that could not be read, so a passing read
        // failure only costs another poll.
        return store->ownsListeningSockets(pid, ports);
    };
}

const std::set<std::uint16_t>& MacProxyListenerReadiness::ports() {
    static const std::set<std::uint16_t> owned = {static_cast<std::uint16_t>(kOwnedSocksPort),
                                                  static_cast<std::uint16_t>(kOwnedHttpPort)};
    return owned;
}

MacProxyListenerReadiness::MacProxyListenerReadiness(NowFunction now, PauseFunction pause,
                                                     ListenerTest listeners)
    : now_(std::move(now)), pause_(std::move(pause)), listeners_(std::move(listeners)) {}

void MacProxyListenerReadiness::wait(const MacProxyChildProcess& process, double timeout,
                                     const std::function<bool()>& isCurrent) const {
    wait(
        process.processIdentifier(), [&process] { return process.isRunning(); }, timeout,
        isCurrent);
}

void MacProxyListenerReadiness::wait(std::int32_t pid, const std::function<bool()>& isRunning,
                                     double timeout, const std::function<bool()>& isCurrent) const {
    const double start = now_();
    if (!isCurrent()) failLease(codes::kStartCancelled);
    if (pid <= 0) failLease(codes::kProcessExited);
    // Written so that a time-out that is not a number counts as 0.
    const double limit = timeout > 0 ? std::min(timeout, kMaxTimeout) : 0.0;
    // With start 100 and timeout 8 the limit is 5 and the deadline 105.
    const double deadline = start + limit;
    while (true) {
        if (!isRunning()) failLease(codes::kProcessExited);
        // A limit of 0 fails here, before the listener test is asked even once.
        if (now_() >= deadline) failLease(codes::kListenersUnavailable);
        const bool ready = listeners_(pid, ports());
        // A positive answer counts only once cancellation, the process and the deadline have
        // been tested again after it.
        if (!isCurrent()) failLease(codes::kStartCancelled);
        if (!isRunning()) failLease(codes::kProcessExited);
        const double remaining = deadline - now_();
        if (!(remaining > 0)) failLease(codes::kListenersUnavailable);
        if (ready) return;
        // With 0.005 s left it pauses 0.005 s, not 0.02, so the pause requested never runs past
        // the deadline.
        pause_(std::min(remaining, kPollInterval));
        // Tested before the loop restarts, so a cancellation during the pause is reported as such
        // and not as an exit or time-out.
        if (!isCurrent()) failLease(codes::kStartCancelled);
    }
}

}  // namespace sentrel
