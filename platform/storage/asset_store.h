#pragma once

#include <QByteArray>
#include <QString>

namespace zorv::storage {

// Environment variable naming the assets directory (the directory whose files are the assets
// named "assets/<file>").
inline constexpr char kAssetDirEnv[] = "ZORV_ASSET_DIR";

// Read-only files shipped with the app ("assets/geosite.dat"), and copies of them into a
// writable directory (the core reads its rule files from the application-support directory).
//
// All calls are synchronous and throw zorv::CodedError:
// - "asset_invalid_name": the name is not "assets/" followed by a relative path without "." or
//   ".." parts, empty parts or backslashes;
// - "asset_not_found": no such regular file;
// - "asset_too_large": the asset is bigger than the store's bound;
// - "asset_read_failed" / "asset_write_failed": the file system refused.
class AssetStore {
public:
    // Bound of one asset (the rule files are the biggest).
    static constexpr qint64 kMaxAssetBytes = 64 * 1024 * 1024;

    // ZORV_ASSET_DIR when set; else "assets" beside the executable when that directory exists;
    // else the source tree's assets directory.
    static AssetStore fromEnvironment();

    explicit AssetStore(QString assetsDir, qint64 maxAssetBytes = kMaxAssetBytes);

    const QString& assetsDir() const { return assetsDir_; }

    // Path of the asset's file (it need not exist).
    QString pathOf(const QString& name) const;
    QByteArray read(const QString& name) const;

    // Copies the asset to `targetDir`/<its file name> when that file is missing or empty and
    // returns true; returns false when a non-empty file is already there (it is never
    // rewritten). The copy is written to a temporary file and renamed into place, so readers
    // never see a partial file.
    bool copyIfMissing(const QString& name, const QString& targetDir) const;

private:
    QString assetsDir_;
    qint64 maxAssetBytes_;
};

}  // namespace zorv::storage
