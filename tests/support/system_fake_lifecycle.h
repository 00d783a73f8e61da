#pragma once

#include "platform/system/app_lifecycle.h"

namespace zorv::testing {

// AppLifecycle driven by the test: report() sets the state and emits, also when it repeats.
// (No Q_OBJECT: it adds no signals, and header-only classes are not run through moc.)
class FakeAppLifecycle final : public sys::AppLifecycle {
public:
    explicit FakeAppLifecycle(sys::LifecycleState initial = sys::LifecycleState::Resumed)
        : state_(initial) {}

    sys::LifecycleState state() const override { return state_; }

    void report(sys::LifecycleState state) {
        state_ = state;
        emit stateChanged(state);
    }

private:
    sys::LifecycleState state_;
};

}  // namespace zorv::testing
