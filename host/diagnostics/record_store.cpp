/*
 * Keeps the recorded lines in a file whose size on disk is the only count of what is used: nothing
 * is cached between calls, so each call looks at the file again. Appending measures the file,
 * takes lines up to the budget and writes them in one go, with the measured size as the point to
 * cut back to. Reading holds to the same budget, and a file that does not exist counts as empty.
 */
#include "host/diagnostics/record_store.h"

#include <QFile>
#include <QFileInfo>

#include "platform/async/coded_error.h"

namespace zorv::host {

namespace {
constexpr const char* kStorageFailed = "recorder_storage_failed";
}  // namespace

RecordStore::RecordStore(QString path, std::int64_t byteBudget)
    : path_(std::move(path)), byteBudget_(byteBudget) {}

std::int64_t RecordStore::bytes() const {
    const QFileInfo info(path_);
    return info.isFile() ? info.size() : 0;
}

std::size_t RecordStore::append(const std::vector<std::string>& lines) {
    const std::int64_t before = bytes();
    std::int64_t size = before;
    std::string chunk;
    std::size_t accepted = 0;
    for (const std::string& line : lines) {
        // With a budget of 100 and 90 bytes on disk, lines of 6, 8 and 2 bytes keep only the
        // first: 96 + 8 is too much, and the 2 is not tried. The call returns 2.
        if (size + static_cast<std::int64_t>(line.size()) > byteBudget_) break;
        size += static_cast<std::int64_t>(line.size());
        chunk += line;
        ++accepted;
    }
    if (!chunk.empty()) {
        QFile file(path_);
        const bool opened = file.open(QIODevice::WriteOnly | QIODevice::Append);
        const bool written = opened &&
                             file.write(chunk.data(), static_cast<qint64>(chunk.size())) ==
                                 static_cast<qint64>(chunk.size()) &&
                             file.flush();
        if (!written) {
            // A failed write may have left part of the chunk, and a torn line would spoil the JSON
            // lines after it.
            if (opened) file.resize(before);
            throw CodedError(kStorageFailed);
        }
    }
    return lines.size() - accepted;
}

std::string RecordStore::readAll() const {
    QFile file(path_);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly) || file.size() > byteBudget_)
        throw CodedError(kStorageFailed);
    // Asks for one byte more than allowed, so a file that grew after the size check is refused,
    // not cut short unnoticed.
    const QByteArray content = file.read(byteBudget_ + 1);
    if (content.size() > byteBudget_ || file.error() != QFileDevice::NoError)
        throw CodedError(kStorageFailed);
    return content.toStdString();
}

bool RecordStore::purge() {
    // The answer rests on whether the file exists, so purging twice succeeds both times.
    if (!QFileInfo::exists(path_)) return true;
    QFile::remove(path_);
    return !QFileInfo::exists(path_);
}

}  // namespace zorv::host
