// Restoring a lease: which settings are written back, which are left alone, when an entry may
// leave the journal, and when the restore loop gives up early, over in-memory settings whose
// live view can lag, and a manual clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_lease_controller.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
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
using Publishing = MemorySettingsStore::Publishing;

MacProxyEndpoint ep(std::optional<std::int64_t> enabled, std::optional<std::string> host,
                    std::optional<std::int64_t> port) {
    return MacProxyEndpoint{enabled, std::move(host), port};
}

MacProxyEndpoint zorv(const std::string& protocol) {
    return MacProxyEndpoint::zorv(protocol);
}

// A string_view does not convert implicitly to std::string, which the expected codes and the
// injected failures are made of.
std::string code(std::string_view value) {
    return std::string(value);
}

// The first value serves as what the user had before the lease, the second as a proxy set by
// someone else: neither the baseline nor the owned endpoint.
const MacProxyEndpoint kUserProxy = ep(1, "proxy.corp", 8080);
const MacProxyEndpoint kForeign = ep(1, "10.0.0.2", 3128);

// Holds one controller with its fakes. The journal is collected in stored first, and start() then
// builds the journal store and the controller from it, so both pointers are null until then. The
// controller is declared after the clock and is therefore destroyed before it, while the clock
// functions it was given still have their clock.
struct Restoration {
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<MemoryJournalStore> journal;
    std::shared_ptr<FakeProcessStore> processes = std::make_shared<FakeProcessStore>();
    ManualClock clock;
    MacProxyLeaseJournal stored;
    std::unique_ptr<MacProxyLeaseController> lease;

    Restoration() { stored.sessionId = "S-1"; }

    // A service whose protocols the lease wrote: stored values owned, baselines recorded.
    void leased(const std::string& service,
                const std::map<std::string, MacProxyEndpoint>& baselines, bool primary = true) {
        std::map<std::string, MacProxyEndpoint> owned;
        for (const auto& [protocol, baseline] : baselines) {
            // The settings start at the owned endpoint whatever the baseline is, just as they
            // stand while a lease is active. The baseline goes only into the journal entry.
            owned[protocol] = zorv(protocol);
            stored.entries.push_back(
                MacProxyLeaseEntry{service, protocol, baseline, zorv(protocol)});
        }
        settings->addService(service, true, owned);
        if (primary) {
            // The ids accumulate over several calls, because the settings store is handed the
            // whole set of primary services each time.
            auto ids = primaryIds;
            ids.insert(service);
            primaryIds = ids;
            settings->setPrimaryServices(primaryIds);
        }
    }

    // Call this after all leased() calls and before anything that touches the journal store or the
    // controller.
    void start() {
        journal = std::make_shared<MemoryJournalStore>(stored);
        lease = std::make_unique<MacProxyLeaseController>(
            settings, journal, processes, clock.nowFunction(), clock.pauseFunction());
    }

    // Reads the controller's journal in memory, not the stored one. The order matters to callers
    // that compare vectors: baselines come from a sorted map, so the entries of one leased() call
    // run HTTP, HTTPS, SOCKS.
    std::vector<std::string> remaining() const {
        std::vector<std::string> keys;
        for (const auto& entry : lease->journal()->entries)
            keys.push_back(entry.serviceId + "/" + entry.protocolName);
        return keys;
    }

    std::set<std::string> primaryIds;
};

// One row describes the starting state, the single restore call and what must hold afterwards. A
// timeout of 0 still runs one pass, which lets a row look at the result of that pass alone. The
// expected error is the code left at the end, with nullopt for none.
struct Case {
    const char* name;
    std::function<void(Restoration&)> arrange;  // before the controller starts
    double timeout;
    bool restored;
    std::optional<std::string> lastError;
    std::vector<std::string> remaining;
    // Counts writes that took effect, not attempts: a write that was made to fail shows up only in
    // the number of calls.
    std::size_t writes;
    // Runs after the common expectations and may be left empty. Rows that set the early flag still
    // have to pass an empty one, as the members are filled by position.
    std::function<void(Restoration&)> check = {};
    // The loop gave up without waiting for its deadline.
    bool early = false;
};

