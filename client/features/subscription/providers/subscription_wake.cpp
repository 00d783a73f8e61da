#include "client/features/subscription/providers/subscription_wake.h"

#include <memory>

#include "client/features/subscription/providers/subscription_provider.h"

namespace zorv::subscription {

QCoro::Task<void> wakeSavedAccountSelection(providers::ProviderContainer& container) {
    if (!container.exists(subscriptionNotifierProvider)) co_return;
    // Only the notifier is touched after the wait: the container may be gone by then, and with
    // it the notifier, which this weak reference then no longer reaches.
    const std::weak_ptr<SubscriptionNotifier> weak = container.notifier(subscriptionNotifierProvider);
    auto loading = container.future(subscriptionNotifierProvider);
    try {
        co_await loading;
    } catch (...) {
        // A failed load still has a state; the restore below decides whether it can use it.
    }
    const std::shared_ptr<SubscriptionNotifier> notifier = weak.lock();
    if (!notifier) co_return;
    auto restoring = notifier->restoreSavedAccountSelection();
    co_await restoring;
}

}  // namespace zorv::subscription
