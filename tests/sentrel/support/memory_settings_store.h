#pragma once
// An in-memory system proxy settings store for the helper's tests. It keeps two views:
// the stored (persistent) services, changed by `write` and by the test acting as a foreign
// editor, and the live (effective) view that the system would use, which may lag behind the
// stored one. `write` and `withVerifiedPersistentValues` keep the real compare-and-swap rules,
// and `effectiveMatches` applies the live rules to the live view. Every call can be made to
// fail once or more, and a hook can run right before a chosen call so that a test can change
// the settings between two calls of a pass.
//
// The live view is simpler than the system's: a service's live values come only from its own
// live entry (no global or scoped dictionaries), and a disabled service has none.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/settings/mac_proxy_settings_store.h"

namespace sentrel::test {

class MemorySettingsStore : public MacProxySettingsStore {
public:
    enum class Call {
        authorize,
        readServices,
        write,
        effectiveMatches,
        effectiveSnapshot,
        withVerifiedPersistentValues
    };

    // How stored changes reach the live view.
    enum class Publishing {
        immediate,   // every live read sees the stored values
        afterReads,  // after a stored change, the next N live reads still see the old live values
        never,       // the live view changes only through setLive / publishNow
    };

    struct WriteRecord {
        MacProxySettingsMap values;
        MacProxySettingsMap expected;
    };

    MemorySettingsStore() = default;

    // --- Stored services (the test as the user or a foreign editor) ---
    // Adds or replaces a service; protocols not given get the empty endpoint, so every service
    // has all three, as the real store reads them.
    void addService(const std::string& id, bool enabled = true,
                    const std::map<std::string, MacProxyEndpoint>& endpoints = {});
    void removeService(const std::string& id);
    void setEnabled(const std::string& id, bool enabled);
    void setStored(const std::string& id, const std::string& protocol,
                   const MacProxyEndpoint& endpoint);
    MacProxyEndpoint stored(const std::string& id, const std::string& protocol) const;
    bool hasService(const std::string& id) const;
    std::vector<MacProxyService> services() const;

    // --- Live view ---
    void setPublishing(Publishing mode, int lagReads = 0);
    // Copies every enabled stored service into the live view now (disabled services have no live
    // proxies); services that are gone or disabled leave it.
    void publishNow();
    void setLive(const std::string& id, const std::string& protocol,
                 const MacProxyEndpoint& endpoint);
    void clearLive(const std::string& id);
    std::optional<MacProxyEndpoint> live(const std::string& id, const std::string& protocol) const;
    void setPrimaryServices(std::set<std::string> ids);

    // --- Faults and hooks ---
    // The next `times` calls of `call` throw MacProxyLeaseError(code); an empty code throws an
    // error that is no lease error.
    void failNext(Call call, const std::string& code, int times = 1);
    // Runs `hook` right before a call of `call`, once, after `skip` calls of it went by.
    void beforeCall(Call call, std::function<void()> hook, int skip = 0);
    // Another program holds the preferences lock: write and the guarded section are busy.
    void setLockedByOther(bool locked);

    // --- What happened ---
    int calls(Call call) const;
    const std::vector<WriteRecord>& writes() const { return writes_; }
    // True while the action of withVerifiedPersistentValues runs.
    bool inGuardedSection() const { return inGuardedSection_; }

    // MacProxySettingsStore
    void authorizeForConnect() override;
    std::vector<MacProxyService> readServices() override;
    void write(const MacProxySettingsMap& values, const MacProxySettingsMap& expected) override;
    bool effectiveMatches(const MacProxySettingsMap& expected) override;
    MacProxyEffectiveSettingsSnapshot effectiveSnapshot(
        const std::set<std::string>& serviceIds) override;
    void withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                      const std::set<std::string>& absentServices,
                                      const std::function<void()>& perform) override;

private:
    struct Fault {
        std::string code;
        int times = 0;
    };
    struct Hook {
        Call call;
        int skip = 0;
        std::function<void()> run;
    };

    // Counts the call, runs its due hooks and throws an injected fault.
    void enter(Call call);
    void storedChanged();
    void liveRead();
    MacProxyService* find(const std::string& id);
    const MacProxyService* find(const std::string& id) const;
    MacProxyEffectiveSettingsSnapshot snapshotLocked(const std::set<std::string>& serviceIds);

    mutable std::recursive_mutex mutex_;
    std::vector<MacProxyService> services_;
    MacProxySettingsMap live_;
    std::set<std::string> primary_;
    Publishing publishing_ = Publishing::immediate;
    int lagReads_ = 0;
    int pendingReads_ = 0;
    bool pendingPublish_ = false;
    bool lockedByOther_ = false;
    bool inGuardedSection_ = false;
    std::map<Call, Fault> faults_;
    std::vector<Hook> hooks_;
    std::map<Call, int> calls_;
    std::vector<WriteRecord> writes_;
};

}  // namespace sentrel::test
