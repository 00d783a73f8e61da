#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "client/features/auth/models/user_model.h"
#include "client/features/dashboard/pages/dashboard_view.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/providers/speed_provider.h"
#include "platform/async/broadcast_stream.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::dashboard {

// The dashboard's controller (a child of DashboardPage): watches the sign-in state, the node
// catalog, the VPN status, Secure DNS, the shortcut state and, while connected, the speed
// meter, and hands the page what dashboard_view.h derives from them. Holds no state of its own
// beyond the last values it saw. Texts are given as text keys; the page looks them up.
class DashboardController : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // _SelectedServerLabel
    Q_PROPERTY(bool labelSecureDns READ labelSecureDns NOTIFY viewChanged)
    Q_PROPERTY(QString labelName READ labelName NOTIFY viewChanged)
    Q_PROPERTY(QString labelTextKey READ labelTextKey NOTIFY viewChanged)
    Q_PROPERTY(bool labelHasText READ labelHasText NOTIFY viewChanged)
    // _SecureDnsCard
    Q_PROPERTY(bool secureDnsCardVisible READ secureDnsCardVisible NOTIFY viewChanged)
    Q_PROPERTY(QString secureDnsProviderKey READ secureDnsProviderKey NOTIFY viewChanged)
    // SpeedDisplay
    Q_PROPERTY(bool connected READ connected NOTIFY viewChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY viewChanged)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY viewChanged)
    Q_PROPERTY(QString uploadAccessibleValue READ uploadAccessibleValue NOTIFY viewChanged)
    Q_PROPERTY(QString downloadAccessibleValue READ downloadAccessibleValue NOTIFY viewChanged)
    // The Control Center guide prompt (never under the macOS identity).
    Q_PROPERTY(bool guidePromptVisible READ guidePromptVisible NOTIFY viewChanged)
    // _BlockedBanner
    Q_PROPERTY(bool bannerVisible READ bannerVisible NOTIFY viewChanged)
    Q_PROPERTY(QString bannerMessageKey READ bannerMessageKey NOTIFY viewChanged)
    Q_PROPERTY(bool bannerAmber READ bannerAmber NOTIFY viewChanged)
    Q_PROPERTY(bool bannerTappable READ bannerTappable NOTIFY viewChanged)

public:
    explicit DashboardController(QObject* parent = nullptr);
    ~DashboardController() override;

    bool labelSecureDns() const { return label_.secureDns; }
    QString labelName() const { return label_.name.value_or(QString()); }
    QString labelTextKey() const { return label_.textKey(); }
    bool labelHasText() const { return label_.hasText(); }
    bool secureDnsCardVisible() const { return secureDnsCard_; }
    QString secureDnsProviderKey() const { return secureDnsProviderKey_; }
    bool connected() const { return connected_; }
    QString uploadText() const { return speed_.upload.value; }
    QString downloadText() const { return speed_.download.value; }
    QString uploadAccessibleValue() const { return speed_.upload.accessibleValue; }
    QString downloadAccessibleValue() const { return speed_.download.accessibleValue; }
    bool guidePromptVisible() const { return guidePrompt_; }
    bool bannerVisible() const { return banner_.has_value(); }
    QString bannerMessageKey() const { return banner_ ? banner_->messageKey : QString(); }
    bool bannerAmber() const { return banner_ && banner_->amber; }
    bool bannerTappable() const { return banner_ && banner_->tappable; }

    // Starts watching (once; nothing outside the root view).
    Q_INVOKABLE void start();
    // The selected-server label's tap: the servers tab.
    Q_INVOKABLE void showServers();
    // The banner's tap: the website of the user's brand in the browser (only when tappable).
    Q_INVOKABLE void openWebsite();

signals:
    void viewChanged();

private:
    providers::ProviderContainer* container() const;
    async::WallTime now() const;
    void followSpeed();
    void recompute();

    bool started_ = false;
    // The watched values.
    std::optional<auth::UserModel> user_;
    vpn::VpnStatusPtr status_;
    subscription::ProxyNodePtr selectedNode_;
    bool secureDnsActive_ = false;
    bool shortcutsSupported_ = false;
    std::optional<vpn::SpeedData> rates_;
    // What the page shows.
    SelectedServerLabel label_;
    bool secureDnsCard_ = false;
    QString secureDnsProviderKey_ = QStringLiteral("secure_dns_provider_global");
    bool connected_ = false;
    SpeedTexts speed_ = speedTexts(false, std::nullopt);
    bool guidePrompt_ = false;
    std::optional<BlockedBanner> banner_;

    providers::Subscription authSubscription_;
    providers::Subscription catalogSubscription_;
    providers::Subscription vpnSubscription_;
    providers::Subscription secureDnsSubscription_;
    providers::Subscription shortcutSubscription_;
    async::Subscription speedSubscription_;
};

}  // namespace zorv::dashboard