// clang-format off
std::vector<Case> cases() {
    return {
        {"owned endpoints of two services are written back in one write",
         [](Restoration& r) {
             // The three baselines cover an enabled proxy, an empty one and a disabled one with
             // its host kept, and each must come back exactly as recorded.
             r.leased("A", {{"HTTP", kUserProxy}, {"HTTPS", {}}, {"SOCKS", ep(0, "socks.corp", 1080)}});
             r.leased("B", {{"HTTP", {}}, {"HTTPS", {}}, {"SOCKS", {}}}, false);
         },
         5.0, true, std::nullopt, {}, 1,
         [](Restoration& r) {
             const auto& write = r.settings->writes()[0];
             EXPECT_EQ(write.values.size(), 2u);
             EXPECT_EQ(write.values.at("A").size(), 3u);
             EXPECT_EQ(write.values.at("B").size(), 3u);
             // A write carries the values it expects to find along with the new ones, so a setting
             // changed in the meantime is not overwritten. For a leased protocol the expected
             // value is the owned endpoint.
             EXPECT_EQ(write.expected.at("A").at("SOCKS"), zorv("SOCKS"));
             EXPECT_EQ(r.settings->stored("A", "HTTP"), kUserProxy);
             EXPECT_EQ(r.settings->stored("A", "SOCKS"), ep(0, "socks.corp", 1080));
             EXPECT_EQ(r.settings->stored("B", "HTTPS"), MacProxyEndpoint{});
             // All six entries leave the journal in one save, not one save per protocol or
             // service.
             EXPECT_EQ(r.journal->saveCalls(), 1);
             EXPECT_TRUE(r.journal->stored()->entries.empty());
         }},
        {"an empty baseline removes the keys and leaves once live shows the protocol off",
         [](Restoration& r) { r.leased("A", {{"HTTP", {}}}); },
         5.0, true, std::nullopt, {}, 1,
         [](Restoration& r) {
             EXPECT_EQ(r.settings->writes()[0].values.at("A").at("HTTP"), MacProxyEndpoint{});
             EXPECT_EQ(r.settings->stored("A", "HTTP"), MacProxyEndpoint{});
             // first read, the read after the write, the read of the disabled confirmation
             EXPECT_EQ(r.settings->calls(Call::readServices), 3);
         }},
        {"an empty baseline the live settings do not show stays",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             // The write still reaches the stored settings, but the live view keeps showing the
             // owned endpoint, so the entry may not leave yet.
             r.settings->setPublishing(Publishing::never);
         },
         0.0, false, code(codes::kEffectiveSettingsUnverified), {"A/HTTP"}, 1},
        {"a foreign proxy is never written and stays until it is live",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             r.settings->setPublishing(Publishing::never);
             // The stored value is no longer the owned endpoint, so there is nothing of the lease
             // left to undo in it. The entry waits for the live view, and as no more specific
             // reason applies, the code is the general one.
             r.settings->setStored("A", "HTTP", kForeign);
         },
         0.0, false, code(codes::kRestoreFailed), {"A/HTTP"}, 0,
         [](Restoration& r) {
             EXPECT_EQ(r.settings->stored("A", "HTTP"), kForeign);
             EXPECT_EQ(r.settings->calls(Call::readServices), 1);  // a time-out of 0: exactly one pass
         }},
        {"a live foreign proxy leaves untouched",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             // Publishing is left at its default here, so the foreign value is live as well and
             // the entry can go at once.
             r.settings->setStored("A", "HTTP", kForeign);
         },
         5.0, true, std::nullopt, {}, 0,
         [](Restoration& r) { EXPECT_EQ(r.settings->stored("A", "HTTP"), kForeign); }},
        {"switched off with the loopback host kept leaves after the second read",
         [](Restoration& r) {
             r.leased("A", {{"HTTPS", kUserProxy}});
             // Host and port still match the owned endpoint and only the enable differs. That is
             // taken as the protocol having been switched off by hand, so the recorded kUserProxy
             // is not written back, and a second read must confirm the state before the entry
             // leaves.
             r.settings->setStored("A", "HTTPS", ep(0, "127.0.0.1", 2081));
         },
         5.0, true, std::nullopt, {}, 0,
         [](Restoration& r) {
             EXPECT_EQ(r.settings->stored("A", "HTTPS"), ep(0, "127.0.0.1", 2081));
             EXPECT_EQ(r.settings->calls(Call::readServices), 2);
         }},
        {"switched off, then edited between the two reads",
         [](Restoration& r) {
             r.leased("A", {{"HTTPS", {}}});
             r.settings->setStored("A", "HTTPS", ep(0, "127.0.0.1", 2081));
             // The trailing 1 lets the first read pass, so the edit lands just before the
             // confirming one. Port 3000 no longer points at the owned endpoint, which turns a
             // plain switch-off into a conflict.
             r.settings->beforeCall(Call::readServices,
                                    [&r] { r.settings->setStored("A", "HTTPS", ep(0, "127.0.0.1", 3000)); }, 1);
         },
         5.0, false, code(codes::kOwnershipConflict), {"A/HTTPS"}, 0, {}, true},
        {"switched off with the host changed is a conflict",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}, {"SOCKS", {}}});
             // Disabled with another host is neither the owned endpoint, nor its switched-off
             // form, nor an active foreign proxy. HTTP is therefore left alone, while SOCKS is
             // still restored by the one write and leaves the journal.
             r.settings->setStored("A", "HTTP", ep(0, "10.0.0.9", 2081));
         },
         5.0, false, code(codes::kOwnershipConflict), {"A/HTTP"}, 1,
         [](Restoration& r) { EXPECT_EQ(r.settings->stored("A", "HTTP"), ep(0, "10.0.0.9", 2081)); }, true},
        {"a stored enable of 2",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             // Host and port match the owned endpoint, but an enable other than 0 or 1 makes the
             // value unusable, so it is neither overwritten nor waited for.
             r.settings->setStored("A", "HTTP", ep(2, "127.0.0.1", 2081));
         },
         5.0, false, code(codes::kSettingsInvalid), {"A/HTTP"}, 0, {}, true},
        {"a stored port of 0",
         [](Restoration& r) {
             r.leased("A", {{"SOCKS", {}}});
             r.settings->setStored("A", "SOCKS", ep(1, "127.0.0.1", 0));
         },
         5.0, false, code(codes::kSettingsInvalid), {"A/SOCKS"}, 0, {}, true},
        {"a stored host that is no host",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             // Without the check of the host syntax, this enabled value would look like a foreign
             // proxy. The space makes it invalid instead.
             r.settings->setStored("A", "HTTP", ep(1, "bad host", 3128));
         },
         5.0, false, code(codes::kSettingsInvalid), {"A/HTTP"}, 0, {}, true},
        {"a malformed baseline",
         [](Restoration& r) { r.leased("A", {{"HTTP", ep(kMalformedValue, "proxy.corp", 8080)}}); },
         5.0, false, code(codes::kSettingsInvalid), {"A/HTTP"}, 0, {}, true},
        {"a deleted service whose live settings are clear leaves",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}, {"HTTPS", {}}}, false);
             // With the service gone there is nothing to write to, so its two entries leave
             // without a write once the live settings are clear.
             r.settings->removeService("A");
         },
         5.0, true, std::nullopt, {}, 0},
        {"a deleted service that reappears before the commit keeps its entries",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}, {"HTTPS", {}}}, false);
             r.settings->removeService("A");
             // The hook runs just before the guarded section that commits the removal. The service
             // is present again by then, so the finding that it was deleted no longer holds and
             // nothing is saved.
             r.settings->beforeCall(Call::withVerifiedPersistentValues, [&r] { r.settings->addService("A"); });
         },
         0.0, false, code(codes::kOwnershipConflict), {"A/HTTP", "A/HTTPS"}, 0,
         [](Restoration& r) { EXPECT_EQ(r.journal->saveCalls(), 0); }},
        {"a deleted service still live at the owned endpoint stays without a code",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}}, false);
             // Publishing has to stop before the service is removed, or the removal would clear
             // the live settings too and the entry could leave.
             r.settings->setPublishing(Publishing::never);
             r.settings->removeService("A");
         },
         0.5, false, code(codes::kRestoreFailed), {"A/HTTP"}, 0},
        {"a baseline stored but not yet live is written again with itself as expected",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", kUserProxy}});
             r.settings->setStored("A", "HTTP", kUserProxy);
             // This must follow the stored value, which would otherwise become live itself. The
             // result is a baseline that is stored while the live view still shows the owned
             // endpoint.
             r.settings->setLive("A", "HTTP", zorv("HTTP"));
         },
         5.0, true, std::nullopt, {}, 1,
         [](Restoration& r) {
             EXPECT_EQ(r.settings->writes()[0].values.at("A").at("HTTP"), kUserProxy);
             // Expected and new value are the same because the baseline is already stored.
             // Expecting the owned endpoint here would fail the comparison.
             EXPECT_EQ(r.settings->writes()[0].expected.at("A").at("HTTP"), kUserProxy);
         }},
        {"busy preferences are tried again within the deadline",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", kUserProxy}});
             r.settings->failNext(Call::write, code(codes::kPreferencesBusy));
         },
         // The failed first pass leaves no code behind once the second one succeeds.
         5.0, true, std::nullopt, {}, 1,
         [](Restoration& r) {
             // The first attempt fails and the second succeeds, which gives two calls but only one
             // recorded write and one pause between the passes.
             EXPECT_EQ(r.settings->calls(Call::write), 2);
             ASSERT_EQ(r.clock.pauses().size(), 1u);
             EXPECT_LE(r.clock.pauses()[0], 0.1);
         }},
        {"a compare-and-swap race of an earlier pass does not end a pass that waits for the live settings",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", kUserProxy}});
             r.settings->setPublishing(Publishing::afterReads, 1);
             // This conflict comes from a lost race during the write, not from the settings as
             // they were read. The next pass reads them afresh, so unlike a conflicting stored
             // value it does not end the loop.
             r.settings->failNext(Call::write, code(codes::kOwnershipConflict));
         },
         5.0, true, std::nullopt, {}, 1,
         [](Restoration& r) {
             // Race, written but not yet live, confirmed: three passes, two pauses between them.
             EXPECT_EQ(r.settings->calls(Call::write), 2);
             EXPECT_EQ(r.clock.pauses().size(), 2u);
             EXPECT_EQ(r.settings->stored("A", "HTTP"), kUserProxy);
         }},
        {"a conflict thrown by an earlier commit does not end the passes that follow it",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}}, false);
             r.settings->setPublishing(Publishing::never);
             r.settings->removeService("A");
             // The injected conflict can strike only once. Later passes set their own outcome, so
             // the final code is the general failure and not the conflict of an earlier pass.
             r.settings->failNext(Call::withVerifiedPersistentValues, code(codes::kOwnershipConflict));
         },
         0.5, false, code(codes::kRestoreFailed), {"A/HTTP"}, 0},
        {"an error without a code counts as a failed restoration",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", {}}});
             // The failure carries an empty code, which must not surface as the last error: the
             // general restore code takes its place.
             r.settings->failNext(Call::readServices, "");
         },
         0.0, false, code(codes::kRestoreFailed), {"A/HTTP"}, 0},
        {"a confirmed value whose live setting points at us again before the commit stays",
         [](Restoration& r) {
             r.leased("B", {{"HTTP", kUserProxy}}, false);
             r.settings->setStored("B", "HTTP", kUserProxy);
             // The stored baseline needs no write, so all that stands between the entry and its
             // removal is a last look at the live settings. The hook turns those back to the owned
             // endpoint just in time for the entry to stay.
             r.settings->beforeCall(Call::effectiveSnapshot, [&r] { r.settings->setLive("B", "HTTP", zorv("HTTP")); });
         },
         0.0, false, code(codes::kEffectiveSettingsUnverified), {"B/HTTP"}, 0},
        {"a confirmed value edited before the commit keeps the journal",
         [](Restoration& r) {
             r.leased("A", {{"HTTP", kUserProxy}});
             // The baseline has already been written when the foreign value arrives, hence one
             // write. The guarded check then finds a value other than the confirmed one and
             // refuses the commit before any save.
             r.settings->beforeCall(Call::withVerifiedPersistentValues,
                                    [&r] { r.settings->setStored("A", "HTTP", kForeign); });
         },
         0.0, false, code(codes::kOwnershipConflict), {"A/HTTP"}, 1,
         [](Restoration& r) { EXPECT_EQ(r.journal->saveCalls(), 0); }},
    };
}
// clang-format on

