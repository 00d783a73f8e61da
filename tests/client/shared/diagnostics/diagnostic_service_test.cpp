// Records, their admission and delivery, and the start-up of the diagnostics service.
#include <gtest/gtest.h>

#include "platform/json/json_write.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"

namespace zorv::testing {
namespace {

using Reply = FakeNativeHost::Reply;

Json stage(const char* name) {
    return Json{{"stage", name}};
}

class DiagnosticServiceTest : public DiagServiceFixture {
protected:
    // Counts single records, not batches, so a test can tell that nothing arrived however the
    // records were grouped.
    std::size_t sentCount() const { return sentData().size(); }
};

TEST_F(DiagnosticServiceTest, RecordsFlowOnlyWhileRecordingAndCarryProducerFields) {
    // Neither this record nor the one made after initialize() is kept for later: once recording
    // starts, the baseline below holds a single entry, the switch-on summary.
    service->record(DiagnosticEvent::vpnStage, stage("before_configure"));
    async::runTask(service->initialize(), kTaskLimit);
    service->record(DiagnosticEvent::vpnStage, stage("recording_off"));
    clock->advance(1s);
    EXPECT_EQ(sentCount(), 0u);

    startRecording();
    const auto baseline = sentData();
    ASSERT_EQ(baseline.size(), 1u);  // the environment summary of the switch-on
    EXPECT_EQ(baseline[0].value("source", ""), "recording_enabled");

    clock->advance(5s);
    service->record(DiagnosticEvent::vpnStage,
                    Json{{"stage", "connect"}, {"producer", "macos_native"}});
    service->record(DiagnosticEvent::dnsResolve, Json{{"stage", "lookup"}, {"count", 2}});
    // Records wait for the flush delay before they are sent. The clock thus stands 200 ms past the
    // moment of recording when the batch arrives, which is why the timestamp check below subtracts
    // 200: the time is taken in record(), not at delivery.
    clock->advance(DiagnosticService::kFlushDelay);

    const auto batches = native.batches();
    // Batch 0 carried the switch-on summary; batch 1 holds both records made above, since the
    // second came before the first one's delay had run out.
    ASSERT_EQ(batches.size(), 2u);
    const auto& batch = batches[1];
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].at("event"), "vpn.stage");
    EXPECT_EQ(batch[1].at("event"), "dns.resolve");
    const auto& first = batch[0].at("data");
    EXPECT_EQ(first.at("producer"), "ui_layer");  // the caller's own value is replaced
    EXPECT_EQ(first.at("producerTimestampMs"), clock->wallNowMs() - 200);
    EXPECT_EQ(first.at("producerElapsedMs"), 6200);  // 1 s + 200 ms + 5 s since creation
    // Requires growth, not a step of exactly one, so the numbering may have gaps.
    EXPECT_GT(batch[1].at("data").at("producerSequence").get<std::int64_t>(),
              first.at("producerSequence").get<std::int64_t>());
    EXPECT_EQ(native.calls("recordEvents")[1].args->at("generation"), native.generation);
    EXPECT_EQ(service->localDropped(), 0);
}

// A record that fails admission leaves no trace at all: it isn't sent, and localDropped() stays at
// 0. That counter covers losses after admission, such as an oversized envelope, a full queue or a
// failed delivery.
TEST_F(DiagnosticServiceTest, UnsafeRecordsAreLostSilentlyAndUncounted) {
    startRecording();
    const auto before = sentCount();
    // Each entry breaks the rules in its own way: a field named "hostname" beside a valid stage, a
    // string of 257 characters where 256 still pass, a control character, a floating-point number,
    // a null, and a value that is an array instead of an object.
    const std::vector<Json> unsafe = {
        Json{{"stage", "x"}, {"hostname", "example.net"}},
        Json{{"nodeName", std::string(257, 'n')}},
        Json{{"nodeName", "a\tb"}},
        Json{{"serverPort", 443.0}},
        Json{{"stage", nullptr}},
        Json::array(),
    };
    for (const auto& data : unsafe) service->record(DiagnosticEvent::vpnStage, data);
    // Well beyond the flush delay, so a record wrongly admitted would have been delivered by now.
    clock->advance(1s);
    EXPECT_EQ(sentCount(), before);
    EXPECT_EQ(service->localDropped(), 0);
}

