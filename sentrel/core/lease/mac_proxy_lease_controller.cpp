/*
 * Holds the system proxy lease from opening a session to closing it, with journal_ as the state
 * the methods share. A session starts as a journal without entries; apply then records the
 * baselines, writes the owned endpoints and polls until they show. Changes to the journal are
 * built in a separate object, saved, and only then moved into journal_, so a failed save leaves
 * memory as it was. Recorded entries, a process or a launch block both a new session and
 * finishIfClean until restore and stopOwnedProcess have cleared them.
 */
#include "core/lease/mac_proxy_lease_controller.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"

namespace sentrel {

namespace {

// An entry the lease can have written: a known protocol of a named service, owned endpoint.
bool isOwnedEntryShape(const MacProxyLeaseEntry& entry) {
    return isMacProxyProtocol(entry.protocolName) && !entry.serviceId.empty() &&
           entry.owned.isZorv(entry.protocolName);
}

// NaN and negative time-outs both count as no time at all.
double boundedTimeout(double timeout) {
    return timeout > 0 ? timeout : 0.0;
}

// An empty entry list passes, because a session that has not applied anything is a valid journal.
// One bad entry rejects the whole journal. The process and launch records are not examined here.
bool passesLoadCheck(const MacProxyLeaseJournal& journal) {
    if (journal.version != 1 || journal.sessionId.empty()) return false;
    return std::all_of(journal.entries.begin(), journal.entries.end(), isOwnedEntryShape);
}

// A residue setting: exactly the owned endpoint of its protocol.
bool isResidue(const MacProxyEndpoint& endpoint, std::string_view protocol) {
    // Each optional is tested before it is read, so an endpoint lacking a field is no residue, and
    // neither is one that is switched off.
    return endpoint.enabled && *endpoint.enabled == 1 && endpoint.host &&
           *endpoint.host == kLoopbackHost && endpoint.port &&
           *endpoint.port == MacProxyEndpoint::ownedPort(protocol);
}

}  // namespace

// Sorting lets the defaulted equality ignore the order in which entries were recorded: b/HTTP,
// a/SOCKS, a/HTTP becomes a/HTTP, a/SOCKS, b/HTTP.
MacProxySettingsLeaseSnapshot::MacProxySettingsLeaseSnapshot(
    std::string sessionId, std::vector<MacProxyLeaseEntry> entries)
    : sessionId_(std::move(sessionId)), entries_(std::move(entries)) {
    // std::string compares as unsigned bytes, which for UTF-8 is the order of scalar values.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const MacProxyLeaseEntry& a, const MacProxyLeaseEntry& b) {
                         if (a.serviceId != b.serviceId) return a.serviceId < b.serviceId;
                         return a.protocolName < b.protocolName;
                     });
}

std::set<std::string> MacProxySettingsLeaseSnapshot::serviceIds() const {
    std::set<std::string> ids;
    for (const auto& entry : entries_) ids.insert(entry.serviceId);
    return ids;
}

MacProxyLeaseController::MacProxyLeaseController(std::shared_ptr<MacProxySettingsStore> settings,
                                                 std::shared_ptr<MacProxyJournalStore> journalStore,
                                                 std::shared_ptr<MacProxyProcessStore> processes,
                                                 NowFunction now, PauseFunction pause)
    : settings_(std::move(settings)),
      journalStore_(std::move(journalStore)),
      processes_(std::move(processes)),
      now_(now ? std::move(now) : NowFunction(systemUptime)),
      pause_(pause ? std::move(pause) : PauseFunction(sleepFor)) {
    // With no stored journal, journal_ stays empty and the methods treat that as no session.
    journal_ = journalStore_->load();
    // A journal we cannot account for is left on disk untouched for inspection.
    if (journal_ && !passesLoadCheck(*journal_)) failLease(codes::kJournalInvalid);
}

std::optional<std::string> MacProxyLeaseController::sessionId() const {
    if (!journal_) return std::nullopt;
    return journal_->sessionId;
}

bool MacProxyLeaseController::hasOwnedProcess() const {
    // A launch without a process still counts: the core may have started before its identifier was
    // recorded, and stopOwnedProcess can search for it by the launch record.
    return journal_ && (journal_->process || journal_->launch);
}

