/*
 * Implements cancellable timers and two clocks, one driven by Qt's event loop and one moved by
 * hand. Both clocks put the callback into a shared TimerState, keep one reference in their own
 * container and give another to the caller's Timer, which cancels through that state. Under Qt,
 * cancelling removes the pending entry at once by way of onCancel; the manual clock sets no such
 * hook and drops a cancelled entry when advance reaches it. Error codes are also read out of
 * exception pointers here.
 */
#include "clock.h"

#include <QObject>
#include <QTimerEvent>
#include <unordered_map>

#include "coded_error.h"

namespace zorv {

std::string errorCode(std::exception_ptr error) {
    // rethrow_exception must not be given a null pointer, so an empty error is answered before the
    // try.
    if (!error) return "unknown_error";
    try {
        std::rethrow_exception(error);
    } catch (const CodedError& e) {
        return e.code();
    } catch (...) {
        return "unknown_error";
    }
}

}  // namespace zorv

namespace zorv::async {

namespace detail {
struct TimerState {
    std::function<void()> callback;
    bool periodic = false;
    bool cancelled = false;
    bool fired = false;
    std::function<void()> onCancel;

    void cancel() {
        if (cancelled) return;
        cancelled = true;
        // The hook is taken out before it runs and cancelled is already set, so a nested or
        // repeated cancel returns early and the hook runs at most once.
        auto hook = std::move(onCancel);
        onCancel = nullptr;
        if (hook) hook();
        // Release what the callback captured as soon as it can no longer run.
        callback = nullptr;
    }
};
}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    // Moving state_ out makes a second call a no-op and keeps the state alive while the hook
    // erases the host's reference to it.
    if (auto s = std::move(state_)) s->cancel();
}

// Only one-shot timers set fired, so a periodic timer stays active until cancelled. An empty or
// detached handle gives false.
bool Timer::active() const { return state_ && !state_->cancelled && !state_->fired; }

// Drops the reference without cancelling; the clock's container still holds the state, so the
// callback can run.
void Timer::detach() { state_.reset(); }

std::int64_t Clock::wallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch())
        .count();
}

std::shared_ptr<Clock> Clock::system() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

namespace {

// One QObject per thread owns the Qt timer ids of that thread's SystemClock timers.
class TimerHost final : public QObject {
public:
    Timer start(Duration delay, bool periodic, std::function<void()> callback) {
        auto state = std::make_shared<detail::TimerState>();
        state->callback = std::move(callback);
        state->periodic = periodic;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        // The cast truncates: 1.5 ms becomes 1 and is raised to 2, while an exact 2 ms stays 2.
        if (delay > Duration::zero() &&
            std::chrono::milliseconds(ms) < delay) {
            ++ms;  // never fire early
        }
        if (ms < 0) ms = 0;
        // Qt's timer interval is an int of milliseconds; longer waits are chained.
        constexpr std::int64_t kMaxQtInterval = 24LL * 3600 * 1000;
        const int id = startTimer(static_cast<int>(std::min(ms, kMaxQtInterval)), Qt::PreciseTimer);
        auto idRef = std::make_shared<int>(id);
        // A 60 h wait starts with 24 h and keeps 36 h in remainingMs; timerEvent then runs legs of
        // 24 h and 12 h before the callback.
        Pending p{state, ms, ms <= kMaxQtInterval ? 0 : ms - kMaxQtInterval, idRef};
        timers_.emplace(id, std::move(p));
        std::weak_ptr<TimerHost*> alive = alive_;
        // Each restart of a chain gets a new Qt id, so the hook reads the current one through
        // idRef. It must not capture state, which would then own itself through onCancel.
        state->onCancel = [this, alive, idRef]() {
            if (alive.expired()) return;
            killTimer(*idRef);
            timers_.erase(*idRef);
        };
        return Timer(state);
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        const int id = event->timerId();
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            killTimer(id);
            return;
        }
        // Keeps the state alive when its map entry is erased, either below or by a cancel inside
        // the callback.
        auto state = it->second.state;
        constexpr std::int64_t kMaxQtInterval = 24LL * 3600 * 1000;
        if (it->second.remainingMs > 0) {
            // A long wait still has time left: restart for the rest.
            Pending p = it->second;
            killTimer(id);
            timers_.erase(it);
            const auto next = std::min(p.remainingMs, kMaxQtInterval);
            p.remainingMs -= next;
            const int nid = startTimer(static_cast<int>(next), Qt::PreciseTimer);
            *p.idRef = nid;
            timers_.emplace(nid, std::move(p));
            return;
        }
        if (!state->periodic) {
            killTimer(id);
            timers_.erase(it);
            state->fired = true;
            // The Qt id is dead now and may be reused, so a later cancel through the handle must
            // not kill it again.
            state->onCancel = nullptr;
            auto cb = std::move(state->callback);
            state->callback = nullptr;
            if (cb) cb();
            return;
        }
        // Up to 24 h, Qt repeats the timer itself. Beyond that, the Qt timer now running has only
        // the length of the last leg, so the chain starts over, before the callback, so that a
        // cancel inside it finds the new id.
        if (it->second.totalMs > kMaxQtInterval) {
            // Periodic with a chained interval: restart the chain.
            Pending p = it->second;
            killTimer(id);
            timers_.erase(it);
            p.remainingMs = p.totalMs - kMaxQtInterval;
            const int nid = startTimer(static_cast<int>(kMaxQtInterval), Qt::PreciseTimer);
            *p.idRef = nid;
            timers_.emplace(nid, std::move(p));
        }
        auto cb = state->callback;  // copy: the callback may cancel its own timer
        if (cb && !state->cancelled) cb();
    }

private:
    struct Pending {
        std::shared_ptr<detail::TimerState> state;
        std::int64_t totalMs;
        std::int64_t remainingMs;
        std::shared_ptr<int> idRef;
    };
    std::unordered_map<int, Pending> timers_;
    // Declared after timers_ so that it is destroyed first: handles held by callbacks that die
    // with the map then find it expired and leave the map alone.
    std::shared_ptr<TimerHost*> alive_ = std::make_shared<TimerHost*>(this);
};

