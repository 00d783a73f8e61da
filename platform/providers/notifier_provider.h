/*
 * Connects state holders to the container: an element owns the holder, runs its build and copies
 * each state the holder reports into the container's value. The three provider classes only store
 * a factory or maker and create a NotifierElement, whose mode decides whether the holder lives for
 * one build or across builds, and whether the build is a coroutine. Changes flow from the holder
 * through notifierChanged() to changeValue(). In the asynchronous mode a settled state also
 * completes the callers waiting for the outcome, through the container's queue. A build's scope
 * links a running coroutine to its element; once that link is cleared, a late result is dropped.
 */
#pragma once

// Providers of state holders.
//
// StateNotifierProvider<N>: the factory (taking Ref&) makes a holder for each build; a rebuild
//   disposes the old holder and makes a new one. N is either a StateNotifier<S>, or any QObject
//   with `state()` and a `stateChanged` signal (the container keeps the last state it saw to
//   give listeners the previous one). read/watch/listen give the state, notifier() the holder.
// NotifierProvider<N> (N : Notifier<S>) and AsyncNotifierProvider<N> (N : AsyncNotifier<T>):
//   the holder is made once per container (by the maker, default std::make_shared<N>()) and its
//   build() runs on every (re)build. The asynchronous one's value is AsyncValue<T>, and
//   future() / Ref::future() complete with the outcome of its build.
//
// overrideWith(factory or maker) replaces how the holder is made (a fake derived from N).

#include <QObject>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/completer.h"
#include "platform/providers/future_waiters.h"
#include "platform/providers/provider_container.h"
#include "platform/providers/state_notifier.h"

