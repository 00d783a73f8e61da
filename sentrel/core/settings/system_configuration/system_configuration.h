#pragma once
// A small file-backed stand-in for the system's network configuration: the persistent network
// preferences (NetworkPreferences) and the live view the system actually uses (DynamicStore),
// kept in one directory so that several processes (the helper, the tests) see the same state.
//
// Directory layout:
//   preferences.json  {"services":[{"id":…, "name":…, "enabled":bool, "interface":…,
//                      "proxies":{…raw proxy dictionary…}}, …]}; service order is kept, raw JSON
//                      types are kept (so malformed stored values can exist), a service without
//                      "proxies" has no proxy protocol. Replaced atomically on commit.
//   preferences.lock  the preferences lock: flock(LOCK_EX|LOCK_NB). The kernel drops it when
//                      the holder dies, so a killed process never leaves it held.
//   dynamic.json      the live view (see dynamic_store.h), guarded by dynamic.lock.
//   live.json         how the live view lags behind an apply: {"delaySeconds": 0 | N | -1,
//                      "hold": bool}. A negative delay or "hold" keeps publications pending
//                      until they are released explicitly. Missing: no lag.
//   faults.json       fault switches, read at every operation, so tests can fail a helper that
//                      runs in another process: {"setConfiguration", "commit", "apply",
//                      "preferencesUnavailable", "dynamicStoreUnavailable"}, each a bool.
//
// Step hook (in-process only): called with these names while a settings write or a guarded
// section runs, so that a test can stop the process at that exact point:
//   "write.locked"       preferences locked and synchronized, nothing compared yet
//   "write.configured"   every changed configuration set in the handle, nothing committed
//   "write.committed"    preferences.json replaced, not yet published to the live view
//   "write.applied"      published to the live view, lock still held
//   "guarded.locked"     preferences locked and synchronized, nothing verified yet
//   "guarded.verified"   stored values verified, the guarded action not yet run
//   "guarded.performed"  the guarded action returned, lock still held

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/helper_clock.h"

namespace sentrel::sysconfig {

inline constexpr std::string_view kDefaultDirectory = "/var/lib/sentrel/system-configuration";

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kPreferencesLockFile = "preferences.lock";
inline constexpr std::string_view kDynamicFile = "dynamic.json";
inline constexpr std::string_view kDynamicLockFile = "dynamic.lock";
inline constexpr std::string_view kLiveFile = "live.json";
inline constexpr std::string_view kFaultsFile = "faults.json";

// Every file of the directory is readable by all: readers need no privilege.
inline constexpr mode_t kFileMode = 0644;

// Status codes of a live read.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1001;
inline constexpr int kStatusNoKey = 1004;

// Live view keys.
inline constexpr std::string_view kGlobalStatePrefix = "State:/Network/Global/";
inline constexpr std::string_view kServiceStatePrefix = "State:/Network/Service/";
inline constexpr std::string_view kProxiesSuffix = "/Proxies";
inline constexpr std::string_view kGlobalProxiesKey = "State:/Network/Global/Proxies";
inline constexpr std::string_view kScopedKey = "__SCOPED__";
inline constexpr std::string_view kPrimaryServiceKey = "PrimaryService";
inline constexpr std::string_view kPrimaryInterfaceKey = "PrimaryInterface";
inline constexpr std::string_view kFamilies[] = {"IPv4", "IPv6"};

// "State:/Network/Global/IPv4" and the like.
std::string globalStateKey(std::string_view family);
// "State:/Network/Service/<id>/Proxies".
std::string serviceProxiesKey(std::string_view serviceId);

struct Faults {
    bool setConfiguration = false;
    bool commit = false;
    bool apply = false;
    bool preferencesUnavailable = false;
    bool dynamicStoreUnavailable = false;

    nlohmann::ordered_json toJson() const;
    // A missing or unreadable file switches nothing on.
    static Faults fromJson(const nlohmann::ordered_json& json);
};

struct LiveLag {
    // 0: at once; N > 0: N seconds after the apply; negative: only on an explicit release.
    double delaySeconds = 0;
    // Publications wait for an explicit release, whatever the delay.
    bool hold = false;

    nlohmann::ordered_json toJson() const;
    static LiveLag fromJson(const nlohmann::ordered_json& json);
};

using StepHook = std::function<void(std::string_view step)>;

// One configuration directory, with the in-process hooks of the processes that use it.
class SystemConfiguration {
public:
    explicit SystemConfiguration(std::string directory = std::string(kDefaultDirectory));

    const std::string& directory() const { return directory_; }
    std::string path(std::string_view name) const;

    void setStepHook(StepHook hook) { stepHook_ = std::move(hook); }
    void step(std::string_view name) const;

    // The monotonic clock that dates lagging publications (default: the system uptime, which
    // every process on the machine shares).
    void setClock(NowFunction now) { now_ = std::move(now); }
    double now() const { return now_(); }

    Faults faults() const;
    LiveLag liveLag() const;

    // The stored preferences document, read without a lock; nothing when the file is missing,
    // not JSON, or not an object whose "services" is a list of objects.
    std::optional<nlohmann::ordered_json> readPreferences() const;

    // Removes what writes cut short by a crash left behind: the temporary files
    // ".<file>.<pid>.<random>" of the directory's own files whose writing process is gone. Only
    // this user's single-linked regular files of exactly that form go; links, directories,
    // other users' files, other names and the files of a running writer stay. Best effort: a
    // file that cannot be removed stays. Answers how many were removed.
    std::size_t removeLeftTemporaryFiles() const;

private:
    std::string directory_;
    StepHook stepHook_;
    NowFunction now_;
};

// Fields of one service record of preferences.json. "enabled" counts as true when it is true
// or absent; "proxies" is the raw proxy dictionary (any JSON type), nothing without the key;
// "interface" is the interface name when it is text.
bool serviceEnabled(const nlohmann::ordered_json& service);
std::optional<std::string> serviceId(const nlohmann::ordered_json& service);
const nlohmann::ordered_json* serviceProxies(const nlohmann::ordered_json& service);
std::optional<std::string> serviceInterface(const nlohmann::ordered_json& service);

// Whole file content; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);
// Parsed JSON file; nothing when missing or not JSON.
std::optional<nlohmann::ordered_json> readJsonFile(const std::string& path);
// Replaces directory/name atomically (replaceFileAtomically) with a file of kFileMode, by way of
// the temporary ".<name>.<pid>.<random>". False on any failure (the temporary file is removed).
bool writeFileAtomically(const std::string& directory, std::string_view name, const std::string& content);

// Takes an exclusive flock on directory/name (created when missing) for the object's life.
class FileLock {
public:
    enum class Wait { no, yes };
    FileLock(const std::string& directory, std::string_view name, Wait wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

}  // namespace sentrel::sysconfig
