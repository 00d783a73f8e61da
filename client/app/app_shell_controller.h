#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <optional>

#include "client/features/auth/models/user_model.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/providers/async_value.h"
#include "platform/providers/subscription.h"

namespace zorv::app {

// The three application-wide reactions of the tab shell, as plain rules over the previous
// (absent the first time) and the new value of what each listener watches.

// Windows identity only: the new status is present with shutdown phase failed, and the previous
// one is absent or not failed. Always false under any other identity.
bool shutdownFailureSwitchesTab(bool windowsIdentity,
                                const std::optional<providers::AsyncValue<vpn::VpnStatusPtr>>& previous,
                                const providers::AsyncValue<vpn::VpnStatusPtr>& next);
// The overage counter rose: the previous value is present and smaller than the new one.
bool overageNoticeDue(const std::optional<int>& previous, int next);
// The account went away: the new value is not loading and holds no account, and the previous
// value held one (a loading value counts as holding none).
bool accountWentAway(
    const std::optional<providers::AsyncValue<std::optional<auth::UserModel>>>& previous,
    const providers::AsyncValue<std::optional<auth::UserModel>>& next);

// The tab shell's controller (a child of AppShell): the selected tab of activeTabProvider and
// the three listeners. It is the one place that leaves "/home" after a sign-out: it replaces
// the shell's route with "/" when the signed-in account goes away, whoever signed it out.
class AppShellController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int currentTab READ currentTab NOTIFY currentTabChanged)

public:
    explicit AppShellController(QObject* parent = nullptr);
    ~AppShellController() override;

    int currentTab() const { return currentTab_; }

    // Registers the listeners (once; nothing outside the root view).
    Q_INVOKABLE void start();
    // The bottom bar: sets activeTabProvider to `index` (0 dashboard, 1 servers, 2 settings).
    Q_INVOKABLE void selectTab(int index);

signals:
    void currentTabChanged();
    // Show the overage notice.
    void overageNoticeRequested();

private:
    bool started_ = false;
    int currentTab_ = 0;
    providers::Subscription tabSubscription_;
    providers::Subscription vpnSubscription_;
    providers::Subscription overageSubscription_;
    providers::Subscription authSubscription_;
};

}  // namespace zorv::app
