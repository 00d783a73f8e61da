#pragma once
// The lease journal of the in-process lease mode: one bare lease journal in a directory that the
// host chooses, under an exclusive lock on that directory for the store's whole life, replaced
// atomically on every save and read anew on every load.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/mac_proxy_stores.h"

namespace sentrel {

class MacProxyFileJournal final : public MacProxyJournalStore {
public:
    static constexpr const char* kFilename = "proxy-lease-v1.json";
    static constexpr const char* kLockFilename = "proxy-lease.lock";
    static constexpr const char* kTemporaryPrefix = ".proxy-lease-";
    static constexpr std::size_t kMaxBytes = 1048576;

    // Creates the directory with its missing parents (mode 0700), sets it to 0700 and takes the
    // lock. Throws std::system_error when the directory cannot be made or set, MacProxyLeaseError
    // "mac_proxy_journal_lock_failed" or "mac_proxy_owner_busy" for the lock.
    explicit MacProxyFileJournal(const std::string& directory,
                                 std::shared_ptr<FileOps> ops = systemFileOps());
    ~MacProxyFileJournal() override;
    MacProxyFileJournal(const MacProxyFileJournal&) = delete;
    MacProxyFileJournal& operator=(const MacProxyFileJournal&) = delete;

    std::optional<MacProxyLeaseJournal> load() override;
    void save(const MacProxyLeaseJournal& journal) override;
    void remove() override;

    const std::string& directory() const { return directory_; }
    const std::string& file() const { return file_; }

private:
    std::shared_ptr<FileOps> ops_;
    std::string directory_;
    std::string file_;
    int lockFD_ = -1;

    void makeDirectory();
    void syncDirectory();
};

// File steps both journal stores share.
namespace journal_io {

// Writes every byte from the start: an interrupted write is repeated, a short one continues with
// the rest. False when a write writes nothing or fails otherwise.
bool writeAll(FileOps& ops, int fd, std::string_view data);

// Reads to the end, but never more than `limit` + 1 bytes, so a caller can tell an oversized
// file without holding all of it. An interrupted read is repeated; another failure throws
// std::system_error with the system's error.
std::string readBounded(FileOps& ops, int fd, std::size_t limit);

}  // namespace journal_io

}  // namespace sentrel
