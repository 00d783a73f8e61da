/*
 * Builds provider elements on demand, records which build depends on which, and settles changes in
 * one loop. A lookup goes through obtain(), which finds or makes the element, brings it up to date
 * with ensureFresh() and only then records the dependency edge. A change first only sets flags:
 * markDirty() queues the old build for disposal and markCheck() warns the elements further down.
 * flush() later does the disposals, the rebuilds of elements with listeners and the deliveries, in
 * that order. It does nothing while busy_ is above zero, while it is already running or once
 * teardown has begun.
 */
#include "platform/providers/provider_container.h"

#include <QtGlobal>
#include <algorithm>
#include <unordered_set>

namespace zorv::providers {

namespace {

// Bound on the work one flush may do (disposals, rebuilds, deliveries). Only a provider whose
// rebuild keeps changing what it watches can reach it; the flush then stops and reports.
constexpr std::size_t kMaxFlushSteps = 100'000;

// Counts a frame of container work; queued deliveries wait until the outermost one ends.
class BusyFrame {
public:
    explicit BusyFrame(int& busy) : busy_(busy) { ++busy_; }
    // Runs on a throw as well, so a failed build cannot leave flush() blocked. It does not flush
    // by itself; that is left to the enclosing container call.
    ~BusyFrame() { --busy_; }
    BusyFrame(const BusyFrame&) = delete;
    BusyFrame& operator=(const BusyFrame&) = delete;

private:
    int& busy_;
};

}  // namespace

// ---- ElementBase ----------------------------------------------------------------------------

namespace detail {

// Both are kept as plain pointers, so the container and the provider declaration must outlive the
// element.
ElementBase::ElementBase(ProviderContainer& container, const ProviderBase& key)
    : container_(&container), key_(&key) {}

ElementBase::~ElementBase() = default;

void ElementBase::markDependents(EdgeKind kind) {
    const auto dependents = dependents_;  // marking never runs callbacks, but stay safe
    for (const auto& [dependent, edge] : dependents) {
        if (edge == kind) container_->markDirty(*dependent);
    }
}

void ElementBase::enqueue(std::function<void()> delivery) {
    container_->enqueue(std::move(delivery));
}

void ElementBase::requestFlush() {
    container_->flush();
}

void ElementBase::reportFailure(const char* code, std::exception_ptr error) {
    container_->report(code, *key_, error);
}

// Replaces the current build with a new one under a new scope. Refs of the old build stay tied to
// the old scope and cannot reach the new build.
void ElementBase::rebuild() {
    disposeBuild();
    auto scope = std::make_shared<BuildScope>();
    scope->element = this;
    scope_ = scope;
    fresh_ = Fresh::clean;  // a dependency that changes during the build marks it dirty again
    const bool rebuilt = everBuilt_;
    {
        BusyFrame busy(container_->busy_);
        constructing_ = true;
        try {
            runBuild(scope);
        } catch (...) {
            constructing_ = false;
            throw;
        }
        constructing_ = false;
    }
    everBuilt_ = true;
    // An asynchronous build is still running when runBuild() returns, so its Ref must stay able to
    // watch.
    if (!asynchronous()) scope->inBuild = false;
    // These dependents follow the build itself, not its value, so each re-run makes them dirty
    // even if the result is equal.
    if (rebuilt) markDependents(EdgeKind::watchBuild);
}

void ElementBase::disposeBuild() {
    // Detaching the scope first makes a second call return early, and makes a Ref used from a hook
    // throw "provider_ref_disposed".
    std::shared_ptr<BuildScope> scope = std::move(scope_);
    scope_.reset();
    if (!scope || !scope->element) return;
    BusyFrame busy(container_->busy_);
    scope->element = nullptr;
    scope->inBuild = false;
    {
        // The local goes out of scope here, which ends the build's own subscriptions before the
        // edges are dropped and the hooks run.
        auto subscriptions = std::move(scope->subscriptions);
        scope->subscriptions.clear();
    }
    // Removes the mirror entry that addEdge() stored in each dependency. Edges belong to one
    // build; the next build records its own.
    for (const auto& [dependency, kind] : dependencies_) {
        auto& list = dependency->dependents_;
        auto it =
            std::find(list.begin(), list.end(), std::pair<ElementBase*, EdgeKind>{this, kind});
        if (it != list.end()) list.erase(it);
    }
    dependencies_.clear();
    auto hooks = std::move(scope->disposeHooks);
    scope->disposeHooks.clear();
    // Last registered runs first, so a resource is released before the ones it was built on. A
    // throwing hook is reported and the rest still run.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            reportFailure("provider_dispose_failed", std::current_exception());
        }
    }
    onBuildDisposed();
}

}  // namespace detail

// ---- Ref ------------------------------------------------------------------------------------

detail::ElementBase& Ref::element() const {
    // Reached when a Ref kept by a callback outlives its build.
    if (!scope_ || !scope_->element) throw CodedError("provider_ref_disposed");
    return *scope_->element;
}

ProviderContainer& Ref::container() const {
    return element().container();
}

