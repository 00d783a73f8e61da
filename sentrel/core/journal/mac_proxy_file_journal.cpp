/*
 * Keeps one lease journal as a bare JSON file and lets one store at a time own its directory. The
 * constructor makes the directory and then takes a lock that stays held until the destructor, so
 * load, save and remove run under it without locking again. No lease is cached: load opens the
 * file afresh and save swaps in a complete new one.
 */
#include "core/journal/mac_proxy_file_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/json_fields.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"

namespace sentrel {

namespace {

// Reads errno at the moment of the call, so build the error before a close or other call can
// overwrite it.
std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

MacProxyFileJournal::MacProxyFileJournal(const std::string& directory, std::shared_ptr<FileOps> ops)
    : ops_(std::move(ops)), directory_(directory), file_(directory + "/" + kFilename) {
    makeDirectory();
    const std::string lockPath = directory_ + "/" + kLockFilename;
    lockFD_ = ops_->openat(AT_FDCWD, lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFD_ < 0) failLease(codes::kJournalLockFailed);
    // LOCK_NB makes a second owner fail at once instead of waiting. A constructor that throws
    // never reaches the destructor, so the descriptor is closed here first.
    if (ops_->flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
        ops_->close(lockFD_);
        lockFD_ = -1;
        failLease(codes::kOwnerBusy);
    }
}

MacProxyFileJournal::~MacProxyFileJournal() {
    if (lockFD_ >= 0) {
        ops_->flock(lockFD_, LOCK_UN);
        ops_->close(lockFD_);
    }
}

// Creates the directory with every missing parent at 0700 (existing ones are kept as they are)
// and then sets the directory itself to 0700.
void MacProxyFileJournal::makeDirectory() {
    // Each round makes one longer prefix, and empty pieces are skipped: "/a//b" creates "/a" and
    // then "/a//b".
    std::size_t position = 0;
    while (position < directory_.size()) {
        std::size_t next = directory_.find('/', position);
        if (next == std::string::npos) next = directory_.size();
        if (next > position) {
            const std::string prefix = directory_.substr(0, next);
            if (ops_->mkdirat(AT_FDCWD, prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                throw systemError("mkdir");
            }
        }
        position = next + 1;
    }
    const int fd = ops_->openat(AT_FDCWD, directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) throw systemError("open directory");
    if (ops_->fchmod(fd, 0700) != 0) {
        const auto error = systemError("chmod");
        ops_->close(fd);
        throw error;
    }
    ops_->close(fd);
}

std::optional<MacProxyLeaseJournal> MacProxyFileJournal::load() {
    const int fd = ops_->openat(AT_FDCWD, file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        // Only a missing file means "no lease". Other open failures, such as a symbolic link
        // refused by O_NOFOLLOW, must not pass for an empty journal.
        if (errno == ENOENT) return std::nullopt;
        failLease(codes::kJournalReadFailed);
    }
    std::string data;
    try {
        data = readBounded(*ops_, fd, kMaxBytes);
    } catch (...) {
        ops_->close(fd);
        throw;
    }
    ops_->close(fd);
    if (data.size() > kMaxBytes) failLease(codes::kJournalInvalid);
    try {
        return leaseJournalFromJson(json_fields::parseDocument(data));
    } catch (const nlohmann::json::exception&) {
        failLease(codes::kJournalInvalid);
    } catch (const MacProxyDecodeError&) {
        failLease(codes::kJournalInvalid);
    }
}

void MacProxyFileJournal::save(const MacProxyLeaseJournal& journal) {
    const std::string data = toJson(journal).dump();
    FileReplacement replacement;
    replacement.directory = directory_;
    replacement.name = file_;
    try {
        // The temporary file sits beside the journal because a rename cannot cross file systems.
        replacement.temporaryName = directory_ + "/" + kTemporaryPrefix + randomUuidText();
    } catch (const std::runtime_error&) {
        failLease(codes::kJournalWriteFailed);
    }
    if (!replaceFileAtomically(*ops_, replacement, data)) failLease(codes::kJournalWriteFailed);
}

void MacProxyFileJournal::remove() {
    // A file already gone counts as removed, and the directory is still flushed, so repeating a
    // remove whose flush failed can complete it.
    if (ops_->unlinkat(AT_FDCWD, file_.c_str(), 0) != 0 && errno != ENOENT) {
        failLease(codes::kJournalWriteFailed);
    }
    if (!syncDirectory(*ops_, directory_)) failLease(codes::kJournalWriteFailed);
}

}  // namespace sentrel
