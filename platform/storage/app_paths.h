#pragma once

#include <QString>

namespace zorv::storage {

// Environment variable that replaces the application-support directory (tests, the development
// host). The cache and temporary directories then live inside it as well, so one variable keeps
// every file of the app in one place.
inline constexpr char kAppDataDirEnv[] = "ZORV_APP_DATA_DIR";

// Where the app keeps its files. Every accessor creates its directory and any missing parents on
// first use, each new one with owner-only permissions (0700; directories that already exist keep
// theirs), and throws CodedError("app_dir_unavailable") when the path cannot be created or is not
// a directory.
class AppPaths {
public:
    // Application support: ZORV_APP_DATA_DIR when set, else the platform's app data location.
    // Caches: <support>/cache with the override, else the platform's cache location.
    // Temporary files: <caches>/tmp (private to the user, unlike the shared system temp dir).
    static AppPaths fromEnvironment();

    AppPaths(QString applicationSupport, QString caches, QString temp);

    QString applicationSupportDir() const;
    QString cacheDir() const;
    QString tempDir() const;

    // Creates `path` like the accessors do and returns it cleaned.
    static QString ensurePrivateDir(const QString& path);

private:
    QString applicationSupport_;
    QString caches_;
    QString temp_;
};

}  // namespace zorv::storage
