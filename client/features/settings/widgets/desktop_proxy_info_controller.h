#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "client/features/settings/widgets/desktop_proxy_info_rules.h"
#include "platform/providers/subscription.h"

namespace zorv::settings {

// The local proxy card's controller: follows the VPN mode and the session status and tells the
// card what to show (see LocalProxyCardView).
class DesktopProxyInfoController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY viewChanged)
    Q_PROPERTY(bool tun READ tun NOTIFY viewChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY viewChanged)
    Q_PROPERTY(bool showStatus READ showStatus NOTIFY viewChanged)
    Q_PROPERTY(QString statusKey READ statusKey NOTIFY viewChanged)
    Q_PROPERTY(QString statusColour READ statusColour NOTIFY viewChanged)
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(QString httpPort READ httpPort CONSTANT)
    Q_PROPERTY(QString socksPort READ socksPort CONSTANT)

public:
    explicit DesktopProxyInfoController(QObject* parent = nullptr);
    ~DesktopProxyInfoController() override;

    bool shown() const { return view_.visible; }
    bool tun() const { return view_.tun; }
    bool ready() const { return view_.ready; }
    bool showStatus() const { return view_.showStatus; }
    QString statusKey() const { return QString::fromStdString(view_.statusKey); }
    QString statusColour() const { return argbHex(view_.statusColour); }
    QString address() const { return QString::fromLatin1(kLocalProxyAddress); }
    QString httpPort() const { return QString::fromLatin1(kLocalProxyHttpPort); }
    QString socksPort() const { return QString::fromLatin1(kLocalProxySocksPort); }

    // Starts following the providers (once; the card calls it when it is complete).
    Q_INVOKABLE void start();
    // "{protocol} port" in the language of `locale`.
    Q_INVOKABLE QString portLabel(const QLocale& locale, const QString& protocol) const;

signals:
    void viewChanged();

private:
    void recompute();

    bool started_ = false;
    providers::AsyncValue<std::string> mode_;
    vpn::VpnStatusPtr status_;
    LocalProxyCardView view_;
    providers::Subscription modeSubscription_;
    providers::Subscription statusSubscription_;
};

}  // namespace zorv::settings
