/*
 * Settles the recorder's two directories, each from its environment variable first and from a
 * platform default otherwise; the budget and periods keep the defaults of the struct. A variable
 * set to an empty text counts as unset.
 */
#include "host/diagnostics/recorder_options.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/storage/app_paths.h"

namespace zorv::host {

RecorderOptions RecorderOptions::fromEnvironment() {
    RecorderOptions options;
    const QString dataOverride = qEnvironmentVariable(kDiagnosticsDirEnv);
    if (!dataOverride.isEmpty()) {
        // Made absolute now, so a later change of working directory does not move the files.
        options.dataDir = QDir::cleanPath(QDir(dataOverride).absolutePath());
    } else {
        // The support directory itself is created (owner-only) by AppPaths; the recorder
        // creates its own subdirectory on first write.
        options.dataDir = storage::AppPaths::fromEnvironment().applicationSupportDir() +
                          QStringLiteral("/diagnostics");
    }
    const QString downloadOverride = qEnvironmentVariable(kDownloadDirEnv);
    if (!downloadOverride.isEmpty()) {
        options.downloadDir = QDir::cleanPath(QDir(downloadOverride).absolutePath());
    } else {
        options.downloadDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        // Qt returns an empty path when it cannot determine the location.
        if (options.downloadDir.isEmpty()) options.downloadDir = QDir::homePath();
    }
    return options;
}

}  // namespace zorv::host
