/*
 * Hands callers the session notifier through the narrower VpnSessionControl interface, and offers
 * an inert control whose one status is built in its constructor and returned on each read.
 */
#include "client/features/vpn/providers/vpn_session_control.h"

#include "client/features/vpn/session/vpn_notifier.h"

namespace zorv::vpn {

namespace {

class InactiveVpnSessionControl final : public VpnSessionControl {
public:
    InactiveVpnSessionControl() {
        VpnStatus fields;
        fields.state = VpnState::disconnected;
        // Stamped with a default wall time instead of a clock reading, so the status does not
        // depend on when it is built.
        status_ = VpnStatus::stamped(std::move(fields), async::WallTime{});
    }

    QCoro::Task<void> disconnect(QString) override { co_return; }
    VpnStatusPtr currentStatus() const override { return status_; }

private:
    VpnStatusPtr status_;
};

}  // namespace

std::shared_ptr<VpnSessionControl> inactiveVpnSessionControl() {
    static const auto control = std::make_shared<InactiveVpnSessionControl>();
    return control;
}

const providers::Provider<std::shared_ptr<VpnSessionControl>> vpnSessionControlProvider{
    "vpnSessionControl", [](providers::Ref& ref) -> std::shared_ptr<VpnSessionControl> {
        return ref.notifier(vpnNotifierProvider);
    }};

}  // namespace zorv::vpn
