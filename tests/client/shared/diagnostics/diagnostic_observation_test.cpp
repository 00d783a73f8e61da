// Observation leases, recording captures, the lifecycle buffer and the in-tunnel observation
// source.
#include <gtest/gtest.h>

#include "client/shared/diagnostics/lifecycle_diagnostic_buffer.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "client/shared/diagnostics/tun_observation_adapter.h"
#include "platform/json/json_write.h"
#include "platform/providers/provider_container.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"

namespace zorv::testing {
namespace {

using diagnostics::CustomerTunDiagnosticObservationSource;
using diagnostics::DiagnosticObservationLease;
using diagnostics::LifecycleDiagnosticBuffer;
using Reply = FakeNativeHost::Reply;

class DiagnosticObservationTest : public DiagServiceFixture {};

TEST_F(DiagnosticObservationTest, AtMostEightLiveLeases) {
    EXPECT_EQ(service->captureObservationLease(), nullptr);  // not configured
    startRecording();
    std::vector<std::shared_ptr<DiagnosticObservationLease>> leases;
    for (int i = 0; i < 8; ++i) {
        leases.push_back(service->captureObservationLease());
        ASSERT_NE(leases.back(), nullptr) << i;
        EXPECT_TRUE(leases.back()->isActive());
    }
    // With eight leases alive the ninth request gets null; no older lease is ended to make room.
    EXPECT_EQ(service->captureObservationLease(), nullptr);
    // Disposing any one lease frees its place at once, without waiting for the clock or a new
    // recording.
    leases[3]->dispose();
    EXPECT_NE(service->captureObservationLease(), nullptr);
}

TEST_F(DiagnosticObservationTest, NoLeaseWithoutAFutureExpiry) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> expiryFromNowMs;
    };
    // Offsets are added to the fake wall clock. The 0 row fixes the boundary: an expiry equal to
    // the present moment already counts as past.
    for (const auto& c : {Case{"no expiry", std::nullopt}, Case{"expired", -1}, Case{"now", 0}}) {
        // Each row starts a fresh recording, so the expiry left by the row before cannot decide
        // this one.
        startRecording();
        // The optional type is spelled out because std::nullopt and an integer have no common type
        // for the conditional operator.
        native.expiresAtMs =
            c.expiryFromNowMs ? std::optional<std::int64_t>(clock->wallNowMs() + *c.expiryFromNowMs)
                              : std::nullopt;
        // Changing the fake host's field does not tell the service anything; this read brings the
        // new expiry in.
        async::runTask(service->getState(), kTaskLimit);
        EXPECT_EQ(service->captureObservationLease(), nullptr) << c.name;
        EXPECT_FALSE(service->captureContext().has_value()) << c.name;
    }
}

