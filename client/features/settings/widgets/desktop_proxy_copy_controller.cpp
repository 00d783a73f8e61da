/*
 * Runs one copy row: a copy writes the value to the clipboard, raises the copied flag and starts a
 * timer that lowers it again. The tooltip is not stored but worked out from label, locale and
 * flag, so a change to any of these emits tooltipChanged.
 */
#include "client/features/settings/widgets/desktop_proxy_copy_controller.h"

#include <chrono>

#include "client/core/app_navigator.h"
#include "client/features/settings/settings_providers.h"
#include "client/features/settings/widgets/desktop_proxy_info_rules.h"
#include "client/l10n/s.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

DesktopProxyCopyController::DesktopProxyCopyController(QObject* parent) : QObject(parent) {}

// The timer handle cancels the pending reset, so nothing fires into a row that is gone.
DesktopProxyCopyController::~DesktopProxyCopyController() = default;

void DesktopProxyCopyController::setValue(const QString& value) {
    if (value == value_) return;
    value_ = value;
    emit valueChanged();
}

void DesktopProxyCopyController::setLabel(const QString& label) {
    if (label == label_) return;
    label_ = label;
    emit tooltipChanged();
}

void DesktopProxyCopyController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit tooltipChanged();
}

QString DesktopProxyCopyController::tooltip() const {
    return localProxyCopyTooltip(l10n::STexts::interfaceLocaleOf(locale_).tag(), label_, copied_);
}

void DesktopProxyCopyController::copy() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // Clipboard and clock come from the navigator's container, so without a navigator nothing is
    // copied and no check mark shows.
    if (navigator == nullptr) return;
    providers::ProviderContainer& container = navigator->container();
    container.read(clipboardProvider)->setText(value_);
    async::Clock* clock = container.read(settingsClockProvider);
    // An earlier reset must not cut the new delay short: a second copy 1.0 s after the first keeps
    // the mark until 2.5 s.
    resetTimer_.cancel();
    setCopied(true);
    resetTimer_ = clock->singleShot(std::chrono::milliseconds(kLocalProxyCopiedMs),
                                    [this] { setCopied(false); });
}

void DesktopProxyCopyController::setCopied(bool copied) {
    // A repeated copy finds the flag already set and emits nothing.
    if (copied == copied_) return;
    copied_ = copied;
    emit copiedChanged();
    emit tooltipChanged();
}

}  // namespace zorv::settings
