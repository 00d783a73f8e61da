#include "core/lease/mac_proxy_owned_process_store.h"

// Process inspection reads the kernel's process table under /proc:
//   /proc/<pid>/stat     state ('Z' zombie) and start time in clock ticks after boot
//   /proc/<pid>/status   the effective user id ("Uid:" line, second column)
//   /proc/<pid>/comm     the short command name (15 bytes at most)
//   /proc/<pid>/exe      the executable; " (deleted)" marks a removed file, which is another
//                        executable than the one at that path now
//   /proc/<pid>/cmdline  the argument vector, NUL-terminated strings
//   /proc/<pid>/fd/*     "socket:[inode]" for each socket, matched against /proc/net/tcp
// Every file of one process is opened relative to one descriptor of its /proc directory. Such
// a descriptor keeps naming the process it was opened for: once that process is reaped the
// reads fail, even when its number has been given to a new process meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/lease/loopback_listener_owners.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/utf8.h"

namespace sentrel {
namespace {

constexpr std::size_t kPathBufferSize = 4096;
constexpr std::size_t kMaxArgumentArea = 1048575;
// The descriptor list is bounded as 1048064 bytes of 8-byte entries.
constexpr std::size_t kMaxDescriptors = 1048064 / 8;
// The largest process number Linux hands out, plus headroom for a list that grows while read.
constexpr std::size_t kMaxProcessEntries = 4194304 + 128;
// Linux keeps the first 15 bytes of the executable's file name as the command name.
constexpr std::size_t kCommandNameBytes = 15;
constexpr std::size_t kStatLimit = 4096;
// "State:" and "Uid:" come before the (possibly long) group list.
constexpr std::size_t kStatusPrefix = 4096;
constexpr std::size_t kBootStatLimit = std::size_t{1} << 20;

[[noreturn]] void failIdentity() {
    failLease(codes::kProcessIdentityUnverified);
}

// The path with symbolic links resolved; unchanged when it cannot be resolved (it does not
// exist), which then matches no running executable.
std::string resolvePath(const std::string& path) {
    if (path.empty()) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Up to `limit` bytes of an open file; `complete` tells whether the end was reached.
std::optional<std::string> readFd(int fd, std::size_t limit, bool* complete) {
    std::string text;
    char buffer[16384];
    *complete = false;
    while (text.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            *complete = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > limit) text.resize(limit);
    return text;
}

class ProcessDirectory {
public:
    explicit ProcessDirectory(std::int32_t pid) {
        if (pid <= 0) return;
        const std::string path = "/proc/" + std::to_string(pid);
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }
    ~ProcessDirectory() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessDirectory(const ProcessDirectory&) = delete;
    ProcessDirectory& operator=(const ProcessDirectory&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The whole file when it holds at most `limit` bytes.
    std::optional<std::string> readWhole(const char* name, std::size_t limit) const {
        bool complete = false;
        auto text = readFile(name, limit, &complete);
        if (!text || !complete) return std::nullopt;
        return text;
    }
    // At most the first `limit` bytes of the file.
    std::optional<std::string> readPrefix(const char* name, std::size_t limit) const {
        bool complete = false;
        return readFile(name, limit, &complete);
    }
    // The target of a link inside the directory, bounded like an executable path.
    std::optional<std::string> readLink(const char* name) const {
        if (fd_ < 0) return std::nullopt;
        return readLinkAt(fd_, name);
    }

    static std::optional<std::string> readLinkAt(int dirFd, const char* name) {
        char buffer[kPathBufferSize];
        const ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
        // A result that fills the buffer may have been cut short.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
        std::string_view text(buffer, static_cast<std::size_t>(n));
        text = text.substr(0, text.find('\0'));
        return std::string(text);
    }

private:
    std::optional<std::string> readFile(const char* name, std::size_t limit, bool* complete) const {
        if (fd_ < 0) return std::nullopt;
        const int fd = ::openat(fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        auto text = readFd(fd, limit, complete);
        ::close(fd);
        return text;
    }

    int fd_ = -1;
};

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> splitWhitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

// The value after "<key>:" on its own complete line of a "Key:\tvalue" file.
std::optional<std::string_view> statusField(std::string_view text, std::string_view key) {
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find('\n', position);
        if (end == std::string_view::npos) return std::nullopt;  // cut short by the bound
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

struct ShortInfo {
    char state = 0;
    std::uint32_t uid = 0;
};

struct BsdInfo {
    char state = 0;
    std::uint32_t uid = 0;
    std::string comm;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicros = 0;
};

bool isZombie(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// The state letter and the effective user id from the status file.
std::optional<ShortInfo> readShortInfo(const ProcessDirectory& dir) {
    const auto status = dir.readPrefix("status", kStatusPrefix);
    if (!status) return std::nullopt;
    const auto state = statusField(*status, "State");
    const auto uid = statusField(*status, "Uid");
    if (!state || !uid) return std::nullopt;
    const auto stateFields = splitWhitespace(*state);
    const auto uidFields = splitWhitespace(*uid);
    if (stateFields.empty() || stateFields[0].size() != 1 || uidFields.size() < 2) {
        return std::nullopt;
    }
    const auto effective = parseUnsigned(uidFields[1]);
    if (!effective || *effective > UINT32_MAX) return std::nullopt;
    return ShortInfo{stateFields[0][0], static_cast<std::uint32_t>(*effective)};
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<std::uint64_t> bootTime() {
    bool complete = false;
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto text = readFd(fd, kBootStatLimit, &complete);
    ::close(fd);
    if (!text) return std::nullopt;
    const std::string_view view(*text);
    const auto at = view.find("\nbtime ");
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + 7;
    const auto end = view.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    return parseUnsigned(view.substr(start, end - start));
}

// The full reading: state, user, command name and absolute start time. Nothing unless every
// part reads.
std::optional<BsdInfo> readBsdInfo(const ProcessDirectory& dir) {
    if (!dir.valid()) return std::nullopt;
    const auto stat = dir.readWhole("stat", kStatLimit);
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ..."; the command name may itself hold ')' and spaces.
    const std::string_view view(*stat);
    const auto close = view.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto fields = splitWhitespace(view.substr(close + 1));
    // fields[0] is the state (field 3 of the line), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    const auto ticks = parseUnsigned(fields[19]);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto boot = bootTime();
    if (!ticks || hz <= 0 || !boot) return std::nullopt;

    const auto shortInfo = readShortInfo(dir);
    const auto comm = dir.readPrefix("comm", 64);
    if (!shortInfo || !comm) return std::nullopt;

    BsdInfo info;
    info.state = fields[0][0];
    info.uid = shortInfo->uid;
    info.comm = comm->substr(0, comm->find('\n'));
    info.comm = info.comm.substr(0, std::min(info.comm.find('\0'), kCommandNameBytes));
    const auto perSecond = static_cast<std::uint64_t>(hz);
    info.startSeconds = *boot + *ticks / perSecond;
    info.startMicros = (*ticks % perSecond) * 1000000 / perSecond;
    return info;
}

// The numbers of all processes, in the order the table lists them; nothing when the table
// cannot be read.
std::optional<std::vector<std::int32_t>> listProcesses() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::vector<std::int32_t> pids;
    bool ok = true;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const auto number = parseUnsigned(entry->d_name);
        if (!number || *number == 0 || *number > INT32_MAX) continue;
        if (pids.size() >= kMaxProcessEntries) {
            ok = false;
            break;
        }
        pids.push_back(static_cast<std::int32_t>(*number));
    }
    ::closedir(dir);
    if (!ok) return std::nullopt;
    return pids;
}

// No process with the number exists, or it has exited and waits to be reaped (its argument
// area is then empty, which must not read as a live process hiding its arguments).
bool processGone(std::int32_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const ProcessDirectory dir(pid);
    const auto info = dir.valid() ? readShortInfo(dir) : std::nullopt;
    return info && isZombie(info->state);
}

// The socket inodes among the open descriptors; nothing when the list cannot be read whole or
// is longer than the bound.
std::optional<std::set<std::uint64_t>> socketInodes(const ProcessDirectory& dir) {
    if (!dir.valid()) return std::nullopt;
    const int fdDir = ::openat(dir.fd(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fdDir < 0) return std::nullopt;
    DIR* list = ::fdopendir(fdDir);
    if (list == nullptr) {
        ::close(fdDir);
        return std::nullopt;
    }
    std::set<std::uint64_t> inodes;
    std::size_t descriptors = 0;
    bool ok = true;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(list);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (!parseUnsigned(entry->d_name)) continue;
        if (++descriptors > kMaxDescriptors) {
            ok = false;
            break;
        }
        const auto target = ProcessDirectory::readLinkAt(::dirfd(list), entry->d_name);
        if (!target) continue;  // closed meanwhile
        const std::string_view text(*target);
        if (text.size() < 10 || text.substr(0, 8) != "socket:[" || text.back() != ']') continue;
        const auto inode = parseUnsigned(text.substr(8, text.size() - 9));
        if (inode) inodes.insert(*inode);
    }
    ::closedir(list);
    if (!ok || descriptors == 0) return std::nullopt;
    return inodes;
}

}  // namespace

std::optional<MacProxyOwnedProcessStore::Identity> MacProxyOwnedProcessStore::identity(
    std::int32_t pid) {
    const ProcessDirectory dir(pid);
    const auto info = readBsdInfo(dir);
    if (!info || info->uid != ::getuid()) return std::nullopt;
    if (isZombie(info->state)) return Identity{"", info->startSeconds, info->startMicros, true};
    const auto link = dir.readLink("exe");
    if (!link) return std::nullopt;
    return Identity{resolvePath(utf8::repair(*link)), info->startSeconds, info->startMicros, false};
}

MacProxyOwnedProcessStore::ArgumentMatch MacProxyOwnedProcessStore::argumentsMatch(
    std::int32_t pid, const std::string& config) {
    const ProcessDirectory dir(pid);
    const auto area = dir.readWhole("cmdline", kMaxArgumentArea);
    // An exited process (and a zombie) shows an empty area.
    if (!area || area->empty()) return ArgumentMatch::unreadable;
    // An area that does not end in NUL was rewritten by its process: not a core we started.
    if (area->back() != '\0') return ArgumentMatch::differs;
    std::vector<std::string_view> argv;
    std::size_t start = 0;
    for (std::size_t i = 0; i < area->size(); ++i) {
        if ((*area)[i] != '\0') continue;
        argv.emplace_back(area->data() + start, i - start);
        start = i + 1;
    }
    if (argv.size() != 4) return ArgumentMatch::differs;
    for (const auto argument : argv) {
        if (!utf8::isValid(argument)) return ArgumentMatch::unreadable;
    }
    // argv[0] is whatever the launcher chose; it is not compared.
    if (argv[1] == "run" && argv[2] == "-c" && argv[3] == config) return ArgumentMatch::matches;
    return ArgumentMatch::differs;
}

std::optional<MacProxyOwnedProcessStore::StartTime> MacProxyOwnedProcessStore::unreadableCandidate(
    std::int32_t pid, const std::string& executablePath) {
    const ProcessDirectory dir(pid);
    const auto info = readBsdInfo(dir);
    if (!info || info->uid != ::getuid() || isZombie(info->state)) return std::nullopt;
    // The name the path itself gives (symbolic links not resolved), cut as the kernel cuts it.
    const auto slash = executablePath.rfind('/');
    const std::string name =
        slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
    if (name.empty() || info->comm != name.substr(0, kCommandNameBytes)) return std::nullopt;
    return StartTime{info->startSeconds, info->startMicros};
}

MacProxyProcessRecord MacProxyOwnedProcessStore::capture(std::int32_t pid,
                                                         const std::string& executablePath,
                                                         const std::string& configPath) {
    const auto id = identity(pid);
    if (!id || id->zombie) failIdentity();
    if (id->path != resolvePath(executablePath)) failIdentity();
    if (argumentsMatch(pid, configPath) != ArgumentMatch::matches) failIdentity();
    return MacProxyProcessRecord{pid, id->seconds, id->micros, id->path, configPath};
}

MacProxyProcessMatch MacProxyOwnedProcessStore::match(const MacProxyProcessRecord& record) {
    // kill() with 0 or a negative number addresses a whole group; no record names one.
    if (record.pid <= 0) return MacProxyProcessMatch::unknown;
    const ProcessDirectory dir(record.pid);
    if (const auto info = readBsdInfo(dir)) {
        if (info->uid != ::getuid()) return MacProxyProcessMatch::replaced;
        if (isZombie(info->state)) return MacProxyProcessMatch::gone;
        if (info->startSeconds != record.startSeconds ||
            info->startMicros != record.startMicroseconds) {
            return MacProxyProcessMatch::replaced;
        }
        return MacProxyProcessMatch::owned;
    }
    if (const auto info = dir.valid() ? readShortInfo(dir) : std::nullopt) {
        if (info->uid != ::getuid()) return MacProxyProcessMatch::replaced;
        if (isZombie(info->state)) return MacProxyProcessMatch::gone;
    }
    if (::kill(record.pid, 0) == 0) return MacProxyProcessMatch::unknown;
    return errno == ESRCH ? MacProxyProcessMatch::gone : MacProxyProcessMatch::unknown;
}

bool MacProxyOwnedProcessStore::signal(const MacProxyProcessRecord& record,
                                       std::int32_t signalNumber) {
    if (record.pid <= 0) return false;
    // A process descriptor taken before the match keeps naming that process, so a number
    // reused between the match and the send cannot redirect the signal. Without descriptors
    // (an old kernel, a filter) the plain number serves, as it always did.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0));
    if (pidFd < 0 && errno == ESRCH) return false;  // already reaped: nothing to stop
    if (match(record) != MacProxyProcessMatch::owned) {
        if (pidFd >= 0) ::close(pidFd);
        return false;
    }
    int result = 0;
    if (pidFd >= 0) {
        result =
            static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signalNumber, nullptr, 0));
    } else {
        result = ::kill(record.pid, signalNumber);
    }
    const int error = errno;
    if (pidFd >= 0) ::close(pidFd);
    if (result == 0) return true;
    return error == ESRCH;
}

std::vector<MacProxyProcessRecord> MacProxyOwnedProcessStore::find(
    const MacProxyLaunchRecord& launch) {
    const auto pids = listProcesses();
    if (!pids || pids->empty()) failIdentity();
    const std::string expected = resolvePath(launch.executablePath);
    const auto uid = ::getuid();
    std::vector<MacProxyProcessRecord> found;
    for (const std::int32_t pid : *pids) {
        std::optional<std::string> link;
        {
            const ProcessDirectory dir(pid);
            const auto info = readBsdInfo(dir);
            if (info && info->uid == uid) {
                if (isZombie(info->state)) continue;
                link = dir.readLink("exe");
            }
        }
        if (!link) {
            // The executable cannot be read: only the short command name can tell.
            const auto candidate = unreadableCandidate(pid, launch.executablePath);
            if (!candidate) continue;
            switch (argumentsMatch(pid, launch.configPath)) {
                case ArgumentMatch::differs:
                    continue;
                case ArgumentMatch::unreadable:
                    failIdentity();
                case ArgumentMatch::matches:
                    found.push_back(MacProxyProcessRecord{
                        pid, candidate->seconds, candidate->micros, expected, launch.configPath});
                    continue;
            }
            continue;
        }
        if (resolvePath(utf8::repair(*link)) != expected) continue;
        switch (argumentsMatch(pid, launch.configPath)) {
            case ArgumentMatch::differs:
                continue;
            case ArgumentMatch::unreadable:
                if (processGone(pid)) continue;
                failIdentity();
            case ArgumentMatch::matches:
                break;
        }
        // Read everything a second time: the number may have changed hands between the reads.
        const auto id = identity(pid);
        if (!id || id->path != expected) failIdentity();
        if (argumentsMatch(pid, launch.configPath) != ArgumentMatch::matches) failIdentity();
        found.push_back(
            MacProxyProcessRecord{pid, id->seconds, id->micros, id->path, launch.configPath});
    }
    return found;
}

bool MacProxyOwnedProcessStore::ownsListeningSockets(std::int32_t pid,
                                                     const std::set<std::uint16_t>& ports) const {
    if (pid <= 0 || ports.empty() || ports.count(0) != 0) return false;
    const auto first = identity(pid);
    if (!first || first->zombie) return false;

    std::optional<std::set<std::uint64_t>> inodes;
    {
        const ProcessDirectory dir(pid);
        inodes = socketInodes(dir);
    }
    if (!inodes) return false;
    const auto table = readProcNetTable("/proc/net/tcp");
    if (!table) return false;
    const auto rows = parseProcNetTcp(*table, false);
    if (!rows) return false;
    std::set<std::uint16_t> listening;
    for (const auto& row : *rows) {
        const auto& a = row.localAddress;
        const bool loopback = a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
        if (row.state == kTcpStateListen && loopback && ports.count(row.localPort) != 0 &&
            inodes->count(row.inode) != 0) {
            listening.insert(row.localPort);
        }
    }
    if (listening != ports) return false;

    const auto second = identity(pid);
    if (!second || second->zombie) return false;
    return second->path == first->path && second->seconds == first->seconds &&
           second->micros == first->micros;
}

}  // namespace sentrel
