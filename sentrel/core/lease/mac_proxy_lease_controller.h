#pragma once
// Carries out the system-proxy lease: a write-ahead journal, the owned endpoints written to
// every enabled network service and verified, the baselines put back, and (in the in-process
// mode) the VPN core process it owns. Not thread-safe: one caller at a time.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/helper_clock.h"
#include "core/lease/mac_proxy_lease_records.h"
#include "core/lease/mac_proxy_stores.h"
#include "core/settings/mac_proxy_settings_store.h"

namespace sentrel {

// A lease's entries sorted by service identifier, then protocol name (stable).
class MacProxySettingsLeaseSnapshot {
public:
    MacProxySettingsLeaseSnapshot(std::string sessionId, std::vector<MacProxyLeaseEntry> entries);
    const std::string& sessionId() const { return sessionId_; }
    const std::vector<MacProxyLeaseEntry>& entries() const { return entries_; }
    std::set<std::string> serviceIds() const;
    bool operator==(const MacProxySettingsLeaseSnapshot&) const = default;

private:
    std::string sessionId_;
    std::vector<MacProxyLeaseEntry> entries_;
};

class MacProxyLeaseManaging {
public:
    virtual ~MacProxyLeaseManaging() = default;
    virtual std::optional<std::string> sessionId() const = 0;
    virtual bool hasOwnedProcess() const = 0;
    virtual bool hasPendingCleanup() const = 0;
    virtual std::optional<std::string> lastErrorCode() const = 0;
    virtual std::optional<MacProxySettingsLeaseSnapshot> settingsLeaseSnapshot() const { return std::nullopt; }
    virtual void beginSession(const std::string& sessionId) = 0;
    virtual void recordLaunch(const std::string& executablePath, const std::string& configPath) = 0;
    // The started core's process identifier stands for the launched task.
    virtual void recordProcess(std::int32_t pid, const std::string& executablePath, const std::string& configPath) = 0;
    virtual void apply(double timeout, const std::function<bool()>& isCurrent) = 0;
    void apply(const std::function<bool()>& isCurrent) { apply(5.0, isCurrent); }
    virtual void authorizeForCleanup() = 0;
    virtual void recoverLegacyResidue(const std::optional<MacProxyLaunchRecord>& legacyLaunch) = 0;
    virtual void beginCleanup(double /*deadline*/) {}
    virtual bool restore(double timeout) = 0;
    virtual bool stopOwnedProcess(double timeout) = 0;
    virtual void finishIfClean() = 0;
};

class MacProxyLeaseController : public MacProxyLeaseManaging {
public:
    static constexpr double kDefaultTimeout = 5.0;
    static constexpr double kDefaultStopTimeout = 3.0;

    // Loads and checks the journal ("mac_proxy_journal_invalid"); a failure of load() passes
    // through unchanged.
    MacProxyLeaseController(std::shared_ptr<MacProxySettingsStore> settings,
                            std::shared_ptr<MacProxyJournalStore> journalStore,
                            std::shared_ptr<MacProxyProcessStore> processes, NowFunction now = systemUptime,
                            PauseFunction pause = sleepFor);

    // The in-process form: non-root settings store, the directory's own journal and the owned
    // process store.
    static std::unique_ptr<MacProxyLeaseController> inProcess(const std::string& directory);

    std::optional<std::string> sessionId() const override;
    bool hasOwnedProcess() const override;
    bool hasPendingCleanup() const override;
    std::optional<std::string> lastErrorCode() const override { return lastErrorCode_; }
    std::optional<MacProxySettingsLeaseSnapshot> settingsLeaseSnapshot() const override;

    void beginSession(const std::string& sessionId) override;
    void recordLaunch(const std::string& executablePath, const std::string& configPath) override;
    void recordProcess(std::int32_t pid, const std::string& executablePath, const std::string& configPath) override;
    void apply(double timeout, const std::function<bool()>& isCurrent) override;
    using MacProxyLeaseManaging::apply;
    void authorizeForCleanup() override;
    void recoverLegacyResidue(const std::optional<MacProxyLaunchRecord>& legacyLaunch) override;
    bool restore(double timeout) override;
    bool stopOwnedProcess(double timeout) override;
    void finishIfClean() override;

    void recordExternallyOwnedEntries(const std::vector<MacProxyLeaseEntry>& entries);
    void forgetExternallyRestoredEntries();

    // The lease as last loaded or saved.
    const std::optional<MacProxyLeaseJournal>& journal() const { return journal_; }

private:
    bool verify(const MacProxySettingsMap& desired);
    void restoreOnce();
    bool forgetStoppedProcess();

    std::shared_ptr<MacProxySettingsStore> settings_;
    std::shared_ptr<MacProxyJournalStore> journalStore_;
    std::shared_ptr<MacProxyProcessStore> processes_;
    NowFunction now_;
    PauseFunction pause_;
    std::optional<MacProxyLeaseJournal> journal_;
    std::optional<std::string> lastErrorCode_;
};

}  // namespace sentrel
