/*
 * Lets one cancel signal reach its registered listeners through a state shared by the token's
 * copies. Registrations refer to that state weakly, so they may outlive the token.
 */
#include "platform/http/http_cancel_token.h"

#include <utility>

namespace zorv::http {

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancelToken::Registration::reset() {
    // Erasing an id that cancel() has already removed does nothing.
    if (auto state = state_.lock()) state->listeners.erase(id_);
    state_.reset();
    id_ = 0;
}

void CancelToken::cancel() {
    auto state = state_;  // a listener may drop the last other copy of the token
    if (state->cancelled) return;
    state->cancelled = true;
    // Listeners run from a local map, so one that resets a registration cannot disturb the loop.
    auto listeners = std::move(state->listeners);
    state->listeners.clear();
    for (auto& [id, listener] : listeners) listener();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> listener) {
    if (state_->cancelled) {
        listener();
        return {};
    }
    // Ids rise from 1, so map order is registration order and 0 means unregistered.
    const auto id = state_->nextId++;
    state_->listeners.emplace(id, std::move(listener));
    return Registration(state_, id);
}

}  // namespace zorv::http