TimerHost& timerHost() {
    thread_local TimerHost host;
    return host;
}

}  // namespace

MonoTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

Timer SystemClock::singleShot(Duration delay, std::function<void()> callback) {
    return timerHost().start(delay, false, std::move(callback));
}

Timer SystemClock::periodic(Duration interval, std::function<void()> callback) {
    return timerHost().start(std::max(interval, Duration{std::chrono::milliseconds{1}}), true,
                             std::move(callback));
}

// now_ is declared before wallOffset_, so it is already set when the offset is computed from it.
ManualClock::ManualClock(WallTime wallStart)
    : wallOffset_(wallStart.time_since_epoch() - now_.time_since_epoch()) {}

WallTime ManualClock::wallNow() const {
    return WallTime{std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch() +
                                                                   wallOffset_)};
}

void ManualClock::setWall(WallTime wall) {
    wallOffset_ = wall.time_since_epoch() - now_.time_since_epoch();
}

Timer ManualClock::singleShot(Duration delay, std::function<void()> callback) {
    return schedule(delay, Duration::zero(), std::move(callback));
}

Timer ManualClock::periodic(Duration interval, std::function<void()> callback) {
    // The repeat is at least 1 ns, because an interval of zero marks a one-shot entry.
    return schedule(interval, std::max(interval, Duration{1}), std::move(callback));
}

Timer ManualClock::schedule(Duration delay, Duration interval, std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->callback = std::move(callback);
    state->periodic = interval > Duration::zero();
    if (delay < Duration::zero()) delay = Duration::zero();
    queue_.emplace(std::make_pair(now_ + delay, seq_++), Entry{state, interval});
    return Timer(state);
}

void ManualClock::advance(Duration by) {
    const MonoTime target = now_ + std::max(by, Duration::zero());
    while (!queue_.empty()) {
        auto it = queue_.begin();
        if (it->first.first > target) break;
        Entry entry = it->second;
        const MonoTime due = it->first.first;
        queue_.erase(it);
        auto state = entry.state;
        if (!state || state->cancelled) continue;
        now_ = std::max(now_, due);
        if (entry.interval > Duration::zero()) {
            // Counts from the due time, not from the target: with a 10 ms interval, advancing 35
            // ms from the start fires at 10, 20 and 30 and leaves 40 queued. A cancel inside the
            // callback marks the shared state, so the queued entry is skipped later.
            queue_.emplace(std::make_pair(due + entry.interval, seq_++), entry);
            auto cb = state->callback;
            if (cb) cb();
        } else {
            state->fired = true;
            auto cb = std::move(state->callback);
            state->callback = nullptr;
            if (cb) cb();
        }
    }
    now_ = target;
}

std::size_t ManualClock::pendingTimers() const {
    std::size_t n = 0;
    for (const auto& [key, entry] : queue_) {
        // Cancelled entries stay queued until their due time, so the queue's size would count too
        // many.
        if (entry.state && !entry.state->cancelled) ++n;
    }
    return n;
}

}  // namespace zorv::async
