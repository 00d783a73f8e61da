#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zorv::http {

// A cancellation signal shared between the one who cancels and the requests that watch it.
// Copies share one state. A default-constructed token can be cancelled like any other.
// Everything runs on the event-loop thread.
class CancelToken {
    struct State {
        bool cancelled = false;
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, std::function<void()>> listeners;
    };

public:
    // Unregisters its listener when destroyed or reset. Move-only.
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<State> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancelToken() : state_(std::make_shared<State>()) {}

    // Marks the token cancelled and runs every registered listener once, in registration order.
    // Later calls do nothing.
    void cancel();
    bool isCancelled() const { return state_->cancelled; }

    // Runs `listener` when the token is cancelled; at once (and returns an empty registration)
    // when it already is.
    Registration onCancel(std::function<void()> listener);

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorv::http
