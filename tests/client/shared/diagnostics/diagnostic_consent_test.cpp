// Consent, the durable withdrawal of consent, clearing, incidents and report export.
#include <gtest/gtest.h>

#include "tests/client/shared/diagnostics/diag_service_fixture.h"

namespace zorv::testing {
namespace {

using Reply = FakeNativeHost::Reply;
using diagnostics::kRevokePendingPreference;

// Long enough for every retry pause of a revocation or a start-up.
constexpr auto kAllRetries = 1s;

// The helpers read the preference store and the native call log directly, so tests can compare
// what is stored and what was asked of the native side with the state the service reports.
class DiagnosticConsentTest : public DiagServiceFixture {
protected:
    // An absent key gives nullopt, which is distinct from a stored false.
    std::optional<bool> intent() const { return prefs->getBool(kRevokePendingPreference); }
    // Adds one for each setRecording call whose "enabled" is false. The recorder outlives
    // makeService(), so the count runs on across simulated restarts within a test.
    std::size_t stopCalls() const {
        std::size_t n = 0;
        for (const auto& c : native.calls("setRecording")) n += c.args->at("enabled") == false;
        return n;
    }
};

TEST_F(DiagnosticConsentTest, SwitchOffStoresTheIntentFirstAndRemovesItAfterACleanStop) {
    startRecording();
    std::vector<std::optional<bool>> intentAtStop;
    // Runs while the native call is being handled, so it captures the stored intent at that
    // moment. It is installed after startRecording(), which keeps the switch-on call out of the
    // list.
    native.observer = [&](const FakeNativeHost::Call& call) {
        if (call.method == "setRecording") intentAtStop.push_back(intent());
    };
    const auto state = async::runTask(service->setRecording(false, true), kTaskLimit);
    EXPECT_FALSE(state.enabled);
    EXPECT_TRUE(state.available);
    EXPECT_FALSE(state.stopUnconfirmed);
    // A single true entry proves two things: the switch-off made one native call, and the intent
    // was already stored when that call arrived.
    EXPECT_EQ(intentAtStop, (std::vector<std::optional<bool>>{true}));
    EXPECT_FALSE(prefs->contains(kRevokePendingPreference));
    // The stop never extends, whatever the caller asked.
    EXPECT_EQ(*native.calls("setRecording").back().args,
              (Json{{"enabled", false}, {"extend", false}}));
    EXPECT_EQ(service->captureObservationLease(), nullptr);
}

TEST_F(DiagnosticConsentTest, UnconfirmedStopStaysPendingAndIsResumed) {
    startRecording();
    native.stopUnconfirmed = true;
    // Started without waiting, because the pauses between retries run on the manual clock. Waiting
    // here would block before the clock could be advanced.
    auto switching = start(service->setRecording(false));
    clock->advance(kAllRetries);
    EXPECT_EQ(failureCode(switching), "cleanup_pending");
    EXPECT_EQ(stopCalls(), 3u);
    EXPECT_TRUE(service->currentState().stopUnconfirmed);
    EXPECT_FALSE(service->currentState().enabled);
    // The failed switch-off keeps its intent in the store, which is what lets a later call or a
    // restart resume it.
    EXPECT_EQ(intent(), true);
    // Nothing is written, leased or exported while the stop is unconfirmed.
    service->record(DiagnosticEvent::vpnStage, Json{{"stage", "after_stop"}});
    EXPECT_EQ(service->captureObservationLease(), nullptr);
    EXPECT_EQ(failureCode(start(service->exportAndShare())), "revocation_pending");
    EXPECT_TRUE(native.calls("prepareReport").empty());

    native.stopUnconfirmed = false;
    // Reading the state also resumes the pending revocation: it makes the fourth stop call, and
    // once that is confirmed the intent is removed and the service is available again.
    const auto state = async::runTask(service->getState(), kTaskLimit);
    EXPECT_EQ(stopCalls(), 4u);
    EXPECT_FALSE(state.stopUnconfirmed);
    EXPECT_TRUE(state.available);
    EXPECT_FALSE(prefs->contains(kRevokePendingPreference));
}

TEST_F(DiagnosticConsentTest, CleanStopWhoseIntentRemovalFailsIsRepeated) {
    startRecording();
    // The call being observed is already in the log, so a count of 1 means the first stop. At the
    // second stop the count is 2 and writes work again.
    native.observer = [&](const FakeNativeHost::Call& call) {
        // The store takes the intent, then refuses its removal once.
        if (call.method == "setRecording") prefs->setFailWrites(stopCalls() == 1);
    };
    auto switching = start(service->setRecording(false));
    clock->advance(kAllRetries);
    EXPECT_EQ(failureCode(switching), "");
    // The first setRecording and recordEvents come from startRecording(). The first stop is
    // confirmed but its intent cannot be removed, so the state is read and the stop is sent again,
    // after which the removal succeeds.
    EXPECT_EQ(native.methodLog(),
              (std::vector<std::string>{"configure", "setRecording", "recordEvents", "setRecording",
                                        "getState", "setRecording"}));
    EXPECT_FALSE(prefs->contains(kRevokePendingPreference));
}

TEST_F(DiagnosticConsentTest, NextStartResumesAStoredRevocation) {
    for (const bool stored : {true, false}) {
        prefs->setBool(kRevokePendingPreference, stored);
        // The second pass covers an absent key, not a stored false, so the value just written is
        // taken out again.
        if (!stored) {
            ASSERT_TRUE(prefs->remove(kRevokePendingPreference));
        }
        makeService();  // a restart
        // Earlier passes stay in the call log, so each pass measures its own stops as a
        // difference.
        const auto before = stopCalls();
        async::runTask(service->initialize(), kTaskLimit);
        EXPECT_EQ(stopCalls() - before, stored ? 1u : 0u) << stored;
        EXPECT_FALSE(prefs->contains(kRevokePendingPreference)) << stored;
    }
}

// A switch-off whose intent cannot be stored at first keeps trying to store it, so that a
// restart before the native side confirms the stop still resumes the revocation.
TEST_F(DiagnosticConsentTest, SwitchOffKeepsTryingToMakeTheIntentDurable) {
    startRecording();
    native.stopUnconfirmed = true;
    prefs->setFailWrites(true);
    // The first stop goes out with no intent stored. Writes recover during the second stop, so the
    // intent can be stored before the attempts end at three.
    native.observer = [&](const FakeNativeHost::Call& call) {
        if (call.method == "setRecording" && stopCalls() == 2) prefs->setFailWrites(false);
    };
    auto switching = start(service->setRecording(false));
    clock->advance(kAllRetries);
    EXPECT_EQ(failureCode(switching), "cleanup_pending");
    EXPECT_EQ(stopCalls(), 3u);  // the native stop was asked for even without the intent
    EXPECT_EQ(intent(), true);

    native.observer = nullptr;
    native.stopUnconfirmed = false;
    // The new service shares nothing with the old one but the store and the native fake, so the
    // fourth stop can come only from the stored intent.
    makeService();  // a restart before the confirmation
    async::runTask(service->initialize(), kTaskLimit);
    EXPECT_EQ(stopCalls(), 4u);
    EXPECT_FALSE(prefs->contains(kRevokePendingPreference));
}

TEST_F(DiagnosticConsentTest, SwitchOnDuringAClearFailsBeforeAnyCall) {
    async::runTask(service->initialize(), kTaskLimit);
    native.queue("clearDiagnostics", Reply::never());
    auto clearing = start(service->clearRecords());
    // Counted once the clear is under way, so an equal count afterwards shows that both rejected
    // requests made no native call.
    const auto calls = native.methodLog().size();
    EXPECT_EQ(failureCode(start(service->setRecording(true))), "clear_in_progress");
    EXPECT_EQ(failureCode(start(service->clearRecords())), "clear_in_progress");
    EXPECT_EQ(native.methodLog().size(), calls);

    // The hanging clear ends at its time limit and leaves the state unavailable.
    clock->advance(DiagnosticService::kStateCallTimeout);
    EXPECT_EQ(failureCode(clearing), "timeout");
    EXPECT_FALSE(service->currentState().available);
    // A timed-out clear is not final: the next state read makes the service available again.
    EXPECT_TRUE(async::runTask(service->getState(), kTaskLimit).available);
}

TEST_F(DiagnosticConsentTest, AccountChangeDuringAClearWins) {
    struct Case {
        bool stopConfirmed;
        const char* code;
    };
    for (const Case c : {Case{false, "cleanup_pending"}, Case{true, "revocation_pending"}}) {
        makeService();
        native.stopUnconfirmed = !c.stopConfirmed;
        // The late configure reply holds the new service in start-up, so the account change
        // arrives before the clear has reached the native side.
        native.queue("configure", Reply::value(native.stateMap()).after(500ms));
        const auto clears = native.calls("clearDiagnostics").size();
        auto clearing = start(service->clearRecords());
        auto stopping = start(service->stopForAccountChange());
        clock->advance(5 * kAllRetries);
        EXPECT_EQ(failureCode(clearing), c.code);
        // finish() rethrows a failure, so this also requires the account change to complete
        // without an error when the stop stays unconfirmed.
        finish(stopping);
        EXPECT_EQ(native.calls("clearDiagnostics").size(), clears) << c.code;
        // An intent left by the unconfirmed pass would make the next service resume a revocation
        // and spoil that case.
        prefs->remove(kRevokePendingPreference);
    }
}

TEST_F(DiagnosticConsentTest, AccountChangeStopsEverything) {
    startRecording();
    auto lease = service->captureObservationLease();
    ASSERT_NE(lease, nullptr);
    service->record(DiagnosticEvent::vpnStage, Json{{"stage", "pending"}});
    // The record above is still queued at this point. An unchanged batch count after the clock
    // moves shows that the stop discards it instead of delivering it late.
    const auto sent = native.batches().size();
    async::runTask(service->stopForAccountChange(), kTaskLimit);
    EXPECT_FALSE(lease->isActive());
    EXPECT_FALSE(native.enabled);
    clock->advance(1s);
    EXPECT_EQ(native.batches().size(), sent);
    EXPECT_FALSE(prefs->contains(kRevokePendingPreference));
}

TEST_F(DiagnosticConsentTest, ExtendRecordsTheSummaryWithItsSource) {
    startRecording();
    async::runTask(service->setRecording(true, true), kTaskLimit);
    // The summary record is queued, so the clock has to move before it shows up in the sent data.
    clock->advance(1s);
    EXPECT_EQ(sentData().back().at("source"), "recording_extended");
    EXPECT_EQ(sentData().back().at("stage"), "environment_snapshot");
    EXPECT_EQ(native.calls("setRecording").back().args->at("extend"), true);
}

TEST_F(DiagnosticConsentTest, IncidentMarkLandsAfterEveryEarlierRecord) {
    startRecording();
    auto lifecycle = service->captureLifecycleContext();
    ASSERT_TRUE(lifecycle.has_value());
    service->record(DiagnosticEvent::vpnStage, Json{{"stage", "before_mark"}});
    lifecycle->recorder(DiagnosticEvent::vpnStage,
                        Json{{"stage", "native_status"}, {"source", "app_lifecycle"}});
    // The clock is not advanced after the two records, so the mark itself has to push both queues
    // out before its own call.
    async::runTask(service->markIncident(), kTaskLimit);
    const auto log = native.methodLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"recordEvents", "recordLifecycleEvents", "markIncident"}));
}

