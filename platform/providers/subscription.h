#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zorv::providers {

// Callback of a listener: the value before the change (empty on the first delivery, after a
// failed build, and for fireImmediately) and the value after it.
template <typename V>
using Listener = std::function<void(const std::optional<V>& previous, const V& next)>;

// Callback for a provider whose build failed (the value it held is gone until a rebuild).
using ErrorListener = std::function<void(std::exception_ptr error)>;

struct ListenOptions {
    // Call the listener at once with (nothing, current value), or onError when the provider
    // currently holds a failed build.
    bool fireImmediately = false;
    ErrorListener onError;
};

namespace detail {

class ListenerEntryBase {
public:
    virtual ~ListenerEntryBase() = default;
    bool active() const { return active_; }
    void close() {
        active_ = false;
        release();
    }

protected:
    virtual void release() = 0;

private:
    bool active_ = true;
};

}  // namespace detail

// RAII handle of one listener. Destroying or closing it removes the listener: it is not called
// again, not even for a change that was already queued. Move-only. Closing is idempotent, safe
// from inside the listener itself, and safe after the container or notifier is gone.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::weak_ptr<detail::ListenerEntryBase> entry)
        : entry_(std::move(entry)) {}
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            close();
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { close(); }

    void close() {
        if (auto entry = entry_.lock()) entry->close();
        entry_.reset();
    }
    // True while the listener is registered and its owner still exists.
    bool active() const {
        auto entry = entry_.lock();
        return entry && entry->active();
    }

private:
    std::weak_ptr<detail::ListenerEntryBase> entry_;
};

namespace detail {

// Receives the exception of a listener that threw; delivery goes on with the next listener.
using FailureSink = std::function<void(std::exception_ptr)>;

// The listeners of one value. Entries are shared with the deliveries that captured them, so a
// listener removed while a delivery is queued is skipped, and one removed while it runs is not
// destroyed under its own feet (the delivery holds the callable).
template <typename V>
class ListenerList {
public:
    struct Entry final : ListenerEntryBase {
        std::shared_ptr<const Listener<V>> onChange;
        std::shared_ptr<const ErrorListener> onError;

    protected:
        void release() override {
            onChange.reset();
            onError.reset();
        }
    };
    using Snapshot = std::vector<std::shared_ptr<Entry>>;

    Subscription add(Listener<V> onChange, ErrorListener onError = {}) {
        prune();
        auto entry = std::make_shared<Entry>();
        if (onChange) entry->onChange = std::make_shared<const Listener<V>>(std::move(onChange));
        if (onError) entry->onError = std::make_shared<const ErrorListener>(std::move(onError));
        entries_.push_back(entry);
        return Subscription(entry);
    }

    bool hasActive() const {
        for (const auto& e : entries_) {
            if (e->active()) return true;
        }
        return false;
    }

    // The listeners registered now; a listener added later does not get this change.
    Snapshot snapshot() {
        prune();
        return entries_;
    }

    static void deliver(const Snapshot& targets, const std::optional<V>& previous, const V& next,
                        const FailureSink& sink) {
        for (const auto& entry : targets) {
            if (!entry->active()) continue;
            auto callback = entry->onChange;  // keeps the callable alive while it runs
            if (!callback) continue;
            try {
                (*callback)(previous, next);
            } catch (...) {
                if (sink) sink(std::current_exception());
            }
        }
    }

    static void deliverError(const Snapshot& targets, std::exception_ptr error,
                             const FailureSink& sink) {
        for (const auto& entry : targets) {
            if (!entry->active()) continue;
            auto callback = entry->onError;
            if (!callback) continue;
            try {
                (*callback)(error);
            } catch (...) {
                if (sink) sink(std::current_exception());
            }
        }
    }

    void closeAll() {
        for (auto& e : entries_) e->close();
        entries_.clear();
    }

private:
    void prune() {
        std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !e->active(); });
    }

    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace detail
}  // namespace zorv::providers
