#include "client/features/vpn/bridge/control_error_notification_locale_synchronizer.h"

#include <deque>
#include <utility>

#include "platform/async/generation.h"

namespace zorv::vpn {

// Requests wait in a queue; a turn of the queue runs on a later pass of the event loop, so all
// requests of one burst are counted before the first is looked at. Nothing is suspended while a
// request waits (only a timer is pending), so a synchroniser that goes away with requests still
// queued leaves nothing behind.
struct ControlErrorNotificationLocaleSynchronizer::State
    : std::enable_shared_from_this<ControlErrorNotificationLocaleSynchronizer::State> {
    struct Request {
        async::Generation::Token number;
        QString locale;
        async::Completer<void> done;
    };

    std::shared_ptr<ControlErrorNotificationLocaleClient> client;
    std::shared_ptr<async::Clock> clock;
    // Numbers the requests; only the newest one is still worth pushing.
    async::Generation latestRequest;
    std::deque<Request> queue;
    async::Timer nextTurn;
    bool pushing = false;

    ~State() {
        // Whoever still waits learns that the request's turn is over.
        for (auto& request : queue) request.done.complete();
    }

    void scheduleTurn() {
        if (pushing || nextTurn.active()) return;
        std::weak_ptr<State> weak = weak_from_this();
        nextTurn = clock->singleShot(async::Duration::zero(), [weak]() {
            if (auto state = weak.lock()) state->turn();
        });
    }

    // Completes the overtaken requests at the head of the queue and starts the push of the first
    // current one.
    void turn() {
        while (!queue.empty() && !pushing) {
            Request request = std::move(queue.front());
            queue.pop_front();
            if (!latestRequest.isCurrent(request.number) || !client) {
                request.done.complete();
                continue;
            }
            pushing = true;
            push(shared_from_this(), std::move(request));
        }
    }

    static QCoro::Task<void> push(std::shared_ptr<State> state, Request request) {
        try {
            auto pushed = state->client->setLocale(request.locale);
            co_await pushed;  // the answer does not matter here; a failure neither
        } catch (...) {
        }
        state->pushing = false;
        request.done.complete();
        if (!state->queue.empty()) state->scheduleTurn();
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
    State::Request request{state_->latestRequest.next(), std::move(locale), {}};
    async::Future<void> done = request.done.future();
    state_->queue.push_back(std::move(request));
    state_->scheduleTurn();
    return done;
}

}  // namespace zorv::vpn
