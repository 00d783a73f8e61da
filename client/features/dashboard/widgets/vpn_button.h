#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"

namespace zorv::dashboard {

// The platform identity as the power button tells them apart.
enum class VpnButtonPlatform { macOS, windows, android };

// Colours of the title.
inline constexpr std::uint32_t kVpnTitleConnected = 0xFF10B981u;
inline constexpr std::uint32_t kVpnTitleError = 0xFFEF4444u;
inline constexpr std::uint32_t kVpnTitleIdle = 0xFF6B7280u;

// Everything the power button shows, derived from one status.
struct VpnButtonView {
    vpn::VpnState state = vpn::VpnState::disconnected;
    std::string titleKey;
    std::string subtitleKey;
    std::uint32_t titleColor = kVpnTitleIdle;
    std::optional<std::string> failureCode;  // the failure code line's code
    bool cleanupRow = false;
    bool retryEnabled = false;  // "Retry cleanup" (shown with the row)
    bool quitAnyway = false;    // "Quit anyway" (shown with the row)
    bool cleanupPending = false;
    bool authorizing = false;
    bool windowsClosing = false;
    bool busy = false;
    bool tapsIgnored = false;
    bool externalChange = false;
    bool glowing = false;       // connected: the glow pulses
    bool secureDnsIcon = false;  // connected in a Secure DNS session: the shield
    // Windows only: the card of a shutdown that failed (with "Retry closing") and the button
    // that explains the error.
    bool shutdownFailure = false;
    bool errorDetails = false;
    bool errorDetailsEnabled = false;
};

// The mapped text key of a cleanup reason code, or none.
std::optional<std::string> macProxyReasonTextKey(const std::optional<std::string>& reasonCode);

// The power button's view of `status` (null: no status) under `platform`; `secureDnsSession`
// is isSecureDnsSession(status).
VpnButtonView deriveVpnButtonView(const vpn::VpnStatusPtr& status, VpnButtonPlatform platform,
                                  bool secureDnsSession);

// The "vpn.stage" record of a tap: "stage", "status", "source", "evidence", "scope",
// "operationId" (when present), "cause".
json::Value vpnButtonTapRecord(const std::string& status, const std::optional<std::string>& operationId,
                               const std::string& cause);

// Where the button's tap records go and where its operation identifiers come from: the
// diagnostics service's by default (DiagnosticService::captureRecorder, DiagnosticService::newId).
struct VpnButtonDiagnostics {
    std::function<diagnostics::DiagnosticRecorder()> captureRecorder;
    std::function<std::string()> newId;
};
extern const providers::Provider<VpnButtonDiagnostics> vpnButtonDiagnosticsProvider;

// The power button's controller (VpnButton.qml holds one): derives the view from the session
// controller's status on every change, and runs the tap road, the cleanup retry and the
// button's own quit dialog.
class VpnButtonController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString stateName READ stateName NOTIFY viewChanged)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY viewChanged)
    Q_PROPERTY(QString subtitleKey READ subtitleKey NOTIFY viewChanged)
    Q_PROPERTY(QColor titleColor READ titleColor NOTIFY viewChanged)
    Q_PROPERTY(QString failureCode READ failureCode NOTIFY viewChanged)
    Q_PROPERTY(bool cleanupRow READ cleanupRow NOTIFY viewChanged)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool quitAnywayShown READ quitAnywayShown NOTIFY viewChanged)
    Q_PROPERTY(bool tapsIgnored READ tapsIgnored NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY viewChanged)
    Q_PROPERTY(bool secureDnsIcon READ secureDnsIcon NOTIFY viewChanged)
    Q_PROPERTY(bool shutdownFailureShown READ shutdownFailureShown NOTIFY viewChanged)
    Q_PROPERTY(bool shutdownRetryEnabled READ shutdownRetryEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool errorDetailsShown READ errorDetailsShown NOTIFY viewChanged)
    Q_PROPERTY(bool errorDetailsEnabled READ errorDetailsEnabled NOTIFY viewChanged)

public:
    explicit VpnButtonController(QObject* parent = nullptr);
    ~VpnButtonController() override;

    QString stateName() const;
    QString titleKey() const { return QString::fromStdString(view_.titleKey); }
    QString subtitleKey() const { return QString::fromStdString(view_.subtitleKey); }
    QColor titleColor() const;
    QString failureCode() const {
        return view_.failureCode ? QString::fromStdString(*view_.failureCode) : QString();
    }
    bool cleanupRow() const { return view_.cleanupRow; }
    bool retryEnabled() const { return view_.retryEnabled; }
    bool quitAnywayShown() const { return view_.quitAnyway; }
    bool tapsIgnored() const { return view_.tapsIgnored; }
    bool busy() const { return view_.busy; }
    bool connected() const { return view_.glowing; }
    bool secureDnsIcon() const { return view_.secureDnsIcon; }
    bool shutdownFailureShown() const { return view_.shutdownFailure; }
    bool shutdownRetryEnabled() const { return !shutdownRetryRunning_; }
    bool errorDetailsShown() const { return view_.errorDetails; }
    bool errorDetailsEnabled() const { return view_.errorDetailsEnabled; }
    const VpnButtonView& view() const { return view_; }

    // Starts following the session's status (once).
    Q_INVOKABLE void start();
    // The round button's tap.
    Q_INVOKABLE void tap();
    // "Retry cleanup" and "Quit anyway".
    Q_INVOKABLE void retryCleanup();
    Q_INVOKABLE void quitAnyway();
    // Windows: "Retry closing" and the error-details button.
    Q_INVOKABLE void retryWindowsShutdown();
    Q_INVOKABLE void showErrorDetails();

signals:
    void viewChanged();

private:
    // The records of one tap: every one carries the same operation identifier and cause.
    struct TapRecord {
        diagnostics::DiagnosticRecorder recorder;
        std::optional<std::string> operationId;
        std::string cause;
        void operator()(const char* stage, const char* status) const;
    };

    void update(const vpn::VpnStatusPtr& status);
    static QCoro::Task<void> runWindowsTap(VpnButtonController* self, std::shared_ptr<bool> alive,
                                           TapRecord record);
    static QCoro::Task<void> runTap(VpnButtonController* self, std::shared_ptr<bool> alive,
                                    QCoro::Task<bool> warning, std::optional<std::string> operationId);
    static QCoro::Task<void> runQuitDialog(VpnButtonController* self, std::shared_ptr<bool> alive);
    static QCoro::Task<void> runShutdownRetry(VpnButtonController* self,
                                              std::shared_ptr<bool> alive);
    void offerErrorDialog(const vpn::VpnStatusPtr& previous, const vpn::VpnStatusPtr& next);
    void toggle(const std::optional<std::string>& operationId);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    vpn::VpnStatusPtr status_;
    VpnButtonView view_;
    VpnButtonPlatform platform_ = VpnButtonPlatform::macOS;
    // Windows: a tap is being handled.
    bool tapInFlight_ = false;
    // Windows: a shutdown retry runs.
    bool shutdownRetryRunning_ = false;
    providers::Subscription statusSubscription_;
    providers::Subscription errorDialogSubscription_;
};

}  // namespace zorv::dashboard