// Pads a record with free-text fields so that its envelope is exactly `target` bytes, given
// the size `probeSize` of an envelope with a one-character "nodeName" and the same other fields.
Json paddedRecord(std::size_t probeSize, std::size_t target) {
    // 256 characters is the longest string that passes admission, so five such fields fill most of
    // the envelope and "nodeName" makes up the rest. With a probe of 1500 bytes and a target of
    // 1600, it gets 1 + 1600 - 1500 = 101 characters, 100 more than in the probe. The subtraction
    // is unsigned, so probeSize must not exceed target + 1.
    const std::string fill(256, 'p');
    return Json{{"osVersion", fill},   {"model", fill},
                {"appVersion", fill},  {"build", fill},
                {"coreVersion", fill}, {"nodeName", std::string(1 + target - probeSize, 'n')}};
}

TEST_F(DiagnosticServiceTest, EnvelopeOver1600BytesIsDroppedAndCounted) {
    startRecording();
    // Both arguments are 1, which gives a "nodeName" of 1 + 1 - 1 = 1 character, as the helper
    // expects of its probe. The measured size holds for the later records only while the added
    // producer fields keep the same number of digits.
    service->record(DiagnosticEvent::vpnStage, paddedRecord(1, 1));  // probe, sequence 1
    clock->advance(DiagnosticService::kFlushDelay);
    const auto probe = native.batches().back()[0];
    const auto probeSize = json::writeCompact(probe).size();
    // Keeps the padding for 1600 bytes within the 256-character limit: a gap of 255 gives a
    // "nodeName" of exactly 256. A probe larger than 1600 would wrap around to a huge unsigned
    // value and fail here too.
    ASSERT_LT(1600 - probeSize, 256u);

    service->record(DiagnosticEvent::vpnStage, paddedRecord(probeSize, 1600));
    service->record(DiagnosticEvent::vpnStage, paddedRecord(probeSize, 1601));
    clock->advance(DiagnosticService::kFlushDelay);
    const auto last = native.batches().back();
    ASSERT_EQ(last.size(), 1u);
    // Confirms the padding arithmetic as well as the limit: the survivor is exactly 1600 bytes, so
    // the lost record was one byte over.
    EXPECT_EQ(json::writeCompact(last[0]).size(), 1600u);
    EXPECT_EQ(service->localDropped(), 1);
}

// Sixteen waiting records trigger a delivery without the delay; fifteen wait until the full delay
// has passed. Both cases share one service, so each must end with nothing pending, or its
// leftovers would count towards the next threshold.
TEST_F(DiagnosticServiceTest, SixteenRecordsGoAtOnceFifteenWaitForTheDelay) {
    startRecording();
    struct Case {
        int records;
        bool sentWithoutDelay;
    };
    for (const Case c : {Case{15, false}, Case{16, true}}) {
        const auto before = native.batches().size();
        for (int i = 0; i < c.records; ++i) service->record(DiagnosticEvent::vpnStage, stage("s"));
        // Runs work that is already due without moving time on, which separates a delivery caused
        // by the count from one caused by the timer.
        clock->flush();
        EXPECT_EQ(native.batches().size() - before, c.sentWithoutDelay ? 1u : 0u) << c.records;
        clock->advance(DiagnosticService::kFlushDelay - 1ms);
        EXPECT_EQ(native.batches().size() - before, c.sentWithoutDelay ? 1u : 0u) << c.records;
        clock->advance(1ms);
        // For 15 records this is the timer's batch. For 16 it is still the early one, so the timer
        // adds no second, empty batch.
        ASSERT_EQ(native.batches().size() - before, 1u) << c.records;
        EXPECT_EQ(native.batches().back().size(), static_cast<std::size_t>(c.records));
    }
}

// Order is kept while the queue is cut wherever the kind changes and after 32 records. Records 1
// and 2 are ordinary, 3 to 5 critical, and 6 to 40 are 35 ordinary ones, split into 32 and 3.
// Critical records do not overtake the earlier ones.
TEST_F(DiagnosticServiceTest, CriticalRecordsTravelInBatchesOfTheirOwn) {
    startRecording();
    const auto before = native.batches().size();
    for (int i = 1; i <= 40; ++i) {
        service->record(DiagnosticEvent::vpnStage,
                        i >= 3 && i <= 5 ? stage("diagnostic_probe.route") : stage("ordinary"));
    }
    async::runTask(service->flush(), kTaskLimit);
    std::vector<std::size_t> sizes;
    for (auto i = before; i < native.batches().size(); ++i)
        sizes.push_back(native.batches()[i].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3, 32, 3}));
}

