/*
 * Gives account cleanup a way to revoke LAN sharing without creating the sharing controller. The
 * slot keeps a weak reference to the controller and forwards revoke() to it while it lives. The
 * providers hand out that slot, either as itself for attaching or as the plain control for
 * callers.
 */
#include "client/features/lan_sharing/lan_sharing_control.h"

namespace zorv::lan {

namespace {

class InactiveLanSharingControl final : public LanSharingControl {
public:
    bool exists() const override { return false; }
    // With nothing to revoke the answer is true, unlike an empty slot, which answers false.
    QCoro::Task<bool> revoke(QString) override { co_return true; }
};

}  // namespace

std::shared_ptr<LanSharingControl> inactiveLanSharingControl() {
    static const auto control = std::make_shared<InactiveLanSharingControl>();
    return control;
}

QCoro::Task<bool> LanSharingControlSlot::revoke(QString reason) {
    // The locked pointer stays in the coroutine's frame, so the controller outlives the await even
    // if its other owners let go.
    auto controller = controller_.lock();
    // This false looks the same as a failed native revoke; a caller that must tell them apart asks
    // exists() first.
    if (!controller) co_return false;
    auto revoking = controller->revoke(std::move(reason));
    const bool revoked = co_await revoking;
    co_return revoked;
}

const providers::Provider<bool> lanSharingPlatformProvider{"lanSharingPlatform",
                                                           [](providers::Ref&) { return true; }};

const providers::Provider<bool> lanHostRecoveryPlatformProvider{
    "lanHostRecoveryPlatform", [](providers::Ref&) { return false; }};

const providers::Provider<std::shared_ptr<LanSharingControlSlot>> lanSharingControlSlotProvider{
    "lanSharingControlSlot",
    [](providers::Ref&) { return std::make_shared<LanSharingControlSlot>(); }};

const providers::Provider<std::shared_ptr<LanSharingControl>> lanSharingControlProvider{
    "lanSharingControl", [](providers::Ref& ref) -> std::shared_ptr<LanSharingControl> {
        // Both providers yield the same object, so a controller attached through the slot is at
        // once visible here.
        return ref.read(lanSharingControlSlotProvider);
    }};

}  // namespace zorv::lan
