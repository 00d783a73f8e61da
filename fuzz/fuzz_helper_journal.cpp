// The helper's two journal readers, each given the input as the content of its journal file:
// the helper's own store (an envelope of version, owner and lease, read when the store is made)
// and the in-process store (a bare lease journal, read on every load). The files live in memory
// behind the stores' file-system seam, so every input reaches the decoders and a journal that
// was accepted can be saved and read back through the stores' real write path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_ops.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/journal/mac_proxy_file_journal.h"
#include "core/journal/mac_proxy_helper_file_journal.h"
#include "fuzz/support/fuzz_check.h"

namespace {

using sentrel::MacProxyFileJournal;
using sentrel::MacProxyHelperFileJournal;

// A flat in-memory file system: an entry is known by the last part of its path (the stores use
// a handful of distinct names), every directory belongs to the running user with mode 0700, and
// every file is that user's own with mode 0600. Only "/" exists at first; the stores make their
// directories themselves.
class MemoryFileOps final : public sentrel::FileOps {
public:
    std::map<std::string, std::string> files;

    int openat(int, const char* path, int flags, mode_t) override {
        const std::string name = lastPart(path);
        if (directories_.count(name) != 0) return open(name, true);
        if ((flags & O_DIRECTORY) != 0) return fail(ENOENT);
        const auto found = files.find(name);
        if (found == files.end()) {
            if ((flags & O_CREAT) == 0) return fail(ENOENT);
            files[name];
        } else if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
            return fail(EEXIST);
        }
        return open(name, false);
    }
    int mkdirat(int, const char* path, mode_t) override {
        const std::string name = lastPart(path);
        if (files.count(name) != 0 || !directories_.insert(name).second) return fail(EEXIST);
        return 0;
    }
    int fstat(int fd, struct stat* status) override {
        const auto open = descriptors_.find(fd);
        if (open == descriptors_.end()) return fail(EBADF);
        std::memset(status, 0, sizeof *status);
        status->st_uid = geteuid();
        if (open->second.directory) {
            status->st_mode = S_IFDIR | 0700;
            status->st_nlink = 2;
        } else {
            status->st_mode = S_IFREG | 0600;
            status->st_nlink = 1;
            status->st_size = static_cast<off_t>(files[open->second.name].size());
        }
        return 0;
    }
    int fchmod(int, mode_t) override { return 0; }
    int flock(int, int) override { return 0; }
    ssize_t read(int fd, void* buffer, size_t count) override {
        const auto open = descriptors_.find(fd);
        if (open == descriptors_.end() || open->second.directory) return fail(EBADF);
        const std::string& content = files[open->second.name];
        if (open->second.offset >= content.size()) return 0;
        const std::size_t n = std::min(count, content.size() - open->second.offset);
        std::memcpy(buffer, content.data() + open->second.offset, n);
        open->second.offset += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int fd, const void* buffer, size_t count) override {
        const auto open = descriptors_.find(fd);
        if (open == descriptors_.end() || open->second.directory) return fail(EBADF);
        files[open->second.name].append(static_cast<const char*>(buffer), count);
        return static_cast<ssize_t>(count);
    }
    int fsync(int) override { return 0; }
    int renameat(int, const char* from, int, const char* to) override {
        const auto found = files.find(lastPart(from));
        if (found == files.end()) return fail(ENOENT);
        std::string content = std::move(found->second);
        files.erase(found);
        files[lastPart(to)] = std::move(content);
        return 0;
    }
    int unlinkat(int, const char* path, int) override {
        return files.erase(lastPart(path)) == 1 ? 0 : fail(ENOENT);
    }
    int close(int fd) override { return descriptors_.erase(fd) == 1 ? 0 : fail(EBADF); }

    bool allClosed() const { return descriptors_.empty(); }

private:
    struct Open {
        std::string name;
        bool directory = false;
        std::size_t offset = 0;
    };
    std::set<std::string> directories_{"/"};
    std::map<int, Open> descriptors_;
    // Far above any descriptor the kernel hands out, so that a system call made directly on one
    // fails cleanly instead of reaching a real file of the process.
    int next_ = 1 << 28;

