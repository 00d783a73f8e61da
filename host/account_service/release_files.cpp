/*
 * Turns a request target into path segments and reads the named file by walking down from the root
 * one directory descriptor at a time. The segments from releasePathOf() are meant for
 * readReleaseFile(), which checks each of them again, so it does not depend on where they came
 * from. Every refusal or failure is the same std::nullopt, so a caller cannot tell a missing file
 * from a refused one.
 */
#include "host/account_service/release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zorv::host::account {
namespace {

constexpr std::string_view kManifestTarget = "/version.json";
constexpr std::string_view kReleasesPrefix = "/releases/";

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    // Takes ownership of the descriptor. A negative value from a failed open is allowed and is not
    // closed.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool isSafeReleaseSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned value matters: where char is signed, a UTF-8 byte such as 0xC3 would be
        // negative. Here it is 195 and refused by the upper bound.
        if (u <= 0x20 || u >= 0x7F) return false;
        if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
    }
    return true;
}

std::optional<std::vector<std::string>> releasePathOf(std::string_view target) {
    if (target == kManifestTarget) return std::vector<std::string>{"version.json"};
    if (!target.starts_with(kReleasesPrefix)) return std::nullopt;
    const std::string_view rest = target.substr(kReleasesPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view version = rest.substr(0, slash);
    const std::string_view file = rest.substr(slash + 1);
    // For "/releases/1.2.0/app.zip" the split gives "1.2.0" and "app.zip". A deeper path leaves a
    // "/" in the file part, and a query leaves a "?", so both are refused here.
    if (!isSafeReleaseSegment(version) || !isSafeReleaseSegment(file)) return std::nullopt;
    return std::vector<std::string>{"releases", std::string(version), std::string(file)};
}

std::optional<std::string> readReleaseFile(const std::string& root,
                                           const std::vector<std::string>& segments) {
    if (root.empty() || segments.empty()) return std::nullopt;
    // The root itself may be a symbolic link; O_NOFOLLOW applies from the first segment below it.
    auto dir = std::make_unique<Fd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) return std::nullopt;
    // Opens all but the last segment: "releases" and "1.2.0" for a three-part path, nothing for
    // "version.json".
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (!isSafeReleaseSegment(segments[i])) return std::nullopt;
        auto next = std::make_unique<Fd>(::openat(
            dir->get(), segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->get() < 0) return std::nullopt;
        // Closes the parent only now, after openat() has used it to reach the child.
        dir = std::move(next);
    }
    if (!isSafeReleaseSegment(segments.back())) return std::nullopt;
    // O_NONBLOCK: a FIFO put in the folder must not hang the service (it is refused below).
    const Fd file(::openat(dir->get(), segments.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    // Checks the open descriptor, not the path, so the answer is about the very file that is read
    // even if the name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > kMaxReleaseFileBytes) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // read() may return less than asked, hence the loop. Bytes added after fstat() are left out,
    // and an empty file gives an empty string, not std::nullopt.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // shrank or failed while read
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace zorv::host::account
