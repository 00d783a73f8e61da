#pragma once

#include <QString>
#include <chrono>
#include <cstdint>

namespace zorv::host {

// Environment variables of the development host that move the recorder's files (tests, or a
// developer who wants the files somewhere else).
inline constexpr char kDiagnosticsDirEnv[] = "ZORV_DIAGNOSTICS_DIR";
inline constexpr char kDownloadDirEnv[] = "ZORV_DOWNLOAD_DIR";

// What the recorder promises the user in the consent text: at most 72 hours of recording, a
// 50 MiB budget of recorded source data, records kept for up to 7 days after a recording ends.
inline constexpr std::int64_t kDefaultRecordBudgetBytes = 50LL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultRecordingPeriod = std::chrono::hours(72);
inline constexpr std::chrono::milliseconds kDefaultRetention = std::chrono::hours(7 * 24);

struct RecorderOptions {
    QString dataDir;      // records, the state file and prepared reports
    QString downloadDir;  // where shareOrSaveReport saves copies
    std::int64_t recordBudgetBytes = kDefaultRecordBudgetBytes;
    std::chrono::milliseconds recordingPeriod = kDefaultRecordingPeriod;
    std::chrono::milliseconds retention = kDefaultRetention;

    // dataDir: ZORV_DIAGNOSTICS_DIR, else "diagnostics" in the app data directory (AppPaths,
    // which honours ZORV_APP_DATA_DIR). downloadDir: ZORV_DOWNLOAD_DIR, else the user's
    // download directory, else the home directory. Throws CodedError("app_dir_unavailable")
    // when the app data directory cannot be made (AppPaths creates it on first use).
    static RecorderOptions fromEnvironment();
};

}  // namespace zorv::host
