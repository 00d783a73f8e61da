#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/core/app_navigator.h"
#include "platform/async/broadcast_stream.h"
#include "platform/providers/subscription.h"

namespace zorv::vpn {

class VpnBridge;

// Process-wide state shared by the pending-quit dialog host and the power button's own quit
// dialog, so that the two never show together.
class MacProxyQuitDialogCoordinator {
public:
    using Handler = std::function<void()>;
    // An owner token; 0 is none.
    using OwnerToken = std::uint64_t;

    // The power button's quit dialog opens / closes (closing calls the bound handler).
    static void legacyOpened();
    static void legacyClosed();
    // Binds `handler` as the closed handler under a fresh owner token, which it returns.
    static OwnerToken bindLegacyClosed(Handler handler);
    // Clears every field when `owner` is the bound owner; a stale token changes nothing.
    static void unbindLegacyClosed(OwnerToken owner);

    static bool legacyDialogOpen();
    // The last request identifier the host observed (none: none).
    static const std::optional<std::string>& pendingRequestId();
    static void setPendingRequestId(std::optional<std::string> id);
    // A request identifier that has been answered.
    static const std::optional<std::string>& resolvedRequestId();
    static void setResolvedRequestId(std::optional<std::string> id);
};

// Object names of the quit dialog and its buttons.
inline constexpr char kMacProxyQuitDialogName[] = "vpn.macProxyQuitDialog";
inline constexpr char kMacProxyQuitCancelName[] = "vpn.macProxyQuitCancel";
inline constexpr char kMacProxyQuitConfirmName[] = "vpn.macProxyQuitConfirm";

// The quit dialog as a dialog route's properties (type "ConfirmationDialog"), with the texts of
// `text`. `closesOnAnswer`: the buttons close it with false ("Cancel") and true ("Quit
// anyway"), as the power button's dialog does; otherwise they only emit cancelClicked() and
// confirmClicked(), and the host runs its cancel and quit actions (which take the route down).
QVariantMap macProxyQuitConfirmationDialog(const std::function<QString(const char* key)>& text,
                                           bool closesOnAnswer);

// The state of the pending-quit dialog host (MacProxyPendingQuitDialogHost.qml wraps the root
// navigator with it): takes the native quit request identifier from the VPN bridge's status
// stream and one initial status query, shows one quit dialog per identifier on the root
// navigator, answers native with that identifier and takes its dialog down when native clears
// or replaces the identifier. Binds nothing and shows nothing outside the macOS identity.
class MacProxyPendingQuitDialogHostState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString visibleRequestId READ visibleRequestIdText NOTIFY changed)

public:
    explicit MacProxyPendingQuitDialogHostState(QObject* parent = nullptr);
    ~MacProxyPendingQuitDialogHostState() override;

    // Starts watching the bridge (once; the host's QML calls it when it is completed).
    Q_INVOKABLE void start();

    // Read-only views for tests.
    const std::optional<std::string>& observedRequestId() const { return observedRequestId_; }
    const std::optional<std::string>& visibleRequestId() const { return visibleRequestId_; }
    const std::optional<std::string>& answeringRequestId() const { return answeringRequestId_; }
    core::AppNavigator::DialogRouteId visibleRoute() const { return visibleRoute_; }
    QString visibleRequestIdText() const {
        return visibleRequestId_ ? QString::fromStdString(*visibleRequestId_) : QString();
    }

signals:
    void changed();

private slots:
    void onCancelClicked();
    void onConfirmClicked();

private:
    core::AppNavigator* navigator() const;
    void bind(std::shared_ptr<VpnBridge> bridge);
    void observeRequestId(std::optional<std::string> id);
    void schedulePresentation(const std::string& id);
    void schedulePending();
    void invalidateVisibleDialog();
    static QCoro::Task<void> present(MacProxyPendingQuitDialogHostState* self,
                                     std::shared_ptr<bool> alive, std::string id);
    static QCoro::Task<void> confirm(MacProxyPendingQuitDialogHostState* self,
                                     std::shared_ptr<bool> alive,
                                     core::AppNavigator::DialogRouteId route, std::string id);
    static QCoro::Task<void> cancel(MacProxyPendingQuitDialogHostState* self,
                                    std::shared_ptr<bool> alive,
                                    core::AppNavigator::DialogRouteId route, std::string id);
    static QCoro::Task<bool> cancelNative(std::shared_ptr<VpnBridge> bridge, std::string id);
    static QCoro::Task<void> readInitialStatus(MacProxyPendingQuitDialogHostState* self,
                                               std::shared_ptr<bool> alive,
                                               std::shared_ptr<VpnBridge> bridge,
                                               std::uint64_t countBefore);
    void setVisible(std::optional<std::string> id);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    std::optional<std::string> observedRequestId_;
    std::optional<std::string> visibleRequestId_;
    std::optional<std::string> answeringRequestId_;
    std::optional<std::string> scheduledRequestId_;
    core::AppNavigator::DialogRouteId visibleRoute_ = 0;
    std::shared_ptr<VpnBridge> boundBridge_;
    MacProxyQuitDialogCoordinator::OwnerToken ownerToken_ = 0;
    async::Subscription statusSubscription_;
    providers::Subscription bridgeWatch_;
    std::uint64_t statusEventCount_ = 0;
};

}  // namespace zorv::vpn