TEST(LeaseRestorationTest, EdgeCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Restoration r;
        // Arranging comes first because it fills the journal that start() hands over. The save
        // hook below has to wait until after start(), which creates the journal store.
        c.arrange(r);
        r.start();
        // An entry leaves only while the preferences lock vouches for its confirmed value.
        r.journal->onSave(
            [&r](const MacProxyLeaseJournal&) { EXPECT_TRUE(r.settings->inGuardedSection()); });
        const double start = r.clock.now();
        EXPECT_EQ(r.lease->restore(c.timeout), c.restored);
        EXPECT_EQ(r.lease->lastErrorCode(), c.lastError);
        EXPECT_EQ(r.remaining(), c.remaining);
        // Holds for these rows because none records a process or a launch, either of which would
        // need consideration beyond the entries.
        EXPECT_EQ(r.lease->hasPendingCleanup(), !c.remaining.empty());
        EXPECT_EQ(r.settings->writes().size(), c.writes);
        // No pause at all means that the loop ended within its first pass, although most of the
        // timeout was left.
        if (c.early) {
            EXPECT_TRUE(r.clock.pauses().empty());
        }
        // A failure that is not early must have used up its whole timeout. The check says little
        // for a timeout of 0, where no time needs to pass.
        if (!c.restored && !c.early) {
            EXPECT_GE(r.clock.now() - start, c.timeout);
        }
        // Even with seconds left, a single pause stays within a tenth of a second, so a change in
        // the live settings is noticed soon.
        for (double pause : r.clock.pauses()) EXPECT_LE(pause, 0.1);
        if (c.check) c.check(r);
    }
}

