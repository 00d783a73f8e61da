#pragma once

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

// Message of the time-out raised when a connect attempt's budget is already spent. Its code
// stays "timeout", so callers that sort failures by code see an ordinary time-out.
inline constexpr char kVpnConnectDeadlineExhausted[] = "VPN connect deadline exhausted";

class VpnConnectDeadlineExhaustedError : public async::TimeoutError {
public:
    const char* what() const noexcept override { return kVpnConnectDeadlineExhausted; }
};

// The time budget of one connect attempt, shared by every wait inside it. It runs on the
// monotonic clock, so a step of the wall clock never moves it.
class VpnConnectDeadline {
public:
    // Starts now on `clock`, which must outlive the deadline and every wait through it.
    VpnConnectDeadline(async::Duration budget, async::Clock& clock);

    async::Duration budget() const { return budget_; }
    // Budget minus the time since the deadline was made; never negative.
    async::Duration remaining() const;
    // `limit` when it is shorter than what remains, else what remains.
    async::Duration cap(async::Duration limit) const;

    // Waits for `task` for what remains of the budget (or for `maximum`, capped by it), raising
    // async::TimeoutError when that passes. With nothing left it fails at once with
    // VpnConnectDeadlineExhaustedError and does not wait for the task (which runs on, its
    // result dropped).
    template <typename T>
    QCoro::Task<T> wait(QCoro::Task<T> task,
                        std::optional<async::Duration> maximum = std::nullopt) {
        const async::Duration limit = maximum ? cap(*maximum) : remaining();
        if (limit <= async::Duration::zero()) throw VpnConnectDeadlineExhaustedError();
        co_return co_await async::withTimeout(*clock_, limit, std::move(task));
    }

    // A stopwatch started now: a function giving the monotonic time elapsed since.
    static std::function<async::Duration()> startMonotonicClock(async::Clock& clock);

private:
    async::Duration budget_;
    async::Clock* clock_;
    std::function<async::Duration()> elapsed_;
};

}  // namespace zorv::vpn
