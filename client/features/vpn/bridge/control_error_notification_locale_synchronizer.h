#pragma once

#include <QString>
#include <memory>

#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"

namespace zorv::vpn {

// Keeps the native notifications' language in step with the interface language. Pushes run one
// after another in the order they were asked for; a request that a newer one overtook before its
// turn came is dropped, so a burst of language changes pushes only the last language (plus the
// push that was already running when the burst began).
class ControlErrorNotificationLocaleSynchronizer {
public:
    // A turn starts on a later pass of `clock`'s event loop, never inside synchronize(), so the
    // requests of one burst all count before the first turn.
    explicit ControlErrorNotificationLocaleSynchronizer(
        std::shared_ptr<ControlErrorNotificationLocaleClient> client,
        std::shared_ptr<async::Clock> clock = async::Clock::system());

    // Queues a push of `locale` and returns at once. The future completes, never with an error,
    // when this request's turn is over: pushed (whatever the client answered, even a failure) or
    // skipped. Nothing here throws.
    async::Future<void> synchronize(QString locale);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zorv::vpn
