// The lease controller's sessions, apply and verification, the residue scan and the end of a
// lease, over in-memory settings and journal stores and a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/lease/mac_proxy_lease_controller.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"
#include "support/fake_process_store.h"
#include "support/manual_clock.h"
#include "support/memory_journal_store.h"
#include "support/memory_settings_store.h"

namespace sentrel {
namespace {

using test::FakeProcessStore;
using test::ManualClock;
using test::MemoryJournalStore;
using test::MemorySettingsStore;
using Call = MemorySettingsStore::Call;

// Runs a real lease controller against stores that record what reaches them and can be told to
// fail their next call. Most tests prepare the settings, open a session, run one operation and
// then compare two views of the journal: the store's copy, which stands for the disk, and the
// controller's own copy. Failures come back as code strings through codeOf, so one comparison
// covers both an expected error and an expected success. The controller receives its stores when
// it is built, so a test that swaps a store has to do so before it calls makeController.
MacProxyEndpoint ep(std::optional<std::int64_t> enabled, std::optional<std::string> host,
                    std::optional<std::int64_t> port) {
    return MacProxyEndpoint{enabled, std::move(host), port};
}

// An enabled proxy that differs from the owned endpoints in host and port, so the controller has
// to treat it as somebody else's setting.
const MacProxyEndpoint kForeign = ep(1, "10.0.0.2", 3128);

// Returns an empty string when nothing is thrown, which is why case tables write "" for success.
// Another std::exception becomes "other error", so it shows up as a failed comparison instead of
// ending the test early.
template <class F>
std::string codeOf(F&& run) {
    try {
        run();
    } catch (const MacProxyLeaseError& error) {
        return error.code();
    } catch (const std::exception&) {
        return "other error";
    }
    return "";
}

// Turns a code constant into the std::string that codeOf returns and that the stores' failure
// setters are given.
std::string code(std::string_view value) {
    return std::string(value);
}

// The owned side is derived from the protocol name, even from one the lease does not support, so
// the same helper also builds the "FTP" and "GOPHER" entries that must be refused. Without a
// baseline argument the entry records that no value was there before.
MacProxyLeaseEntry ownedEntry(const std::string& service, const std::string& protocol,
                              MacProxyEndpoint baseline = {}) {
    return MacProxyLeaseEntry{service, protocol, std::move(baseline),
                              MacProxyEndpoint::zorv(protocol)};
}

// Leaves the version at its default and sets neither launch nor process. With an empty list the
// result is therefore a journal with a session but nothing to clean up.
MacProxyLeaseJournal journalOf(std::vector<MacProxyLeaseEntry> entries,
                               std::string session = "S-1") {
    MacProxyLeaseJournal journal;
    journal.sessionId = std::move(session);
    journal.entries = std::move(entries);
    return journal;
}

class LeaseControllerTest : public ::testing::Test {
protected:
    // Uses the stores the members point to at this moment. Replacing a member afterwards leaves an
    // existing controller on the old store.
    std::unique_ptr<MacProxyLeaseController> makeController() {
        return std::make_unique<MacProxyLeaseController>(
            settings, journal, processes, clock.nowFunction(), clock.pauseFunction());
    }
    // A controller whose journal is stored before it starts.
    std::unique_ptr<MacProxyLeaseController> controllerWith(const MacProxyLeaseJournal& stored) {
        // The new store starts with the journal already in it and its call counters at zero, so
        // later counts show only what the controller did.
        journal = std::make_shared<MemoryJournalStore>(stored);
        return makeController();
    }

    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<MemoryJournalStore> journal = std::make_shared<MemoryJournalStore>();
    std::shared_ptr<FakeProcessStore> processes = std::make_shared<FakeProcessStore>();
    // Tests that swap their stores in a loop still keep this one clock, so its list of pauses
    // grows across all controllers of a test.
    ManualClock clock;
};

// --- Construction ---

TEST_F(LeaseControllerTest, ConstructionRefusesAJournalItCannotAccountFor) {
    struct Case {
        const char* name;
        MacProxyLeaseJournal journal;
    };
    // Otherwise a valid journal, so only the version can be the reason for the refusal.
    auto version2 = journalOf({ownedEntry("A", "HTTP")});
    version2.version = 2;
    auto wrongPort = ownedEntry("A", "HTTP");
    // The owned HTTP endpoint has port 2081. An entry claiming another port describes something
    // this controller would not have written.
    wrongPort.owned.port = 8080;
    const Case cases[] = {
        {"version 2", version2},
        {"empty session", journalOf({ownedEntry("A", "HTTP")}, "")},
        {"FTP entry", journalOf({ownedEntry("A", "FTP")})},
        {"owned port 8080", journalOf({wrongPort})},
        {"empty service", journalOf({ownedEntry("", "SOCKS")})},
        {"owned endpoint switched off",
         journalOf({MacProxyLeaseEntry{"A", "HTTP", {}, ep(0, "127.0.0.1", 2081)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check runs inside the constructor, so no controller exists afterwards. The journal
        // member was replaced before that and can still be inspected.
        EXPECT_EQ(codeOf([&] { controllerWith(c.journal); }), code(codes::kJournalInvalid));
        // A refused journal is neither rewritten nor removed, because the baselines in it may be
        // the only record of the earlier settings.
        EXPECT_EQ(journal->saveCalls(), 0);
        EXPECT_EQ(journal->removeCalls(), 0);
        ASSERT_TRUE(journal->stored().has_value());
    }

    // Repeated entries and any baseline pass the check; a failing load passes through as it is.
    auto accepted =
        controllerWith(journalOf({ownedEntry("A", "HTTP", ep(2, "", 0)), ownedEntry("A", "HTTP")}));
    // The first baseline has the switch value 2, an empty host and port 0, and is still accepted:
    // only the owned side has to match exactly. Repeated entries pass here, although
    // recordExternallyOwnedEntries refuses them.
    EXPECT_EQ(accepted->sessionId(), "S-1");
    EXPECT_TRUE(accepted->hasPendingCleanup());
    journal = std::make_shared<MemoryJournalStore>();
    journal->failNextLoad(code(codes::kJournalReadFailed));
    EXPECT_EQ(codeOf([&] { makeController(); }), code(codes::kJournalReadFailed));
}

// --- Sessions ---

TEST_F(LeaseControllerTest, BeginSessionRefusesWhileAnythingWaitsForCleanup) {
    // No entries, so the launch record alone must be enough to block a new session. The process
    // record below is tested the same way.
    auto withLaunch = journalOf({});
    withLaunch.launch = MacProxyLaunchRecord{"/core", "/core.json"};
    auto withProcess = journalOf({});
    withProcess.process = FakeProcessStore::recordFor(42, "/core", "/core.json");
    struct Case {
        const char* name;
        std::optional<MacProxyLeaseJournal> stored;
        std::string session;
    };
    // The first case has no journal at all and fails only because of its empty identifier, yet it
    // reports the same code as the pending ones.
    const Case cases[] = {
        {"empty identifier", std::nullopt, ""},
        {"entries left", journalOf({ownedEntry("A", "HTTP")}), "S-2"},
        {"launch record", withLaunch, "S-2"},
        {"process record", withProcess, "S-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal = std::make_shared<MemoryJournalStore>(c.stored);
        auto lease = makeController();
        EXPECT_EQ(codeOf([&] { lease->beginSession(c.session); }), code(codes::kCleanupPending));
        EXPECT_EQ(journal->saveCalls(), 0);
        // A refused call leaves the old state in place: session "S-1" where a journal was stored,
        // and no session where there was none.
        EXPECT_EQ(lease->sessionId(), c.stored ? std::optional<std::string>("S-1") : std::nullopt);
    }
}

TEST_F(LeaseControllerTest, BeginSessionReplacesAnEmptyJournalOnlyOnceSaved) {
    auto lease = controllerWith(journalOf({}, "OLD"));
    // Affects one save only, so the same call can succeed when it is repeated below.
    journal->failNextSave(code(codes::kJournalWriteFailed));
    EXPECT_EQ(codeOf([&] { lease->beginSession("NEW"); }), code(codes::kJournalWriteFailed));
    // The controller adopts the new journal after the save has succeeded. If it switched earlier,
    // memory would say "NEW" while the disk still said "OLD".
    EXPECT_EQ(lease->sessionId(), "OLD");

    lease->beginSession("NEW");
    EXPECT_EQ(lease->sessionId(), "NEW");
    ASSERT_TRUE(journal->stored());
    EXPECT_EQ(journal->stored()->sessionId, "NEW");
    EXPECT_EQ(journal->stored()->version, 1);
    EXPECT_TRUE(journal->stored()->entries.empty());
    EXPECT_FALSE(lease->hasPendingCleanup());
    // An open session without entries owns no settings, so there is no snapshot to give.
    EXPECT_FALSE(lease->settingsLeaseSnapshot());
}

// --- Apply ---

TEST_F(LeaseControllerTest, ApplyRecordsEveryEnabledServiceBeforeWritingItsOwnedEndpoints) {
    // The services are added in the order B, D, A, which is not alphabetical. This lets the test
    // tell the journal's order from the sorted order of the snapshot.
    settings->addService("B", true, {{"HTTP", kForeign}, {"HTTPS", ep(0, "127.0.0.1", 2081)}});
    // A disabled service with an enabled proxy: apply must neither record nor change it.
    settings->addService("D", false, {{"HTTP", ep(1, "10.9.9.9", 8080)}});
    settings->addService("A", true, {{"SOCKS", ep(0, "socks.example", 1080)}});
    settings->setPrimaryServices({"B"});
    auto lease = makeController();
    lease->beginSession("S-1");

    // The write must find every baseline already durable.
    std::optional<MacProxyLeaseJournal> onDiskAtWrite;
    // The hook runs inside the write call, before the values change, and copies what the journal
    // store holds then. If apply wrote first and saved later, this copy would lack the entries and
    // a crash in between would lose the baselines.
    settings->beforeCall(Call::write, [&] { onDiskAtWrite = journal->stored(); });
    lease->apply(5.0, [] { return true; });

    // Two enabled services with three protocols give six entries, in service order and then HTTP,
    // HTTPS, SOCKS.
    const std::vector<MacProxyLeaseEntry> expected = {
        ownedEntry("B", "HTTP", kForeign),
        ownedEntry("B", "HTTPS", ep(0, "127.0.0.1", 2081)),
        ownedEntry("B", "SOCKS", {}),  // no SOCKS value at all: the empty baseline
        ownedEntry("A", "HTTP", {}),
        ownedEntry("A", "HTTPS", {}),
        ownedEntry("A", "SOCKS", ep(0, "socks.example", 1080)),
    };
    // Stays empty if the write never happened, so this also proves that the hook ran.
    ASSERT_TRUE(onDiskAtWrite);
    EXPECT_EQ(onDiskAtWrite->entries, expected);
    EXPECT_EQ(lease->journal()->entries, expected);

    ASSERT_EQ(settings->writes().size(), 1u);
    const auto& write = settings->writes()[0];
    EXPECT_EQ(write.values.count("D"), 0u);
    // The write carries the values read earlier as its expectation. A protocol without a value is
    // listed as an empty endpoint and not left out, so a value that appears in the meantime is
    // noticed too.
    EXPECT_EQ(write.expected.at("B").at("SOCKS"), MacProxyEndpoint{});
    EXPECT_EQ(write.expected.at("B").at("HTTP"), kForeign);
    for (const auto& id : {"A", "B"}) {
        for (const auto protocol : kMacProxyProtocols) {
            EXPECT_TRUE(settings->stored(id, std::string(protocol)).isZorv(protocol))
                << id << protocol;
        }
    }
    EXPECT_EQ(settings->stored("D", "HTTP"), ep(1, "10.9.9.9", 8080));
    EXPECT_FALSE(lease->lastErrorCode());

    // The snapshot sorts by service, then protocol; the journal keeps the service order.
    const auto snapshot = lease->settingsLeaseSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->entries().front().serviceId, "A");
    // A's three entries take positions 0 to 2, so position 3 is B's HTTP entry, which is the first
    // one in the journal.
    EXPECT_EQ(snapshot->entries()[3], expected[0]);
    EXPECT_EQ(snapshot->serviceIds(), (std::set<std::string>{"A", "B"}));
}

TEST_F(LeaseControllerTest, ApplyRefusesBeforeSavingAnything) {
    struct Case {
        const char* name;
        // Runs after the stores of the case are in place. The lambdas capture the fixture, not a
        // store, and so reach the settings of their own round.
        std::function<void(MacProxyLeaseController&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"no journal", [](MacProxyLeaseController&) {}, code(codes::kCleanupPending)},
        {"entries recorded",
         [](MacProxyLeaseController& lease) {
             lease.beginSession("S-1");
             // An earlier entry, even for a service that is not among the settings, means that a
             // lease is still open. Applying again would replace its baselines.
             lease.recordExternallyOwnedEntries({ownedEntry("X", "HTTP")});
         },
         code(codes::kCleanupPending)},
        {"HTTPS already owned",
         [this](MacProxyLeaseController& lease) {
             lease.beginSession("S-1");
             // One owned endpoint is enough to refuse the whole apply. Recorded as a baseline it
             // would be useless, since restoring it would put the owned proxy back.
             settings->setStored("A", "HTTPS", MacProxyEndpoint::zorv("HTTPS"));
         },
         code(codes::kCleanupPending)},
        {"only disabled services",
         [this](MacProxyLeaseController& lease) {
             lease.beginSession("S-1");
             settings->setEnabled("A", false);
         },
         code(codes::kNoServices)},
        {"authorization refused",
         [this](MacProxyLeaseController& lease) {
             lease.beginSession("S-1");
             // Authorization is asked for before the save, so a refusal leaves no entries that
             // would need cleaning up.
             settings->failNext(Call::authorize, code(codes::kAuthorizationFailed));
         },
         code(codes::kAuthorizationFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = std::make_shared<MemorySettingsStore>();
        settings->addService("A", true);
        journal = std::make_shared<MemoryJournalStore>();
        auto lease = makeController();
        c.arrange(*lease);
        // Counted after the preparation, because beginSession and recordExternallyOwnedEntries
        // save as well. Only saves made by apply may show up as a difference.
        const int saves = journal->saveCalls();
        const auto before = lease->journal();
        EXPECT_EQ(codeOf([&] { lease->apply(5.0, [] { return true; }); }), c.expected);
        EXPECT_EQ(journal->saveCalls(), saves);
        EXPECT_TRUE(settings->writes().empty());
        EXPECT_EQ(lease->journal().has_value(), before.has_value());
    }
}

// Only the enabled endpoint counts as already owned. With the switch off, the same host and port
// are an ordinary baseline and are recorded unchanged.
TEST_F(LeaseControllerTest, ApplyAcceptsTheOwnedHostAndPortWhenSwitchedOff) {
    settings->addService("A", true, {{"HTTPS", ep(0, "127.0.0.1", 2081)}});
    auto lease = makeController();
    lease->beginSession("S-1");
    lease->apply(5.0, [] { return true; });
    // Index 1 is HTTPS, since the entries of a service follow the order HTTP, HTTPS, SOCKS.
    EXPECT_EQ(lease->journal()->entries[1].baseline, ep(0, "127.0.0.1", 2081));
}

TEST_F(LeaseControllerTest, ApplyStopsAtEachTestPointWhenTheRequestEnds) {
    // Test points in order: start, after authorization, after reading, after the save, and
    // before each verification.
    struct Case {
        // Counts from 1: the callback answers false on exactly this call and true on those before
        // it.
        int failingCall;
        bool saved;
        bool written;
    };
    // The save lies between calls 3 and 4 and the write between calls 4 and 5. Stopping at call 4
    // therefore leaves three recorded entries with no settings changed, and stopping at call 5
    // leaves both.
    const Case cases[] = {
        {1, false, false}, {2, false, false}, {3, false, false}, {4, true, false}, {5, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingCall);
        settings = std::make_shared<MemorySettingsStore>();
        settings->addService("A", true);
        journal = std::make_shared<MemoryJournalStore>();
        auto lease = makeController();
        lease->beginSession("S-1");
        int calls = 0;
        EXPECT_EQ(codeOf([&] { lease->apply(5.0, [&] { return ++calls != c.failingCall; }); }),
                  code(codes::kStartCancelled));
        // After the first false the callback is not asked again, so apply ends there and goes no
        // further.
        EXPECT_EQ(calls, c.failingCall);
        EXPECT_EQ(journal->stored()->entries.size(), c.saved ? 3u : 0u);
        EXPECT_EQ(lease->journal()->entries.size(), c.saved ? 3u : 0u);
        EXPECT_EQ(settings->writes().size(), c.written ? 1u : 0u);
        // Apply does not undo its own work when it is cancelled. Once the entries are saved, the
        // lease stays pending and the caller has to restore it.
        EXPECT_EQ(lease->hasPendingCleanup(), c.saved);
    }
}

TEST_F(LeaseControllerTest, ApplyKeepsTheBaselinesWhenTheSaveOrTheWriteFails) {
    settings->addService("A", true, {{"HTTP", kForeign}});
    auto lease = makeController();
    lease->beginSession("S-1");

    journal->failNextSave(code(codes::kJournalWriteFailed));
    EXPECT_EQ(codeOf([&] { lease->apply(5.0, [] { return true; }); }),
              code(codes::kJournalWriteFailed));
    // The failed save must not leave entries in memory. They would make the second apply below
    // fail with kCleanupPending before it reached the write.
    EXPECT_TRUE(lease->journal()->entries.empty());
    EXPECT_TRUE(settings->writes().empty());

    // Somebody edits the proxy between the read and the write: the compare fails, nothing is
    // written, and the recorded baselines stay for the restoration.
    settings->beforeCall(Call::write,
                         [&] { settings->setStored("A", "HTTP", ep(1, "10.0.0.3", 3128)); });
    EXPECT_EQ(codeOf([&] { lease->apply(5.0, [] { return true; }); }),
              code(codes::kOwnershipConflict));
    EXPECT_EQ(lease->journal()->entries.size(), 3u);
    // The other party's edit stands; it is not overwritten by the owned endpoint.
    EXPECT_EQ(settings->stored("A", "HTTP"), ep(1, "10.0.0.3", 3128));
    // SOCKS had not changed in between and still was not written: one mismatch stops the whole
    // write, not just the value concerned.
    EXPECT_EQ(settings->stored("A", "SOCKS"), MacProxyEndpoint{});
}

TEST_F(LeaseControllerTest, ApplyWithoutTimeVerifiesOnce) {
    for (const double timeout : {0.0, -1.0}) {
        SCOPED_TRACE(timeout);
        settings = std::make_shared<MemorySettingsStore>();
        settings->addService("A", true);
        settings->setPrimaryServices({"A"});
        // The stored values are written, but the live settings never follow, so verification
        // cannot succeed.
        settings->setPublishing(MemorySettingsStore::Publishing::never);
        journal = std::make_shared<MemoryJournalStore>();
        auto lease = makeController();
        lease->beginSession("S-1");
        EXPECT_EQ(codeOf([&] { lease->apply(timeout, [] { return true; }); }),
                  code(codes::kApplyUnverified));
        // Even with no time left, or a negative timeout, the result is looked at once before apply
        // gives up.
        EXPECT_EQ(settings->calls(Call::effectiveMatches), 1);
        EXPECT_EQ(settings->writes().size(), 1u);
        // The settings have been written by now, so the baselines must stay recorded for a later
        // restoration.
        EXPECT_EQ(lease->journal()->entries.size(), 3u);
        // Apply reports its failure by throwing. The last error code is left unset here.
        EXPECT_FALSE(lease->lastErrorCode());
    }
    EXPECT_TRUE(clock.pauses().empty());
}

TEST_F(LeaseControllerTest, ApplyWaitsForLaggingLiveSettingsInShortPolls) {
    settings->addService("A", true);
    settings->setPrimaryServices({"A"});
    // The live settings lag behind for twelve reads. The thirteenth check is the first to see the
    // owned endpoints, with one pause between two checks, hence 13 checks and 12 pauses below.
    settings->setPublishing(MemorySettingsStore::Publishing::afterReads, 12);
    auto lease = makeController();
    lease->beginSession("S-1");
    const double start = clock.now();
    lease->apply(5.0, [] { return true; });

    EXPECT_EQ(settings->calls(Call::effectiveMatches), 13);
    ASSERT_EQ(clock.pauses().size(), 12u);
    for (double pause : clock.pauses()) {
        EXPECT_GT(pause, 0.0);
        // Twelve pauses of at most 0.1 seconds add up to no more than 1.2 seconds, well within the
        // timeout of 5.
        EXPECT_LE(pause, 0.1);
    }
    EXPECT_LT(clock.now() - start, 5.0);

    // Past the deadline the same lag is a failure, and no verification follows the last pause.
    settings = std::make_shared<MemorySettingsStore>();
    settings->addService("A", true);
    settings->setPrimaryServices({"A"});
    settings->setPublishing(MemorySettingsStore::Publishing::afterReads, 12);
    journal = std::make_shared<MemoryJournalStore>();
    auto late = makeController();
    late->beginSession("S-1");
    // The clock still holds the twelve pauses of the first controller, so they are subtracted from
    // the count below.
    const auto pausesBefore = clock.pauses().size();
    EXPECT_EQ(codeOf([&] { late->apply(0.25, [] { return true; }); }),
              code(codes::kApplyUnverified));
    // The first verification needs no pause, and none follows the last pause.
    EXPECT_EQ(static_cast<std::size_t>(settings->calls(Call::effectiveMatches)),
              clock.pauses().size() - pausesBefore);
    // Pauses of at most 0.1 seconds need at least three rounds to use up 0.25 seconds, and each
    // round starts with a check.
    EXPECT_GE(settings->calls(Call::effectiveMatches), 3);
}

// --- Externally owned entries ---

TEST_F(LeaseControllerTest, ExternallyOwnedEntriesAreCheckedThenReplaceTheEntries) {
    // No session has been opened yet, so even an empty list cannot be recorded.
    auto lease = makeController();
    EXPECT_EQ(codeOf([&] { lease->recordExternallyOwnedEntries({}); }),
              code(codes::kCleanupPending));
    lease->forgetExternallyRestoredEntries();  // nothing to forget
    EXPECT_EQ(journal->saveCalls(), 0);

    lease->beginSession("S-1");
    EXPECT_EQ(
        codeOf([&] {
            // Two entries for one service and protocol could hold different baselines, leaving it
            // open which one to restore. The list is refused as a whole.
            lease->recordExternallyOwnedEntries({ownedEntry("A", "HTTP"), ownedEntry("A", "HTTP")});
        }),
        code(codes::kJournalInvalid));
    EXPECT_EQ(codeOf([&] { lease->recordExternallyOwnedEntries({ownedEntry("A", "GOPHER")}); }),
              code(codes::kJournalInvalid));
    // Both refusals come before anything is taken over, so the session is still empty and the
    // valid list below can be recorded.
    EXPECT_TRUE(lease->journal()->entries.empty());

    lease->recordExternallyOwnedEntries({ownedEntry("A", "HTTP"), ownedEntry("A", "SOCKS")});
    EXPECT_EQ(journal->stored()->entries.size(), 2u);
    // Drops the entries and saves, but keeps the session open. Ending it is left to finishIfClean.
    lease->forgetExternallyRestoredEntries();
    EXPECT_TRUE(journal->stored()->entries.empty());
    EXPECT_EQ(lease->sessionId(), "S-1");
}

// --- Residue scan ---

TEST_F(LeaseControllerTest, ResidueScanAdoptsExactOwnedEndpointsOfEveryService) {
    // The service is disabled, yet it is scanned, unlike in apply: an owned endpoint left there
    // would take effect again once the service is enabled.
    settings->addService("OFF", false, {{"SOCKS", MacProxyEndpoint::zorv("SOCKS")}});
    // Each value misses the owned endpoint in exactly one part: the port, the switch or the
    // spelling of the host. Adopting a near match would mean changing a proxy that belongs to
    // somebody else.
    settings->addService("NEAR", true,
                         {{"HTTP", ep(1, "127.0.0.1", 2080)},   // the SOCKS port on HTTP
                          {"HTTPS", ep(0, "127.0.0.1", 2081)},  // switched off
                          {"SOCKS", ep(1, "localhost", 2080)}});
    settings->addService("ALL", true,
                         {{"HTTP", MacProxyEndpoint::zorv("HTTP")},
                          {"HTTPS", MacProxyEndpoint::zorv("HTTPS")},
                          {"SOCKS", MacProxyEndpoint::zorv("SOCKS")}});
    auto lease = makeController();
    lease->recoverLegacyResidue(std::nullopt);

    // What was set before is unknown, so the baseline is the owned endpoint with its switch at 0.
    // Restoring it turns the proxy off and keeps host and port.
    const std::vector<MacProxyLeaseEntry> expected = {
        {"OFF", "SOCKS", ep(0, "127.0.0.1", 2080), MacProxyEndpoint::zorv("SOCKS")},
        {"ALL", "HTTP", ep(0, "127.0.0.1", 2081), MacProxyEndpoint::zorv("HTTP")},
        {"ALL", "HTTPS", ep(0, "127.0.0.1", 2081), MacProxyEndpoint::zorv("HTTPS")},
        {"ALL", "SOCKS", ep(0, "127.0.0.1", 2080), MacProxyEndpoint::zorv("SOCKS")},
    };
    ASSERT_TRUE(journal->stored());
    EXPECT_EQ(journal->stored()->entries, expected);
    EXPECT_FALSE(journal->stored()->launch);
    ASSERT_TRUE(lease->sessionId());
    // There was no session to continue, so the scan creates one with a fresh identifier.
    EXPECT_TRUE(isCanonicalUuidText(*lease->sessionId()));
    // The scan only records what it found; changing the settings is left to a later restoration.
    EXPECT_TRUE(settings->writes().empty());

    // A recorded lease takes precedence: the scan does not even read the services.
    const int reads = settings->calls(Call::readServices);
    lease->recoverLegacyResidue(MacProxyLaunchRecord{"/core", "/core.json"});
    EXPECT_EQ(settings->calls(Call::readServices), reads);
    // The one save is from the first scan. The launch record passed to the second scan is ignored
    // as well.
    EXPECT_EQ(journal->saveCalls(), 1);
}

TEST_F(LeaseControllerTest, ResidueScanWithNothingFoundSavesNothing) {
    settings->addService("A", true, {{"HTTP", kForeign}});
    auto lease = makeController();
    lease->recoverLegacyResidue(std::nullopt);
    // Without a find no session is opened, so the next beginSession is not held up by an empty
    // scan.
    EXPECT_FALSE(lease->sessionId());
    EXPECT_EQ(journal->saveCalls(), 0);

    settings->failNext(Call::readServices, code(codes::kPreferencesUnavailable));
    EXPECT_EQ(codeOf([&] { lease->recoverLegacyResidue(std::nullopt); }),
              code(codes::kPreferencesUnavailable));
    // A failed read is reported and not taken for "nothing found", and it leaves no half-opened
    // session behind.
    EXPECT_FALSE(lease->sessionId());
}

TEST_F(LeaseControllerTest, ResidueScanRecordsALaunchOnlyWhenItsProcessMayRun) {
    const MacProxyLaunchRecord launch{"/opt/core", "/run/core.json"};
    // Both records carry the same executable and configuration and differ only in their process
    // number, so the search alone cannot tell which one belongs to the launch.
    const auto one = FakeProcessStore::recordFor(7, launch.executablePath, launch.configPath);
    const auto two = FakeProcessStore::recordFor(8, launch.executablePath, launch.configPath);
    struct Case {
        const char* name;
        std::vector<MacProxyProcessRecord> found;
        bool findFails;
        bool saveFails;
        std::string thrown;
        bool launchRecorded;
        std::optional<MacProxyProcessRecord> process;
    };
    // Only a search that succeeds and finds nothing rules a running process out. With two
    // candidates, or when the search fails, the launch is recorded without a process, so that the
    // question stays open for the later stop. A failed search is not thrown, while a failed save
    // is.
    const Case cases[] = {
        {"no process", {}, false, false, "", false, std::nullopt},
        {"exactly one", {one}, false, false, "", true, one},
        {"two candidates", {one, two}, false, false, "", true, std::nullopt},
        {"search fails",
         {},
         true,
         false,
         code(codes::kProcessIdentityUnverified),
         true,
         std::nullopt},
        {"search and save fail",
         {},
         true,
         true,
         code(codes::kJournalWriteFailed),
         false,
         std::nullopt},
        {"save fails", {one}, false, true, code(codes::kJournalWriteFailed), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = std::make_shared<MemorySettingsStore>();
        settings->addService("A", true);
        journal = std::make_shared<MemoryJournalStore>();
        processes = std::make_shared<FakeProcessStore>();
        processes->setFindResult(c.found);
        if (c.findFails) processes->setFindFailure(code(codes::kProcessIdentityUnverified));
        if (c.saveFails) journal->failNextSave(code(codes::kJournalWriteFailed));
        auto lease = makeController();
        EXPECT_EQ(codeOf([&] { lease->recoverLegacyResidue(launch); }), c.thrown);
        EXPECT_EQ(lease->hasOwnedProcess(), c.launchRecorded);
        // When the save fails the controller keeps no journal in memory either, so nothing claims
        // a lease that the disk does not know.
        EXPECT_EQ(lease->journal().has_value(), c.launchRecorded);
        if (c.launchRecorded) {
            EXPECT_EQ(journal->stored()->launch, launch);
            EXPECT_EQ(journal->stored()->process, c.process);
            EXPECT_TRUE(journal->stored()->entries.empty());
        }
    }
}

// --- Finishing ---

TEST_F(LeaseControllerTest, FinishIfCleanRemovesOnlyAnEmptyLease) {
    auto withLaunch = journalOf({});
    withLaunch.launch = MacProxyLaunchRecord{"/core", "/core.json"};
    // One journal with an entry and one with only a launch record: either kind is enough to refuse
    // the finish.
    for (const auto& stored : {journalOf({ownedEntry("A", "HTTP")}), withLaunch}) {
        auto lease = controllerWith(stored);
        EXPECT_EQ(codeOf([&] { lease->finishIfClean(); }), code(codes::kCleanupPending));
        EXPECT_EQ(journal->removeCalls(), 0);
        EXPECT_TRUE(lease->hasPendingCleanup());
    }

    // Nothing recorded at all still removes: a journal file may be left on disk.
    journal = std::make_shared<MemoryJournalStore>();
    auto empty = makeController();
    empty->finishIfClean();
    EXPECT_EQ(journal->removeCalls(), 1);

    // A lease whose foreign proxy took a second pass to show live: the restoration succeeds,
    // and the code of the first pass does not outlive it.
    settings->addService("A", true, {{"HTTP", kForeign}});
    settings->setPrimaryServices({"A"});
    settings->setPublishing(MemorySettingsStore::Publishing::never);
    // The stored value is already foreign and only the live one still shows the owned endpoint, so
    // the first pass cannot confirm the restoration.
    settings->setLive("A", "HTTP", MacProxyEndpoint::zorv("HTTP"));
    auto foreign = controllerWith(journalOf({ownedEntry("A", "HTTP")}));
    // The live settings catch up during the first pause, so the second pass succeeds and exactly
    // one pause is counted.
    clock.onPause([&](double) { settings->publishNow(); });
    EXPECT_TRUE(foreign->restore(5.0));
    EXPECT_EQ(clock.pauses().size(), 1u);
    EXPECT_FALSE(foreign->lastErrorCode());

    // A failed restoration's code stands while entries restored elsewhere are forgotten; the
    // finish clears it.
    settings->addService("B", true, {{"HTTP", MacProxyEndpoint::zorv("HTTP")}});
    auto lease = controllerWith(journalOf({ownedEntry("B", "HTTP")}));
    settings->failNext(Call::readServices, code(codes::kPreferencesUnavailable));
    // Unlike apply, a restoration that fails on a read error returns false and keeps the code for
    // lastErrorCode.
    EXPECT_FALSE(lease->restore(0.0));
    lease->forgetExternallyRestoredEntries();
    EXPECT_FALSE(lease->hasPendingCleanup());
    EXPECT_EQ(lease->lastErrorCode(), code(codes::kPreferencesUnavailable));

    journal->failNextRemove(code(codes::kJournalWriteFailed));
    EXPECT_EQ(codeOf([&] { lease->finishIfClean(); }), code(codes::kJournalWriteFailed));
    // The session survives a failed removal, so the controller still matches the journal on disk
    // and the finish can simply be called again.
    EXPECT_TRUE(lease->sessionId());
    lease->finishIfClean();
    EXPECT_FALSE(lease->sessionId());
    EXPECT_FALSE(lease->lastErrorCode());
    EXPECT_FALSE(journal->stored());
}

}  // namespace
}  // namespace sentrel
