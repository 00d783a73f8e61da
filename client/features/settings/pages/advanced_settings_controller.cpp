/*
 * Copies the container's platform answer into a property for the page; it is a single read per
 * start(), not a subscription, so later changes need another call.
 */
#include "client/features/settings/pages/advanced_settings_controller.h"

#include "client/core/app_navigator.h"
#include "client/features/lan_sharing/lan_sharing_control.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

AdvancedSettingsController::AdvancedSettingsController(QObject* parent) : QObject(parent) {}

void AdvancedSettingsController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) return;
    const bool supported = navigator->container().read(lan::lanSharingPlatformProvider);
    // Before any true answer the stored value is false, so a false answer emits nothing.
    if (supported == lanSharingSupported_) return;
    lanSharingSupported_ = supported;
    emit lanSharingSupportedChanged();
}

}  // namespace zorv::settings
