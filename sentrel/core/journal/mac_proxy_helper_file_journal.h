#pragma once
// The helper's lease journal: the lease and its owner in one JSON file inside a directory that
// only root can change, held under an exclusive lock for the store's whole life and replaced
// atomically on every save. Also the helper's process store, which owns no process.

#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/lease/mac_proxy_stores.h"

namespace sentrel {

// Construction failed because of the journal file itself (it cannot be opened although it
// exists, fails the file check, is too large, does not decode or holds an invalid envelope),
// not because of the directory or the lock. The file is left as it is; the caller may move it
// aside with MacProxyHelperFileJournal::quarantine() so that the helper does not stop on it
// at every start. `cause()` is the original failure and `what()` its message.
class MacProxyHelperJournalRejected : public std::exception {
public:
    explicit MacProxyHelperJournalRejected(std::exception_ptr cause);
    std::exception_ptr cause() const noexcept { return cause_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::exception_ptr cause_;
    std::string message_;
};

class MacProxyHelperFileJournal final : public MacProxyHelperJournalStore {
public:
    static constexpr const char* kFilename = "proxy-helper-lease-v1.json";
    static constexpr const char* kLockFilename = "proxy-helper.lock";
    static constexpr const char* kTemporaryPrefix = ".proxy-helper-";
    static constexpr const char* kRejectedInfix = ".rejected-";
    static constexpr std::size_t kMaxBytes = 1048576;

    // Makes and checks the directory (an absolute path other than "/"), takes the lock, removes
    // the temporary files of saves that a crash cut short, and reads the journal.
    // `allowUnprivilegedTestDirectory` lets a user other than root run the store on directories
    // of that user (refused when running as root). Throws MacProxyLeaseError for the directory
    // and the lock, MacProxyHelperJournalRejected for the journal file.
    explicit MacProxyHelperFileJournal(const std::string& directory,
                                       bool allowUnprivilegedTestDirectory = false,
                                       std::shared_ptr<FileOps> ops = systemFileOps());
    ~MacProxyHelperFileJournal() override;
    MacProxyHelperFileJournal(const MacProxyHelperFileJournal&) = delete;
    MacProxyHelperFileJournal& operator=(const MacProxyHelperFileJournal&) = delete;

    // The lease held in memory; reads nothing and never fails.
    std::optional<MacProxyLeaseJournal> load() override;
    // Writes {version 1, owner, journal}; on success the journal becomes the current lease.
    void save(const MacProxyLeaseJournal& journal) override;
    // Deletes the journal file; on success clears the lease and the owner.
    void remove() override;

    const std::optional<MacProxyHelperPeer>& owner() const override { return owner_; }
    void setOwner(std::optional<MacProxyHelperPeer> owner) override { owner_ = std::move(owner); }
    const std::optional<MacProxyLeaseJournal>& currentLease() const override { return currentLease_; }

    // Moves a journal file that construction rejected out of the way, under the same directory
    // checks and the same lock (taken without waiting): it is renamed to
    // "proxy-helper-lease-v1.json.rejected-<YYYYMMDDTHHMMSSZ>-<8 hex digits>" and the directory
    // is flushed. Answers the new name, or none when there was no journal file. Nothing is
    // deleted and the file is not opened or followed.
    static std::optional<std::string> quarantine(const std::string& directory,
                                                 bool allowUnprivilegedTestDirectory = false,
                                                 std::shared_ptr<FileOps> ops = systemFileOps());
    // The same for the journal this store accepted but its user refuses; on success the owner
    // and the lease are cleared.
    std::optional<std::string> quarantineCurrent();

private:
    std::shared_ptr<FileOps> ops_;
    uid_t ownerUID_;
    std::optional<MacProxyHelperPeer> owner_;
    std::optional<MacProxyLeaseJournal> currentLease_;
    int directoryFD_ = -1;
    int lockFD_ = -1;

    void readJournal();
    void closeDescriptors() noexcept;
};

// The helper never owns a core process: every capture and search is refused.
class MacProxyHelperNoProcesses final : public MacProxyProcessStore {
public:
    MacProxyProcessRecord capture(std::int32_t pid, const std::string& executablePath,
                                  const std::string& configPath) override;
    MacProxyProcessMatch match(const MacProxyProcessRecord& record) override;
    bool signal(const MacProxyProcessRecord& record, std::int32_t signalNumber) override;
    std::vector<MacProxyProcessRecord> find(const MacProxyLaunchRecord& launch) override;
};

}  // namespace sentrel
