#pragma once

#include <QLibrary>
#include <QString>

#include "platform/channels/host_abi.h"

namespace zorv::host {

// The app library, loaded with QLibrary and never unloaded (the app's objects live until the
// process ends).
class AppLibrary {
public:
    explicit AppLibrary(const QString& path);

    // Loads the library and resolves its entry point. Returns false with errorCode() set to
    // "app_library_not_loaded" (the file is missing or not a loadable library) or
    // "app_entry_missing" (it lacks the entry symbol); errorDetail() has the loader's text.
    bool load();

    // Calls the app's entry point (after a successful load) and returns its result: 0 when the
    // app started.
    int start(const ZorvMessenger* messenger, int argc, char** argv) const;

    QString path() const { return library_.fileName(); }
    QString errorCode() const { return errorCode_; }
    QString errorDetail() const { return errorDetail_; }

private:
    QLibrary library_;
    ZorvAppStartFn start_ = nullptr;
    QString errorCode_;
    QString errorDetail_;
};

}  // namespace zorv::host