// ---- export ------------------------------------------------------------------------------------

TEST_F(DiagnosticConsentTest, ExportWhileRecordingAddsCoverageRecordsFirst) {
    startRecording();
    const auto status = async::runTask(service->exportAndShare(), kTaskLimit);
    EXPECT_EQ(status, "saved");
    const auto log = native.methodLog();
    // Both coverage batches must be delivered before prepareReport, or the report would be built
    // without them.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"getState", "recordLifecycleEvents", "recordEvents",
                                        "prepareReport", "shareOrSaveReport"}));
    const auto lifecycle = native.batches("recordLifecycleEvents").back();
    ASSERT_EQ(lifecycle.size(), 2u);
    EXPECT_EQ(lifecycle[0].at("data").at("cause"), "critical_queue_full");
    EXPECT_EQ(lifecycle[1].at("data").at("cause"), "critical_delivery_uncertain");
    const auto health = native.batches().back();
    ASSERT_EQ(health.size(), 4u);
    std::vector<std::string> stages;
    for (const auto& e : health) stages.push_back(e.at("data").at("stage"));
    EXPECT_EQ(stages,
              (std::vector<std::string>{"lifecycle_queue_rejected", "lifecycle_delivery_uncertain",
                                        "export_snapshot", "export_snapshot"}));
    // The last two records share the stage "export_snapshot", so the source is what identifies the
    // one built from the native state.
    EXPECT_EQ(health[3].at("data").at("source"), "native_state");
    EXPECT_EQ(*native.calls("shareOrSaveReport")[0].args, (Json{{"path", native.reportPath}}));
}

