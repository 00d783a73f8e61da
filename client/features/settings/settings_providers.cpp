/*
 * Supplies the system clipboard and the system clock through providers, so code that needs them
 * reads them from the container and creates neither itself.
 */
#include "client/features/settings/settings_providers.h"

namespace zorv::settings {

const providers::Provider<std::shared_ptr<sys::Clipboard>> clipboardProvider{
    "clipboard",
    [](providers::Ref&) { return std::shared_ptr<sys::Clipboard>(sys::createClipboard()); }};

const providers::Provider<async::Clock*> settingsClockProvider{
    "settingsClock", [](providers::Ref&) { return async::Clock::system().get(); }};

}  // namespace zorv::settings