void Ref::onDispose(std::function<void()> hook) const {
    if (!hook) return;
    if (!mounted()) {
        hook();  // the build is already gone: release at once rather than never
        return;
    }
    scope_->disposeHooks.push_back(std::move(hook));
}

// Called during the element's own build, this only marks it: the flush is held back by busy_, and
// the build is disposed after it has ended.
void Ref::invalidateSelf() const {
    auto& self = element();
    auto& c = self.container();
    ProviderContainer::CallScope call(c);
    c.invalidateElement(self);
}

void Ref::invalidate(const ProviderBase& provider) const {
    container().invalidate(provider);
}

bool Ref::mounted() const {
    return scope_ && scope_->element;
}

// ---- ProviderContainer ----------------------------------------------------------------------

using detail::EdgeKind;
using detail::ElementBase;
using detail::Fresh;

ProviderContainer::ProviderContainer(std::vector<Override> overrides) {
    for (auto& o : overrides) {
        // emplace() keeps the first entry for a target and returns false for a second one.
        if (!overrides_.emplace(o.target_, std::move(o.replacement_)).second) {
            throw CodedError("provider_override_duplicate");
        }
    }
}

ProviderContainer::~ProviderContainer() {
    // Must come before disposing_ is set, since flush() returns at once afterwards.
    flush();
    disposing_ = true;
    // Dependents before their dependencies; among the rest, the latest made first.
    std::vector<ElementBase*> remaining = order_;
    while (!remaining.empty()) {
        // The fallback when every remaining element has dependents, which a loop mixing watch and
        // use edges can cause. Otherwise the search below wins. Example: A is made first and makes
        // B by watching it, so order_ is [A, B]; B is skipped because A depends on it, A goes
        // first, then B.
        auto pick = remaining.rbegin();
        for (auto it = remaining.rbegin(); it != remaining.rend(); ++it) {
            if ((*it)->dependents_.empty()) {
                pick = it;
                break;
            }
        }
        ElementBase* element = *pick;
        // base() of a reverse iterator points one past its element, so the iterator is advanced
        // first to erase the picked one.
        remaining.erase(std::next(pick).base());
        element->disposeBuild();
        element->onFinalDispose();
    }
    // Whatever the hooks queued has no one left to go to.
    deliveries_.clear();
    pendingDisposals_.clear();
    // Freed last, because order_ and the edges hold plain pointers to these elements.
    elements_.clear();
}

bool ProviderContainer::exists(const ProviderBase& provider) const {
    auto it = elements_.find(&provider);
    return it != elements_.end() && it->second->everBuilt_;
}

void ProviderContainer::invalidate(const ProviderBase& provider) {
    CallScope call(*this);
    checkAlive();
    auto it = elements_.find(&provider);
    if (it == elements_.end() || !it->second->everBuilt_) return;
    invalidateElement(*it->second);
}

void ProviderContainer::setErrorReporter(ErrorReporter reporter) {
    reporter_ = std::move(reporter);
}

void ProviderContainer::checkAlive() const {
    if (disposing_) throw CodedError("provider_container_disposed");
}

ElementBase& ProviderContainer::elementFor(const ProviderBase& provider) {
    checkAlive();
    if (auto it = elements_.find(&provider); it != elements_.end()) return *it->second;
    const ProviderBase* source = &provider;
    // The replacement supplies the factory, but the element stays keyed by the original
    // declaration, so callers find it under the provider they know.
    if (auto o = overrides_.find(&provider); o != overrides_.end()) source = o->second.get();
    auto element = source->createElement(*this, provider);
    element->serial_ = nextSerial_++;
    ElementBase& result = *element;
    order_.push_back(element.get());
    elements_.emplace(&provider, std::move(element));
    return result;
}

ElementBase& ProviderContainer::obtain(const ProviderBase& provider, ElementBase* dependent,
                                       EdgeKind kind) {
    ElementBase& element = elementFor(provider);
    // The provider is being built further up the call stack, so its value cannot be given yet.
    if (element.constructing_) {
        throw ProviderCycleError((dependent ? dependent->key().name() + " -> " : std::string()) +
                                 provider.name());
    }
    // Bring it up to date before recording the edge: a rebuild it goes through now must not
    // mark the dependent, which is about to take the new value anyway.
    ensureFresh(element);
    if (dependent) addEdge(*dependent, element, kind);
    return element;
}

void ProviderContainer::addEdge(ElementBase& from, ElementBase& to, EdgeKind kind) {
    const std::pair<ElementBase*, EdgeKind> edge{&to, kind};
    // Watching the same provider twice in a build records one edge. A watch and a use of it are
    // two separate edges.
    if (std::find(from.dependencies_.begin(), from.dependencies_.end(), edge) !=
        from.dependencies_.end()) {
        return;
    }
    if (kind == EdgeKind::use) {
        // Reading and listening never rebuild anything, so a loop of them is harmless; such an
        // edge only orders disposal and is left out when it would close a loop.
        if (&from == &to || dependsOn(to, from, false)) return;
    } else if (&from == &to || dependsOn(to, from, true)) {
        throw ProviderCycleError(from.key().name() + " -> " + to.key().name());
    }
    from.dependencies_.push_back(edge);
    to.dependents_.emplace_back(&from, kind);
}

