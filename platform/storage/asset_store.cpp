/*
 * Maps names starting with "assets/" to files under one directory, reads them whole into memory
 * and copies them elsewhere. Both read and copyIfMissing go through pathOf, so a name is checked
 * before the file system is touched. copyIfMissing takes its bytes from read, so the size bound
 * and the read errors apply to copies as well.
 */
#include "platform/storage/asset_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

#include "platform/async/coded_error.h"

namespace zorv::storage {

namespace {

constexpr QLatin1StringView kAssetPrefix("assets/");
constexpr qint64 kReadChunkBytes = 256 * 1024;

// The path inside the assets directory, or a null string when the name is not acceptable.
QString relativePathOf(const QString& name) {
    if (!name.startsWith(kAssetPrefix) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0)))
        return {};
    const QString relative = name.mid(kAssetPrefix.size());
    if (relative.isEmpty()) return {};
    // The split keeps empty parts, so a doubled, leading or trailing slash is refused:
    // "assets/rules/a.dat" gives "rules/a.dat", while "assets/rules//a.dat" gives a null string.
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1StringView(".") || part == QLatin1StringView(".."))
            return {};
    }
    return relative;
}

}  // namespace

AssetStore AssetStore::fromEnvironment() {
    const QString configured = qEnvironmentVariable(kAssetDirEnv);
    if (!configured.isEmpty()) return AssetStore(configured);
    // applicationDirPath() needs an application object, so without one this candidate is skipped.
    if (QCoreApplication::instance() != nullptr) {
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
        if (QFileInfo(beside).isDir()) return AssetStore(beside);
    }
    return AssetStore(QStringLiteral(ZORV_SOURCE_ASSETS_DIR));
}

AssetStore::AssetStore(QString assetsDir, qint64 maxAssetBytes)
    : assetsDir_(QDir::cleanPath(std::move(assetsDir))), maxAssetBytes_(maxAssetBytes) {}

QString AssetStore::pathOf(const QString& name) const {
    const QString relative = relativePathOf(name);
    if (relative.isNull()) throw CodedError("asset_invalid_name");
    return assetsDir_ + QLatin1Char('/') + relative;
}

QByteArray AssetStore::read(const QString& name) const {
    const QString path = pathOf(name);
    const QFileInfo info(path);
    if (!info.isFile()) throw CodedError("asset_not_found");
    if (info.size() > maxAssetBytes_) throw CodedError("asset_too_large");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw CodedError("asset_read_failed");
    // Read in chunks up to one byte past the bound: the file may grow after the size check.
    QByteArray bytes;
    bytes.reserve(info.size());
    while (!file.atEnd() && bytes.size() <= maxAssetBytes_) {
        // The last request shrinks to stop one byte past the bound: with a bound of 10 and 8 bytes
        // held, it asks for at most 3. Ending at 11 is enough for the check after the loop to see
        // the excess.
        const QByteArray chunk =
            file.read(std::min<qint64>(kReadChunkBytes, maxAssetBytes_ + 1 - bytes.size()));
        // An empty chunk means end of file or an error; file.error() below tells them apart.
        if (chunk.isEmpty()) break;
        bytes.append(chunk);
    }
    if (file.error() != QFileDevice::NoError) throw CodedError("asset_read_failed");
    if (bytes.size() > maxAssetBytes_) throw CodedError("asset_too_large");
    return bytes;
}

bool AssetStore::copyIfMissing(const QString& name, const QString& targetDir) const {
    // Only the last part of the name is kept: "assets/rules/a.dat" goes to targetDir/a.dat, so
    // assets with equal file names share one target.
    const QString target = targetDir + QLatin1Char('/') + QFileInfo(pathOf(name)).fileName();
    const QFileInfo existing(target);
    if (existing.exists() && !(existing.isFile() && existing.size() == 0)) {
        if (!existing.isFile()) throw CodedError("asset_write_failed");
        return false;
    }
    const QByteArray bytes = read(name);
    QSaveFile out(target);
    // The order matters: commit() runs only after a complete write. On an earlier failure
    // QSaveFile discards its temporary file and leaves the target as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        throw CodedError("asset_write_failed");
    }
    return true;
}

}  // namespace zorv::storage
