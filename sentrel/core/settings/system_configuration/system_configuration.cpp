#include "core/settings/system_configuration/system_configuration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>

#include "core/atomic_file.h"
#include "core/file_ops.h"

namespace sentrel::sysconfig {
namespace {

bool flag(const nlohmann::ordered_json& json, const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

std::string temporaryName(std::string_view name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(random());
}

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
    for (const auto& service : *services) {
        if (!service.is_object()) return std::nullopt;
    }
    return json;
}

bool serviceEnabled(const nlohmann::ordered_json& service) {
    const auto it = service.find("enabled");
    return it == service.end() || (it->is_boolean() && it->get<bool>());
}

std::optional<std::string> serviceId(const nlohmann::ordered_json& service) {
    const auto it = service.find("id");
    if (it == service.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::ordered_json* serviceProxies(const nlohmann::ordered_json& service) {
    const auto it = service.find("proxies");
    return it == service.end() ? nullptr : &*it;
}

std::optional<std::string> serviceInterface(const nlohmann::ordered_json& service) {
    const auto it = service.find("interface");
    if (it == service.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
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
    auto json = nlohmann::ordered_json::parse(*content, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

bool writeFileAtomically(const std::string& directory, std::string_view name, const std::string& content) {
    FileOps& ops = *systemFileOps();
    FileReplacement replacement;
    replacement.directoryFD =
        ops.openat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (replacement.directoryFD < 0) return false;
    replacement.name = std::string(name);
    replacement.temporaryName = temporaryName(name);
    // Readers of any user need the file.
    replacement.mode = kFileMode;
    const bool done = replaceFileAtomically(ops, replacement, content);
    ops.close(replacement.directoryFD);
    return done;
}

FileLock::FileLock(const std::string& directory, std::string_view name, Wait wait) {
    const std::string path = directory + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    // A reader without write access to the directory can still lock an existing file.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    const int operation = LOCK_EX | (wait == Wait::no ? LOCK_NB : 0);
    int result;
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

void FileLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace sentrel::sysconfig
