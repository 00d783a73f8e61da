// The iOS identity's branch of the session controller: the node key a native start carries (the
// Control Center shortcut names the node by it), the confirmation of a verified shortcut
// connection, and the status re-read when the app comes back to the foreground. Each acts only
// under the iOS identity.

#include <QDebug>
#include <utility>

#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/vpn/session/vpn_guarded_async.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

QCoro::Task<bool> confirmCurrentAppShortcutConnection(
    std::shared_ptr<AccountRuntimeCleanupCoordinator> coordinator) {
    // The shortcut runtime's state is all the coordinator is asked; the answer is not used.
    if (coordinator) (void)coordinator->shortcutRuntimeActive();
    co_return false;
}

std::optional<std::string> VpnNotifier::iosNodeKey(const subscription::ProxyNode& node) const {
    if (!isIOS_ || node.isSecureDnsPseudoNode()) return std::nullopt;
    return subscription::nodeKey(node);
}

void VpnNotifier::handleIOSLifecycle(sys::LifecycleState state) {
    if (!isIOS_ || state != sys::LifecycleState::Resumed || !built_ || !bridge_) return;
    std::function<QCoro::Task<void>()> body = [s = self()]() {
        return s->reconcileIOSAfterResume();
    };
    async::spawn("VpnNotifier", runGuardedVpnAsync(body, [](std::exception_ptr) {
                     qInfo("[VpnNotifier] resume_status_read_failed");
                 }));
}

// What the tunnel did while the app was away reaches the intake as one status.
QCoro::Task<void> VpnNotifier::reconcileIOSAfterResume() {
    auto self = this->self();
    auto reading = bridge_->getStatus();
    VpnStatusPtr status = co_await std::move(reading);
    if (disposed_) co_return;
    onStatusChanged(std::move(status));
}

}  // namespace zorv::vpn
