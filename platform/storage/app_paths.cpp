/*
 * Resolves three directories, from the override variable or the platform's standard locations, and
 * creates them lazily. Construction just stores strings; each accessor passes its own string to
 * ensurePrivateDir, which makes the path absolute, creates the missing levels and returns the
 * cleaned result. That check runs on every call, so a directory deleted in between is made again.
 */
#include "platform/storage/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/async/coded_error.h"

namespace zorv::storage {

namespace {
constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                            QFileDevice::ExeUser;
}  // namespace

AppPaths AppPaths::fromEnvironment() {
    const QString override = qEnvironmentVariable(kAppDataDirEnv);
    if (!override.isEmpty()) {
        const QString root = QDir::cleanPath(QDir(override).absolutePath());
        return AppPaths(root, root + QStringLiteral("/cache"), root + QStringLiteral("/cache/tmp"));
    }
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // An empty cache location has to stay empty here: appending to it would give "/tmp", the
    // shared directory, instead of letting tempDir() throw.
    return AppPaths(support, caches,
                    caches.isEmpty() ? QString() : caches + QStringLiteral("/tmp"));
}

AppPaths::AppPaths(QString applicationSupport, QString caches, QString temp)
    : applicationSupport_(std::move(applicationSupport)),
      caches_(std::move(caches)),
      temp_(std::move(temp)) {}

QString AppPaths::applicationSupportDir() const {
    return ensurePrivateDir(applicationSupport_);
}
QString AppPaths::cacheDir() const {
    return ensurePrivateDir(caches_);
}
QString AppPaths::tempDir() const {
    return ensurePrivateDir(temp_);
}

QString AppPaths::ensurePrivateDir(const QString& path) {
    if (path.isEmpty()) throw CodedError("app_dir_unavailable");
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // Only directories created here get the owner-only mode: an existing directory (the override
    // may name a shared one) keeps its permissions.
    QStringList missing;
    // Climbs to the nearest existing ancestor and prepends, so parents are created before
    // children: with only /a present, /a/b/c gives [/a/b, /a/b/c].
    for (QString at = clean; !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        if (at == QFileInfo(at).path()) break;  // reached the root
        missing.prepend(at);
    }
    for (const QString& dir : missing) {
        // mkdir also fails when another process created the directory after the walk above, which
        // is fine as long as a directory is there now.
        if (!QDir().mkdir(dir, kOwnerOnly) && !QFileInfo(dir).isDir())
            throw CodedError("app_dir_unavailable");
    }
    // Catches an existing path that is not a directory, for which the list above is empty.
    if (!QFileInfo(clean).isDir()) throw CodedError("app_dir_unavailable");
    return clean;
}

}  // namespace zorv::storage
