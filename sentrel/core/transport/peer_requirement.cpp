/*
 * Decides whether the process at the other end of a local socket may use the service. Installing
 * reads a requirement text and a root-owned JSON file, which must name the same identifier and
 * team, and yields the allowed executables and, optionally, the allowed users. Admission then
 * takes the caller's credentials from the socket and checks the user, the program's path and
 * SHA-256 digest through /proc, and that the pid still means the same process. The resulting peer
 * record can be checked again later with the same steps. Digests go through a mutex-guarded cache
 * that several requirements may share. Failures come back as empty results, which the checks treat
 * as refusal.
 */
#include "core/transport/peer_requirement.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/transport/xpc/seqpacket.h"

namespace sentrel {
namespace {

constexpr std::size_t kMaxConfigurationBytes = 1 << 20;
constexpr std::size_t kMaxCachedDigests = 64;

// Takes the pid at the moment of the call, so two paths built for one pid may reach different
// processes if the pid is reused in between.
std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The whole content of an open file, closed afterwards; nothing when it cannot be read or holds
// more than `limit` bytes.
std::optional<std::string> readAllAndClose(int fd, std::size_t limit) {
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The error test comes first because a negative count must not reach the cast. Content of
        // exactly `limit` bytes passes; one byte more is refused rather than cut short.
        if (n < 0 || content.size() + static_cast<std::size_t>(n) > limit) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return content;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return readAllAndClose(fd, limit);
}

// The configuration only counts when root alone could have written it.
std::optional<std::string> readTrustedConfiguration(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
    // below use the open descriptor, so they describe the same file that is then read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // The mask 022 covers the write bits of group and others: mode 0644 passes, 0664 does not. The
    // size test refuses early; the limit given to the read still holds if the file grows
    // afterwards.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0 ||
        status.st_size > static_cast<off_t>(kMaxConfigurationBytes)) {
        close(fd);
        return std::nullopt;
    }
    return readAllAndClose(fd, kMaxConfigurationBytes);
}

bool isLowerHexDigest(const std::string& text) {
    // A SHA-256 digest is 32 bytes, written as two hex digits each.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Changes ASCII letters only, whatever the locale, so digests configured in upper case compare
// equal to the lower-case text computed here.
std::string lowered(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The identifier and the signing team that a requirement text names.
std::optional<std::pair<std::string, std::string>> parseRequirement(std::string_view text) {
    static const std::regex identifier(R"re(identifier "([^"]+)")re");
    static const std::regex team(R"re(certificate leaf\[subject\.OU\] = "([^"]+)")re");
    // The match results point into this string, so it must be a named copy that outlives both
    // searches. The first occurrence of each pattern counts and the rest of the text is ignored:
    // identifier "a.b" with certificate leaf[subject.OU] = "T1" gives the pair a.b and T1.
    const std::string subject(text);
    std::smatch identifierMatch, teamMatch;
    if (!std::regex_search(subject, identifierMatch, identifier) || !std::regex_search(subject, teamMatch, team)) {
        return std::nullopt;
    }
    return std::make_pair(identifierMatch[1].str(), teamMatch[1].str());
}

}  // namespace

// Hashes from the descriptor's current offset to the end and leaves it open, so the caller should
// pass a freshly opened one. An empty file still yields a digest, that of zero bytes.
std::optional<std::string> sha256HexOfDescriptor(int fd) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return std::nullopt;
    std::optional<std::string> result;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
        bool ok = true;
        std::string buffer(1 << 16, '\0');
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n)) != 1) {
                ok = false;
                break;
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (ok && EVP_DigestFinal_ex(context, digest, &length) == 1) {
            std::string hex;
            // Two hex digits and the terminating zero that snprintf writes.
            char pair[3];
            for (unsigned int i = 0; i < length; ++i) {
                std::snprintf(pair, sizeof pair, "%02x", digest[i]);
                hex += pair;
            }
            result = hex;
        }
    }
    EVP_MD_CTX_free(context);
    return result;
}

std::optional<std::string> ExecutableDigestCache::digestOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // Identifies the file's content without reading it. The change time is included because
    // setting a file's modification time back still updates it. Times are joined into nanoseconds:
    // 5 s and 7 ns become 5000000007.
    const Key key{status.st_dev, status.st_ino, status.st_size,
                  static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec,
                  static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec};
    {
        // Held for the lookup only, so a long hash does not block other threads. Two threads may
        // then hash the same file at once, and the later one stores the same key again.
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = digests_.find(key);
        if (it != digests_.end()) return it->second;
    }
    auto digest = sha256HexOfDescriptor(fd);
    if (!digest) return std::nullopt;
    // The file may have changed while it was read; such a digest is not remembered.
    struct stat after {};
    if (fstat(fd, &after) != 0 || after.st_size != status.st_size || after.st_mtim.tv_sec != status.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != status.st_mtim.tv_nsec || after.st_ctim.tv_sec != status.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != status.st_ctim.tv_nsec) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Keeps the cache bounded by dropping everything at 64 entries; the cost is only that files
    // are hashed again.
    if (digests_.size() >= kMaxCachedDigests) digests_.clear();
    digests_[key] = *digest;
    return digest;
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
    const auto stat = readSmallFile(procPath(pid, "stat"), 4096);
    if (!stat) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields after it are plain.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t position = close + 1;
    // Field 3 (the state) follows the name; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        while (position < stat->size() && (*stat)[position] == ' ') ++position;
        const auto end = stat->find(' ', position);
        if (field == 22) {
            const std::string value = stat->substr(position, end == std::string::npos ? std::string::npos : end - position);
            if (value.empty()) return std::nullopt;
            try {
                std::size_t used = 0;
                const unsigned long long result = std::stoull(value, &used);
                // stoull accepts a sign, as in "-1", and stops quietly at trailing text; both are
                // refused here so that only plain digits count.
                if (used != value.size() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
                return result;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        if (end == std::string::npos) return std::nullopt;
        position = end;
    }
    return std::nullopt;
}

std::optional<std::string> processExecutablePath(pid_t pid) {
    const std::string link = procPath(pid, "exe");
    std::string buffer(4096, '\0');
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink neither terminates its result nor reports truncation, so a result that fills the
    // buffer is treated as possibly cut. When the running file has been unlinked, Linux adds "
    // (deleted)" to the link text, which then no longer equals a configured path.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<std::string> processExecutableDigest(pid_t pid, ExecutableDigestCache& digests) {
    // Opening this link reaches the file the process is running, even if another file now stands
    // at its path.
    const int fd = open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto digest = digests.digestOf(fd);
    close(fd);
    return digest;
}

// Returns 0 for a missing, empty, unparsable or too large value, so callers cannot tell these from
// a session numbered 0.
std::uint32_t processAuditSession(pid_t pid) {
    const auto text = readSmallFile(procPath(pid, "sessionid"), 64);
    if (!text || text->empty()) return 0;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(*text, &used);
        if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<PeerRequirement> PeerRequirement::install(std::string_view requirementText,
                                                        const std::string& configurationFile,
                                                        std::shared_ptr<ExecutableDigestCache> digests) {
    const auto named = parseRequirement(requirementText);
    if (!named) return std::nullopt;
    const auto content = readTrustedConfiguration(configurationFile);
    if (!content) return std::nullopt;
    PeerRequirement requirement;
    try {
        const auto json = json_fields::parseDocument(*content);
        if (!json.is_object()) return std::nullopt;
        // at() throws when a key is missing; the handler below turns that into a failed
        // installation, as it does for malformed JSON.
        const auto& identifier = json.at("identifier");
        const auto& team = json.at("team");
        const auto& executables = json.at("executables");
        if (!identifier.is_string() || !team.is_string() || !executables.is_array() || executables.empty()) {
            return std::nullopt;
        }
        requirement.identifier_ = identifier.get<std::string>();
        requirement.team_ = team.get<std::string>();
        if (requirement.identifier_ != named->first || requirement.team_ != named->second) return std::nullopt;
        for (const auto& entry : executables) {
            if (!entry.is_object()) return std::nullopt;
            const auto& path = entry.at("path");
            const auto& sha256 = entry.at("sha256");
            if (!path.is_string() || !sha256.is_string()) return std::nullopt;
            Executable executable{path.get<std::string>(), lowered(sha256.get<std::string>())};
            // Paths must be absolute because they are compared as plain text with the absolute
            // path that /proc reports.
            if (executable.path.empty() || executable.path.front() != '/' || !isLowerHexDigest(executable.sha256)) {
                return std::nullopt;
            }
            requirement.executables_.push_back(std::move(executable));
        }
        // Without "uids" the user is not restricted. An empty array is different: it installs an
        // empty set, which admits nobody.
        if (const auto uids = json.find("uids"); uids != json.end()) {
            if (!uids->is_array()) return std::nullopt;
            std::set<uid_t> allowed;
            for (const auto& uid : *uids) {
                // Negative and fractional numbers are not unsigned and fail; 4294967296 fails as
                // one above the 32-bit maximum, before the cast could wrap it to 0.
                if (!uid.is_number_unsigned() || uid.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
                    return std::nullopt;
                }
                allowed.insert(static_cast<uid_t>(uid.get<std::uint64_t>()));
            }
            requirement.uids_ = std::move(allowed);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Ensures a cache exists, since the program check dereferences it without testing.
    requirement.digests_ = digests ? std::move(digests) : std::make_shared<ExecutableDigestCache>();
    return requirement;
}

bool PeerRequirement::runsAllowedProgram(pid_t pid, unsigned long long startTime) const {
    const auto path = processExecutablePath(pid);
    if (!path) return false;
    const Executable* allowed = nullptr;
    // The first entry with this path decides; a later entry with the same path and another digest
    // is not consulted. Unlisted programs are refused here without being hashed.
    for (const auto& executable : executables_) {
        if (executable.path == *path) {
            allowed = &executable;
            break;
        }
    }
    if (allowed == nullptr) return false;
    const auto digest = processExecutableDigest(pid, *digests_);
    if (!digest || *digest != allowed->sha256) return false;
    // Read last: a process that ended, and a new one under the same pid, fail here.
    const auto now = processStartTime(pid);
    return now && *now == startTime;
}

// Owns the descriptor. Copies of a peer record share one handle, so it closes when the last of
// them goes.
PeerProcessHandle::~PeerProcessHandle() { ::close(pidfd_); }

bool PeerProcessHandle::alive() const {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. The
    // descriptor stays tied to its process, even if the pid is reused; any error counts as not
    // alive.
    return syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0;
}

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// The process that connected, as the socket recorded it at connect(); none on older kernels.
std::shared_ptr<const PeerProcessHandle> connectingProcess(int fd) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0) return nullptr;
    return std::make_shared<const PeerProcessHandle>(pidfd);
}

}  // namespace

std::optional<VerifiedPeer> PeerRequirement::admit(int fd) const {
    const auto credentials = xpc::peerCredentials(fd);
    if (!credentials) return std::nullopt;
    if (uids_ && uids_->count(credentials->uid) == 0) return std::nullopt;
    const auto process = connectingProcess(fd);
    // Read before the program check, which reads it again at its end. If the pid passes from a
    // process started at 900 to one started at 1200 in between, the two values differ and the
    // caller is refused.
    const auto startTime = processStartTime(credentials->pid);
    if (!startTime) return std::nullopt;
    if (!runsAllowedProgram(credentials->pid, *startTime)) return std::nullopt;
    // The pid could name a newer process when the one that connected ended before it was
    // accepted; the start time cannot tell, the connecting process's own handle can.
    if (process && !process->alive()) return std::nullopt;
    return VerifiedPeer{credentials->pid, credentials->uid, *startTime, processAuditSession(credentials->pid), process};
}

// Repeats the checks against the recorded start time, not a fresh one. A process that has since
// executed another program keeps its pid and start time but fails on path or digest.
bool PeerRequirement::stillSatisfiedBy(const VerifiedPeer& peer) const {
    if (uids_ && uids_->count(peer.uid) == 0) return false;
    if (!runsAllowedProgram(peer.pid, peer.startTime)) return false;
    return !peer.process || peer.process->alive();
}

}  // namespace sentrel
