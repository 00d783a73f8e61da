#pragma once

#include <functional>
#include <memory>

#include "platform/providers/provider_base.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {

namespace detail {
struct BuildScope;
}

// The handle a provider's build uses to reach the container: a cheap copyable value, bound to
// one build of one provider. Coroutine factories take it by value (never by reference: the
// frame outlives the caller). The template members are defined in provider_container.h.
//
// Once its build is disposed (the provider was rebuilt, invalidated or the container went
// away) the Ref is stale: mounted() is false, onDispose runs the hook at once, and every other
// call throws CodedError("provider_ref_disposed"). An asynchronous build checks mounted()
// after each wait, or simply lets that error end it (its result would be dropped anyway).
class Ref {
public:
    Ref() = default;  // unbound: stale from the start
    explicit Ref(std::shared_ptr<detail::BuildScope> scope) : scope_(std::move(scope)) {}

    // The value of `provider`, and this provider is rebuilt (its current build disposed) when
    // that value changes. Only while the build runs (an asynchronous build counts until it
    // ends); elsewhere throws CodedError("provider_watch_outside_build").
    template <typename P>
    typename P::Value watch(const P& provider) const;

    // The value of `provider` without following it. During the build the dependency still
    // orders disposal (this provider is disposed first).
    template <typename P>
    typename P::Value read(const P& provider) const;

    // The state holder of a notifier provider (not followed).
    template <typename P>
    auto notifier(const P& provider) const;

    // The outcome of an asynchronous provider's current build: completes with its value or
    // throws its error; a rebuild in between is followed to its own outcome.
    template <typename P>
    auto future(const P& provider) const;

    // As future(), and this provider is rebuilt when `provider` starts a new build (not when it
    // merely settles).
    template <typename P>
    auto watchFuture(const P& provider) const;

    // Calls `listener` on each change of `provider` for as long as this build lives (the
    // subscription is closed when the build is disposed).
    template <typename P>
    void listen(const P& provider, Listener<typename P::Value> listener,
                ListenOptions options = {}) const;

    // Runs `hook` once when this build is disposed. Hooks run in reverse order of registration.
    void onDispose(std::function<void()> hook) const;

    // Disposes this build and rebuilds the provider when it is next used (at once when it has
    // listeners).
    void invalidateSelf() const;
    void invalidate(const ProviderBase& provider) const;

    // False once this build has been disposed.
    bool mounted() const;

private:
    detail::ElementBase& element() const;  // throws CodedError("provider_ref_disposed")
    ProviderContainer& container() const;

    std::shared_ptr<detail::BuildScope> scope_;
};

}  // namespace zorv::providers
