#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/providers/provider_base.h"
#include "platform/providers/subscription.h"

// Internal state of one provider inside one container. Provider kinds derive their elements
// from ValueElement<V>; nothing here is meant for feature code.
namespace zorv::providers::detail {

// How one element depends on another.
enum class EdgeKind {
    watch,       // rebuild when the dependency's value changes
    watchBuild,  // rebuild when an asynchronous dependency starts a new build
    use,         // read or listened to during the build: orders disposal only
};

// Freshness of an element's value: clean; check (a dependency further up may have changed, look
// before using the value); dirty (a dependency changed or it was invalidated: rebuild on use).
enum class Fresh { clean, check, dirty };

// One build of an element. Refs and asynchronous builds hold it; `element` becomes null when the
// build is disposed, which makes every Ref of that build stale.
struct BuildScope {
    ElementBase* element = nullptr;
    bool inBuild = true;  // until the build (synchronous or asynchronous) has ended
    std::vector<std::function<void()>> disposeHooks;
    std::vector<Subscription> subscriptions;  // made by Ref::listen
};

// The equality the container uses to decide whether a new value is a change: operator== when
// the type has one (a shared_ptr compares by address), otherwise every new value is a change.
template <typename V>
bool sameValue(const V& a, const V& b) {
    if constexpr (std::equality_comparable<V>) {
        return a == b;
    } else {
        return false;
    }
}

class ElementBase {
public:
    ElementBase(ProviderContainer& container, const ProviderBase& key);
    virtual ~ElementBase();
    ElementBase(const ElementBase&) = delete;
    ElementBase& operator=(const ElementBase&) = delete;

    const ProviderBase& key() const { return *key_; }
    ProviderContainer& container() const { return *container_; }
    bool constructing() const { return constructing_; }
    // The current build, or null when it was disposed and no rebuild has happened yet.
    const std::shared_ptr<BuildScope>& scope() const { return scope_; }

protected:
    // Runs the factory for `scope` and stores the result (typed elements implement it through
    // ValueElement::runBuild).
    virtual void runBuild(const std::shared_ptr<BuildScope>& scope) = 0;
    virtual bool asynchronous() const { return false; }
    virtual bool hasListeners() const = 0;
    // After the hooks of a disposed build: per-build instances are let go here.
    virtual void onBuildDisposed() {}
    // At container teardown, after the last build was disposed.
    virtual void onFinalDispose() {}

    // Marks the dependents that follow this element through edges of `kind` as dirty.
    void markDependents(EdgeKind kind);
    // Queues a delivery (listener calls, waiter completions) for the container's flush.
    void enqueue(std::function<void()> delivery);
    // Runs the container's queued work unless it is busy (then its outer caller does).
    void requestFlush();
    void reportFailure(const char* code, std::exception_ptr error);
    bool everBuilt() const { return everBuilt_; }

private:
    friend class zorv::providers::ProviderContainer;

    void rebuild();
    void disposeBuild();

    ProviderContainer* container_;
    const ProviderBase* key_;
    std::uint64_t serial_ = 0;  // creation order
    Fresh fresh_ = Fresh::dirty;
    bool everBuilt_ = false;
    bool constructing_ = false;
    std::shared_ptr<BuildScope> scope_;
    std::vector<std::pair<ElementBase*, EdgeKind>> dependencies_;
    std::vector<std::pair<ElementBase*, EdgeKind>> dependents_;
};

// An element whose provider has a value of type V (what read and watch return and what
// listeners receive).
template <typename V>
class ValueElement : public ElementBase {
public:
    using ElementBase::ElementBase;

    // The value of the last build; rethrows the error of a failed build.
    const V& valueOrThrow() const {
        if (error_) std::rethrow_exception(error_);
        if (!value_) throw CodedError("provider_unavailable");
        return *value_;
    }
    std::exception_ptr error() const { return error_; }
    ListenerList<V>& listeners() { return listeners_; }

protected:
    virtual void performBuild(const std::shared_ptr<BuildScope>& scope) = 0;

    void runBuild(const std::shared_ptr<BuildScope>& scope) final {
        // Swapped out rather than moved from: GCC 12 takes the moved-from optional's payload
        // for uninitialised when the build below may throw (a false -Wmaybe-uninitialized at
        // every instantiation); the swap leaves value_ empty all the same.
        std::optional<V> previous;
        previous.swap(value_);
        std::exception_ptr previousError = std::exchange(error_, nullptr);
        try {
            performBuild(scope);
        } catch (...) {
            value_.reset();
            error_ = std::current_exception();
        }
        if (everBuilt()) publish(std::move(previous), previousError);
    }

    bool hasListeners() const override { return listeners_.hasActive(); }

    // A change that happens outside a build (a notifier's new state, an asynchronous build that
    // settled). During the element's own build the value is only stored.
    void changeValue(V next) {
        if (constructing()) {
            value_.emplace(std::move(next));
            error_ = nullptr;
            return;
        }
        std::optional<V> previous;
        previous.swap(value_);
        value_.emplace(std::move(next));
        std::exception_ptr previousError = std::exchange(error_, nullptr);
        publish(std::move(previous), previousError);
        requestFlush();
    }

    void onFinalDispose() override { listeners_.closeAll(); }

    std::optional<V> value_;
    std::exception_ptr error_;

private:
    void publish(std::optional<V> previous, std::exception_ptr previousError) {
        if (error_) {
            if (error_ == previousError) return;
            markDependents(EdgeKind::watch);
            auto targets = listeners_.snapshot();
            if (targets.empty()) return;
            enqueue([this, targets = std::move(targets), error = error_]() {
                ListenerList<V>::deliverError(targets, error, failureSink());
            });
            return;
        }
        if (!previousError && previous && sameValue(*previous, *value_)) return;
        if (previousError) previous.reset();
        markDependents(EdgeKind::watch);
        auto targets = listeners_.snapshot();
        if (targets.empty()) return;
        enqueue(
            [this, targets = std::move(targets), previous = std::move(previous), next = *value_]() {
                ListenerList<V>::deliver(targets, previous, next, failureSink());
            });
    }

    FailureSink failureSink() {
        return [this](std::exception_ptr e) { reportFailure("provider_listener_failed", e); };
    }

    ListenerList<V> listeners_;
};

}  // namespace zorv::providers::detail
