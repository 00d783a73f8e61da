#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/core/app_navigator.h"
#include "client/features/settings/settings_providers.h"
#include "client/features/auth/models/user_model.h"
#include "platform/async/clock.h"
#include "platform/providers/provider.h"
#include "platform/providers/state_provider.h"
#include "platform/providers/subscription.h"

class QQuickItem;

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::settings {

// True while the refresh of the settings title bar runs. It lives in the container, so a
// refresh keeps its indicator (and stays single) across a rebuilt page or a change of tab.
extern const providers::StateProvider<bool> settingsRefreshingProvider;
// Whether the machine has a global IPv6 address, asked before IPv6 servers are switched on.
// Default: vpn::Ipv6Detector over the system's interfaces.
extern const providers::Provider<std::function<bool()>> settingsIpv6CheckProvider;

// Shortest time the refresh indicator shows.
inline constexpr async::Duration kMinimumRefreshIndicator = std::chrono::milliseconds{600};

// Object names of the dialogs the settings screen shows (automation finds them).
inline constexpr char kResetUnavailableDialogName[] = "settings.resetUnavailableDialog";
inline constexpr char kResetConfirmDialogName[] = "settings.resetConfirmDialog";
inline constexpr char kResetSuccessDialogName[] = "settings.resetSuccessDialog";
inline constexpr char kNoIpv6DialogName[] = "settings.noIpv6Dialog";
inline constexpr char kLogoutDialogName[] = "settings.logoutDialog";

// The controller of SettingsPage, a child of the page: it follows the signed-in account, the
// refresh flag, the shortcut state, the VPN mode and the IPv6 preference, derives what the
// rows show, and runs the page's sequences (refresh, traffic reset, sign-out, the two
// switches, the website). Every step after a wait checks that the page is still shown.
class SettingsPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The account rows.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString planText READ planText NOTIFY accountChanged)
    // A plan type is present: expiry and traffic rows show.
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY accountChanged)
    Q_PROPERTY(QString expiresText READ expiresText NOTIFY accountChanged)
    Q_PROPERTY(QString trafficText READ trafficText NOTIFY accountChanged)
    Q_PROPERTY(double trafficFraction READ trafficFraction NOTIFY accountChanged)
    Q_PROPERTY(QString trafficColour READ trafficColour NOTIFY accountChanged)
    // A reset date is present: its row shows, and the reset button too when there is an expiry.
    Q_PROPERTY(bool hasTrafficReset READ hasTrafficReset NOTIFY accountChanged)
    Q_PROPERTY(QString trafficResetText READ trafficResetText NOTIFY accountChanged)
    Q_PROPERTY(bool canResetTraffic READ canResetTraffic NOTIFY accountChanged)
    // The reset button shows in the accent colour (usage at 90 % or more), else grey.
    Q_PROPERTY(bool resetHighlighted READ resetHighlighted NOTIFY accountChanged)

    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool shortcutsSupported READ shortcutsSupported NOTIFY shortcutsChanged)

    // The VPN mode switch: on exactly for "tun"; usable while the mode is not loading.
    Q_PROPERTY(bool tunMode READ tunMode NOTIFY vpnModeChanged)
    Q_PROPERTY(bool vpnModeEnabled READ vpnModeEnabled NOTIFY vpnModeChanged)
    // The IPv6 switch: the preference's value (off while it has none); usable while it is not
    // loading.
    Q_PROPERTY(bool ipv6Enabled READ ipv6Enabled NOTIFY ipv6Changed)
    Q_PROPERTY(bool ipv6SwitchEnabled READ ipv6SwitchEnabled NOTIFY ipv6Changed)

    // The page's locale: the texts the controller builds (dialogs, snack bar).
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY localeChanged)

public:
    explicit SettingsPageController(QObject* parent = nullptr);
    ~SettingsPageController() override;

    bool signedIn() const { return user_.has_value(); }
    QString email() const;
    QString planText() const;
    bool hasPlan() const;
    QString expiresText() const;
    QString trafficText() const;
    double trafficFraction() const;
    QString trafficColour() const;
    bool hasTrafficReset() const;
    QString trafficResetText() const;
    bool canResetTraffic() const;
    bool resetHighlighted() const;
    bool refreshing() const { return refreshing_; }
    bool shortcutsSupported() const { return shortcutsSupported_; }
    bool tunMode() const { return tunMode_; }
    bool vpnModeEnabled() const { return vpnModeEnabled_; }
    bool ipv6Enabled() const { return ipv6Enabled_; }
    bool ipv6SwitchEnabled() const { return ipv6SwitchEnabled_; }
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);

    // Starts following the providers (once; the page calls it when it is complete).
    Q_INVOKABLE void start();
    // The title bar's refresh: re-reads the account, the indicator shows at least 600 ms.
    Q_INVOKABLE void refresh();
    // The "reset_traffic_button" tap.
    Q_INVOKABLE void resetTraffic();
    // The VPN mode switch moved to `on`.
    Q_INVOKABLE void setTunMode(bool on);
    // The IPv6 switch moved to `on`.
    Q_INVOKABLE void setIpv6(bool on);
    // The "website" row: the account's website in the browser.
    Q_INVOKABLE void openWebsite();
    // The "logout" row: asks, then signs out.
    Q_INVOKABLE void confirmLogout();

signals:
    void accountChanged();
    void refreshingChanged();
    void shortcutsChanged();
    void vpnModeChanged();
    void ipv6Changed();
    void localeChanged();

private slots:
    void onResetConfirmClicked();

private:
    providers::ProviderContainer* container() const;
    QQuickItem* pageItem() const;
    // The page is still shown on the root stack.
    bool pageShown() const;
    QString text(const char* key) const;

    static QCoro::Task<void> runRefresh(providers::ProviderContainer* container);
    static QCoro::Task<void> runReset(SettingsPageController* self, std::shared_ptr<bool> alive,
                                      core::AppNavigator::DialogRouteId dialog, QString token);
    static QCoro::Task<void> runResetDialog(SettingsPageController* self,
                                            std::shared_ptr<bool> alive,
                                            core::AppNavigator::DialogRouteId dialog);
    static QCoro::Task<void> runSetMode(SettingsPageController* self, std::shared_ptr<bool> alive,
                                        bool on);
    static QCoro::Task<void> runSetIpv6(SettingsPageController* self, std::shared_ptr<bool> alive,
                                        bool on);
    static QCoro::Task<void> runLogout(SettingsPageController* self, std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    QLocale locale_;

    providers::Subscription authSubscription_;
    providers::Subscription refreshingSubscription_;
    providers::Subscription shortcutSubscription_;
    providers::Subscription modeSubscription_;
    providers::Subscription ipv6Subscription_;

    std::optional<auth::UserModel> user_;
    bool refreshing_ = false;
    bool shortcutsSupported_ = false;
    bool tunMode_ = false;
    bool vpnModeEnabled_ = false;
    bool ipv6Enabled_ = false;
    bool ipv6SwitchEnabled_ = false;

    // The open reset confirmation (0: none) and whether its request runs.
    core::AppNavigator::DialogRouteId resetDialog_ = 0;
    bool resetBusy_ = false;
    // A logout confirmation is open or its sign-out runs.
    bool loggingOut_ = false;
};

}  // namespace zorv::settings
