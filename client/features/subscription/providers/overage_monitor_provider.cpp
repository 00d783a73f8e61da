#include "client/features/subscription/providers/overage_monitor_provider.h"

#include <utility>

#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/providers/provider_container.h"

namespace zorv::subscription {

namespace {

// A piece of the monitor's work whose failure ends only that piece: nothing is reported, the
// next poll, foreground return or sign-in change tries again.
QCoro::Task<void> quietly(QCoro::Task<void> step) {
    try {
        co_await step;
    } catch (...) {
    }
}

}  // namespace

const providers::Provider<async::Clock*> overageMonitorClockProvider{
    "overageMonitorClock", [](providers::Ref&) { return async::Clock::system().get(); }};

const providers::NotifierProvider<OverageMonitor> overageMonitorProvider{"overageMonitor"};

QString overageNoticeCycleKey(const auth::UserModel& user) {
    QString key = user.sid() + QLatin1Char('|');
    if (const auto& reset = user.trafficResetDate()) {
        // The same instant written in UTC, whatever zone the service gave it in.
        key += QString::fromStdString(
            auth::formatAccountDateTime(auth::AccountDateTime{reset->instant, true}));
    }
    return key;
}

OverageMonitor::OverageMonitor() = default;

OverageMonitor::~OverageMonitor() { QObject::disconnect(lifecycleConnection_); }

std::shared_ptr<OverageMonitor> OverageMonitor::self() {
    return std::static_pointer_cast<OverageMonitor>(shared_from_this());
}

int OverageMonitor::build(providers::Ref& ref) {
    clock_ = ref.read(overageMonitorClockProvider);
    const std::weak_ptr<OverageMonitor> weak = self();

    try {
        lifecycle_ = ref.read(core::appLifecycleProvider);
    } catch (...) {
        lifecycle_.reset();  // without a lifecycle only the foreground catch-up is missing
    }
    if (lifecycle_) {
        lifecycleConnection_ = QObject::connect(
            lifecycle_.get(), &sys::AppLifecycle::stateChanged, [weak](sys::LifecycleState state) {
                if (auto monitor = weak.lock()) monitor->didChangeAppLifecycleState(state);
            });
    }
    // Work already queued still runs; only the timer and the observer end here. The account
    // bookkeeping goes too, so a rebuild starts monitoring afresh.
    ref.onDispose([weak] {
        auto monitor = weak.lock();
        if (!monitor) return;
        monitor->stop();
        QObject::disconnect(monitor->lifecycleConnection_);
        monitor->lifecycle_.reset();
    });

    providers::ListenOptions options;
    options.fireImmediately = true;
    ref.listen(
        auth::authNotifierProvider,
        [weak](const std::optional<providers::AsyncValue<Account>>&,
               const providers::AsyncValue<Account>& next) {
            if (auto monitor = weak.lock()) monitor->onAuth(next);
        },
        std::move(options));
    return 0;
}

// ---- sign-in state, timer and lifecycle ----------------------------------------------------

void OverageMonitor::onAuth(const providers::AsyncValue<Account>& next) {
    // A restore or login in progress tells nothing yet.
    if (next.isLoading()) return;
    // An error carries no account here (a failed value keeps no earlier one): like signed out.
    const Account* value = next.valueOrNull();
    if (!value || !value->has_value()) {
        stop();
        return;
    }
    const auth::UserModel& user = **value;
    const bool sameAccount = lastAccount_ && lastAccount_->sid() == user.sid();
    const Account previous = std::exchange(lastAccount_, user);
    if (!sameAccount) start();

    const async::WallTime at = now();
    const bool wasOverage = sameAccount && previous->isOverage(at);
    if (user.isOverage(at) && !wasOverage) {
        const QString sid = user.sid();
        const bool accountChanged = !sameAccount;
        auto monitor = self();
        enqueue([monitor, sid, accountChanged] {
            return enterOverage(monitor, sid, accountChanged);
        });
    } else if (wasOverage && !user.isOverage(at) && !user.isBlocked(at)) {
        // Out of overage (a traffic reset): the full list comes back, the session runs on.
        auto monitor = self();
        enqueue([monitor] { return refreshList(monitor, true); });
    }
}

void OverageMonitor::start() {
    lastCheck_ = now();
    schedule();
}

void OverageMonitor::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    lastCheck_.reset();
    lastAccount_.reset();
}

void OverageMonitor::schedule() {
    if (timer_) timer_->cancel();
    const std::weak_ptr<OverageMonitor> weak = self();
    timer_ = clock_->periodic(kOveragePollInterval, [weak] {
        if (auto monitor = weak.lock()) monitor->enqueuePoll();
    });
}

void OverageMonitor::didChangeAppLifecycleState(sys::LifecycleState state) {
    if (state != sys::LifecycleState::Resumed || !timer_) return;
    if (lastCheck_ && now() - *lastCheck_ < kOveragePollInterval) return;
    schedule();
    enqueuePoll();
}