namespace zorv::providers {

namespace detail {

// Needs a State member type and derivation from StateNotifier of exactly that type; the element
// relies on this when it casts the holder to StateNotifier.
template <typename N>
concept StateNotifierHolder = requires {
    typename N::State;
}
&&std::derived_from<N, StateNotifier<typename N::State>>;

template <typename N>
concept QtStateHolder = std::derived_from<N, QObject> && requires(const N& n) {
    n.state();
    &N::stateChanged;
};

// Left undefined, so a type that is neither kind of holder fails to compile.
template <typename N>
struct HolderTraits;

template <typename N>
requires StateNotifierHolder<N>
struct HolderTraits<N> {
    using State = typename N::State;
};

// Excluding StateNotifierHolder keeps the two specializations from being ambiguous: a QObject that
// is also a StateNotifier is handled as a StateNotifier.
template <typename N>
requires(QtStateHolder<N> && !StateNotifierHolder<N>) struct HolderTraits<N> {
    using State = std::decay_t<decltype(std::declval<const N&>().state())>;
};

// Keeps a holder alive until the event loop runs again (used when a holder's own signal led to
// its release: the emitting code is still on the stack).
class DeferredRelease final : public QObject {
public:
    explicit DeferredRelease(std::shared_ptr<void> held) : held_(std::move(held)) {}

private:
    // Type-erased, but the shared_ptr still remembers how to delete the real holder type.
    std::shared_ptr<void> held_;
};

// Stands in for FutureWaiters in the modes that have no outcome to wait for, so the element needs
// no separate class for them.
struct NoWaiters {};
template <typename N, NotifierMode M>
struct WaitersFor {
    using type = NoWaiters;
};
template <typename N>
struct WaitersFor<N, NotifierMode::persistentAsync> {
    using type = FutureWaiters<typename N::ValueType>;
};

// One element for the three modes; `if constexpr` picks the branches, so code that needs Notifier
// or AsyncNotifier is compiled only for holders that derive from it. It is the holder's host:
// notifierChanged() is the entry point for state changes from both holder kinds.
template <typename N, NotifierMode M>
class NotifierElement final : public ValueElement<typename HolderTraits<N>::State>,
                              private NotifierHost {
    using S = typename HolderTraits<N>::State;
    using Base = ValueElement<S>;

public:
    using Factory =
        std::conditional_t<M == NotifierMode::perBuild, std::function<std::shared_ptr<N>(Ref&)>,
                           std::function<std::shared_ptr<N>()>>;

    NotifierElement(ProviderContainer& container, const ProviderBase& key, Factory factory)
        : Base(container, key), factory_(std::move(factory)) {}
    // Does nothing when onFinalDispose() has already released the holder.
    ~NotifierElement() override { release(); }

    std::shared_ptr<N> notifierOrThrow() const {
        // A failed build is reported with its own error first; provider_unavailable is left for
        // the case of no error and no holder.
        if (this->error_) std::rethrow_exception(this->error_);
        if (!notifier_) throw CodedError("provider_unavailable");
        return notifier_;
    }

    auto outcome() requires(M == NotifierMode::persistentAsync) {
        return waiters_.outcome(this->valueOrThrow());
    }

protected:
    bool asynchronous() const override { return M == NotifierMode::persistentAsync; }

    void performBuild(const std::shared_ptr<BuildScope>& scope) override {
        if constexpr (M == NotifierMode::perBuild) {
            Ref ref(scope);
            std::shared_ptr<N> made = factory_(ref);
            // Checked before attach(), which dereferences the holder.
            if (!made) throw CodedError("provider_null_notifier");
            attach(std::move(made));
            this->value_.emplace(notifier_->state());
        } else {
            // Reached with an empty notifier_ on the first build; later builds reuse the holder
            // and its fields. If the maker throws or returns null, nothing is attached and the
            // next build calls it again.
            if (!notifier_) {
                std::shared_ptr<N> made = factory_();
                if (!made) throw CodedError("provider_null_notifier");
                attach(std::move(made));
            }
            if constexpr (M == NotifierMode::persistent) {
                auto& holder = static_cast<Notifier<S>&>(*notifier_);
                // Renewed on each build, because a Ref belongs to one build's scope and the holder
                // outlives that scope.
                holder.ref_ = Ref(scope);
                Ref ref(scope);
                S built = holder.build(ref);
                static_cast<StateNotifier<S>&>(holder).setState(std::move(built));
                // Stored directly as well, so value_ is filled after the build whatever setState()
                // reported to the host.
                this->value_.emplace(holder.state());
            } else {
                using T = typename N::ValueType;
                auto& holder = static_cast<AsyncNotifier<T>&>(*notifier_);
                holder.ref_ = Ref(scope);
                // The holder itself goes back to loading before build() runs, so its own state and
                // the element's value agree while the coroutine is suspended.
                static_cast<StateNotifier<S>&>(holder).setState(AsyncValue<T>::loading());
                this->value_.emplace(AsyncValue<T>::loading());
                try {
                    // The task is not kept: a QCoro coroutine starts at once and runs on by
                    // itself. If it ends without suspending, settle() has already run when drive()
                    // returns.
                    drive(holder.build(Ref(scope)), notifier_, scope);
                } catch (...) {
                    // Reached when build() throws before it returns a task; errors inside the task
                    // are caught in drive().
                    settle(*scope, AsyncValue<T>::error(std::current_exception()));
                }
                // Read again from the holder, not assumed to be loading: a build that finished
                // without suspending has already set data or an error, which the loading value
                // stored above must not hide.
                this->value_.emplace(holder.state());
            }
        }
    }

    void onBuildDisposed() override {
        // The persistent modes keep their holder here; it goes in onFinalDispose().
        if constexpr (M == NotifierMode::perBuild) release();
    }

    void onFinalDispose() override {
        // The holder is detached before the waiters fail, so a late settle() finds no notifier_
        // and cannot set a state on it.
        release();
        if constexpr (M == NotifierMode::persistentAsync) waiters_.failAll("provider_disposed");
        Base::onFinalDispose();
    }

private:
    void attach(std::shared_ptr<N> made) {
        notifier_ = std::move(made);
        if constexpr (StateNotifierHolder<N>) {
            static_cast<StateNotifier<S>&>(*notifier_).attach(this);
        } else {
            // The connection has no context object, so Qt does not end it with this element.
            // release() must disconnect it, or the lambda would use a dangling `this`.
            connection_ = QObject::connect(notifier_.get(), &N::stateChanged, [this]() {
                // A counter and not a flag, since a state change made while handling the signal
                // can emit it again. Above zero it tells release() that the holder's emitting code
                // is still on the stack.
                ++signalDepth_;
                notifierChanged();
                --signalDepth_;
            });
        }
    }

    void release() {
        if (!notifier_) return;
        // notifier_ is emptied before the holder is touched, so a change reported during the
        // teardown is ignored by notifierChanged() and a nested release() returns at once.
        std::shared_ptr<N> held = std::move(notifier_);
        notifier_.reset();
        if constexpr (StateNotifierHolder<N>) {
            auto& base = static_cast<StateNotifier<S>&>(*held);
            // Detached before dispose(), so nothing the holder does while disposing reaches this
            // element. dispose() is called explicitly because others may still share ownership of
            // the holder.
            base.attach(nullptr);
            base.dispose();
        } else {
            QObject::disconnect(connection_);
            // Outside a signal, `held` drops this element's share at the end of the function.
            if (signalDepth_ > 0) (new DeferredRelease(std::move(held)))->deleteLater();
        }
    }

    // NotifierHost
    void notifierChanged() override {
        if (!notifier_) return;
        S next = notifier_->state();
        if constexpr (M == NotifierMode::persistentAsync) {
            const bool settled = !next.isLoading();
            // The value changes before the waiters are queued, so the container already holds the
            // outcome when they are completed.
            this->changeValue(next);
            if (settled) completeWaiters(next);
        } else {
            this->changeValue(std::move(next));
        }
    }

    void notifierListenerFailed(std::exception_ptr error) override {
        this->reportFailure("provider_listener_failed", error);
    }

    template <typename T>
    void completeWaiters(const AsyncValue<T>& settled) {
        // take() empties the slot, so a second call for the same outcome finds no completer and
        // does nothing.
        if (auto completer = waiters_.take()) {
            this->enqueue([completer = *completer, settled]() mutable {
                FutureWaiters<T>::settle(completer, settled);
            });
            this->requestFlush();
        }
    }

    // Static, with its parameters by value, so the suspended coroutine does not depend on the
    // element. keepAlive holds the notifier whose build() is running, even if the element releases
    // it meanwhile; the scope tells afterwards whether the result is still wanted.
    template <typename T>
    static QCoro::Task<void> drive(QCoro::Task<T> build, std::shared_ptr<N> keepAlive,
                                   std::shared_ptr<BuildScope> scope) {
        AsyncValue<T> outcome;
        try {
            outcome = AsyncValue<T>::data(co_await build);
        } catch (...) {
            outcome = AsyncValue<T>::error(std::current_exception());
        }
        if (!scope->element) co_return;  // a later build replaced this one
        static_cast<NotifierElement*>(scope->element)->settle(*scope, std::move(outcome));
        keepAlive.reset();
    }

    template <typename T>
    void settle(BuildScope& scope, AsyncValue<T> outcome) {
        // Cleared before the state is set, so the change is handled as one made after the build.
        scope.inBuild = false;
        if (!notifier_) return;
        static_cast<StateNotifier<S>&>(*notifier_).setState(outcome);
        // setState() normally gets here first through notifierChanged(), which leaves no completer
        // to take. This call covers a state change that was not reported to the host.
        completeWaiters(outcome);
    }

    using Waiters = typename WaitersFor<N, M>::type;

    Factory factory_;
    std::shared_ptr<N> notifier_;
    QMetaObject::Connection connection_;
    int signalDepth_ = 0;
    // no_unique_address lets the empty NoWaiters take up no space of its own.
    [[no_unique_address]] Waiters waiters_;
};

}  // namespace detail

template <typename N>
class StateNotifierProvider : public ProviderBase {
public:
    using NotifierType = N;
    using Value = typename detail::HolderTraits<N>::State;
    using ElementType = detail::NotifierElement<N, detail::NotifierMode::perBuild>;
    using Factory = std::function<std::shared_ptr<N>(Ref&)>;