TEST_F(DiagnosticServiceTest, CriticalRuleForProbeBindings) {
    startRecording();
    struct Case {
        Json data;
        bool critical;
    };
    // With stage "core_output" a record is critical if it has a well-formed probe id and the
    // mapping "owned_app_socket_tuple"; an id with a dot or no id at all makes it ordinary. With
    // stage "probe.socket_binding" the mapping "unavailable" is accepted too.
    const std::vector<Case> cases = {
        {Json{{"stage", "core_output"}, {"probeId", "p-1"}, {"mapping", "owned_app_socket_tuple"}},
         true},
        {Json{{"stage", "probe.socket_binding"}, {"probeId", "p_1"}, {"mapping", "unavailable"}},
         true},
        {Json{{"stage", "core_output"}, {"probeId", "p-1"}, {"mapping", "unavailable"}}, false},
        {Json{{"stage", "core_output"}, {"probeId", "p.1"}, {"mapping", "owned_app_socket_tuple"}},
         false},
        {Json{{"stage", "core_output"}, {"mapping", "owned_app_socket_tuple"}}, false},
    };
    for (const auto& c : cases) {
        const auto before = native.batches().size();
        // An ordinary record first: a critical one after it must start a batch of its own.
        service->record(DiagnosticEvent::vpnStage, stage("ordinary"));
        service->record(DiagnosticEvent::vpnStage, c.data);
        async::runTask(service->flush(), kTaskLimit);
        EXPECT_EQ(native.batches().size() - before, c.critical ? 2u : 1u) << c.data.dump();
    }
}

TEST_F(DiagnosticServiceTest, FailedBatchIsCountedAsDroppedWithoutRetry) {
    startRecording();
    const auto calls = native.calls("recordEvents").size();
    native.queue("recordEvents", Reply::error("disk_full"));
    for (int i = 0; i < 3; ++i) service->record(DiagnosticEvent::vpnStage, stage("s"));
    clock->advance(DiagnosticService::kFlushDelay);
    // The count grows by the records in the failed batch, three here, not by one per failed call.
    EXPECT_EQ(service->localDropped(), 3);
    clock->advance(10s);
    EXPECT_EQ(native.calls("recordEvents").size(), calls + 1);

    // A delivery without an answer ends like a failed one, but only when its timeout expires. That
    // timeout starts with the call, hence the separate advance after the flush delay.
    native.queue("recordEvents", Reply::never());
    service->record(DiagnosticEvent::vpnStage, stage("s"));
    clock->advance(DiagnosticService::kFlushDelay);
    clock->advance(DiagnosticService::kRecordEventsTimeout);
    EXPECT_EQ(service->localDropped(), 4);
}

TEST_F(DiagnosticServiceTest, HeldRecordsAreBoundedWhileADeliveryHangs) {
    startRecording();
    native.queue("recordEvents", Reply::never());
    const std::string fill(256, 'p');
    const Json big = {{"osVersion", fill},
                      {"model", fill},
                      {"appVersion", fill},
                      {"build", fill},
                      {"coreVersion", fill}};
    constexpr int kRecords = 900;  // about 1.35 MB of envelopes
    for (int i = 0; i < kRecords; ++i) {
        service->record(DiagnosticEvent::vpnStage, big);
        // By now 21 records are waiting, more than the 16 that trigger a delivery, so one is due
        // and takes the queued reply that never comes. The remaining records pile up behind it.
        if (i == 20) clock->flush();  // the first delivery starts and hangs
    }
    // Read before the timeout, because the hung batch is added to the counter afterwards. The
    // bounds mean that 641 to 749 of the 900 records were kept, about 1 MB at 1.5 KB each.
    const auto droppedWhileHeld = service->localDropped();
    EXPECT_GT(droppedWhileHeld, 150);
    EXPECT_LT(droppedWhileHeld, 260);
    clock->advance(DiagnosticService::kRecordEventsTimeout);
    async::runTask(service->flush(), kTaskLimit);
    std::size_t delivered = 0;
    const auto batches = native.batches();
    // batches[1] is the delivery that never answered (counted as dropped)
    for (std::size_t i = 2; i < batches.size(); ++i) delivered += batches[i].size();
    // No record may vanish or count twice: each of the 900 was either delivered or counted as
    // dropped, whether for lack of room or with the hung batch.
    EXPECT_EQ(static_cast<std::int64_t>(delivered) + service->localDropped(), kRecords);
}

TEST_F(DiagnosticServiceTest, PendingRecordOfAnEndedGenerationIsDiscardedUncounted) {
    startRecording();
    const auto before = sentCount();
    service->record(DiagnosticEvent::vpnStage, stage("old_generation"));
    // Bypasses the service, which still holds the pending record under the old generation and
    // learns of the new one through the getState() below.
    native.startRecording();  // the native side moved on to a new recording
    const auto state = async::runTask(service->getState(), kTaskLimit);
    EXPECT_EQ(state.generation, native.generation);
    clock->advance(1s);
    EXPECT_EQ(sentCount(), before);
    EXPECT_EQ(service->localDropped(), 0);
}

