#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>
#include <QtGlobal>

#include "platform/async/coded_error.h"
#include "platform/providers/async_value.h"
#include "platform/providers/provider_element.h"
#include "platform/providers/ref.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {

namespace detail {

// What a notifier tells the container element that holds it.
class NotifierHost {
public:
    virtual void notifierChanged() = 0;
    virtual void notifierListenerFailed(std::exception_ptr error) = 0;

protected:
    ~NotifierHost() = default;
};

enum class NotifierMode { perBuild, persistent, persistentAsync };

template <typename N, NotifierMode M>
class NotifierElement;

}  // namespace detail

// A state holder: one current state, replaced as a whole by setState and observed with
// previous/next. Used through StateNotifierProvider (made by the provider's factory for each
// build), or through the Notifier/AsyncNotifier bases (one holder per container, rebuilt in
// place). A Qt-facing holder derives from QObject too and emits its own signal from
// stateDidChange.
//
// setState(next): does nothing once disposed. Otherwise stores `next`; when it differs from the
// state before (operator== when the type has one, otherwise always), calls stateDidChange, then
// tells the container (whose listeners may run before setState returns, unless a delivery is
// already running), then the holder's own listeners. A setState made inside one of its own
// listeners is delivered to them after the running delivery, so they see changes in order.
// Holders are owned by shared_ptr (the providers make them so); setState keeps the holder alive
// until it returns even when a listener causes the provider to let it go.
template <typename S>
class StateNotifier : public std::enable_shared_from_this<StateNotifier<S>> {
public:
    using State = S;

    explicit StateNotifier(S initial) : state_(std::move(initial)) {}
    virtual ~StateNotifier() { listeners_.closeAll(); }
    StateNotifier(const StateNotifier&) = delete;
    StateNotifier& operator=(const StateNotifier&) = delete;

    // Throws CodedError("provider_state_unset") before a Notifier's first build.
    const S& state() const {
        if (!state_) throw CodedError("provider_state_unset");
        return *state_;
    }

    // The holder's own listeners (the container's listen is the usual way). A listener that
    // throws is reported ("provider_listener_failed") and the others still run.
    [[nodiscard]] Subscription addListener(Listener<S> listener, bool fireImmediately = false) {
        Listener<S> immediate = fireImmediately ? listener : Listener<S>{};
        auto subscription = listeners_.add(std::move(listener));
        if (immediate && state_) {
            const S current = *state_;
            try {
                immediate(std::nullopt, current);
            } catch (...) {
                listenerFailed(std::current_exception());
            }
        }
        return subscription;
    }

    bool isDisposed() const { return disposed_; }

    // Ends the holder: listeners dropped, setState ignored from then on. The container calls it
    // when the holder's provider is disposed.
    void dispose() {
        if (disposed_) return;
        disposed_ = true;
        listeners_.closeAll();
        pending_.clear();
    }

protected:
    StateNotifier() = default;  // no state until the first setState (Notifier, AsyncNotifier)

    void setState(S next) {
        if (disposed_) return;
        auto keepAlive = this->weak_from_this().lock();
        if (state_ && detail::sameValue(*state_, next)) {
            state_ = std::move(next);
            return;
        }
        std::optional<S> previous = std::exchange(state_, std::move(next));
        S current = *state_;
        stateDidChange(previous, current);
        if (host_) host_->notifierChanged();
        pending_.emplace_back(std::move(previous), std::move(current));
        if (delivering_) return;
        delivering_ = true;
        while (!pending_.empty() && !disposed_) {
            auto [before, after] = std::move(pending_.front());
            pending_.pop_front();
            detail::ListenerList<S>::deliver(listeners_.snapshot(), before, after,
                                             [this](std::exception_ptr e) { listenerFailed(e); });
        }
        delivering_ = false;
    }

    // Called on every change, before anyone is told; e.g. `emit stateChanged();`.
    virtual void stateDidChange(const std::optional<S>& previous, const S& next) {
        Q_UNUSED(previous);
        Q_UNUSED(next);
    }

private:
    template <typename, detail::NotifierMode>
    friend class detail::NotifierElement;

    void attach(detail::NotifierHost* host) { host_ = host; }
    void listenerFailed(std::exception_ptr error) {
        if (host_) {
            host_->notifierListenerFailed(error);
        } else {
            qWarning("[App] provider_listener_failed");
        }
    }

    std::optional<S> state_;
    detail::ListenerList<S> listeners_;
    std::deque<std::pair<std::optional<S>, S>> pending_;
    bool delivering_ = false;
    bool disposed_ = false;
    detail::NotifierHost* host_ = nullptr;
};

// The holder of a StateProvider: a StateNotifier whose state anyone may set.
template <typename T>
class StateController final : public StateNotifier<T> {
public:
    explicit StateController(T initial) : StateNotifier<T>(std::move(initial)) {}
    using StateNotifier<T>::setState;
    template <typename F>
    void update(F&& change) {
        this->setState(std::forward<F>(change)(this->state()));
    }
};

// A holder that one NotifierProvider makes once per container and builds in place: build()
// gives the state, and runs again (on the same object) when something it watched changes or the
// provider is invalidated. Members kept on the object (counters, caches) survive rebuilds.
template <typename S>
class Notifier : public StateNotifier<S> {
protected:
    virtual S build(Ref& ref) = 0;
    // The Ref of the current build (stale once the provider is disposed).
    const Ref& ref() const { return ref_; }

private:
    template <typename, detail::NotifierMode>
    friend class detail::NotifierElement;
    Ref ref_;
};

// The asynchronous form: the state is an AsyncValue<T>, loading while build() runs, then its
// value or error. The build coroutine runs on the object, so the provider keeps the object
// alive until the coroutine ends; a rebuild makes an unfinished build stale (its result is
// dropped and its Ref stale). Methods may publish new states with setState at any time.
template <typename T>
class AsyncNotifier : public StateNotifier<AsyncValue<T>> {
public:
    using ValueType = T;

protected:
    AsyncNotifier() : StateNotifier<AsyncValue<T>>(AsyncValue<T>::loading()) {}
    virtual QCoro::Task<T> build(Ref ref) = 0;
    const Ref& ref() const { return ref_; }

private:
    template <typename, detail::NotifierMode>
    friend class detail::NotifierElement;
    Ref ref_;
};

}  // namespace zorv::providers
