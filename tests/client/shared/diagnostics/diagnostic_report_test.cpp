// The diagnostics service against the development host's recorder, over the real host seam:
// what the user consents to is what ends up, encrypted, in the exported report.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "client/shared/config/diagnostics_report_key.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "host/diagnostics/diagnostic_recorder.h"
#include "host/diagnostics/diagnostics_channel.h"
#include "host/native_channel_router.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "tests/host/recorder_decrypt.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;
using Json = channels::Value;

constexpr auto kTaskLimit = std::chrono::milliseconds(10'000);

// Joins the real service, messenger, router and recorder; only the clock, the preferences and the
// device details are substitutes.
class DiagnosticReportTest : public ::testing::Test {
protected:
    DiagnosticReportTest() {
        // Both folders lie inside the temporary directory, so neither the recorder's data nor the
        // exported report reaches the user's own folders.
        options.dataDir = dir.filePath(QStringLiteral("data/diagnostics"));
        options.downloadDir = dir.filePath(QStringLiteral("Downloads"));
        // The recorder shares the service's manual clock, so both sides see the same time.
        host::DiagnosticsChannel::serve(router,
                                        std::make_shared<host::DiagnosticRecorder>(options, clock));
        diagnostics::DiagnosticServiceDeps deps;
        deps.messenger = &app;
        // The return type is written out because the lambda would otherwise return the in-memory
        // type instead of the interface. It holds its own reference to the same store that the
        // test inspects later.
        deps.preferences = [p = prefs]() -> std::shared_ptr<storage::Preferences> { return p; };
        deps.clock = clock;
        deps.deviceInfo = [] { return Json{{"os", "macos"}, {"appVersion", "2.1.0"}}; };
        deps.keyId = std::string(config::kDiagnosticsReportKeyId);
        deps.publicKey = std::string(config::kDiagnosticsReportPublicKey);
        service = DiagnosticService::create(std::move(deps));
    }

    // The data maps of the report's entries of one kind ("events", "lifecycle").
    static std::vector<Json> dataOf(const host::testing::DecryptedReport& report,
                                    const std::string& kind) {
        std::vector<Json> out;
        for (const auto& entry : report.entries) {
            // Entries keep the order they have in the report, which lets the test address them by
            // position.
            if (entry.value("kind", "") == kind) out.push_back(entry.at("envelope").at("data"));
        }
        return out;
    }

    // Declared first and so destroyed last: the folder is removed only after the members that use
    // it are gone.
    QTemporaryDir dir;
    host::RecorderOptions options;
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    host::NativeChannelRouter router;
    // Built from the router's messenger, so it has to follow `router`. The service holds a plain
    // pointer to it and is declared after it, to be released first.
    channels::HostMessenger app{router.messenger()};
    std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
    std::shared_ptr<DiagnosticService> service;
};

TEST_F(DiagnosticReportTest, ConsentedRecordsReachTheEncryptedReportAndNothingElse) {
    ASSERT_TRUE(dir.isValid());
    const auto on = async::runTask(service->setRecording(true), kTaskLimit);
    ASSERT_TRUE(on.enabled);
    ASSERT_TRUE(on.available);
    ASSERT_EQ(on.generation.size(), 32u);

    service->record(DiagnosticEvent::vpnStage,
                    Json{{"stage", "connect"}, {"serverPort", 443}, {"nodeName", "Tokyo 2"}});
    // Both "leak" records must be refused whole, one for a decimal port and one for an unknown
    // key. Sharing one stage name makes either easy to spot in the list below.
    service->record(DiagnosticEvent::vpnStage, Json{{"stage", "leak"}, {"serverPort", 443.0}});
    service->record(DiagnosticEvent::vpnStage, Json{{"stage", "leak"}, {"password", "x"}});
    auto lifecycle = service->captureLifecycleContext();
    ASSERT_TRUE(lifecycle.has_value());
    lifecycle->recorder(DiagnosticEvent::recoveryStage,
                        Json{{"stage", "recovery_decision"}, {"source", "app_lifecycle"}});

    // Nothing is flushed beforehand, so the export itself has to bring the waiting records along.
    EXPECT_EQ(async::runTask(service->exportAndShare(), kTaskLimit), "saved");
    const auto saved =
        QDir(options.downloadDir).entryList({QStringLiteral("*.zorvdiag")}, QDir::Files);
    ASSERT_EQ(saved.size(), 1);
    // Decryption succeeds only if the public key given to the service belongs to this private key.
    const auto report = host::testing::decryptReport(
        host::testing::readFileBytes(QDir(options.downloadDir).filePath(saved[0]).toStdString()),
        host::testing::developmentPrivateKeyPath());
    EXPECT_EQ(report.header.value("generation", ""), on.generation);

    const auto events = dataOf(report, "events");
    std::vector<std::string> stages;
    for (const auto& data : events) stages.push_back(data.at("stage"));
    // The exact list proves both presence and absence: "connect" is there, "leak" is not, and the
    // lifecycle record stays out of this kind. The stages after "connect" come from the export.
    EXPECT_EQ(stages, (std::vector<std::string>{
                          "environment_snapshot", "connect", "lifecycle_queue_rejected",
                          "lifecycle_delivery_uncertain", "export_snapshot", "export_snapshot"}));
    // The text form shows that the port is still an integer; a decimal would print as 443.0.
    EXPECT_EQ(events[1].at("serverPort").dump(), "443");
    EXPECT_EQ(events[1].at("producer"), "ui_layer");
    for (const auto& data : events) EXPECT_TRUE(DiagnosticService::isSafeData(data)) << data.dump();
    const auto lifecycleData = dataOf(report, "lifecycle");
    ASSERT_EQ(lifecycleData.size(), 3u);  // the record above and two coverage records
    EXPECT_EQ(lifecycleData[0].at("stage"), "recovery_decision");
    EXPECT_EQ(lifecycleData[1].at("cause"), "critical_queue_full");

    const auto off = async::runTask(service->setRecording(false), kTaskLimit);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.stopUnconfirmed);
    // A confirmed stop must leave no revocation marked as pending in the preferences.
    EXPECT_FALSE(prefs->contains(diagnostics::kRevokePendingPreference));
    // Asks again instead of relying on the reply to the switch-off.
    EXPECT_FALSE(async::runTask(service->getState(), kTaskLimit).enabled);
}

}  // namespace
}  // namespace zorv::testing
