#include "client/features/vpn/bridge/control_error_notification_locale_synchronizer.h"

#include <utility>

#include "platform/async/generation.h"
#include "platform/async/sleep.h"

namespace zorv::vpn {

namespace {

async::Future<void> completedFuture() {
    async::Completer<void> done;
    done.complete();
    return done.future();
}

}  // namespace

struct ControlErrorNotificationLocaleSynchronizer::State {
    std::shared_ptr<ControlErrorNotificationLocaleClient> client;
    std::shared_ptr<async::Clock> clock;
    // The end of the last queued turn.
    async::Future<void> tail = completedFuture();
    // Numbers the requests; only the newest one is still worth pushing.
    async::Generation latestRequest;

    // One request's turn: after the previous turn and one pass of the loop, push unless a newer
    // request came in meanwhile. Always completes `done`.
    static QCoro::Task<void> turn(std::shared_ptr<State> state, async::Future<void> previous,
                                  async::Completer<void> done, async::Generation::Token request,
                                  QString locale) {
        try {
            co_await previous;
            auto pass = async::sleep(*state->clock, async::Duration::zero());
            co_await pass;
            if (state->latestRequest.isCurrent(request) && state->client) {
                auto push = state->client->setLocale(std::move(locale));
                co_await push;  // the answer does not matter here; a failure neither
            }
        } catch (...) {
        }
        done.complete();
    }
};

ControlErrorNotificationLocaleSynchronizer::ControlErrorNotificationLocaleSynchronizer(
    std::shared_ptr<ControlErrorNotificationLocaleClient> client,
    std::shared_ptr<async::Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->client = std::move(client);
    state_->clock = clock ? std::move(clock) : async::Clock::system();
}

async::Future<void> ControlErrorNotificationLocaleSynchronizer::synchronize(QString locale) {
    const auto request = state_->latestRequest.next();
    async::Completer<void> done;
    async::Future<void> previous = std::exchange(state_->tail, done.future());
    // The turn task finishes on its own; the caller waits on `done`.
    State::turn(state_, std::move(previous), done, request, std::move(locale));
    return done.future();
}

}  // namespace zorv::vpn