TEST_F(DiagnosticObservationTest, LeaseEndsAtTheExpiryAndRunsCallbacksOnce) {
    startRecording();
    // The advances below add up to exactly this span: 9999 ms leaves the lease alive and 1 ms more
    // ends it.
    native.expiresAtMs = clock->wallNowMs() + 10'000;
    async::runTask(service->getState(), kTaskLimit);
    auto lease = service->captureObservationLease();
    ASSERT_NE(lease, nullptr);
    std::vector<int> order;
    lease->onRevoked([&] { order.push_back(1); });
    // This callback is taken out again before the expiry, so 99 must not show up in `order`.
    auto removed = lease->onRevoked([&] { order.push_back(99); });
    // The throw sits between two other callbacks to show that an exception neither stops the later
    // ones nor escapes from the clock's advance.
    lease->onRevoked([&] {
        order.push_back(2);
        throw std::runtime_error("ignored");
    });
    lease->onRevoked([&] { order.push_back(3); });
    removed();
    clock->advance(9999ms);
    EXPECT_TRUE(lease->isActive());
    EXPECT_TRUE(order.empty());
    clock->advance(1ms);
    EXPECT_FALSE(lease->isActive());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The expiry alone gives the place back; the owner has not called dispose yet.
    EXPECT_EQ(service->liveLeases(), 0u);

    lease->dispose();
    int late = 0;
    // Registering on an ended lease runs the callback at once, so a late caller still learns of
    // the end. The remover it gets back has nothing left to remove but must be callable.
    auto remover = lease->onRevoked([&] { ++late; });
    EXPECT_EQ(late, 1);
    remover();
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(DiagnosticObservationTest, EveryEndOfTheRecordingRevokesLeasesOnce) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they reach the
        // service and the fake host through the fixture argument.
        void (*end)(DiagServiceFixture&);
    };
    const std::vector<Case> cases = {
        {"clear",
         [](DiagServiceFixture& f) { async::runTask(f.service->clearRecords(), kTaskLimit); }},
        {"switch off",
         [](DiagServiceFixture& f) { async::runTask(f.service->setRecording(false), kTaskLimit); }},
        {"account change",
         [](DiagServiceFixture& f) {
             async::runTask(f.service->stopForAccountChange(), kTaskLimit);
         }},
        {"new generation",
         [](DiagServiceFixture& f) {
             // The host begins another recording without the service asking for it. The service
             // finds out from the state read that follows, and leases of the former generation
             // must end.
             f.native.startRecording();
             async::runTask(f.service->getState(), kTaskLimit);
         }},
        {"recorder unavailable",
         [](DiagServiceFixture& f) {
             f.native.available = false;
             async::runTask(f.service->getState(), kTaskLimit);
             // Put back so that a row added after this one would start with an available recorder.
             f.native.available = true;
         }},
    };
    for (const auto& c : cases) {
        startRecording();
        auto lease = service->captureObservationLease();
        ASSERT_NE(lease, nullptr) << c.name;
        auto context = service->captureContext();
        ASSERT_TRUE(context.has_value()) << c.name;
        int revoked = 0;
        lease->onRevoked([&] { ++revoked; });
        c.end(*this);
        // The captured context belongs to the same recording as the lease and must go stale with
        // it.
        EXPECT_FALSE(context->isCurrent()) << c.name;
        lease->dispose();  // the owner's own dispose comes too late to run anything
        EXPECT_FALSE(lease->isActive()) << c.name;
        EXPECT_EQ(revoked, 1) << c.name;
    }
}

TEST_F(DiagnosticObservationTest, PolicyListenersHearChangesUntilRemoved) {
    int heard = 0;
    // The listener throws on each call, so the counts below also show that a failing listener
    // neither breaks the service's own work nor loses its later notices.
    auto remove = service->listenObservationPolicy([&] {
        ++heard;
        throw std::runtime_error("ignored");
    });
    startRecording();
    // How many notices a start produces is left open; the checks ask only that the number grows.
    const int afterStart = heard;
    EXPECT_GT(afterStart, 0);
    async::runTask(service->clearRecords(), kTaskLimit);
    EXPECT_GT(heard, afterStart);
    remove();
    // Calling the remover a second time must be harmless.
    remove();
    const int afterRemove = heard;
    async::runTask(service->getState(), kTaskLimit);
    EXPECT_EQ(heard, afterRemove);
}

TEST_F(DiagnosticObservationTest, CaptureRecordsOnlyIntoItsRecording) {
    EXPECT_FALSE(service->captureContext().has_value());
    startRecording();
    auto context = service->captureContext();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->generation, native.generation);
    EXPECT_TRUE(context->isCurrent());
    // Taken before either record below, so that it counts only what starting the recording sent.
    const auto before = sentData().size();
    context->recorder(DiagnosticEvent::healthSample, Json{{"stage", "kept"}});
    async::runTask(service->clearRecords(), kTaskLimit);
    // The recorder of an ended context can still be called, but the record is dropped.
    context->recorder(DiagnosticEvent::healthSample, Json{{"stage", "after_clear"}});
    // Gives a delayed delivery time to happen; without the wait, an unchanged count could just
    // mean that nothing was due yet.
    clock->advance(1s);
    const auto sent = sentData();
    ASSERT_EQ(sent.size(), before);  // the clear discarded the pending record too
    EXPECT_FALSE(context->isCurrent());
}