void OverageMonitor::enqueuePoll() {
    auto monitor = self();
    enqueue([monitor] { return poll(monitor); });
}

void OverageMonitor::enqueue(std::function<QCoro::Task<void>()> action) {
    try {
        quietly(queue_.run(std::move(action)));
    } catch (...) {
        // Nothing to report: the piece is dropped like a failed one.
    }
}

// ---- queued work ---------------------------------------------------------------------------

OverageMonitor::Account OverageMonitor::signedInAccount() const {
    return ref().notifier(auth::authNotifierProvider)->account();
}

QCoro::Task<void> OverageMonitor::poll(std::shared_ptr<OverageMonitor> self) {
    const Account before = self->signedInAccount();
    if (!before) co_return;
    self->lastCheck_ = self->now();

    // A changed account publishes a new sign-in state, which queues its own work behind this.
    auto auth = self->ref().notifier(auth::authNotifierProvider);
    auto refreshing = auth->refresh();
    co_await refreshing;

    const Account after = self->signedInAccount();
    const async::WallTime at = self->now();
    if (!before->isOverage(at) || !after || after->sid() != before->sid() ||
        !after->isOverage(at)) {
        co_return;
    }
    auto syncing = syncOverage(self, after->sid(), true);
    co_await syncing;
}

QCoro::Task<void> OverageMonitor::enterOverage(std::shared_ptr<OverageMonitor> self, QString sid,
                                               bool accountChanged) {
    try {
        auto loading = self->ref().future(subscriptionNotifierProvider);
        co_await loading;
    } catch (...) {
        // A failed load still leaves a state to judge below.
    }
    // A newly signed-in account has just had its list loaded by the catalog's own build.
    auto syncing = syncOverage(self, std::move(sid), !accountChanged);
    co_await syncing;
}

QCoro::Task<void> OverageMonitor::syncOverage(std::shared_ptr<OverageMonitor> self, QString sid,
                                              bool withRefresh) {
    if (withRefresh) {
        // The previous node goes with the refresh, so the catalog itself ends a session whose
        // node left the list.
        auto refreshing = refreshList(self, false);
        co_await refreshing;
    }

    // A list from the cache or a failed fetch proves nothing about the account's nodes.
    const auto catalogValue = self->ref().read(subscriptionNotifierProvider);
    const SubscriptionState* catalog = catalogValue.valueOrNull();
    if (!catalog || catalog->errorKey) co_return;

    const Account account = self->signedInAccount();
    if (!account || account->sid() != sid || !account->isOverage(self->now())) co_return;

    auto enforcing = disconnectUnlessOverageLine(self, *catalog);
    co_await enforcing;

    // The account may have changed during the disconnect: the notice belongs to the one still
    // signed in, and only when it is the same account.
    const Account current = self->signedInAccount();
    if (!current || current->sid() != sid) co_return;
    self->raiseNoticeOnce(*current);
}

QCoro::Task<void> OverageMonitor::refreshList(std::shared_ptr<OverageMonitor> self,
                                              bool keepConnection) {
    try {
        auto catalog = self->ref().notifier(subscriptionNotifierProvider);
        auto refreshing = catalog->refresh(keepConnection, true);
        co_await refreshing;
    } catch (...) {
        // The catalog shows its own error state; the monitor goes on with what it has.
    }
}

QCoro::Task<void> OverageMonitor::disconnectUnlessOverageLine(
    std::shared_ptr<OverageMonitor> self, SubscriptionState catalog) {
    try {
        const auto bridge = self->ref().read(vpn::vpnBridgeProvider);
        auto reading = bridge->getStatus();
        const vpn::VpnStatusPtr status = co_await reading;
        if (!status ||
            (status->state != vpn::VpnState::connected &&
             status->state != vpn::VpnState::connecting)) {
            co_return;
        }
        // Several nodes can share a key: only a unique match tells which node runs.
        ProxyNodePtr node;
        if (status->activeNodeKey) {
            if (const NodeMatch match =
                    SubscriptionNotifier::findUniqueNodeByKey(catalog.nodes, *status->activeNodeKey)) {
                node = match->second;
            }
        } else {
            node = catalog.selectedNode;
        }
        if (node && node->overageOnly()) co_return;

        const auto control = self->ref().read(vpn::vpnSessionControlProvider);
        auto stopping = control->disconnect();
        co_await stopping;
    } catch (...) {
        // The next poll or sign-in change enforces again.
    }
}

void OverageMonitor::raiseNoticeOnce(const auth::UserModel& user) {
    const auto preferences = ref().read(shared::preferencesProvider);
    if (!preferences) return;
    const QString name = QString::fromLatin1(kOverageNoticeCyclePreference);
    const QString key = overageNoticeCycleKey(user);
    if (preferences->getString(name) == key) return;
    // The key is written first: a store that cannot keep it raises no notice this time, rather
    // than one on every poll.
    if (!preferences->setString(name, key)) return;
    setState(state() + 1);
}

}  // namespace zorv::subscription