    static std::string lastPart(std::string_view path) {
        if (path.find_first_not_of('/') == std::string_view::npos) return "/";
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        const auto slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    int open(const std::string& name, bool directory) {
        descriptors_[next_] = Open{name, directory, 0};
        return next_++;
    }
    static int fail(int error) {
        errno = error;
        return -1;
    }
};

// The store refuses the unprivileged test mode when run as root, and wants root's directories
// otherwise; the in-memory directories belong to whoever runs the target.
bool unprivileged() {
    return geteuid() != 0;
}

constexpr const char* kHelperDirectory = "/var/fuzz/helper";
constexpr const char* kInProcessDirectory = "/var/fuzz/in-process";

bool sameJournal(const sentrel::MacProxyLeaseJournal& a, const sentrel::MacProxyLeaseJournal& b) {
    return a.version == b.version && a.sessionId == b.sessionId && a.entries == b.entries &&
           a.process == b.process && a.launch == b.launch;
}

// What the helper's store may give as the cause of a rejected journal file.
void checkRejection(const std::exception_ptr& cause) {
    try {
        std::rethrow_exception(cause);
    } catch (const sentrel::MacProxyLeaseError& error) {
        FUZZ_CHECK(error.code() == sentrel::codes::kHelperJournalInvalid ||
                   error.code() == sentrel::codes::kHelperJournalEnvelopeInvalid ||
                   error.code() == sentrel::codes::kHelperJournalFileInvalid);
    } catch (const sentrel::MacProxyDecodeError&) {
    } catch (const nlohmann::json::exception&) {
    }
}

void checkHelperStore(std::string_view content) {
    auto ops = std::make_shared<MemoryFileOps>();
    ops->files[MacProxyHelperFileJournal::kFilename] = std::string(content);

    std::optional<sentrel::MacProxyLeaseJournal> lease;
    std::optional<sentrel::MacProxyHelperPeer> owner;
    try {
        MacProxyHelperFileJournal store(kHelperDirectory, unprivileged(), ops);
        FUZZ_CHECK(store.currentLease().has_value() && store.owner().has_value());
        FUZZ_CHECK(!zorv::fuzz::holdsNul(content));
        // The helper never records a core process or launch.
        FUZZ_CHECK(!store.currentLease()->process && !store.currentLease()->launch);
        lease = store.currentLease();
        owner = store.owner();
        store.save(*store.currentLease());
    } catch (const sentrel::MacProxyHelperJournalRejected& rejected) {
        checkRejection(rejected.cause());
        // A rejected file is left exactly as it was.
        FUZZ_CHECK(ops->files[MacProxyHelperFileJournal::kFilename] == content);
    }
    FUZZ_CHECK(ops->allClosed());
    if (!lease) return;

    // What was saved is what a new store reads.
    MacProxyHelperFileJournal again(kHelperDirectory, unprivileged(), ops);
    FUZZ_CHECK(again.currentLease().has_value() && again.owner().has_value());
    FUZZ_CHECK(sameJournal(*again.currentLease(), *lease));
    FUZZ_CHECK(*again.owner() == *owner);
}

void checkInProcessStore(std::string_view content) {
    auto ops = std::make_shared<MemoryFileOps>();
    ops->files[MacProxyFileJournal::kFilename] = std::string(content);
    MacProxyFileJournal store(kInProcessDirectory, ops);

    std::optional<sentrel::MacProxyLeaseJournal> journal;
    try {
        journal = store.load();
    } catch (const sentrel::MacProxyLeaseError& error) {
        FUZZ_CHECK(error.code() == sentrel::codes::kJournalInvalid);
        return;
    }
    // A present file is either refused or read.
    FUZZ_CHECK(journal.has_value());
    FUZZ_CHECK(!zorv::fuzz::holdsNul(content));
    store.save(*journal);
    const auto again = store.load();
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameJournal(*again, *journal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    checkHelperStore(content);
    checkInProcessStore(content);
    return 0;
}
