#pragma once

#include <QDebug>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "completer.h"

namespace zorv::async {

// RAII handle of a stream listener: destroying it (or cancel()) removes the listener.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    bool active() const { return cancel_ != nullptr; }

private:
    std::function<void()> cancel_;
};

// A multi-listener stream of values and errors. Values reach the listeners present when they
// are added, in subscription order; a listener added or removed during a delivery takes effect
// from the next one. A listener that throws is logged by tag and does not stop the others.
// After close() listeners get onDone once and new ones get onDone at once.
template <typename T>
class BroadcastStream {
public:
    using ValueFn = std::function<void(const T&)>;
    using ErrorFn = std::function<void(std::exception_ptr)>;
    using DoneFn = std::function<void()>;

    BroadcastStream() : state_(std::make_shared<State>()) {}

    // Called when the first listener arrives and when the last one leaves (e.g. to start
    // and stop a native event source).
    void setOnListen(std::function<void()> callback) { state_->onListen = std::move(callback); }
    void setOnCancel(std::function<void()> callback) { state_->onCancel = std::move(callback); }

    Subscription subscribe(ValueFn onValue, ErrorFn onError = {}, DoneFn onDone = {}) {
        if (state_->closed) {
            if (onDone) onDone();
            return Subscription();
        }
        auto listener = std::make_shared<Listener>(
            Listener{std::move(onValue), std::move(onError), std::move(onDone), true});
        state_->listeners.push_back(listener);
        if (state_->listeners.size() == 1 && state_->onListen) state_->onListen();
        std::weak_ptr<State> weak = state_;
        std::weak_ptr<Listener> weakListener = listener;
        return Subscription([weak, weakListener]() {
            auto s = weak.lock();
            auto l = weakListener.lock();
            if (!s || !l) return;
            l->active = false;
            auto& ls = s->listeners;
            for (auto it = ls.begin(); it != ls.end(); ++it) {
                if (*it == l) {
                    ls.erase(it);
                    break;
                }
            }
            if (ls.empty() && !s->closed && s->onCancel) s->onCancel();
        });
    }

    void add(const T& value) {
        deliver([&](Listener& l) {
            if (l.onValue) l.onValue(value);
        });
    }

    void addError(std::exception_ptr error) {
        deliver([&](Listener& l) {
            if (l.onError) l.onError(error);
        });
    }

    void close() {
        if (state_->closed) return;
        state_->closed = true;
        auto snapshot = state_->listeners;
        state_->listeners.clear();
        for (auto& l : snapshot) {
            if (!l->active) continue;
            l->active = false;
            if (l->onDone) guarded([&] { l->onDone(); });
        }
    }

    bool hasListeners() const { return !state_->listeners.empty(); }
    bool isClosed() const { return state_->closed; }

private:
    struct Listener {
        ValueFn onValue;
        ErrorFn onError;
        DoneFn onDone;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
        std::function<void()> onListen;
        std::function<void()> onCancel;
    };

    template <typename Fn>
    static void guarded(Fn&& fn) {
        try {
            fn();
        } catch (...) {
            qDebug("[App] stream_listener_failed");
        }
    }

    template <typename Fn>
    void deliver(Fn&& fn) {
        if (state_->closed) return;
        auto keep = state_;
        auto snapshot = keep->listeners;
        for (auto& l : snapshot) {
            if (!l->active) continue;
            guarded([&] { fn(*l); });
        }
    }

    std::shared_ptr<State> state_;
};

// Pulls a stream from a coroutine: buffers what arrives and hands it out in order through
// next(), which answers std::nullopt once the stream is done and throws a delivered error.
template <typename T>
class StreamQueue {
public:
    explicit StreamQueue(BroadcastStream<T>& stream) : state_(std::make_shared<State>()) {
        std::weak_ptr<State> weak = state_;
        subscription_ = stream.subscribe(
            [weak](const T& v) {
                if (auto s = weak.lock()) s->push(Item{v, nullptr});
            },
            [weak](std::exception_ptr e) {
                if (auto s = weak.lock()) s->push(Item{std::nullopt, e});
            },
            [weak]() {
                if (auto s = weak.lock()) {
                    s->done = true;
                    s->wake();
                }
            });
    }

    StreamQueue(const StreamQueue&) = delete;
    StreamQueue& operator=(const StreamQueue&) = delete;
    // A pending next() ends with std::nullopt rather than waiting for ever.
    ~StreamQueue() {
        subscription_.cancel();
        state_->done = true;
        state_->wake();
    }

    QCoro::Task<std::optional<T>> next() {
        auto s = state_;
        while (s->items.empty() && !s->done) {
            s->waiter = Completer<void>();
            Future<void> wait = s->waiter->future();
            co_await wait;
        }
        if (s->items.empty()) co_return std::nullopt;
        Item item = std::move(s->items.front());
        s->items.pop_front();
        if (item.error) std::rethrow_exception(item.error);
        co_return std::move(item.value);
    }

    std::size_t buffered() const { return state_->items.size(); }

private:
    struct Item {
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct State {
        std::deque<Item> items;
        bool done = false;
        std::optional<Completer<void>> waiter;
        void push(Item item) {
            items.push_back(std::move(item));
            wake();
        }
        void wake() {
            if (waiter) {
                auto w = std::move(*waiter);
                waiter.reset();
                w.complete();
            }
        }
    };
    std::shared_ptr<State> state_;
    Subscription subscription_;
};

}  // namespace zorv::async
