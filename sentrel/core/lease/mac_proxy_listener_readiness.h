#pragma once
// Waits, after the VPN core has been started, until that process listens on both loopback
// proxy ports (SOCKS 2080, HTTP 2081), so that the system proxy is never pointed at listeners
// that do not exist yet. Offered to a host that launches the core and manages the lease itself;
// the helper program does not use it.
//
// A wait blocks its calling thread for at most 5 seconds and calls every function it was given
// on that thread. The object holds no mutable state: several waits may run at once.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>

#include "core/helper_clock.h"

namespace sentrel {

// A started child process, named the way a launched task names it: its number and whether it
// still runs.
class MacProxyChildProcess {
public:
    explicit MacProxyChildProcess(pid_t pid) : pid_(pid) {}
    std::int32_t processIdentifier() const { return pid_; }
    // True until the child has exited. The child is never reaped here, so its exit status stays
    // with whoever started it.
    bool isRunning() const;

private:
    pid_t pid_;
};

class MacProxyListenerReadiness {
public:
    using ListenerTest =
        std::function<bool(std::int32_t pid, const std::set<std::uint16_t>& ports)>;

    static constexpr double kDefaultTimeout = 5.0;
    static constexpr double kMaxTimeout = 5.0;
    static constexpr double kPollInterval = 0.02;

    // The owned process store's listening-socket test.
    static ListenerTest ownedProcessListeners();
    // The ports waited for: 2080 and 2081.
    static const std::set<std::uint16_t>& ports();

    explicit MacProxyListenerReadiness(NowFunction now = systemUptime,
                                       PauseFunction pause = sleepFor,
                                       ListenerTest listeners = ownedProcessListeners());

    // Returns once the process listens on both ports. Fails with a MacProxyLeaseError:
    // "mac_proxy_start_cancelled" when `isCurrent` answers false, "mac_proxy_process_exited"
    // when the process is not running (or its number is not positive),
    // "mac_proxy_listeners_unavailable" when the time-out (limited to 0-5 s) passes first.
    void wait(const MacProxyChildProcess& process, double timeout,
              const std::function<bool()>& isCurrent) const;
    void wait(const MacProxyChildProcess& process, const std::function<bool()>& isCurrent) const {
        wait(process, kDefaultTimeout, isCurrent);
    }
    void wait(std::int32_t pid, const std::function<bool()>& isRunning, double timeout,
              const std::function<bool()>& isCurrent) const;
    void wait(std::int32_t pid, const std::function<bool()>& isRunning,
              const std::function<bool()>& isCurrent) const {
        wait(pid, isRunning, kDefaultTimeout, isCurrent);
    }

private:
    NowFunction now_;
    PauseFunction pause_;
    ListenerTest listeners_;
};

}  // namespace sentrel