    StateNotifierProvider(std::string name, Factory factory)
        : ProviderBase(std::move(name)), factory_(std::move(factory)) {}

    Override overrideWith(Factory factory) const {
        return detail::OverrideMaker(
            *this, std::make_shared<StateNotifierProvider>(name(), std::move(factory)));
    }

protected:
    // Lets a derived provider reach the factory it was built with.
    const Factory& factory() const { return factory_; }

private:
    std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                       const ProviderBase& key) const override {
        // The element gets the key passed in, not *this, and its own copy of the factory.
        return std::make_unique<ElementType>(container, key, factory_);
    }

    Factory factory_;
};

template <typename N>
class NotifierProvider final : public ProviderBase {
public:
    using NotifierType = N;
    using Value = typename N::State;
    using ElementType = detail::NotifierElement<N, detail::NotifierMode::persistent>;
    using Maker = std::function<std::shared_ptr<N>()>;

    // The default maker is instantiated only where it is used, so an N without a default
    // constructor works as long as a maker is passed.
    explicit NotifierProvider(
        std::string name, Maker maker = [] { return std::make_shared<N>(); })
        : ProviderBase(std::move(name)), maker_(std::move(maker)) {}

    Override overrideWith(Maker maker) const {
        return detail::OverrideMaker(*this,
                                     std::make_shared<NotifierProvider>(name(), std::move(maker)));
    }

private:
    std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                       const ProviderBase& key) const override {
        return std::make_unique<ElementType>(container, key, maker_);
    }

    Maker maker_;
};

template <typename N>
class AsyncNotifierProvider final : public ProviderBase {
public:
    using NotifierType = N;
    using ValueType = typename N::ValueType;
    using Value = AsyncValue<ValueType>;
    using ElementType = detail::NotifierElement<N, detail::NotifierMode::persistentAsync>;
    using Maker = std::function<std::shared_ptr<N>()>;

    explicit AsyncNotifierProvider(
        std::string name, Maker maker = [] { return std::make_shared<N>(); })
        : ProviderBase(std::move(name)), maker_(std::move(maker)) {}

    Override overrideWith(Maker maker) const {
        // The replacement is a full provider under the same name; this one stays unchanged, so
        // other containers can go on using its own maker.
        return detail::OverrideMaker(
            *this, std::make_shared<AsyncNotifierProvider>(name(), std::move(maker)));
    }

private:
    std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                       const ProviderBase& key) const override {
        return std::make_unique<ElementType>(container, key, maker_);
    }

    Maker maker_;
};

}  // namespace zorv::providers
