/*
 * Keeps the local proxy card's view in step with two providers. Each subscription stores its
 * latest mode or status and has the whole view worked out again from both, and the card is
 * notified only when the result differs. The callbacks capture this object, so the destructor
 * closes both subscriptions.
 */
#include "client/features/settings/widgets/desktop_proxy_info_controller.h"

#include "client/core/app_navigator.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/l10n/s.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

DesktopProxyInfoController::DesktopProxyInfoController(QObject* parent) : QObject(parent) {}

DesktopProxyInfoController::~DesktopProxyInfoController() {
    modeSubscription_.close();
    statusSubscription_.close();
}

void DesktopProxyInfoController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // The flag is set only once a navigator is found, so a call made without one can be repeated
    // later.
    if (started_ || navigator == nullptr) return;
    started_ = true;
    providers::ProviderContainer& c = navigator->container();
    using Mode = providers::AsyncValue<std::string>;
    // This fires at once, before the status is followed, so the first view is computed with a null
    // status.
    modeSubscription_ = c.listen(
        vpn::vpnModeProvider,
        [this](const std::optional<Mode>&, const Mode& next) {
            mode_ = next;
            recompute();
        },
        {.fireImmediately = true});
    using Status = providers::AsyncValue<vpn::VpnStatusPtr>;
    statusSubscription_ = c.listen(
        vpn::vpnNotifierProvider,
        [this](const std::optional<Status>&, const Status& next) {
            const vpn::VpnStatusPtr* status = next.valueOrNull();
            // A status without a value counts as no session, which the rules show as offline.
            status_ = status ? *status : nullptr;
            recompute();
        },
        {.fireImmediately = true});
}

QString DesktopProxyInfoController::portLabel(const QLocale& locale,
                                             const QString& protocol) const {
    return localProxyPortLabel(l10n::STexts::interfaceLocaleOf(locale).tag(), protocol);
}

void DesktopProxyInfoController::recompute() {
    const LocalProxyCardView view = localProxyCardView(mode_, status_);
    if (view == view_) return;
    view_ = view;
    emit viewChanged();
}

}  // namespace zorv::settings
