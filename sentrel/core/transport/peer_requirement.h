#pragma once
// The caller check of the helper's local service. A requirement text names the code-signing
// identifier and team a caller must carry; on this system they are bound to concrete programs
// by a root-owned configuration file:
//
//   {"identifier": "com.velmarshnetworks.pellaroApp", "team": "MWQ3R8XJN5",
//    "executables": [{"path": "/abs/path", "sha256": "<hex>"}], "uids": [0, 501]}
//
// ("uids" is optional). A peer meets the requirement when its uid is allowed, the program it
// runs is one of the listed paths, that file's SHA-256 digest is the listed one, and the
// process is still the one that connected (same start time, so a reused pid does not pass).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sentrel {

// SHA-256 digests of executable files, remembered per file version (device, inode, size and
// both change times), so that a caller's program is hashed once, not on every message.
class ExecutableDigestCache {
public:
    // Lower-case hexadecimal digest of the open file, or none when it cannot be read.
    std::optional<std::string> digestOf(int fd);

private:
    using Key = std::tuple<dev_t, ino_t, off_t, long long, long long>;
    std::mutex lock_;
    std::map<Key, std::string> digests_;
};

// Lower-case hexadecimal SHA-256 of everything readable from the descriptor's current offset.
std::optional<std::string> sha256HexOfDescriptor(int fd);

// Facts about a running process, read from /proc.
std::optional<unsigned long long> processStartTime(pid_t pid);
std::optional<std::string> processExecutablePath(pid_t pid);
// The digest of the program the process runs (opened through the process, not by path).
std::optional<std::string> processExecutableDigest(pid_t pid, ExecutableDigestCache& digests);
// The audit (login) session of the process, 0 when it cannot be read.
std::uint32_t processAuditSession(pid_t pid);

// A descriptor that refers to the connecting process itself (from the socket), closed with the
// last copy. While that process lives its pid cannot name another process.
class PeerProcessHandle {
public:
    explicit PeerProcessHandle(int pidfd) : pidfd_(pidfd) {}
    ~PeerProcessHandle();
    PeerProcessHandle(const PeerProcessHandle&) = delete;
    PeerProcessHandle& operator=(const PeerProcessHandle&) = delete;
    // The connecting process has not ended.
    bool alive() const;

private:
    int pidfd_;
};

// One caller as admitted.
struct VerifiedPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    unsigned long long startTime = 0;
    std::uint32_t auditSession = 0;
    // None on kernels that cannot give one; the start time then stands in.
    std::shared_ptr<const PeerProcessHandle> process;
};

class PeerRequirement {
public:
    struct Executable {
        std::string path;
        std::string sha256;  // lower-case hexadecimal
    };

    // Binds the requirement text to the programs of the configuration file. None when the file
    // is missing, not a regular file owned by root, writable by group or others, malformed, or
    // names another identifier or team than the requirement text.
    static std::optional<PeerRequirement> install(std::string_view requirementText, const std::string& configurationFile,
                                                  std::shared_ptr<ExecutableDigestCache> digests = {});

    // Checks the process at the other end of a connected socket; none when it does not qualify.
    std::optional<VerifiedPeer> admit(int fd) const;
    // Checks again that the admitted process still runs an allowed program.
    bool stillSatisfiedBy(const VerifiedPeer& peer) const;

    const std::string& identifier() const { return identifier_; }
    const std::string& team() const { return team_; }

private:
    bool runsAllowedProgram(pid_t pid, unsigned long long startTime) const;

    std::string identifier_;
    std::string team_;
    std::vector<Executable> executables_;
    std::optional<std::set<uid_t>> uids_;
    std::shared_ptr<ExecutableDigestCache> digests_;
};

}  // namespace sentrel
