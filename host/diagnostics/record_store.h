#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::host {

// The recorder's records on disk: one append-only file of JSON lines in the recorder's
// directory, never larger than its byte budget. Synchronous file I/O on the caller's thread;
// the budget bounds both the file and what readAll holds in memory.
class RecordStore {
public:
    RecordStore(QString path, std::int64_t byteBudget);

    // Appends whole lines (each ending in "\n"), in order, while they fit in the budget; a line
    // that does not fit is refused and so is every later line of the call, so a batch is kept
    // as its unbroken start. Returns how many were refused. Throws
    // CodedError("recorder_storage_failed") when the file cannot be written; the file is then
    // cut back to its size before the call, so a batch is stored whole or not at all.
    std::size_t append(const std::vector<std::string>& lines);

    // The whole file. Throws CodedError("recorder_storage_failed") when it cannot be read or is
    // larger than the budget (someone else wrote it).
    std::string readAll() const;

    // Deletes the file. Returns false when it is still there afterwards.
    bool purge();

    // Size of the file in bytes (0 when it does not exist).
    std::int64_t bytes() const;

    const QString& path() const { return path_; }

private:
    QString path_;
    std::int64_t byteBudget_;
};

}  // namespace zorv::host