// Source and data are acceptable here, so a row built with it is decided by its event or its
// stage.
Json lifecycleRecord(const char* stage) {
    return Json{{"stage", stage}, {"source", "app_lifecycle"}, {"count", 1}};
}

TEST_F(DiagnosticObservationTest, LifecycleRecorderAdmitsOnlyLifecycleRecords) {
    startRecording();
    auto lifecycle = service->captureLifecycleContext();
    ASSERT_TRUE(lifecycle.has_value());
    struct Case {
        const char* name;
        DiagnosticEvent event;
        Json data;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"vpn stage", DiagnosticEvent::vpnStage, lifecycleRecord("native_status"), true},
        {"recovery stage", DiagnosticEvent::recoveryStage, lifecycleRecord("recovery_result"),
         true},
        {"other event", DiagnosticEvent::healthSample, lifecycleRecord("native_status"), false},
        {"other source", DiagnosticEvent::vpnStage,
         Json{{"stage", "native_status"}, {"source", "session"}}, false},
        {"other stage", DiagnosticEvent::vpnStage, lifecycleRecord("connect"), false},
        {"unsafe data", DiagnosticEvent::vpnStage,
         Json{{"stage", "native_status"}, {"source", "app_lifecycle"}, {"serverPort", 443.0}},
         false},
    };
    auto& buffer = service->lifecycle();
    for (const auto& c : cases) {
        // Read again for each row because accepted records stay queued; the difference is what
        // this row alone added.
        const auto queued = buffer.queuedRecords();
        lifecycle->recorder(c.event, c.data);
        EXPECT_EQ(buffer.queuedRecords() - queued, c.queued ? 1u : 0u) << c.name;
    }
    // Refused records are not losses: neither counter moves for the four rows turned away.
    EXPECT_EQ(buffer.queueFullCount(), 0);
    EXPECT_EQ(buffer.deliveryUncertainCount(), 0);
    // Delivered together once the current step has finished.
    EXPECT_TRUE(native.calls("recordLifecycleEvents").empty());
    clock->flush();
    const auto batches = native.batches("recordLifecycleEvents");
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][1].at("event"), "recovery.stage");
    // The rows carry no `producer`, so it is added between the recorder and the host.
    EXPECT_EQ(batches[0][1].at("data").at("producer"), "ui_layer");
    EXPECT_EQ(native.calls("recordLifecycleEvents")[0].args->at("generation"), native.generation);
}

// ---- the lifecycle buffer on its own -----------------------------------------------------------

class LifecycleBufferTest : public ::testing::Test {
protected:
    // The buffer gets a fake sender and a fake generation check that both read the fields below.
    // Those fields are initialised before this body runs, so the lambdas can use them through
    // `this`.
    LifecycleBufferTest() {
        buffer = std::make_shared<LifecycleDiagnosticBuffer>(
            clock,
            [this](std::string generation, Json events) -> QCoro::Task<void> {
                // Noted before the outcome is chosen, so failed and held sends are listed in
                // `sent` too.
                sent.emplace_back(std::move(generation), events.size());
                async::Completer<void> done;
                if (failSends) {
                    done.completeError(CodedError("host_error"));
                } else if (holdSends) {
                    // Completing this copy later also finishes the future returned below; the
                    // clear test ends its send that way.
                    held.push_back(done);
                } else {
                    done.complete();
                }
                return async::toTask(done.future());
            },
            [this](const std::string& generation) { return generation != refused; });
    }

