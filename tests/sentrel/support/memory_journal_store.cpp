/*
 * Imitates a journal store with two copies of the lease, one for the disk and one for what the
 * store believes, and can make chosen calls fail. The two differ only after a save or remove that
 * failed in the `changed` mode; a later success brings them together again. The methods here share
 * one recursive mutex, so a hook may call back into the store from the same thread.
 */
#include "support/memory_journal_store.h"

#include <stdexcept>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel::test {

// `stored_` is declared before `current_`, so it is copied before the argument is moved from.
MemoryJournalStore::MemoryJournalStore(std::optional<MacProxyLeaseJournal> stored,
                                       std::optional<MacProxyHelperPeer> owner)
    : stored_(stored), current_(std::move(stored)), owner_(std::move(owner)) {}

void MemoryJournalStore::requireOwner(bool required) {
    std::lock_guard lock(mutex_);
    requireOwner_ = required;
}

void MemoryJournalStore::failNextLoad(const std::string& code, int times) {
    std::lock_guard lock(mutex_);
    loadFault_ = Fault{code, times, FailureMode::untouched};
}

void MemoryJournalStore::failNextSave(const std::string& code, int times, FailureMode mode) {
    std::lock_guard lock(mutex_);
    saveFault_ = Fault{code, times, mode};
}

void MemoryJournalStore::failNextRemove(const std::string& code, int times, FailureMode mode) {
    std::lock_guard lock(mutex_);
    removeFault_ = Fault{code, times, mode};
}

void MemoryJournalStore::onSave(std::function<void(const MacProxyLeaseJournal&)> hook) {
    std::lock_guard lock(mutex_);
    onSave_ = std::move(hook);
}

std::optional<MacProxyLeaseJournal> MemoryJournalStore::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::vector<MacProxyLeaseJournal> MemoryJournalStore::savedJournals() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

int MemoryJournalStore::saveCalls() const {
    std::lock_guard lock(mutex_);
    return saveCalls_;
}

int MemoryJournalStore::removeCalls() const {
    std::lock_guard lock(mutex_);
    return removeCalls_;
}

int MemoryJournalStore::loadCalls() const {
    std::lock_guard lock(mutex_);
    return loadCalls_;
}

// The count drops before the throw, so after `times` failures the call works again.
void MemoryJournalStore::maybeFail(Fault& fault, const std::function<void()>& changeDisk) {
    if (fault.times <= 0) return;
    --fault.times;
    if (fault.mode == FailureMode::changed && changeDisk) changeDisk();
    if (fault.code.empty()) throw std::runtime_error("injected failure");
    failLease(fault.code);
}

std::optional<MacProxyLeaseJournal> MemoryJournalStore::load() {
    std::lock_guard lock(mutex_);
    ++loadCalls_;
    maybeFail(loadFault_, {});
    return current_;
}

void MemoryJournalStore::save(const MacProxyLeaseJournal& journal) {
    std::lock_guard lock(mutex_);
    ++saveCalls_;
    if (onSave_) onSave_(journal);
    // The hook has already run and the call is counted, but an armed save fault is not used up by
    // this refusal.
    if (requireOwner_ && !owner_) failLease(codes::kHelperJournalInvalid);
    // In the `changed` mode a failing save that replaces lease A with B leaves `stored()` at B and
    // `load()` at A.
    maybeFail(saveFault_, [&] {
        stored_ = journal;
        saved_.push_back(journal);
    });
    stored_ = journal;
    current_ = journal;
    saved_.push_back(journal);
}

void MemoryJournalStore::remove() {
    std::lock_guard lock(mutex_);
    ++removeCalls_;
    maybeFail(removeFault_, [&] { stored_.reset(); });
    stored_.reset();
    current_.reset();
    // A failed remove never gets here, so it keeps the owner.
    owner_.reset();
}

void MemoryJournalStore::setOwner(std::optional<MacProxyHelperPeer> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
}

}  // namespace sentrel::test
