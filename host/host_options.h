#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace zorv::host {

// The command line of zorv-host.
struct HostOptions {
    QString appLibrary;      // --app <path>; empty: ZORV_APP_LIBRARY, else beside the executable
    QString screenshotPath;  // --screenshot <file.png>; empty: none
    bool quitAfterScreenshot = false;
    std::optional<int> quitAfterMs;               // --quit-after-ms <n>
    QString routeScreenshotDir;                   // --route-screenshots <dir>; empty: none
    std::optional<int> quitWhenIdleSeconds;       // --quit-when-idle <s>; needs --route-screenshots
    QString walkDir;                              // --walk <dir>; empty: no scripted walk
    std::optional<int> walkHoldConnectedSeconds;  // --walk-hold-connected <s>; needs --walk

    // Reads `arguments` (program name first, Qt's own options already removed). Returns the
    // options, or nothing with `error` set to a one-line explanation for the user.
    static std::optional<HostOptions> parse(const QStringList& arguments, QString& error);

    // The usage text printed by --help and after an error.
    static QString usage();

    // Where the app library is: --app, else the ZORV_APP_LIBRARY environment variable, else
    // libzorv_app.so in `executableDir`.
    QString resolveAppLibrary(const QString& executableDir) const;
};

}  // namespace zorv::host
