#pragma once
// The store interfaces behind which the lease controller keeps its journal and its core
// process. Every failure is a MacProxyLeaseError carrying a code unless the implementing store
// says another error passes through unchanged.

#include <optional>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_lease_records.h"
#include "core/transport/mac_proxy_helper_wire.h"

namespace sentrel {

// Keeps at most one lease journal.
class MacProxyJournalStore {
public:
    virtual ~MacProxyJournalStore() = default;
    // The journal the store holds; none when no lease is recorded.
    virtual std::optional<MacProxyLeaseJournal> load() = 0;
    // Replaces the stored journal durably and atomically. After a failure the caller treats the
    // journal as not saved.
    virtual void save(const MacProxyLeaseJournal& journal) = 0;
    // Deletes the stored journal; a store without one counts as removed.
    virtual void remove() = 0;
};

// The helper's journal store, shared by reference between the engine and the controller; it
// also keeps the lease's owner, which is stored beside the lease by the next save.
class MacProxyHelperJournalStore : public MacProxyJournalStore {
public:
    virtual const std::optional<MacProxyHelperPeer>& owner() const = 0;
    // Changes only memory.
    virtual void setOwner(std::optional<MacProxyHelperPeer> owner) = 0;
    // The same value as load(), without a failure.
    virtual const std::optional<MacProxyLeaseJournal>& currentLease() const = 0;
};

// Identifies and signals the owned core process.
class MacProxyProcessStore {
public:
    virtual ~MacProxyProcessStore() = default;
    virtual MacProxyProcessRecord capture(std::int32_t pid, const std::string& executablePath,
                                          const std::string& configPath) = 0;
    virtual MacProxyProcessMatch match(const MacProxyProcessRecord& record) = 0;
    // Sends only while match() answers owned; true when delivered or the process ended meanwhile.
    virtual bool signal(const MacProxyProcessRecord& record, std::int32_t signalNumber) = 0;
    virtual std::vector<MacProxyProcessRecord> find(const MacProxyLaunchRecord& launch) = 0;
};

}  // namespace sentrel
