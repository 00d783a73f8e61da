/*
 * Supplies the defaults behind the LAN sharing providers: a control that reports success without
 * doing any work, and a platform answer of true.
 */
#include "client/features/settings/lan_sharing_control.h"

namespace zorv::lan {

namespace {

class InactiveLanSharingControl final : public LanSharingControl {
public:
    bool exists() const override { return false; }
    QCoro::Task<bool> revoke(QString) override { co_return true; }
};

}  // namespace

std::shared_ptr<LanSharingControl> inactiveLanSharingControl() {
    // Created on the first call and returned by every later one, so all callers share one
    // stateless object.
    static const auto control = std::make_shared<InactiveLanSharingControl>();
    return control;
}

const providers::Provider<bool> lanSharingPlatformProvider{"lanSharingPlatform",
                                                           [](providers::Ref&) { return true; }};

const providers::Provider<std::shared_ptr<LanSharingControl>> lanSharingControlProvider{
    "lanSharingControl", [](providers::Ref&) { return inactiveLanSharingControl(); }};

}  // namespace zorv::lan
