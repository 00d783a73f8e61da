#pragma once
// The lease journal of the in-process lease mode: one bare lease journal in a directory that the
// host chooses, under an exclusive lock on that directory for the store's whole life, replaced
// atomically on every save and read anew on every load.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/file_ops.h"
#include "core/lease/mac_proxy_stores.h"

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
};

}  // namespace sentrel