TEST_F(DiagnosticServiceTest, ReplyOfACallOvertakenByASwitchIsDropped) {
    startRecording();
    // The reply is fixed now but arrives a second later, after setRecording() has finished, and so
    // reports a state that is out of date.
    native.queue("getState", Reply::value(Json{{"enabled", false}, {"available", true}}).after(1s));
    auto reading = start(service->getState());
    async::runTask(service->setRecording(true, true), kTaskLimit);
    clock->advance(1s);
    // The overtaken caller gets the service's present state instead of the stale reply, and that
    // reply does not switch recording off.
    EXPECT_TRUE(finish(reading).enabled);
    EXPECT_TRUE(service->currentState().enabled);
    EXPECT_NE(service->captureObservationLease(), nullptr);
}

// A captured recorder belongs to the recording it was taken from. Clearing, extending and an
// account change each end that recording, although the service is recording again afterwards.
TEST_F(DiagnosticServiceTest, RecorderStaysBoundToItsRecording) {
    struct Case {
        const char* name;
        void (*end)(DiagnosticService&);
    };
    const std::vector<Case> cases = {
        {"clear", [](DiagnosticService& s) { async::runTask(s.clearRecords(), kTaskLimit); }},
        {"extend",
         [](DiagnosticService& s) { async::runTask(s.setRecording(true, true), kTaskLimit); }},
        {"account change",
         [](DiagnosticService& s) {
             async::runTask(s.stopForAccountChange(), kTaskLimit);
             async::runTask(s.setRecording(true), kTaskLimit);
         }},
    };
    for (const auto& c : cases) {
        startRecording();
        auto stale = service->captureRecorder();
        c.end(*service);
        ASSERT_TRUE(service->currentState().enabled) << c.name;
        auto fresh = service->captureRecorder();
        // Lets records made by the switch itself go out before the count is taken, so that the one
        // extra record below can only be the fresh one.
        clock->advance(1s);
        const auto before = sentCount();
        stale(DiagnosticEvent::vpnStage, stage("stale"));
        fresh(DiagnosticEvent::vpnStage, stage("fresh"));
        clock->advance(1s);
        const auto sent = sentData();
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        EXPECT_EQ(sent.back().at("stage"), "fresh") << c.name;
    }
}

// Attempts come at 0, 100 and 300 ms, that is with pauses of 100 and then 200 ms. After the third
// failure initialize() completes normally and leaves the service unavailable.
TEST_F(DiagnosticServiceTest, ConfigureIsTriedThreeTimesAndAgainByALaterStart) {
    for (int i = 0; i < 3; ++i) native.queue("configure", Reply::error("keystore_locked"));
    auto first = start(service->initialize());
    EXPECT_EQ(native.calls("configure").size(), 1u);
    clock->advance(99ms);
    EXPECT_EQ(native.calls("configure").size(), 1u);
    clock->advance(1ms);
    EXPECT_EQ(native.calls("configure").size(), 2u);
    clock->advance(199ms);
    EXPECT_FALSE(first.isCompleted());
    clock->advance(1ms);
    ASSERT_TRUE(first.isCompleted());
    finish(first);  // never fails
    EXPECT_EQ(native.calls("configure").size(), 3u);
    const auto configure = native.calls("configure")[0];
    EXPECT_EQ(*configure.args, (Json{{"keyId", "test-key-id"}, {"publicKey", "TESTPUBLICKEY"}}));
    EXPECT_FALSE(service->currentState().available);

    // The failed start-up was forgotten: the next caller configures again.
    EXPECT_TRUE(async::runTask(service->getState(), kTaskLimit).available);
    // One more call was enough, since the three queued errors were used up by the first start-up.
    EXPECT_EQ(native.calls("configure").size(), 4u);
}

TEST_F(DiagnosticServiceTest, UnavailableRecorderLeavesTheServiceUnconfigured) {
    native.available = false;
    auto switching = start(service->setRecording(true));
    // Covers both retry pauses, 300 ms together, so all three attempts have been made.
    clock->advance(1s);
    EXPECT_EQ(failureCode(switching), "configure_failed");
    EXPECT_EQ(native.calls("configure").size(), 3u);
    // The switch fails before it reaches the native recorder, so no recording can start on an
    // unconfigured service.
    EXPECT_TRUE(native.calls("setRecording").empty());
    EXPECT_EQ(service->captureObservationLease(), nullptr);
}

}  // namespace
}  // namespace zorv::testing