TEST(LeaseRestorationTest, AFailedSaveKeepsTheEntriesInMemoryAndTheNextPassFinishes) {
    // The outcome for the controller must be the same in both failure modes of the journal store:
    // it relies on its own entries after a failed save.
    for (const auto mode :
         {MemoryJournalStore::FailureMode::untouched, MemoryJournalStore::FailureMode::changed}) {
        Restoration r;
        r.leased("A", {{"HTTP", kUserProxy}, {"SOCKS", {}}});
        r.start();
        r.journal->failNextSave(code(codes::kJournalWriteFailed), 1, mode);
        EXPECT_FALSE(r.lease->restore(0.0));
        EXPECT_EQ(r.lease->lastErrorCode(), code(codes::kJournalWriteFailed));
        // Entries leave the memory only together with a successful save. Dropping them earlier
        // would leave the next pass with nothing to finish.
        EXPECT_EQ(r.lease->journal()->entries.size(), 2u);
        // The baselines were written before the save failed.
        EXPECT_EQ(r.settings->stored("A", "HTTP"), kUserProxy);
        EXPECT_EQ(r.settings->stored("A", "SOCKS"), MacProxyEndpoint{});

        EXPECT_TRUE(r.lease->restore(0.0));
        // A successful pass also clears the code left by the failed one.
        EXPECT_FALSE(r.lease->lastErrorCode());
        EXPECT_EQ(r.settings->writes().size(), 1u);  // the second pass finds the baselines stored
        EXPECT_TRUE(r.journal->stored()->entries.empty());
    }
}

