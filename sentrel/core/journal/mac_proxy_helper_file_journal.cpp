#include "core/journal/mac_proxy_helper_file_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/json_fields.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"

namespace sentrel {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kMaxConnectionIDBytes = 256;

// Closes the descriptor it holds when it goes away, unless released first.
class Descriptor {
public:
    Descriptor(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ops_.close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    FileOps& ops_;
    int fd_;
};

std::vector<std::string> pathPieces(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start) pieces.push_back(path.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

// Walks from "/" to the journal directory one piece at a time, never following a symbolic
// link, creating missing pieces with mode 0700, and answers the open last directory. Each
// directory must belong to root or to the running user; outside the unprivileged mode none may
// belong to anyone but root or be writable by group or others, and the last one must be the
// running user's alone.
int openJournalDirectory(FileOps& ops, const std::string& path, bool unprivileged, uid_t euid) {
    if (path.empty() || path.front() != '/' || path == "/" || (unprivileged && euid == 0)) {
        failLease(codes::kHelperJournalInvalid);
    }
    const std::vector<std::string> pieces = pathPieces(path);
    // A path made only of slashes names "/" itself, which would be used unexamined.
    if (pieces.empty()) failLease(codes::kHelperJournalInvalid);

    int parent = ops.openat(AT_FDCWD, "/", kDirectoryFlags, 0);
    if (parent < 0) failLease(codes::kJournalWriteFailed);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const auto fail = [&](std::string_view code) {
            ops.close(parent);
            failLease(code);
        };
        if (piece == "." || piece == "..") fail(codes::kHelperJournalInvalid);
        int fd = ops.openat(parent, piece.c_str(), kDirectoryFlags, 0);
        if (fd < 0 && errno == ENOENT) {
            if (ops.mkdirat(parent, piece.c_str(), 0700) != 0 && errno != EEXIST) {
                fail(codes::kJournalWriteFailed);
            }
            fd = ops.openat(parent, piece.c_str(), kDirectoryFlags, 0);
        }
        if (fd < 0) fail(codes::kHelperJournalInvalid);
        ops.close(parent);
        parent = fd;

        struct stat status {};
        if (ops.fstat(parent, &status) != 0) fail(codes::kHelperJournalInvalid);
        if (status.st_uid != 0 && status.st_uid != euid) fail(codes::kHelperJournalInvalid);
        if (!unprivileged && (status.st_uid != 0 || (status.st_mode & 022) != 0)) {
            fail(codes::kHelperJournalDirectoryUntrusted);
        }
        if (i + 1 == pieces.size() && (status.st_uid != euid || (status.st_mode & 077) != 0)) {
            fail(codes::kHelperJournalInvalid);
        }
    }
    return parent;
}

// The lock file and the journal file: the running user's own single-linked regular file that
// nobody else may touch, within the size bound.
bool passesFileCheck(FileOps& ops, int fd, uid_t ownerUID) {
    if (fd < 0) return false;
    struct stat status {};
    if (ops.fstat(fd, &status) != 0) return false;
    return status.st_uid == ownerUID && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
           status.st_nlink == 1 && status.st_size >= 0 &&
           static_cast<std::uint64_t>(status.st_size) <= MacProxyHelperFileJournal::kMaxBytes;
}

// Opens, checks and locks the lock file; the answer holds the lock.
int takeLock(FileOps& ops, int directoryFD, uid_t ownerUID) {
    Descriptor lock(ops, ops.openat(directoryFD, MacProxyHelperFileJournal::kLockFilename,
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!passesFileCheck(ops, lock.get(), ownerUID)) failLease(codes::kHelperJournalFileInvalid);
    if (ops.flock(lock.get(), LOCK_EX | LOCK_NB) != 0) failLease(codes::kOwnerBusy);
    return lock.release();
}

bool isTemporaryName(std::string_view name) {
    const std::string_view prefix = MacProxyHelperFileJournal::kTemporaryPrefix;
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
           isCanonicalUuidText(name.substr(prefix.size()));
}

// A save that a crash cut short leaves its temporary file behind. Nothing ever reads one, and
// while the lock is held no other save can be writing one, so each is removed here: only a name
// of exactly the temporary form that is the store owner's own single-linked private regular file
// (the file check of the journal itself). A symbolic link is looked at, never through, and stays,
// as does every other kind of entry, another owner's file and any other name. Nobody but the
// owner can change the directory, so the entry checked is the entry removed. Best effort: a file
// that cannot be removed stays and never stops the start-up.
void removeLeftTemporaryFiles(FileOps& ops, int directoryFD, uid_t ownerUID) {
    const int listing = ops.openat(directoryFD, ".", kDirectoryFlags, 0);
    if (listing < 0) return;
    DIR* const entries = fdopendir(listing);
    if (entries == nullptr) {
        ops.close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(entries)) {
        if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(entries);  // closes `listing`
    for (const auto& name : names) {
        Descriptor file(ops, ops.openat(directoryFD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!passesFileCheck(ops, file.get(), ownerUID)) continue;
        ops.unlinkat(directoryFD, name.c_str(), 0);
    }
}

struct Envelope {
    std::int64_t version = 0;
    MacProxyHelperPeer owner;
    MacProxyLeaseJournal lease;
};

const nlohmann::ordered_json& envelopeKey(const nlohmann::ordered_json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) throw MacProxyDecodeError(std::string("missing key: ") + key);
    return *it;
}

Envelope decodeEnvelope(const std::string& data) {
    const auto json = json_fields::parseDocument(data);
    if (!json.is_object()) throw MacProxyDecodeError("journal envelope is not an object");
    Envelope envelope;
    const auto& version = envelopeKey(json, "version");
    if (version.is_number_unsigned()) {
        if (version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw MacProxyDecodeError("out of range: version");
        }
        envelope.version = static_cast<std::int64_t>(version.get<std::uint64_t>());
    } else if (version.is_number_integer()) {
        envelope.version = version.get<std::int64_t>();
    } else {
        throw MacProxyDecodeError("not an integer: version");
    }
    envelope.owner = peerFromJson(envelopeKey(json, "owner"));
    envelope.lease = leaseJournalFromJson(envelopeKey(json, "lease"));
    return envelope;
}

void checkEnvelope(const Envelope& envelope) {
    const std::size_t idBytes = envelope.owner.connectionID.size();
    if (envelope.version != 1 || idBytes == 0 || idBytes > kMaxConnectionIDBytes ||
        envelope.lease.process || envelope.lease.launch) {
        failLease(codes::kHelperJournalEnvelopeInvalid);
    }
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Renames the journal file, whatever it is (rename never follows a link), to a fresh
// ".rejected-" name, never over an existing entry, and flushes the directory.
std::optional<std::string> renameJournalAside(FileOps& ops, int directoryFD) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name;
        try {
            name = std::string(MacProxyHelperFileJournal::kFilename) +
                   MacProxyHelperFileJournal::kRejectedInfix + utcStamp() + "-" +
                   randomUuidText().substr(0, 8);
        } catch (const std::runtime_error&) {
            failLease(codes::kJournalWriteFailed);
        }
        // renameat replaces its target; an earlier quarantined journal must never be lost.
        const int probe = ops.openat(directoryFD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (probe >= 0) {
            ops.close(probe);
            continue;
        }
        if (errno != ENOENT) continue;
        if (ops.renameat(directoryFD, MacProxyHelperFileJournal::kFilename, directoryFD, name.c_str()) != 0) {
            if (errno == ENOENT) return std::nullopt;
            failLease(codes::kJournalWriteFailed);
        }
        if (ops.fsync(directoryFD) != 0) failLease(codes::kJournalWriteFailed);
        return name;
    }
    failLease(codes::kJournalWriteFailed);
}

bool concernsJournalFile(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacProxyLeaseError&) {
        return true;
    } catch (const MacProxyDecodeError&) {
        return true;
    } catch (const nlohmann::json::exception&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

MacProxyHelperJournalRejected::MacProxyHelperJournalRejected(std::exception_ptr cause)
    : cause_(std::move(cause)), message_(messageOf(cause_)) {}

MacProxyHelperFileJournal::MacProxyHelperFileJournal(const std::string& directory,
                                                     bool allowUnprivilegedTestDirectory,
                                                     std::shared_ptr<FileOps> ops)
    : ops_(std::move(ops)), ownerUID_(geteuid()) {
    directoryFD_ = openJournalDirectory(*ops_, directory, allowUnprivilegedTestDirectory, ownerUID_);
    try {
        lockFD_ = takeLock(*ops_, directoryFD_, ownerUID_);
        removeLeftTemporaryFiles(*ops_, directoryFD_, ownerUID_);
        readJournal();
    } catch (...) {
        // Closing the lock file drops the lock; the files stay as they are.
        if (lockFD_ >= 0) ops_->close(lockFD_);
        ops_->close(directoryFD_);
        lockFD_ = -1;
        directoryFD_ = -1;
        throw;
    }
}

void MacProxyHelperFileJournal::readJournal() {
    Descriptor file(*ops_, ops_->openat(directoryFD_, kFilename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (file.get() < 0 && errno == ENOENT) return;
    try {
        if (file.get() < 0) failLease(codes::kJournalReadFailed);
        if (!passesFileCheck(*ops_, file.get(), ownerUID_)) failLease(codes::kHelperJournalFileInvalid);
        const std::string data = readBounded(*ops_, file.get(), kMaxBytes);
        if (data.size() > kMaxBytes) failLease(codes::kHelperJournalInvalid);
        Envelope envelope = decodeEnvelope(data);
        checkEnvelope(envelope);
        owner_ = std::move(envelope.owner);
        currentLease_ = std::move(envelope.lease);
    } catch (...) {
        auto error = std::current_exception();
        if (!concernsJournalFile(error)) throw;
        throw MacProxyHelperJournalRejected(error);
    }
}

MacProxyHelperFileJournal::~MacProxyHelperFileJournal() {
    if (lockFD_ >= 0) {
        ops_->flock(lockFD_, LOCK_UN);
        ops_->close(lockFD_);
    }
    if (directoryFD_ >= 0) ops_->close(directoryFD_);
}

std::optional<MacProxyLeaseJournal> MacProxyHelperFileJournal::load() { return currentLease_; }

void MacProxyHelperFileJournal::save(const MacProxyLeaseJournal& journal) {
    if (!owner_ || journal.process || journal.launch) failLease(codes::kHelperJournalInvalid);
    nlohmann::ordered_json envelope;
    envelope["version"] = 1;
    envelope["owner"] = toJson(*owner_);
    envelope["lease"] = toJson(journal);
    const std::string data = envelope.dump();
    if (data.size() > kMaxBytes) failLease(codes::kHelperJournalInvalid);

    FileReplacement replacement;
    replacement.directoryFD = directoryFD_;
    replacement.name = kFilename;
    try {
        replacement.temporaryName = kTemporaryPrefix + randomUuidText();
    } catch (const std::runtime_error&) {
        failLease(codes::kJournalWriteFailed);
    }
    // A failed directory flush comes after the rename: the new journal is on disk, yet the save
    // fails and memory keeps the previous lease.
    if (!replaceFileAtomically(*ops_, replacement, data)) failLease(codes::kJournalWriteFailed);
    currentLease_ = journal;
}

void MacProxyHelperFileJournal::remove() {
    if (ops_->unlinkat(directoryFD_, kFilename, 0) != 0 && errno != ENOENT) {
        failLease(codes::kJournalWriteFailed);
    }
    if (ops_->fsync(directoryFD_) != 0) failLease(codes::kJournalWriteFailed);
    currentLease_.reset();
    owner_.reset();
}

std::optional<std::string> MacProxyHelperFileJournal::quarantine(const std::string& directory,
                                                                 bool allowUnprivilegedTestDirectory,
                                                                 std::shared_ptr<FileOps> ops) {
    const uid_t euid = geteuid();
    Descriptor directoryFD(*ops, openJournalDirectory(*ops, directory, allowUnprivilegedTestDirectory, euid));
    Descriptor lock(*ops, takeLock(*ops, directoryFD.get(), euid));
    auto name = renameJournalAside(*ops, directoryFD.get());
    ops->flock(lock.get(), LOCK_UN);
    return name;
}

std::optional<std::string> MacProxyHelperFileJournal::quarantineCurrent() {
    auto name = renameJournalAside(*ops_, directoryFD_);
    owner_.reset();
    currentLease_.reset();
    return name;
}

MacProxyProcessRecord MacProxyHelperNoProcesses::capture(std::int32_t, const std::string&,
                                                         const std::string&) {
    failLease(codes::kHelperProcessOperationRefused);
}

MacProxyProcessMatch MacProxyHelperNoProcesses::match(const MacProxyProcessRecord&) {
    return MacProxyProcessMatch::unknown;
}

bool MacProxyHelperNoProcesses::signal(const MacProxyProcessRecord&, std::int32_t) { return false; }

std::vector<MacProxyProcessRecord> MacProxyHelperNoProcesses::find(const MacProxyLaunchRecord&) {
    failLease(codes::kHelperProcessOperationRefused);
}

}  // namespace sentrel