    // An envelope whose compact JSON is exactly `bytes` long.
    static Json envelopeOf(std::size_t bytes) {
        auto make = [](std::size_t pad) {
            return Json{{"event", "vpn.stage"}, {"data", Json{{"pad", std::string(pad, 'x')}}}};
        };
        // The envelope is measured with an empty pad, and each added 'x' lengthens it by one byte.
        // Written without spaces the base is 39 bytes, so 1600 needs a pad of 1561. `bytes` must
        // not be below the base, or the unsigned subtraction wraps.
        const auto base = json::writeCompact(make(0)).size();
        return make(bytes - base);
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::vector<std::pair<std::string, std::size_t>> sent;
    std::vector<async::Completer<void>> held;
    // Tested before holdSends, so it wins when both are set.
    bool failSends = false;
    bool holdSends = false;
    // Records of this generation are turned down by the check handed to the buffer.
    std::string refused;
    // Declared last, so the fixture lets go of it before the fields its callbacks write to are
    // destroyed.
    std::shared_ptr<LifecycleDiagnosticBuffer> buffer;
};

TEST_F(LifecycleBufferTest, SizeAndSpaceLimitsCountAsQueueFull) {
    // One byte over the limit for a single record: it is refused even though the buffer is empty.
    buffer->add("g", envelopeOf(1601));
    EXPECT_EQ(buffer->queueFullCount(), 1);
    // Forty records of 1600 bytes fill the 64,000 bytes exactly. The 41st finds no room, which
    // raises the count from 1 to 2.
    for (int i = 0; i < 41; ++i) buffer->add("g", envelopeOf(1600));
    EXPECT_EQ(buffer->queuedRecords(), 40u);
    EXPECT_EQ(buffer->totalBytes(), 64'000u);
    EXPECT_EQ(buffer->queueFullCount(), 2);
    clock->flush();
    // A batch holds at most 32 records, so 40 leave as 32 and then 8.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::size_t>>{{"g", 32}, {"g", 8}}));
    EXPECT_EQ(buffer->totalBytes(), 0u);
}

TEST_F(LifecycleBufferTest, BatchesNeverMixGenerationsAndRefusedOnesVanishUncounted) {
    refused = "old";
    // A batch ends where the generation changes. The last "a" is therefore sent alone and not
    // joined to the first two, which keeps the order of arrival.
    for (const char* g : {"a", "a", "old", "b", "b", "a"}) buffer->add(g, envelopeOf(100));
    async::runTask(buffer->flush(), kTaskLimit);
    EXPECT_EQ(sent,
              (std::vector<std::pair<std::string, std::size_t>>{{"a", 2}, {"b", 2}, {"a", 1}}));
    EXPECT_EQ(buffer->deliveryUncertainCount(), 0);
    EXPECT_EQ(buffer->totalBytes(), 0u);

    failSends = true;
    // These three share one failed send, yet the counter rises by 3: it counts records, not sends.
    for (int i = 0; i < 3; ++i) buffer->add("a", envelopeOf(100));
    async::runTask(buffer->flush(), kTaskLimit);
    EXPECT_EQ(buffer->deliveryUncertainCount(), 3);
}

TEST_F(LifecycleBufferTest, ClearDuringASendLeavesNothingCounted) {
    holdSends = true;
    for (int i = 0; i < 3; ++i) buffer->add("g", envelopeOf(200));
    // Starts the send and leaves it unfinished, with 3 x 200 = 600 bytes under way.
    clock->flush();
    ASSERT_EQ(held.size(), 1u);
    buffer->clear();
    buffer->add("g", envelopeOf(300));
    EXPECT_EQ(buffer->totalBytes(), 300u);
    // Taking the old 600 bytes off the new 300 would wrap the unsigned total.
    held[0].complete();
    // The finished batch is not subtracted from the new total, and the drain stopped.
    EXPECT_EQ(buffer->totalBytes(), 300u);
    // Must be switched off before the flush, or the next send would be held as well and the task
    // could not finish.
    holdSends = false;
    async::runTask(buffer->flush(), kTaskLimit);
    EXPECT_EQ(buffer->totalBytes(), 0u);
    EXPECT_EQ(sent.size(), 2u);
}

// ---- in-tunnel observation source --------------------------------------------------------------

TEST(TunObservationSource, DefaultSourceNeverGrants) {
    providers::ProviderContainer container;
    auto source = container.read(diagnostics::tunDiagnosticObservationSourceProvider);
    ASSERT_NE(source, nullptr);
    int heard = 0;
    auto remove = source->listen([&] { ++heard; });
    // Read with no override in place, the provider still yields a source, so callers need not
    // handle a missing one, only a null lease.
    EXPECT_EQ(source->captureLease(), nullptr);
    remove();
    remove();
    EXPECT_EQ(heard, 0);
}

class CustomerSourceTest : public DiagServiceFixture {
protected:
    // Initialised after the base fixture's constructor has run, so a service set up there can be
    // handed over.
    CustomerTunDiagnosticObservationSource source{service};
};

TEST_F(CustomerSourceTest, LeasesCarryTheirOwnOperationId) {
    EXPECT_EQ(source.captureLease(), nullptr);
    startRecording();
    auto first = source.captureLease();
    auto second = source.captureLease();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The id supplied by the caller must be replaced by the lease's own.
    first->record(Json{{"stage", "diagnostic_tun_https"}, {"operationId", "callers_own"}});
    first->record(Json{{"stage", "diagnostic_tun_https"}, {"count", 2}});
    second->record(Json{{"stage", "diagnostic_tun_https"}});
    // `hostname` is not an accepted key, so the whole record is dropped: four calls leave three
    // records in the batch.
    first->record(Json{{"stage", "diagnostic_tun_https"}, {"hostname", "example.net"}});
    async::runTask(service->flush(), kTaskLimit);
    const auto batches = native.batches();
    // Earlier batches may hold records made by starting the recording; the flush puts these three
    // in the last one.
    const auto& batch = batches.back();
    ASSERT_EQ(batch.size(), 3u);
    const auto id1 = batch[0].at("data").at("operationId");
    EXPECT_EQ(batch[0].at("event"), "vpn.stage");
    EXPECT_NE(id1, "callers_own");
    EXPECT_TRUE(DiagnosticService::isSafeData(Json{{"operationId", id1}}));
    EXPECT_EQ(batch[1].at("data").at("operationId"), id1);
    EXPECT_NE(batch[2].at("data").at("operationId"), id1);
}

TEST_F(CustomerSourceTest, RevocationReachesTheLeaseOnceWithItsReason) {
    startRecording();
    int policyChanges = 0;
    auto stopListening = source.listen([&] { ++policyChanges; });
    auto lease = source.captureLease();
    ASSERT_NE(lease, nullptr);
    std::vector<std::string> reasons;
    lease->listenRevocation([&](const std::string& reason) { reasons.push_back(reason); });
    async::runTask(service->clearRecords(), kTaskLimit);
    EXPECT_FALSE(lease->isActive());
    EXPECT_EQ(reasons, std::vector<std::string>{"lease_revoked"});
    EXPECT_GT(policyChanges, 0);
    // Measured after the revocation, so the final comparison covers only the late record.
    const auto before = native.batches().size();
    lease->record(Json{{"stage", "late"}});
    lease->dispose();
    lease->dispose();
    EXPECT_EQ(reasons.size(), 1u);
    lease->listenRevocation([&](const std::string& reason) { reasons.push_back(reason); });
    EXPECT_EQ(reasons.size(), 2u);  // on an ended lease: at once
    clock->advance(1s);
    EXPECT_EQ(native.batches().size(), before);
    // The listener refers to a local counter, so it is removed before that counter goes out of
    // scope.
    stopListening();
}

TEST_F(CustomerSourceTest, FailedGrantReleasesTheServiceLease) {
    startRecording();
    randomFails = true;
    // Ten failures are more than the eight places available. If each one kept its service lease,
    // the places would run out and the capture after the loop would fail too.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(source.captureLease(), nullptr);
    EXPECT_EQ(service->liveLeases(), 0u);
    randomFails = false;
    EXPECT_NE(source.captureLease(), nullptr);
}

}  // namespace
}  // namespace zorv::testing
