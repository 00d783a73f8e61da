/*
 * Loads the app's shared library, looks up its start symbol and forwards the start call to it,
 * which needs a load() that succeeded.
 */
#include "host/app_library.h"

namespace zorv::host {

AppLibrary::AppLibrary(const QString& path) : library_(path) {
    library_.setLoadHints(QLibrary::PreventUnloadHint);
}

bool AppLibrary::load() {
    if (!library_.load()) {
        errorCode_ = QStringLiteral("app_library_not_loaded");
        errorDetail_ = library_.errorString();
        return false;
    }
    start_ = reinterpret_cast<ZorvAppStartFn>(library_.resolve(ZORV_APP_START_SYMBOL));
    if (start_ == nullptr) {
        errorCode_ = QStringLiteral("app_entry_missing");
        errorDetail_ = library_.errorString();
        return false;
    }
    return true;
}

int AppLibrary::start(const ZorvMessenger* messenger, int argc, char** argv) const {
    // Without a resolved entry point the result is -1, distinct from the 0 of a started app.
    return start_ == nullptr ? -1 : start_(messenger, argc, argv);
}

}  // namespace zorv::host