TEST(LeaseRestorationTest, ProcessRecordsStayThroughEveryPass) {
    Restoration r;
    r.stored.process = FakeProcessStore::recordFor(321, "/core", "/core.json");
    r.stored.launch = MacProxyLaunchRecord{"/core", "/core.json"};
    r.start();
    EXPECT_TRUE(r.lease->restore(5.0));  // no entries: no pass at all
    EXPECT_EQ(r.settings->calls(Call::readServices), 0);
    // The entries are gone from the start, so it is the process and launch records that keep the
    // cleanup pending.
    EXPECT_TRUE(r.lease->hasPendingCleanup());

    Restoration withEntries;
    withEntries.stored.process = r.stored.process;
    withEntries.leased("A", {{"HTTP", {}}});
    // With the live view held back, the first restore below fails after its write, which leaves
    // the same journal for a second attempt.
    withEntries.settings->setPublishing(Publishing::never);
    withEntries.start();
    EXPECT_FALSE(withEntries.lease->restore(0.3));
    EXPECT_EQ(withEntries.journal->stored()->process, r.stored.process);
    // The live view catches up with the stored baseline, so the next restore can confirm the entry
    // and save a journal without it. The process record has to survive that save as well.
    withEntries.settings->publishNow();
    EXPECT_TRUE(withEntries.lease->restore(0.3));
    EXPECT_EQ(withEntries.journal->stored()->process, r.stored.process);
    EXPECT_TRUE(withEntries.journal->stored()->entries.empty());
    EXPECT_TRUE(withEntries.lease->hasOwnedProcess());
    // Restoring settings sends the recorded process no signal, and its record stays as the sign
    // that it is still owned.
    EXPECT_EQ(withEntries.processes->signals().size(), 0u);
}

TEST(LeaseRestorationTest, EntriesOfADeletedServiceComeBackWhenItsLiveSettingsStillUseUs) {
    // Gone from the stored list and clear on the first live look, still owned on the second:
    // every entry of that service returns to the journal.
    Restoration r;
    r.leased("A", {{"HTTP", {}}, {"SOCKS", {}}}, false);
    r.settings->setPublishing(Publishing::never);
    r.settings->removeService("A");
    // Because publishing is off, removing the service leaves its live settings at the owned
    // endpoint. They are cleared by hand so that the first look lets the entries go.
    r.settings->clearLive("A");
    r.settings->beforeCall(
        Call::effectiveSnapshot, [&r] { r.settings->setLive("A", "SOCKS", zorv("SOCKS")); }, 2);
    r.start();
    EXPECT_FALSE(r.lease->restore(0.0));
    EXPECT_EQ(r.lease->lastErrorCode(), code(codes::kEffectiveSettingsUnverified));
    // Only SOCKS was seen live again, yet HTTP returns with it, since entries of a deleted service
    // are kept or dropped together.
    EXPECT_EQ(r.remaining(), (std::vector<std::string>{"A/HTTP", "A/SOCKS"}));
}

}  // namespace
}  // namespace sentrel
