#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <qcoro/qcorotask.h>

#include "platform/providers/future_waiters.h"
#include "platform/providers/provider_container.h"

namespace zorv::providers {

namespace detail {

template <typename T>
class FutureElement final : public ValueElement<AsyncValue<T>> {
    using Base = ValueElement<AsyncValue<T>>;

public:
    using Factory = std::function<QCoro::Task<T>(Ref)>;

    FutureElement(ProviderContainer& container, const ProviderBase& key, Factory factory)
        : Base(container, key), factory_(std::move(factory)) {}

    async::Future<T> outcome() { return waiters_.outcome(this->valueOrThrow()); }

protected:
    bool asynchronous() const override { return true; }

    void performBuild(const std::shared_ptr<BuildScope>& scope) override {
        this->value_.emplace(AsyncValue<T>::loading());
        try {
            drive(factory_(Ref(scope)), scope);
        } catch (...) {
            // A factory that throws before it returns a task fails like one whose task throws.
            settle(*scope, AsyncValue<T>::error(std::current_exception()));
        }
    }

    void onFinalDispose() override {
        waiters_.failAll("provider_disposed");
        Base::onFinalDispose();
    }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> build, std::shared_ptr<BuildScope> scope) {
        AsyncValue<T> outcome;
        try {
            outcome = AsyncValue<T>::data(co_await build);
        } catch (...) {
            outcome = AsyncValue<T>::error(std::current_exception());
        }
        if (!scope->element) co_return;  // a later build replaced this one
        static_cast<FutureElement*>(scope->element)->settle(*scope, std::move(outcome));
    }

    void settle(BuildScope& scope, AsyncValue<T> outcome) {
        scope.inBuild = false;
        auto completer = waiters_.take();
        this->changeValue(outcome);
        if (completer) {
            this->enqueue([completer = *completer, outcome = std::move(outcome)]() mutable {
                FutureWaiters<T>::settle(completer, outcome);
            });
            this->requestFlush();
        }
    }

    Factory factory_;
    FutureWaiters<T> waiters_;
};

}  // namespace detail

// A value computed once by a coroutine: AsyncValue<T>, loading until the coroutine ends. The
// factory takes its Ref by value (it is a coroutine) and must not be a capturing lambda.
// future() gives the outcome; watch() the AsyncValue.
template <typename T>
class FutureProvider final : public ProviderBase {
public:
    using Value = AsyncValue<T>;
    using ValueType = T;
    using ElementType = detail::FutureElement<T>;
    using Factory = std::function<QCoro::Task<T>(Ref)>;
    template <typename Arg>
    using FamilyFactory = std::function<QCoro::Task<T>(Ref, Arg)>;

    FutureProvider(std::string name, Factory factory)
        : ProviderBase(std::move(name)), factory_(std::move(factory)) {}

    Override overrideWith(Factory factory) const {
        return detail::OverrideMaker(*this,
                                     std::make_shared<FutureProvider>(name(), std::move(factory)));
    }
    // Settles with `value` during the first build (never observed as loading).
    Override overrideWithValue(T value) const {
        return overrideWith([value = std::move(value)](Ref) { return ready(value); });
    }

    template <typename Arg>
    static Factory bindArgument(FamilyFactory<Arg> factory, Arg arg) {
        // Not a coroutine itself: it only passes the argument to the coroutine by value.
        return [factory = std::move(factory), arg = std::move(arg)](Ref ref) {
            return factory(std::move(ref), arg);
        };
    }

private:
    static QCoro::Task<T> ready(T value) { co_return value; }

    std::unique_ptr<detail::ElementBase> createElement(ProviderContainer& container,
                                                       const ProviderBase& key) const override {
        return std::make_unique<ElementType>(container, key, factory_);
    }

    Factory factory_;
};

}  // namespace zorv::providers
