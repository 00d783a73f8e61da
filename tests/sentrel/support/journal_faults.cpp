/*
 * Puts a scripted layer in front of the real file calls. Each override reports its call to one
 * shared function, which logs it, looks for an armed rule and says whether to answer in place of
 * the system; if not, the call goes on to the base class. Rules are used once and then dropped,
 * while the log grows for the object's whole life. The free functions build fixed sample records,
 * look at directories and modes, and run a body in a forked child.
 */
#include "support/journal_faults.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/lease/mac_proxy_endpoint.h"

namespace sentrel::test {

const char* stepName(FileStep step) {
    switch (step) {
        case FileStep::openat: return "openat";
        case FileStep::mkdirat: return "mkdirat";
        case FileStep::fstat: return "fstat";
        case FileStep::fchmod: return "fchmod";
        case FileStep::flock: return "flock";
        case FileStep::read: return "read";
        case FileStep::write: return "write";
        case FileStep::fsync: return "fsync";
        case FileStep::renameat: return "renameat";
        case FileStep::unlinkat: return "unlinkat";
        case FileStep::close: return "close";
    }
    return "?";
}

void ScriptedFileOps::failNext(FileStep step, int error, int occurrence, std::string pathContains) {
    rules_.push_back({step, Kind::fail, occurrence, std::move(pathContains), error, {}});
}

void ScriptedFileOps::answerZeroNext(FileStep step, int occurrence) {
    rules_.push_back({step, Kind::zero, occurrence, {}, 0, {}});
}

void ScriptedFileOps::beforeNext(FileStep step, std::function<void()> action, int occurrence,
                                 std::string pathContains) {
    // The action does not replace the call: once it returns, the real call is made.
    rules_.push_back({step, Kind::action, occurrence, std::move(pathContains), 0, std::move(action)});
}

int ScriptedFileOps::calls(FileStep step) const {
    int count = 0;
    for (const auto& entry : log_) count += entry.first == step ? 1 : 0;
    return count;
}

int ScriptedFileOps::pathCalls(FileStep step, const std::string& text) const {
    int count = 0;
    for (const auto& entry : log_) {
        count += entry.first == step && entry.second.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// The call is logged before any rule is looked at, so failed calls count too. Rules are tried in
// the order they were armed and the first one due ends the search; rules behind it do not count
// that call. With an occurrence of 3, `remaining` goes 3, 2, 1, 0 over three matching calls and
// the third is the one hit. A rule with a path filter never matches a step that passes no path.
int ScriptedFileOps::intervene(FileStep step, const char* path) {
    log_.emplace_back(step, path != nullptr ? path : "");
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->step != step) continue;
        if (!it->pathContains.empty() && (path == nullptr || std::string(path).find(it->pathContains) == std::string::npos)) {
            continue;
        }
        if (--it->remaining > 0) continue;
        // The rule leaves the list before its action runs, because the action may arm new rules or
        // make file calls itself, and both can change the vector the iterator points into.
        Rule rule = std::move(*it);
        rules_.erase(it);
        switch (rule.kind) {
            case Kind::fail:
                errno = rule.error;
                return 1;
            case Kind::zero:
                return 0;
            case Kind::action:
                rule.action();
                return -1;
        }
    }
    return -1;
}

int ScriptedFileOps::openat(int dirfd, const char* path, int flags, mode_t mode) {
    if (const int how = intervene(FileStep::openat, path); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::openat(dirfd, path, flags, mode);
}

int ScriptedFileOps::mkdirat(int dirfd, const char* path, mode_t mode) {
    if (const int how = intervene(FileStep::mkdirat, path); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::mkdirat(dirfd, path, mode);
}

int ScriptedFileOps::fstat(int fd, struct stat* status) {
    if (const int how = intervene(FileStep::fstat, nullptr); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::fstat(fd, status);
}

int ScriptedFileOps::fchmod(int fd, mode_t mode) {
    if (const int how = intervene(FileStep::fchmod, nullptr); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::fchmod(fd, mode);
}

int ScriptedFileOps::flock(int fd, int operation) {
    if (const int how = intervene(FileStep::flock, nullptr); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::flock(fd, operation);
}

ssize_t ScriptedFileOps::read(int fd, void* buffer, size_t count) {
    if (const int how = intervene(FileStep::read, nullptr); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::read(fd, buffer, count);
}

ssize_t ScriptedFileOps::write(int fd, const void* buffer, size_t count) {
    if (const int how = intervene(FileStep::write, nullptr); how >= 0) return how == 1 ? -1 : 0;
    // Interruptions count down only on writes that no rule answered. The cap comes last: with a
    // cap of 4, a caller writing 10 bytes in a loop gets 4, 4 and then 2.
    if (interruptions_ > 0) {
        --interruptions_;
        errno = EINTR;
        return -1;
    }
    if (writeCap_ != 0 && count > writeCap_) count = writeCap_;
    return FileOps::write(fd, buffer, count);
}

int ScriptedFileOps::fsync(int fd) {
    if (const int how = intervene(FileStep::fsync, nullptr); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::fsync(fd);
}

int ScriptedFileOps::renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    // A path filter is held against the new name, not the old one.
    if (const int how = intervene(FileStep::renameat, newpath); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::renameat(olddirfd, oldpath, newdirfd, newpath);
}

int ScriptedFileOps::unlinkat(int dirfd, const char* path, int flags) {
    if (const int how = intervene(FileStep::unlinkat, path); how >= 0) return how == 1 ? -1 : 0;
    return FileOps::unlinkat(dirfd, path, flags);
}

int ScriptedFileOps::close(int fd) {
    // A close is always made, so a failed one does not leak the descriptor.
    const int how = intervene(FileStep::close, nullptr);
    const int result = FileOps::close(fd);
    if (how == 1) {
        // Set after the real close, which may have changed errno; the error is EIO whatever number
        // the rule carries.
        errno = EIO;
        return -1;
    }
    return result;
}

MacProxyHelperPeer samplePeer(std::string connectionID) {
    MacProxyHelperPeer peer;
    peer.uid = 501;
    peer.auditSession = 100007;
    peer.connectionID = std::move(connectionID);
    return peer;
}

MacProxyLeaseJournal sampleLease(std::string sessionId) {
    MacProxyLeaseJournal lease;
    lease.sessionId = std::move(sessionId);
    for (const auto protocol : kMacProxyProtocols) {
        MacProxyLeaseEntry entry;
        // The suffix is the number of entries so far, so the first entry's id ends in 0 and the
        // next in 1.
        entry.serviceId = "8E1B3C2A-0000-4000-8000-00000000000" + std::to_string(lease.entries.size());
        entry.protocolName = std::string(protocol);
        entry.baseline = MacProxyEndpoint{0, std::string("proxy.example"), 3128};
        entry.owned = MacProxyEndpoint::zorv(protocol);
        lease.entries.push_back(entry);
    }
    return lease;
}

MacProxyLeaseJournal sampleLeaseWithProcess(std::string sessionId) {
    MacProxyLeaseJournal lease = sampleLease(std::move(sessionId));
    lease.process = MacProxyProcessRecord{4242, 1765000000, 123456, "/opt/core/bin/core", "/run/core/config.json"};
    lease.launch = MacProxyLaunchRecord{"/opt/core/bin/core", "/run/core/config.json"};
    return lease;
}

// A field added to the record must be compared here too, or a difference in it goes unnoticed.
bool sameLease(const MacProxyLeaseJournal& a, const MacProxyLeaseJournal& b) {
    return a.version == b.version && a.sessionId == b.sessionId && a.entries == b.entries &&
           a.process == b.process && a.launch == b.launch;
}

std::set<std::string> directoryNames(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened gives the same empty set as an empty one.
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

int modeOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

int runInChild(const std::function<int()>& body, bool asNobody) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int status = 100;
        // Groups go first and the user last, since a process that has given up root may no longer
        // change its groups. Status 101 means the drop failed and 102 that the body threw, so a
        // body should return neither.
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(101);
        }
        try {
            status = body();
        } catch (...) {
            status = 102;
        }
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(status);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sentrel::test