TEST_F(DiagnosticConsentTest, ExportWhileOffSharesWithoutCoverageRecords) {
    async::runTask(service->initialize(), kTaskLimit);
    EXPECT_EQ(async::runTask(service->exportAndShare(), kTaskLimit), "saved");
    EXPECT_EQ(native.methodLog(),
              (std::vector<std::string>{"configure", "prepareReport", "shareOrSaveReport"}));
}

// An unknown share status or a null reply counts as "cancelled". A report path must be a string
// with the exact lower-case extension, so "report.ZORVDIAG" fails with "invalid_report".
TEST_F(DiagnosticConsentTest, ReportPathAndShareStatusVocabulary) {
    async::runTask(service->initialize(), kTaskLimit);
    struct Case {
        Json prepared;
        Json shared;
        const char* status;  // "" when the export fails
        const char* code;
    };
    const std::vector<Case> cases = {
        {Json{{"path", "/r/report.zorvdiag"}}, Json{{"status", "shared"}}, "shared", ""},
        {Json{{"path", "/r/report.zorvdiag"}}, Json{{"status", "cancelled"}}, "cancelled", ""},
        {Json{{"path", "/r/report.zorvdiag"}}, Json{{"status", "printed"}}, "cancelled", ""},
        {Json{{"path", "/r/report.zorvdiag"}}, Json(), "cancelled", ""},
        {Json{{"path", "/r/report.ZORVDIAG"}}, Json(), "", "invalid_report"},
        {Json{{"path", "/r/report.zip"}}, Json(), "", "invalid_report"},
        {Json{{"path", 7}}, Json(), "", "invalid_report"},
        {Json(), Json(), "", "invalid_report"},
    };
    for (const auto& c : cases) {
        native.queue("prepareReport", Reply::value(c.prepared));
        // A share reply is queued only when the export gets that far. One left unused by a
        // rejected path would be taken by a later case.
        if (*c.status) native.queue("shareOrSaveReport", Reply::value(c.shared));
        const auto shares = native.calls("shareOrSaveReport").size();
        auto exporting = start(service->exportAndShare());
        EXPECT_EQ(failureCode(exporting), c.code) << c.prepared.dump();
        if (*c.status) {
            // The future has already completed inside failureCode(), so this reads the same
            // outcome again and does not start a second export.
            EXPECT_EQ(finish(exporting), c.status) << c.shared.dump();
        } else {
            EXPECT_EQ(native.calls("shareOrSaveReport").size(), shares) << c.prepared.dump();
        }
    }
}

TEST_F(DiagnosticConsentTest, ShareSheetThatNeverAnswersEndsAtItsLimit) {
    async::runTask(service->initialize(), kTaskLimit);
    native.queue("shareOrSaveReport", Reply::never());
    auto exporting = start(service->exportAndShare());
    // Stops one second short of the limit to show that the export is still waiting, then the last
    // second brings the timeout.
    clock->advance(DiagnosticService::kShareReportTimeout - 1s);
    EXPECT_FALSE(exporting.isCompleted());
    clock->advance(1s);
    EXPECT_EQ(failureCode(exporting), "timeout");
}

}  // namespace
}  // namespace zorv::testing
