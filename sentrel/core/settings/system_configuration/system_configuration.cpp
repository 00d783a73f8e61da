/*
 * Reads and replaces the JSON files of one configuration directory. Reads pass from
 * readWholeFile() through readJsonFile() to the typed readers, where a missing or malformed file
 * becomes nothing or default values. Writes go through writeFileAtomically(), whose temporary
 * names carry the writer's process id; removeLeftTemporaryFiles() parses that same form, so the
 * two must change together. FileLock lets processes exclude one another, while the readers here
 * take no lock and rely on files being replaced whole.
 */
#include "core/settings/system_configuration/system_configuration.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <random>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_ops.h"

namespace sentrel::sysconfig {
namespace {

// Only the JSON literal true switches a flag on; the number 1, the text "true" and a missing key
// all read as false.
bool flag(const nlohmann::ordered_json& json, const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

// For "live.json" written by process 4242 the result is ".live.json.4242." followed by random
// digits. Each thread has its own generator, so no lock is needed around it.
std::string temporaryName(std::string_view name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(random());
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id of a temporary name of one of the directory's files; nothing for any
// other name.
std::optional<pid_t> temporaryWriter(std::string_view entry) {
    // A further file written through writeFileAtomically() has to be listed here, or its leftovers
    // are not recognized.
    for (const std::string_view name : {kPreferencesFile, kDynamicFile, kLiveFile, kFaultsFile}) {
        const std::string prefix = "." + std::string(name) + ".";
        if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = entry.substr(prefix.size());
        // ".live.json.4242.77" leaves "4242.77", which splits into process 4242 and random part
        // 77. With ".bak" appended the second part would be "77.bak", not all digits, and the name
        // is refused.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || !allDigits(rest.substr(0, dot)) || !allDigits(rest.substr(dot + 1))) {
            return std::nullopt;
        }
        pid_t pid = 0;
        const auto digits = rest.substr(0, dot);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // A number too large for pid_t is reported as an error by from_chars. Zero is refused
        // because kill(0, 0) addresses the caller's whole process group, not one process.
        if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

// Signal 0 delivers nothing and only tests for existence. EPERM means the process runs under
// another user, so ESRCH alone counts as gone. If the id has been reused by a new process, the
// file simply stays.
bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string globalStateKey(std::string_view family) {
    return std::string(kGlobalStatePrefix) + std::string(family);
}

std::string serviceProxiesKey(std::string_view serviceId) {
    return std::string(kServiceStatePrefix) + std::string(serviceId) + std::string(kProxiesSuffix);
}

nlohmann::ordered_json Faults::toJson() const {
    return {{"setConfiguration", setConfiguration},
            {"commit", commit},
            {"apply", apply},
            {"preferencesUnavailable", preferencesUnavailable},
            {"dynamicStoreUnavailable", dynamicStoreUnavailable}};
}

Faults Faults::fromJson(const nlohmann::ordered_json& json) {
    Faults faults;
    if (!json.is_object()) return faults;
    faults.setConfiguration = flag(json, "setConfiguration");
    faults.commit = flag(json, "commit");
    faults.apply = flag(json, "apply");
    faults.preferencesUnavailable = flag(json, "preferencesUnavailable");
    faults.dynamicStoreUnavailable = flag(json, "dynamicStoreUnavailable");
    return faults;
}

nlohmann::ordered_json LiveLag::toJson() const {
    return {{"delaySeconds", delaySeconds}, {"hold", hold}};
}

LiveLag LiveLag::fromJson(const nlohmann::ordered_json& json) {
    LiveLag lag;
    if (!json.is_object()) return lag;
    const auto delay = json.find("delaySeconds");
    if (delay != json.end() && delay->is_number()) {
        const double value = delay->get<double>();
        // Anything but a finite number leaves the default of 0. Negative values pass unchanged,
        // since they stand for waiting until a release.
        if (std::isfinite(value)) lag.delaySeconds = value;
    }
    lag.hold = flag(json, "hold");
    return lag;
}

SystemConfiguration::SystemConfiguration(std::string directory)
    : directory_(std::move(directory)), now_(systemUptime) {}

std::string SystemConfiguration::path(std::string_view name) const {
    return directory_ + "/" + std::string(name);
}

void SystemConfiguration::step(std::string_view name) const {
    // The hook runs on the calling thread, so the operation goes no further until it returns.
    if (stepHook_) stepHook_(name);
}

Faults SystemConfiguration::faults() const {
    const auto json = readJsonFile(path(kFaultsFile));
    return json ? Faults::fromJson(*json) : Faults{};
}

LiveLag SystemConfiguration::liveLag() const {
    const auto json = readJsonFile(path(kLiveFile));
    return json ? LiveLag::fromJson(*json) : LiveLag{};
}

std::optional<nlohmann::ordered_json> SystemConfiguration::readPreferences() const {
    auto json = readJsonFile(path(kPreferencesFile));
    if (!json || !json->is_object()) return std::nullopt;
    const auto services = json->find("services");
    if (services == json->end() || !services->is_array()) return std::nullopt;
    // One entry that is not an object rejects the whole document, so callers can look up fields in
    // each record without checking its type.
    for (const auto& service : *services) {
        if (!service.is_object()) return std::nullopt;
    }
    return json;
}

std::size_t SystemConfiguration::removeLeftTemporaryFiles() const {
    FileOps& ops = *systemFileOps();
    // The later opens and unlinks go through this descriptor, so they stay in the same directory
    // even if its path is renamed meanwhile.
    const int directoryFD = ops.openat(AT_FDCWD, directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directoryFD < 0) return 0;
    // Names are collected first and removed after the listing is closed, so that removals do not
    // change the directory while readdir walks it.
    std::vector<std::string> names;
    // The listing gets a descriptor of its own because closedir() closes the one it was given,
    // while directoryFD is still needed for the removals.
    const int listing = ops.openat(directoryFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listing >= 0) {
        if (DIR* const entries = fdopendir(listing)) {
            while (const dirent* entry = readdir(entries)) {
                // A writer that still runs may be writing its temporary file right now.
                const auto writer = temporaryWriter(entry->d_name);
                if (writer && processIsGone(*writer)) names.emplace_back(entry->d_name);
            }
            closedir(entries);  // closes `listing`
        } else {
            ops.close(listing);
        }
    }
    std::size_t removed = 0;
    for (const auto& name : names) {
        // Looked at, never through: a link or anything else that is not a plain file of this
        // user's own stays.
        const int file = ops.openat(directoryFD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        // The file may have disappeared since the listing, for instance through another process
        // doing the same cleanup.
        if (file < 0) continue;
        struct stat status {};
        const bool ours = ops.fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                          status.st_nlink == 1;
        ops.close(file);
        if (ours && ops.unlinkat(directoryFD, name.c_str(), 0) == 0) ++removed;
    }
    ops.close(directoryFD);
    return removed;
}

bool serviceEnabled(const nlohmann::ordered_json& service) {
    const auto it = service.find("enabled");
    // An "enabled" that is present but not a boolean counts as disabled; only a missing key
    // defaults to true.
    return it == service.end() || (it->is_boolean() && it->get<bool>());
}

std::optional<std::string> serviceId(const nlohmann::ordered_json& service) {
    const auto it = service.find("id");
    if (it == service.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::ordered_json* serviceProxies(const nlohmann::ordered_json& service) {
    const auto it = service.find("proxies");
    // The pointer refers into the given record and lasts only as long as that record is neither
    // changed nor destroyed.
    return it == service.end() ? nullptr : &*it;
}

std::optional<std::string> serviceInterface(const nlohmann::ordered_json& service) {
    const auto it = service.find("interface");
    if (it == service.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> readWholeFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // Content read before the error is dropped, so a caller never takes a partial file for
            // a whole one.
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<nlohmann::ordered_json> readJsonFile(const std::string& path) {
    const auto content = readWholeFile(path);
    if (!content) return std::nullopt;
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // check turns into nothing.
    auto json = nlohmann::ordered_json::parse(*content, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

bool writeFileAtomically(const std::string& directory, std::string_view name, const std::string& content) {
    FileOps& ops = *systemFileOps();
    FileReplacement replacement;
    replacement.directoryFD =
        ops.openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // The directory has to exist already; it is not created here.
    if (replacement.directoryFD < 0) return false;
    replacement.name = std::string(name);
    replacement.temporaryName = temporaryName(name);
    // Readers of any user need the file.
    replacement.mode = kFileMode;
    const bool done = replaceFileAtomically(ops, replacement, content);
    ops.close(replacement.directoryFD);
    return done;
}

// A failed open or lock does not throw but leaves fd_ at -1, so the caller must ask held() before
// relying on the lock.
FileLock::FileLock(const std::string& directory, std::string_view name, Wait wait) {
    const std::string path = directory + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    // A reader without write access to the directory can still lock an existing file.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    const int operation = LOCK_EX | (wait == Wait::no ? LOCK_NB : 0);
    int result;
    // A signal can interrupt a waiting flock, which is then retried. Without waiting, a lock held
    // elsewhere fails at once with EWOULDBLOCK, which ends the loop.
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock() { release(); }

// The lock file stays on disk. Removing it would let a newcomer create and lock a new file while
// another process still holds the old one.
void FileLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Marks the lock as given up, so that the destructor after an explicit release() does not
    // close a descriptor number that may since belong to something else.
    fd_ = -1;
}

}  // namespace sentrel::sysconfig
