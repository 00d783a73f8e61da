#pragma once

// The provider container: the client's components are providers, lazily created, shared
// instances that are read, watched and listened to, with overrides and dispose hooks. Everything
// runs on the Qt main thread; nothing here locks.
//
// Declaring providers (provider.h, state_provider.h, notifier_provider.h, future_provider.h,
// provider_family.h; providers.h includes them all):
//   inline const Provider<std::shared_ptr<VpnBridge>> vpnBridgeProvider{"vpnBridge",
//       [](Ref& ref) { auto bridge = makeBridge(ref.watch(isWindowsProvider));
//                      ref.onDispose([bridge] { bridge->dispose(); });
//                      return bridge; }};
//
// ProviderContainer, per call:
// - read(p): the value of p, built on first use and shared afterwards. Rethrows the error of a
//   failed synchronous build (the error is kept until p is rebuilt). Returns a copy.
// - notifier(p): the state holder of a notifier provider (shared_ptr).
// - future(p): for asynchronous providers, a task completing with the outcome of the current
//   build; a rebuild before it settles is followed; fails with CodedError("provider_disposed")
//   when the container goes away first.
// - exists(p): whether p has been built in this container (never builds it; stays true after an
//   invalidate).
// - listen(p, listener, {fireImmediately, onError}): builds p if needed and calls
//   listener(previous, next) on every change, in order of changes; returns the RAII
//   Subscription. A change is a new value that differs by operator== (types without one change
//   on every new value; shared_ptr values by address).
// - invalidate(p): disposes p's current build (hooks run now) and rebuilds it on next use, or
//   at once when p, or a provider that depends on p, has listeners. refresh(p) = invalidate +
//   read.
//
// Rebuilds. A provider that watched p is rebuilt when p's value changes: its current build is
// disposed at once (hooks run), and the rebuild happens on its next use, or at once when it has
// listeners. Dependents of dependents are only rebuilt when their own dependency really
// changed. Notifier providers (Notifier, AsyncNotifier) keep their state holder across
// rebuilds and run its build() again; per-build instances (Provider, StateNotifierProvider) are
// made anew.
//
// Delivery. Listener calls are queued and delivered in order of the changes. A change made
// inside a listener, a build or a dispose hook is delivered after the running delivery or
// build ends, before the outermost container call returns. A listener that throws does not stop
// the others: its error goes to the error reporter (code "provider_listener_failed"), as does a
// throwing dispose hook ("provider_dispose_failed"). A flush that keeps finding work (a build
// that changes what it watches on every run) stops after a bound and reports
// "provider_flush_overflow". The default reporter logs "[App] <code>" and nothing else.
//
// Errors (CodedError codes): "provider_cycle" (ProviderCycleError: a provider watches itself,
// directly or through others, or its build reaches itself again through a read; a loop of
// reads or listens between asynchronous builds is allowed), "provider_ref_disposed",
// "provider_watch_outside_build", "provider_container_disposed" (a call while the container is
// being destroyed), "provider_disposed" (a pending future at teardown), "provider_loading"
// (AsyncValue::value() while loading), "provider_override_duplicate" (two overrides of one
// provider), "provider_null_notifier" (a notifier factory gave nothing), "provider_state_unset"
// (a Notifier's state before its first build).
//
// Destruction disposes every provider, dependents before their dependencies (otherwise the
// latest made first); each build's hooks run once, in reverse order of registration; then the
// state holders are disposed. Calls into the container from those hooks throw
// "provider_container_disposed".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/providers/async_value.h"
#include "platform/providers/provider_base.h"
#include "platform/providers/provider_element.h"
#include "platform/providers/ref.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {

// Receives failures that have no caller to go to (a throwing listener or dispose hook).
using ErrorReporter = std::function<void(const std::string& code, const std::string& providerName,
                                         std::exception_ptr error)>;

class ProviderContainer {
public:
    explicit ProviderContainer(std::vector<Override> overrides = {});
    ~ProviderContainer();
    ProviderContainer(const ProviderContainer&) = delete;
    ProviderContainer& operator=(const ProviderContainer&) = delete;

    template <typename P>
    typename P::Value read(const P& provider);

    template <typename P>
    auto notifier(const P& provider);

    template <typename P>
    auto future(const P& provider);

    bool exists(const ProviderBase& provider) const;

    template <typename P>
    [[nodiscard]] Subscription listen(const P& provider, Listener<typename P::Value> listener,
                                      ListenOptions options = {});

    void invalidate(const ProviderBase& provider);

    template <typename P>
    typename P::Value refresh(const P& provider) {
        invalidate(provider);
        return read(provider);
    }

    void setErrorReporter(ErrorReporter reporter);

private:
    friend class Ref;
    friend class detail::ElementBase;

    // Flushes the queued work when the outermost container call ends.
    class CallScope {
    public:
        explicit CallScope(ProviderContainer& c) : c_(c) {}
        ~CallScope() { c_.flush(); }

    private:
        ProviderContainer& c_;
    };

    detail::ElementBase& elementFor(const ProviderBase& provider);
    // The element of `provider`, fresh; when `dependent` is given, records the edge.
    detail::ElementBase& obtain(const ProviderBase& provider, detail::ElementBase* dependent,
                                detail::EdgeKind kind);
    void addEdge(detail::ElementBase& from, detail::ElementBase& to, detail::EdgeKind kind);
    // Whether `from` reaches `to` through dependency edges (only rebuilding ones when asked).
    bool dependsOn(const detail::ElementBase& from, const detail::ElementBase& to,
                   bool rebuildingOnly) const;
    void ensureFresh(detail::ElementBase& element);
    void markDirty(detail::ElementBase& element);
    void markCheck(detail::ElementBase& element);
    void invalidateElement(detail::ElementBase& element);
    detail::ElementBase* firstObservedStale() const;
    void enqueue(std::function<void()> delivery);
    void flush();
    void report(const char* code, const ProviderBase& provider, std::exception_ptr error);
    void checkAlive() const;