// Depth-first search with its own stack; seen keeps loops of use edges from running forever. It
// tests only the ends of edges, so addEdge() checks for a self-edge separately.
bool ProviderContainer::dependsOn(const ElementBase& from, const ElementBase& to,
                                  bool rebuildingOnly) const {
    std::vector<const ElementBase*> stack{&from};
    std::unordered_set<const ElementBase*> seen{&from};
    while (!stack.empty()) {
        const ElementBase* current = stack.back();
        stack.pop_back();
        for (const auto& [next, kind] : current->dependencies_) {
            if (rebuildingOnly && kind == EdgeKind::use) continue;
            if (next == &to) return true;
            if (seen.insert(next).second) stack.push_back(next);
        }
    }
    return false;
}

void ProviderContainer::ensureFresh(ElementBase& element) {
    if (element.constructing_) throw ProviderCycleError(element.key().name());
    if (element.fresh_ == Fresh::check) {
        BusyFrame busy(busy_);
        // A copy, because a rebuild below may change the element's own list.
        const auto dependencies = element.dependencies_;
        for (const auto& [dependency, kind] : dependencies) {
            if (kind == EdgeKind::use) continue;
            ensureFresh(*dependency);
            if (element.fresh_ == Fresh::dirty) break;
        }
        // No dependency made it dirty, so the present value still holds. Example: C watches B, B
        // watches A. A changes, B becomes dirty and C check; if B rebuilds to an equal value, C
        // turns clean without a rebuild.
        if (element.fresh_ == Fresh::check) element.fresh_ = Fresh::clean;
    }
    if (element.fresh_ == Fresh::dirty || !element.everBuilt_) element.rebuild();
}

void ProviderContainer::markDirty(ElementBase& element) {
    if (element.fresh_ == Fresh::dirty) return;
    element.fresh_ = Fresh::dirty;
    // The weak scope names this one build, so a late entry cannot dispose a newer build of the
    // same element.
    pendingDisposals_.emplace_back(&element, element.scope_);
    markCheck(element);
}

void ProviderContainer::markCheck(ElementBase& element) {
    for (const auto& [dependent, kind] : element.dependents_) {
        if (kind == EdgeKind::use) continue;
        // Elements already at check or dirty have passed the mark on, so stopping there also ends
        // the recursion in a loop.
        if (dependent->fresh_ == Fresh::clean) {
            dependent->fresh_ = Fresh::check;
            markCheck(*dependent);
        }
    }
}

void ProviderContainer::invalidateElement(ElementBase& element) {
    markDirty(element);
}

// Elements without listeners are passed over; they stay stale until their next use.
ElementBase* ProviderContainer::firstObservedStale() const {
    for (ElementBase* element : order_) {
        if (element->everBuilt_ && element->fresh_ != Fresh::clean && element->hasListeners())
            return element;
    }
    return nullptr;
}

void ProviderContainer::enqueue(std::function<void()> delivery) {
    deliveries_.push_back(std::move(delivery));
}

void ProviderContainer::flush() {
    if (flushing_ || busy_ > 0 || disposing_) return;
    flushing_ = true;
    std::size_t steps = 0;
    while (true) {
        // Work still queued at this point stays queued for the next flush.
        if (++steps > kMaxFlushSteps) {
            if (reporter_) {
                reporter_("provider_flush_overflow", std::string(), nullptr);
            } else {
                qWarning("[App] provider_flush_overflow");
            }
            break;
        }
        if (!pendingDisposals_.empty()) {
            auto [element, scope] = pendingDisposals_.front();
            pendingDisposals_.pop_front();
            auto current = scope.lock();
            // Skips entries whose build has already been replaced or disposed, for example by a
            // read that came before this flush.
            if (element->fresh_ == Fresh::dirty && current && current == element->scope_)
                element->disposeBuild();
            continue;
        }
        if (ElementBase* element = firstObservedStale()) {
            try {
                ensureFresh(*element);
            } catch (...) {
                element->fresh_ = Fresh::clean;  // never loop on it
                report("provider_rebuild_failed", element->key(), std::current_exception());
            }
            // Each step restarts the loop, so a listener runs only when no disposal or observed
            // rebuild is waiting.
            continue;
        }
        if (!deliveries_.empty()) {
            auto delivery = std::move(deliveries_.front());
            // Removed before it runs, so a delivery that throws is not repeated.
            deliveries_.pop_front();
            try {
                delivery();
            } catch (...) {
                if (reporter_) {
                    reporter_("provider_listener_failed", std::string(), std::current_exception());
                } else {
                    qWarning("[App] provider_listener_failed");
                }
            }
            continue;
        }
        break;
    }
    flushing_ = false;
}

void ProviderContainer::report(const char* code, const ProviderBase& provider,
                               std::exception_ptr error) {
    if (reporter_) {
        try {
            reporter_(code, provider.name(), error);
        } catch (...) {
            // A reporter that fails has nowhere to report to.
        }
        return;
    }
    qWarning("[App] %s", code);
}

}  // namespace zorv::providers
