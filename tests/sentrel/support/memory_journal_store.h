#pragma once
// An in-memory journal store for the helper's tests, with the helper store's owner and
// current lease. It separates what is "on disk" (`stored()`) from what the store believes
// (`currentLease()`), so that a test can make a save fail after the file already changed, as a
// failed directory flush after the rename does.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_stores.h"

namespace sentrel::test {

class MemoryJournalStore : public MacProxyHelperJournalStore {
public:
    // How an injected failure of save or remove leaves the "disk".
    enum class FailureMode {
        untouched,  // nothing changed on disk
        changed,    // the disk changed although the call fails (memory keeps the old value)
    };

    MemoryJournalStore() = default;
    explicit MemoryJournalStore(std::optional<MacProxyLeaseJournal> stored,
                                std::optional<MacProxyHelperPeer> owner = std::nullopt);

    // Refuse a save without owner with "mac_proxy_helper_journal_invalid", as the helper's own
    // store does (off by default).
    void requireOwner(bool required);

    // The next `times` calls fail with `code` (an empty code throws an error that is no lease
    // error).
    void failNextLoad(const std::string& code, int times = 1);
    void failNextSave(const std::string& code, int times = 1,
                      FailureMode mode = FailureMode::untouched);
    void failNextRemove(const std::string& code, int times = 1,
                        FailureMode mode = FailureMode::untouched);
    // Runs before each save with the journal about to be saved (also when the save then fails).
    void onSave(std::function<void(const MacProxyLeaseJournal&)> hook);

    // What is on "disk", and every journal that reached it, in order.
    std::optional<MacProxyLeaseJournal> stored() const;
    std::vector<MacProxyLeaseJournal> savedJournals() const;
    int saveCalls() const;
    int removeCalls() const;
    int loadCalls() const;

    // MacProxyJournalStore; load() answers what the store believes, as the helper's store does.
    std::optional<MacProxyLeaseJournal> load() override;
    void save(const MacProxyLeaseJournal& journal) override;
    void remove() override;
    // MacProxyHelperJournalStore
    const std::optional<MacProxyHelperPeer>& owner() const override { return owner_; }
    void setOwner(std::optional<MacProxyHelperPeer> owner) override;
    const std::optional<MacProxyLeaseJournal>& currentLease() const override { return current_; }

private:
    struct Fault {
        std::string code;
        int times = 0;
        FailureMode mode = FailureMode::untouched;
    };
    // Throws when a fault is armed; `changeDisk` runs first in the "changed" mode.
    void maybeFail(Fault& fault, const std::function<void()>& changeDisk);

    mutable std::recursive_mutex mutex_;
    std::optional<MacProxyLeaseJournal> stored_;
    std::optional<MacProxyLeaseJournal> current_;
    std::optional<MacProxyHelperPeer> owner_;
    bool requireOwner_ = false;
    Fault loadFault_;
    Fault saveFault_;
    Fault removeFault_;
    std::function<void(const MacProxyLeaseJournal&)> onSave_;
    std::vector<MacProxyLeaseJournal> saved_;
    int saveCalls_ = 0;
    int removeCalls_ = 0;
    int loadCalls_ = 0;
};

}  // namespace sentrel::test
