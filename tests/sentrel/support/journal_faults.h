#pragma once
// Support for the journal store tests: a file-system seam that runs the real calls but can fail
// or interrupt any single one of them, sample records, and small process and directory helpers.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/lease/mac_proxy_lease_records.h"
#include "core/transport/mac_proxy_helper_wire.h"

namespace sentrel::test {

enum class FileStep { openat, mkdirat, fstat, fchmod, flock, read, write, fsync, renameat, unlinkat, close };
const char* stepName(FileStep step);

// The real system calls, with scripted interventions. A rule picks the n-th call of a step
// counted from when the rule was armed (only calls whose path contains `pathContains`, when
// given), and either fails it with an errno without making it, makes it answer 0 (a write that
// writes nothing), or runs an action first (which may end the process to stand for a crash).
class ScriptedFileOps : public FileOps {
public:
    void failNext(FileStep step, int error, int occurrence = 1, std::string pathContains = {});
    void answerZeroNext(FileStep step, int occurrence = 1);
    void beforeNext(FileStep step, std::function<void()> action, int occurrence = 1,
                    std::string pathContains = {});
    // Every write writes at most `bytes` bytes (0: no cap).
    void capWrites(std::size_t bytes) { writeCap_ = bytes; }
    // The next `count` writes fail with EINTR before writing.
    void interruptWrites(int count) { interruptions_ = count; }

    int calls(FileStep step) const;
    // Calls of a path-taking step whose path contains `text`.
    int pathCalls(FileStep step, const std::string& text) const;

    int openat(int dirfd, const char* path, int flags, mode_t mode) override;
    int mkdirat(int dirfd, const char* path, mode_t mode) override;
    int fstat(int fd, struct stat* status) override;
    int fchmod(int fd, mode_t mode) override;
    int flock(int fd, int operation) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* buffer, size_t count) override;
    int fsync(int fd) override;
    int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) override;
    int unlinkat(int dirfd, const char* path, int flags) override;
    int close(int fd) override;

private:
    enum class Kind { fail, zero, action };
    struct Rule {
        FileStep step;
        Kind kind;
        int remaining;
        std::string pathContains;
        int error = 0;
        std::function<void()> action;
    };
    // The intervention for this call: 1 = answer -1 with errno set, 0 = answer 0, -1 = none.
    int intervene(FileStep step, const char* path);

    std::vector<Rule> rules_;
    std::vector<std::pair<FileStep, std::string>> log_;
    std::size_t writeCap_ = 0;
    int interruptions_ = 0;
};

// Two session identifiers for journals written one after the other, and the journals' size bound.
inline constexpr const char* kOldSession = "0F6A1C9E-5B7D-4E21-9A3C-1D2E3F405162";
inline constexpr const char* kNewSession = "7C2D9E10-3A4B-4C5D-8E6F-708192A3B4C5";
inline constexpr std::size_t kMiB = 1048576;

MacProxyHelperPeer samplePeer(std::string connectionID = "connection-1");
// A lease with one entry per protocol for one service (no process or launch record).
MacProxyLeaseJournal sampleLease(std::string sessionId);
// The same with a process and a launch record, as the in-process mode keeps them.
MacProxyLeaseJournal sampleLeaseWithProcess(std::string sessionId);
// Field-by-field equality (the journal record defines none).
bool sameLease(const MacProxyLeaseJournal& a, const MacProxyLeaseJournal& b);

// The names in a directory, without "." and "..".
std::set<std::string> directoryNames(const std::string& path);
// Permission bits of a path (not following a final symbolic link), or -1.
int modeOf(const std::string& path);
// Runs `body` in a forked child (as uid and gid 65534 when `asNobody`) and answers its exit
// status, or -1 when it did not exit normally. The child leaves with _exit.
int runInChild(const std::function<int()>& body, bool asNobody = false);

}  // namespace sentrel::test