    template <typename V>
    static detail::ValueElement<V>& typed(detail::ElementBase& element) {
        return static_cast<detail::ValueElement<V>&>(element);
    }
    template <typename V>
    Subscription subscribe(detail::ValueElement<V>& element, Listener<V> listener,
                           ListenOptions options);

    std::unordered_map<const ProviderBase*, std::shared_ptr<const ProviderBase>> overrides_;
    std::unordered_map<const ProviderBase*, std::unique_ptr<detail::ElementBase>> elements_;
    std::vector<detail::ElementBase*> order_;
    std::uint64_t nextSerial_ = 0;
    std::deque<std::pair<detail::ElementBase*, std::weak_ptr<detail::BuildScope>>>
        pendingDisposals_;
    std::deque<std::function<void()>> deliveries_;
    int busy_ = 0;
    bool flushing_ = false;
    bool disposing_ = false;
    ErrorReporter reporter_;
};

// ---- template members ----------------------------------------------------------------------

template <typename P>
typename P::Value ProviderContainer::read(const P& provider) {
    CallScope call(*this);
    auto& element = typed<typename P::Value>(obtain(provider, nullptr, detail::EdgeKind::use));
    return element.valueOrThrow();
}

template <typename P>
auto ProviderContainer::notifier(const P& provider) {
    CallScope call(*this);
    auto& element =
        static_cast<typename P::ElementType&>(obtain(provider, nullptr, detail::EdgeKind::use));
    return element.notifierOrThrow();
}

template <typename P>
auto ProviderContainer::future(const P& provider) {
    CallScope call(*this);
    auto& element =
        static_cast<typename P::ElementType&>(obtain(provider, nullptr, detail::EdgeKind::use));
    return async::toTask(element.outcome());
}

template <typename P>
Subscription ProviderContainer::listen(const P& provider, Listener<typename P::Value> listener,
                                       ListenOptions options) {
    CallScope call(*this);
    auto& element = typed<typename P::Value>(obtain(provider, nullptr, detail::EdgeKind::use));
    return subscribe(element, std::move(listener), std::move(options));
}

template <typename V>
Subscription ProviderContainer::subscribe(detail::ValueElement<V>& element, Listener<V> listener,
                                          ListenOptions options) {
    Listener<V> immediate = options.fireImmediately ? listener : Listener<V>{};
    ErrorListener immediateError = options.fireImmediately ? options.onError : ErrorListener{};
    Subscription subscription =
        element.listeners().add(std::move(listener), std::move(options.onError));
    if (!options.fireImmediately) return subscription;
    // Changes the listener makes are delivered after it returns, like those of queued calls.
    ++busy_;
    try {
        if (auto error = element.error()) {
            if (immediateError) immediateError(error);
        } else if (immediate) {
            const V current = element.valueOrThrow();
            immediate(std::nullopt, current);
        }
    } catch (...) {
        report("provider_listener_failed", element.key(), std::current_exception());
    }
    --busy_;
    return subscription;
}

template <typename P>
typename P::Value Ref::watch(const P& provider) const {
    auto& self = element();
    if (!scope_->inBuild) throw CodedError("provider_watch_outside_build");
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = c.obtain(provider, &self, detail::EdgeKind::watch);
    return ProviderContainer::typed<typename P::Value>(target).valueOrThrow();
}

template <typename P>
typename P::Value Ref::read(const P& provider) const {
    auto& self = element();
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = c.obtain(provider, scope_->inBuild ? &self : nullptr, detail::EdgeKind::use);
    return ProviderContainer::typed<typename P::Value>(target).valueOrThrow();
}

template <typename P>
auto Ref::notifier(const P& provider) const {
    auto& self = element();
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = c.obtain(provider, scope_->inBuild ? &self : nullptr, detail::EdgeKind::use);
    return static_cast<typename P::ElementType&>(target).notifierOrThrow();
}

template <typename P>
auto Ref::future(const P& provider) const {
    auto& self = element();
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = c.obtain(provider, scope_->inBuild ? &self : nullptr, detail::EdgeKind::use);
    return async::toTask(static_cast<typename P::ElementType&>(target).outcome());
}

template <typename P>
auto Ref::watchFuture(const P& provider) const {
    auto& self = element();
    if (!scope_->inBuild) throw CodedError("provider_watch_outside_build");
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = c.obtain(provider, &self, detail::EdgeKind::watchBuild);
    return async::toTask(static_cast<typename P::ElementType&>(target).outcome());
}

template <typename P>
void Ref::listen(const P& provider, Listener<typename P::Value> listener,
                 ListenOptions options) const {
    auto& self = element();
    auto& c = container();
    ProviderContainer::CallScope call(c);
    auto& target = ProviderContainer::typed<typename P::Value>(
        c.obtain(provider, scope_->inBuild ? &self : nullptr, detail::EdgeKind::use));
    auto scope = scope_;  // the listener may dispose this build; keep the list alive meanwhile
    auto subscription = c.subscribe(target, std::move(listener), std::move(options));
    if (scope->element) {
        scope->subscriptions.push_back(std::move(subscription));
    }
}

}  // namespace zorv::providers