bool MacProxyLeaseController::hasPendingCleanup() const {
    return (journal_ && !journal_->entries.empty()) || hasOwnedProcess();
}

std::optional<MacProxySettingsLeaseSnapshot> MacProxyLeaseController::settingsLeaseSnapshot()
    const {
    if (!journal_ || journal_->entries.empty()) return std::nullopt;
    return MacProxySettingsLeaseSnapshot(journal_->sessionId, journal_->entries);
}

void MacProxyLeaseController::beginSession(const std::string& sessionId) {
    // Overwriting a journal that still has entries or a process would lose the baselines and the
    // means to stop the core. A leftover journal with neither may be replaced.
    if (sessionId.empty() || (journal_ && !journal_->entries.empty()) || hasOwnedProcess()) {
        failLease(codes::kCleanupPending);
    }
    MacProxyLeaseJournal fresh;
    fresh.version = 1;
    fresh.sessionId = sessionId;
    journalStore_->save(fresh);
    journal_ = std::move(fresh);
    lastErrorCode_.reset();
}

void MacProxyLeaseController::authorizeForCleanup() {
    settings_->authorizeForConnect();
}

// Moves from checks to journal to settings to verification, asking isCurrent between the stages;
// an empty isCurrent means the call cannot be cancelled. A failure before the journal is saved
// leaves nothing to undo, while a later one leaves the entries in place for restore.
void MacProxyLeaseController::apply(double timeout, const std::function<bool()>& isCurrent) {
    const auto checkCurrent = [&isCurrent] {
        if (isCurrent && !isCurrent()) failLease(codes::kStartCancelled);
    };

    checkCurrent();
    if (!journal_ || !journal_->entries.empty()) failLease(codes::kCleanupPending);
    settings_->authorizeForConnect();
    checkCurrent();

    const auto services = settings_->readServices();
    // These pointers refer to elements of services, which must stay alive and unchanged while they
    // are used.
    std::vector<const MacProxyService*> enabled;
    for (const auto& service : services) {
        if (service.enabled) enabled.push_back(&service);
    }
    if (enabled.empty()) failLease(codes::kNoServices);

    std::vector<MacProxyLeaseEntry> entries;
    MacProxySettingsMap desired;
    MacProxySettingsMap expected;
    for (const auto* service : enabled) {
        for (const auto protocolView : kMacProxyProtocols) {
            const std::string protocol(protocolView);
            const auto found = service->endpoints.find(protocol);
            const MacProxyEndpoint baseline =
                found == service->endpoints.end() ? MacProxyEndpoint{} : found->second;
            const auto owned = MacProxyEndpoint::zorv(protocol);
            // Already pointing at our listener with nothing recorded: an earlier lease was lost,
            // and recording this as a baseline would make it permanent.
            if (baseline == owned) failLease(codes::kCleanupPending);
            entries.push_back(MacProxyLeaseEntry{service->id, protocol, baseline, owned});
            desired[service->id][protocol] = owned;
            // The write receives the values just read, so that a setting changed in the meantime
            // can be told from the one recorded as baseline.
            expected[service->id][protocol] = baseline;
        }
    }
    checkCurrent();

    // Write-ahead: every baseline is durable before any system setting changes.
    MacProxyLeaseJournal recorded = *journal_;
    recorded.entries = std::move(entries);
    journalStore_->save(recorded);
    journal_ = std::move(recorded);

    // Cancelling from here on leaves hasPendingCleanup true, even if no setting has been written
    // yet.
    checkCurrent();
    settings_->write(desired, expected);

    // The clock starts after the write, so time spent writing does not shorten the verification.
    const double deadline = now_() + boundedTimeout(timeout);
    while (true) {
        checkCurrent();
        // The first check runs even with a time-out of zero, so settings that are already in
        // effect still succeed.
        if (verify(desired)) return;
        const double current = now_();
        if (current >= deadline) failLease(codes::kApplyUnverified);
        // With a time-out of 0.25 and instant reads the pauses are 0.1, 0.1 and 0.05; the deadline
        // is then reached and the call fails without another read.
        pause_(std::min(std::max(deadline - current, 0.0), 0.1));
        if (!(now_() < deadline)) failLease(codes::kApplyUnverified);
    }
}

