#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "platform/async/completer.h"
#include "platform/async/serial_queue.h"

namespace zorv::testing {

// An account cleanup coordinator for callers of serialize and canPersistAccountIntent. Queued
// actions run first in, first out; while `holdSteps` is set, each action queued from then on
// waits until released (releaseNext lets the oldest held one run). Whether a choice may be
// persisted is `canPersist` (default: any non-empty account id). Cleanups are all clear.
class FakeCleanupCoordinator final : public vpn::AccountRuntimeCleanupCoordinator {
public:
    std::function<bool(const QString&)> canPersist = [](const QString& sid) {
        return !sid.isEmpty();
    };
    bool holdSteps = false;
    int serializeCalls = 0;
    // What the connect barrier answers, and whether it waits for releaseConnectReady first.
    bool appConnectReady = true;
    bool holdConnectReady = false;
    int connectReadyChecks = 0;
    mutable int shortcutRuntimeReads = 0;

    // Lets every barrier that waits answer; false when none waited.
    bool releaseConnectReady() {
        if (connectGates_.empty()) return false;
        auto gates = std::move(connectGates_);
        connectGates_.clear();
        for (auto& gate : gates) gate.complete();
        return true;
    }

    // Lets the oldest held action run; false when none is held.
    bool releaseNext() {
        if (gates_.empty()) return false;
        auto gate = gates_.front();
        gates_.pop_front();
        gate.complete();
        return true;
    }
    void releaseAll() {
        while (releaseNext()) {
        }
    }
    std::size_t heldSteps() const { return gates_.size(); }

    void markAuthResolving() override {}
    void markAuthResolved(std::optional<QString>, bool) override {}
    QCoro::Task<void> transitionAuthorization(QString, bool, std::optional<QString>,
                                              bool) override {
        co_return;
    }
    QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString, bool) override {
        co_return std::nullopt;
    }
    QCoro::Task<bool> ensureAppConnectReady(QString accountSid) override {
        ++connectReadyChecks;
        if (holdConnectReady) {
            async::Completer<void> gate;
            connectGates_.push_back(gate);
            co_await gate.future();
        }
        co_return appConnectReady && !accountSid.isEmpty();
    }
    bool canPersistAccountIntent(const QString& accountSid) const override {
        return canPersist(accountSid);
    }
    QCoro::Task<vpn::AccountRuntimeCleanupResult> cleanup(std::optional<QString>,
                                                          vpn::AccountRuntimeCleanupReason,
                                                          bool) override {
        co_return vpn::AccountRuntimeCleanupResult::allClear();
    }
    QCoro::Task<void> retryPendingIfSafe() override { co_return; }
    bool shortcutRuntimeActive() const override {
        ++shortcutRuntimeReads;
        return false;
    }

protected:
    QCoro::Task<void> serializeVoid(Action action) override {
        ++serializeCalls;
        std::optional<async::Completer<void>> gate;
        if (holdSteps) {
            gate.emplace();
            gates_.push_back(*gate);
        }
        auto step = queue_.run([action, gate]() { return runStep(action, gate); });
        co_await step;
    }

private:
    static QCoro::Task<void> runStep(Action action, std::optional<async::Completer<void>> gate) {
        if (gate) co_await gate->future();
        auto task = action();
        co_await task;
    }

    async::SerialQueue queue_;
    std::deque<async::Completer<void>> gates_;
    std::vector<async::Completer<void>> connectGates_;
};

}  // namespace zorv::testing
