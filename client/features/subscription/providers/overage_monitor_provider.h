#pragma once

#include <QMetaObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "platform/async/clock.h"
#include "platform/async/serial_queue.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::subscription {

// The cycle key of the last overage notice raised (one value for the whole application).
inline constexpr char kOverageNoticeCyclePreference[] = "overage_notice_cycle";
// Period of the account poll while an account is signed in; a return to the foreground polls
// at once when at least this much time has passed since the last check.
inline constexpr async::Duration kOveragePollInterval = std::chrono::minutes{30};

// The key of one overage notice: the account id, "|", and the traffic reset date in UTC as
// ISO-8601 text with milliseconds (three more digits when the microseconds are not zero) and a
// trailing "Z"; only "<sid>|" when the account has no reset date. Two notices for the same
// account and traffic period share the key.
QString overageNoticeCycleKey(const auth::UserModel& user);

// Keeps an account in overage on the nodes that allow it while the client runs. It polls the
// signed-in account every 30 minutes (and on a return to the foreground after a longer pause),
// follows every change of the sign-in state, refreshes the node list when the account enters or
// leaves overage, disconnects a session whose node is not overage-only, and raises an overage
// notice once per account and traffic period.
//
// The state is the number of notices raised since the monitor was built (0 at first); the tab
// shell shows the notice each time it grows. Nothing is public besides the state: the sign-in
// state, the timer and the lifecycle drive everything. All work runs one piece at a time in
// the monitor's own queue; a failed piece is dropped silently and the next one runs.
class OverageMonitor : public providers::Notifier<int> {
public:
    OverageMonitor();
    ~OverageMonitor() override;

    // Only the resumed state matters: polls at once when monitoring and the last check lies
    // at least the poll interval back, and starts a fresh period.
    void didChangeAppLifecycleState(sys::LifecycleState state);

protected:
    int build(providers::Ref& ref) override;

private:
    using Account = std::optional<auth::UserModel>;

    std::shared_ptr<OverageMonitor> self();
    async::WallTime now() const { return clock_->wallNow(); }

    void onAuth(const providers::AsyncValue<Account>& next);
    void start();
    void stop();
    void schedule();
    void enqueue(std::function<QCoro::Task<void>()> action);
    void enqueuePoll();

    // The queued pieces of work. Each holds the monitor while it runs.
    static QCoro::Task<void> poll(std::shared_ptr<OverageMonitor> self);
    static QCoro::Task<void> enterOverage(std::shared_ptr<OverageMonitor> self, QString sid,
                                          bool accountChanged);
    static QCoro::Task<void> syncOverage(std::shared_ptr<OverageMonitor> self, QString sid,
                                         bool withRefresh);
    static QCoro::Task<void> refreshList(std::shared_ptr<OverageMonitor> self,
                                         bool keepConnection);
    static QCoro::Task<void> disconnectUnlessOverageLine(std::shared_ptr<OverageMonitor> self,
                                                         SubscriptionState catalog);

    // The signed-in account as the sign-in state holder publishes it.
    Account signedInAccount() const;
    void raiseNoticeOnce(const auth::UserModel& user);

    async::Clock* clock_ = nullptr;
    // The 30-minute poll: present exactly while an account is signed in.
    std::optional<async::Timer> timer_;
    // When the last poll started, or when monitoring began for the current account.
    std::optional<async::WallTime> lastCheck_;
    // The account seen at the last change of the sign-in state.
    Account lastAccount_;
    async::SerialQueue queue_;
    std::shared_ptr<sys::AppLifecycle> lifecycle_;
    QMetaObject::Connection lifecycleConnection_;
};

extern const providers::NotifierProvider<OverageMonitor> overageMonitorProvider;

// The monitor's time: the wall time it compares and the clock of its 30-minute timer. The
// process-wide system clock, which lives as long as the process; tests override it with a
// manual clock that outlives the container.
extern const providers::Provider<async::Clock*> overageMonitorClockProvider;

}  // namespace zorv::subscription