// Requires both views to agree: first the stored value of each desired protocol, then the settings
// in effect. An empty service list counts as unverified, and services outside desired are ignored.
bool MacProxyLeaseController::verify(const MacProxySettingsMap& desired) {
    const auto services = settings_->readServices();
    if (services.empty()) return false;
    std::map<std::string, const MacProxyService*> byId;
    for (const auto& service : services) byId.emplace(service.id, &service);
    for (const auto& [serviceId, protocols] : desired) {
        const auto service = byId.find(serviceId);
        if (service == byId.end()) return false;
        for (const auto& [protocol, endpoint] : protocols) {
            const auto current = service->second->endpoints.find(protocol);
            if (current == service->second->endpoints.end() || current->second != endpoint)
                return false;
        }
    }
    return settings_->effectiveMatches(desired);
}

// Replaces the whole entry list rather than adding to it, and keeps the session, process and
// launch. Everything is checked before the save, so one malformed entry or a repeated pair of
// service and protocol changes nothing. An empty list is valid and clears the entries.
void MacProxyLeaseController::recordExternallyOwnedEntries(
    const std::vector<MacProxyLeaseEntry>& entries) {
    if (!journal_) failLease(codes::kCleanupPending);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& entry : entries) {
        if (!isOwnedEntryShape(entry) ||
            !seen.emplace(entry.serviceId, entry.protocolName).second) {
            failLease(codes::kJournalInvalid);
        }
    }
    MacProxyLeaseJournal replaced = *journal_;
    replaced.entries = entries;
    journalStore_->save(replaced);
    journal_ = std::move(replaced);
}

void MacProxyLeaseController::forgetExternallyRestoredEntries() {
    if (journal_) recordExternallyOwnedEntries({});
}

void MacProxyLeaseController::recoverLegacyResidue(
    const std::optional<MacProxyLaunchRecord>& legacyLaunch) {
    // An existing journal holds recorded baselines, which must not be replaced by the guesses made
    // below.
    if (journal_) return;

    MacProxyLeaseJournal candidate;
    candidate.version = 1;
    candidate.sessionId = randomUuidText();

    // Every service counts here, enabled or not: a disabled service keeps its proxy values and
    // would bring the residue back the moment it is switched on.
    for (const auto& service : settings_->readServices()) {
        for (const auto protocolView : kMacProxyProtocols) {
            const std::string protocol(protocolView);
            const auto found = service.endpoints.find(protocol);
            if (found == service.endpoints.end() || !isResidue(found->second, protocol)) continue;
            MacProxyEndpoint baseline = found->second;
            // The setting from before the residue is unknown, so the baseline is the same endpoint
            // with enabled set to 0. Restoring it switches the proxy off and leaves host and port
            // as they are.
            baseline.enabled = 0;
            candidate.entries.push_back(
                MacProxyLeaseEntry{service.id, protocol, baseline, found->second});
        }
    }

    if (legacyLaunch) {
        std::vector<MacProxyProcessRecord> running;
        try {
            running = processes_->find(*legacyLaunch);
        } catch (...) {
            // Keep the launch on record so that a later stop searches again, then report.
            const auto failure = std::current_exception();
            candidate.launch = *legacyLaunch;
            journalStore_->save(candidate);
            journal_ = std::move(candidate);
            std::rethrow_exception(failure);
        }
        // Only a single match can be recorded as the process. With several, the launch alone is
        // kept, so cleanup stays pending and stopOwnedProcess searches again; with none, nothing
        // is kept.
        if (running.size() == 1) {
            candidate.launch = *legacyLaunch;
            candidate.process = running.front();
        } else if (running.size() > 1) {
            candidate.launch = *legacyLaunch;
        }
    }

    // Testing the launch is enough, since a process is set only together with one. When nothing
    // was found, no journal is created and no session appears.
    if (candidate.entries.empty() && !candidate.launch) return;
    journalStore_->save(candidate);
    journal_ = std::move(candidate);
}

void MacProxyLeaseController::finishIfClean() {
    if (hasPendingCleanup()) failLease(codes::kCleanupPending);
    // The stored journal goes first: if removal throws, journal_ still describes the session and
    // the call can be repeated.
    journalStore_->remove();
    journal_.reset();
    lastErrorCode_.reset();
}

}  // namespace sentrel
