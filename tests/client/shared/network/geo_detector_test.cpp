/*
 * Checks how a region decision is reached from a stored value, the tunnel state and a region
 * probe, and what is then cached and written back. The fixture hands GeoDetector fake
 * dependencies, and the detectors of a case meet in one shared state. A test starts a detection as
 * a future, then answers a held probe or moves the manual clock, and only then collects the
 * result; a detection waiting on either would otherwise not end. The last part tests the region
 * probe itself against three scripted resolvers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/shared/network/geo_detector.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn {

// Stands outside the unnamed namespace because argument-dependent lookup, which gtest relies on,
// would not see it in there.
void PrintTo(const GeoDecision& d, std::ostream* os) {
    *os << "(" << wireName(d.region) << ", " << wireName(d.source) << ", "
        << (d.isFreshProbe ? "fresh" : "not fresh") << ")";
}

namespace {

using namespace std::chrono_literals;
using async::Completer;
using async::Future;
using Region = std::optional<GeoRegion>;

// Hard limit of every coroutine a test drives; the manual clock makes the real work instant.
constexpr std::chrono::milliseconds kTestLimit{5000};
// The last field is isFreshProbe. A stored decision and a fresh one for the same region therefore
// compare unequal, which lets the tests tell where an answer came from.
constexpr GeoDecision kStoredChina{GeoRegion::china, GeoSource::storedProbe, false};
constexpr GeoDecision kStoredGlobal{GeoRegion::global, GeoSource::storedProbe, false};
constexpr GeoDecision kFreshChina{GeoRegion::china, GeoSource::freshProbe, true};
constexpr GeoDecision kFreshGlobal{GeoRegion::global, GeoSource::freshProbe, true};

// Turns a task into a future that the test can hold while it changes the tunnel, answers probes or
// moves the clock. The future stays usable after the local completer is gone.
template <typename T>
Future<T> start(QCoro::Task<T> task) {
    Completer<T> done;
    async::forwardTo(std::move(task), done);
    return done.future();
}

// A machine for the detector: a manual clock, a shared state of its own (every detector of a
// case shares it, as the detectors of a process do), an in-memory preferences store, a tunnel
// whose state the test sets, and a region probe that the test answers (at once or later).
class GeoDetectorTest : public ::testing::Test {
public:
    // openFails makes the preferences dependency throw. writesFail does nothing by itself: the
    // test must also call setFailWrites on the store.
    enum class PrefsMode { normal, openFails, writesFail };

protected:
    // The dependency lambdas hold a pointer to the fixture, so work still waiting on them has to
    // end before the fixture is destroyed. The clock moves last, to let remaining timers run out.
    void TearDown() override {
        // Let every abandoned or unanswered piece of work end, so nothing outlives the case.
        for (auto& probe : pendingProbes) probe.complete(std::nullopt);
        for (auto& read : pendingReads) read.complete(GeoTunnelState::unknown);
        clock->advance(10s);
    }

    // Each call builds a new detector, but on the same clock and state, so a decision cached by
    // one is seen by the next.
    GeoDetector detector() { return GeoDetector(dependencies()); }

    // The lambdas read the fixture's fields when they are called, not when they are built. A test
    // can therefore change tunnel, probeAnswer or prefsMode after creating the detector, even in
    // the middle of a detection.
    GeoDetectorDependencies dependencies() {
        GeoDetectorDependencies deps;
        deps.clock = clock;
        deps.state = state;
        deps.tunnelState = [this]() -> QCoro::Task<GeoTunnelState> {
            // Counted on the call, so a read that is held back and never answered counts too.
            ++tunnelReads;
            Completer<GeoTunnelState> read;
            if (holdTunnelReads) {
                // The stored copy and the local completer share one result: completing the copy
                // later ends the task returned below.
                pendingReads.push_back(read);
            } else {
                read.complete(tunnel);
            }
            return async::toTask(read.future());
        };
        deps.probeRegion = [this]() -> QCoro::Task<Region> {
            ++probes;
            Completer<Region> answer;
            // Two levels of optional: unset holds the probe back, while a set but empty Region
            // answers at once that no region was found.
            if (probeAnswer) {
                answer.complete(*probeAnswer);
            } else {
                pendingProbes.push_back(answer);
            }
            return async::toTask(answer.future());
        };
        deps.preferences = [this]() -> std::shared_ptr<storage::Preferences> {
            if (prefsMode == PrefsMode::openFails) throw CodedError("app_dir_unavailable");
            return prefs;
        };
        return deps;
    }

    // Goes straight to the store, past prefsMode, so a test can prepare and inspect the text even
    // when the detector cannot open its preferences.
    void store(const QString& text) { prefs->setString(kGeoRegionPreference, text); }
    std::optional<QString> stored() const { return prefs->getString(kGeoRegionPreference); }

    // Answers the oldest unanswered probe.
    void answerProbe(Region region) {
        ASSERT_FALSE(pendingProbes.empty());
        auto probe = pendingProbes.front();
        // Taken off the list before it is completed, because completing it may resume the detector
        // at once, and TearDown must not complete it a second time.
        pendingProbes.erase(pendingProbes.begin());
        probe.complete(region);
    }

    template <typename T>
    T finish(Future<T> future) {
        // The manual clock is not passed on here, so a future that waits for a timer needs its
        // advance before this call.
        return async::runTask(async::toTask(future), kTestLimit);
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::shared_ptr<GeoDetectorState> state = std::make_shared<GeoDetectorState>();
    std::shared_ptr<testing::MemoryPreferences> prefs =
        std::make_shared<testing::MemoryPreferences>();
    PrefsMode prefsMode = PrefsMode::normal;
    GeoTunnelState tunnel = GeoTunnelState::inactive;
    bool holdTunnelReads = false;
    std::optional<Region> probeAnswer;  // unset: probes wait for answerProbe
    int tunnelReads = 0;
    int probes = 0;
    std::vector<Completer<Region>> pendingProbes;
    std::vector<Completer<GeoTunnelState>> pendingReads;
};

// An unset probeAnswer and an empty Region differ: with the first the case demands that no probe
// runs, with the second that one runs and finds nothing. An unset storedAfter means that the
// preference must be absent.
struct DecisionCase {
    const char* name;
    std::optional<QString> storedText;
    GeoTunnelState tunnel;
    std::optional<Region> probeAnswer;  // unset: no probe may run
    GeoDetectorTest::PrefsMode prefsMode;
    GeoDecision expected;
    std::optional<QString> storedAfter;
};

class GeoDecisionTable : public GeoDetectorTest,
                         public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(GeoDecisionTable, DecidesFromStoredValueTunnelAndProbe) {
    const auto& c = GetParam();
    if (c.storedText) store(*c.storedText);
    tunnel = c.tunnel;
    prefsMode = c.prefsMode;
    // Must come after store above, which writes through the same preferences object.
    if (c.prefsMode == PrefsMode::writesFail) prefs->setFailWrites(true);
    // Where no probe is allowed, one that runs all the same gets an empty answer at once. The
    // mistake then shows in the probe count below and not as a detection that hangs.
    probeAnswer = c.probeAnswer.value_or(Region{});

    auto decision = finish(start(detector().resolveForConfig()));

    EXPECT_EQ(decision, c.expected);
    EXPECT_EQ(state->cachedDecision(), c.expected);
    EXPECT_EQ(state->lastSource(), c.expected.source);
    EXPECT_EQ(probes, c.probeAnswer ? 1 : 0);
    EXPECT_EQ(stored(), c.storedAfter);
}

const QString kChinaText = kGeoStoredChina;
const QString kGlobalText = kGeoStoredGlobal;
using PM = GeoDetectorTest::PrefsMode;

// An active tunnel rules out the probe, leaving the stored value or the fallback. An unknown
// tunnel does so only if a value is stored; with nothing stored the probe runs and its answer is
// kept. With the tunnel inactive the probe runs even over a stored global, replaces it when it
// finds a region and leaves it when it fails. Preferences that cannot be opened or written cost
// only the saved text: the fresh decision is still returned and cached.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeoDecisionTable,
    ::testing::Values(DecisionCase{"nothing_stored_no_resolver",
                                   {},
                                   GeoTunnelState::inactive,
                                   Region{},
                                   PM::normal,
                                   kFallbackGeoDecision,
                                   {}},
                      DecisionCase{"stored_global_probe_fails", kGlobalText,
                                   GeoTunnelState::inactive, Region{}, PM::normal, kStoredGlobal,
                                   kGlobalText},
                      DecisionCase{"tunnel_up_nothing_stored",
                                   {},
                                   GeoTunnelState::active,
                                   {},
                                   PM::normal,
                                   kFallbackGeoDecision,
                                   {}},
                      DecisionCase{"tunnel_up_stored_global",
                                   kGlobalText,
                                   GeoTunnelState::active,
                                   {},
                                   PM::normal,
                                   kStoredGlobal,
                                   kGlobalText},
                      DecisionCase{"tunnel_unknown_stored_global",
                                   kGlobalText,
                                   GeoTunnelState::unknown,
                                   {},
                                   PM::normal,
                                   kStoredGlobal,
                                   kGlobalText},
                      DecisionCase{"tunnel_unknown_nothing_stored",
                                   {},
                                   GeoTunnelState::unknown,
                                   Region{GeoRegion::china},
                                   PM::normal,
                                   kFreshChina,
                                   kChinaText},
                      DecisionCase{"regional_only",
                                   {},
                                   GeoTunnelState::inactive,
                                   Region{GeoRegion::china},
                                   PM::normal,
                                   kFreshChina,
                                   kChinaText},
                      DecisionCase{"global_answers",
                                   {},
                                   GeoTunnelState::inactive,
                                   Region{GeoRegion::global},
                                   PM::normal,
                                   kFreshGlobal,
                                   kGlobalText},
                      DecisionCase{"stored_global_probe_says_china", kGlobalText,
                                   GeoTunnelState::inactive, Region{GeoRegion::china}, PM::normal,
                                   kFreshChina, kChinaText},
                      DecisionCase{"unknown_stored_text_ignored", QString("v1|China|probe"),
                                   GeoTunnelState::inactive, Region{GeoRegion::global}, PM::normal,
                                   kFreshGlobal, kGlobalText},
                      DecisionCase{"preferences_unreadable",
                                   {},
                                   GeoTunnelState::inactive,
                                   Region{GeoRegion::global},
                                   PM::openFails,
                                   kFreshGlobal,
                                   {}},
                      DecisionCase{"preference_write_fails",
                                   {},
                                   GeoTunnelState::inactive,
                                   Region{GeoRegion::global},
                                   PM::writesFail,
                                   kFreshGlobal,
                                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A cached fallback does not stop the next call from probing, whereas a fresh decision ends
// detection for all detectors on the same state.
TEST_F(GeoDetectorTest, FallbackIsProbedAgainButAFreshDecisionIsKept) {
    auto geo = detector();
    probeAnswer = Region{};
    EXPECT_EQ(finish(start(geo.resolveForConfig())), kFallbackGeoDecision);
    EXPECT_EQ(probes, 1);

    probeAnswer = Region{GeoRegion::global};
    EXPECT_EQ(finish(start(geo.detect())), GeoRegion::global);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(state->cachedDecision(), kFreshGlobal);

    // Another detector of the same process: no tunnel read and no probe any more.
    const int readsBefore = tunnelReads;
    // A different answer on purpose: if a probe did run, the two calls below would turn to china.
    probeAnswer = Region{GeoRegion::china};
    EXPECT_EQ(finish(start(detector().resolveForConfig())), kFreshGlobal);
    EXPECT_EQ(finish(start(detector().detect())), GeoRegion::global);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(tunnelReads, readsBefore);
}

// probeAnswer stays unset, so the refresh is held open. That separates the two entry points:
// detect returns the stored china right away, while resolveForConfig waits for the refresh already
// running and starts none of its own.
TEST_F(GeoDetectorTest, StoredChinaAnswersAtOnceWhileConfigWaitsForTheRefresh) {
    store(kChinaText);
    auto geo = detector();

    auto region = start(geo.detect());
    // Time is not advanced here, so an answer that depended on a timeout would fail the assertion
    // below.
    clock->flush();
    ASSERT_TRUE(region.isCompleted());
    EXPECT_EQ(region.get(), GeoRegion::china);
    EXPECT_EQ(state->lastSource(), GeoSource::storedProbe);
    EXPECT_EQ(state->cachedDecision(), kStoredChina);
    EXPECT_EQ(probes, 1);  // the background refresh

    // detect does not wait for the refresh and starts no second one.
    auto again = start(geo.detect());
    clock->flush();
    ASSERT_TRUE(again.isCompleted());
    EXPECT_EQ(again.get(), GeoRegion::china);

    auto forConfig = start(geo.resolveForConfig());
    // The wait must stay shorter than the probe's limit, or the answer given below would come too
    // late to count.
    clock->advance(1s);
    EXPECT_FALSE(forConfig.isCompleted());
    answerProbe(GeoRegion::global);
    EXPECT_EQ(finish(forConfig), kFreshGlobal);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(stored(), kGlobalText);
    EXPECT_EQ(state->cachedDecision(), kFreshGlobal);
}

// A refresh without an answer is no evidence against the stored region, so neither the decision
// nor the saved text changes.
TEST_F(GeoDetectorTest, StoredChinaRefreshThatFailsKeepsTheStoredDecision) {
    store(kChinaText);
    probeAnswer = Region{};
    EXPECT_EQ(finish(start(detector().resolveForConfig())), kStoredChina);
    EXPECT_EQ(state->cachedDecision(), kStoredChina);
    EXPECT_EQ(stored(), kChinaText);
}

struct LateTunnelCase {
    const char* name;
    std::optional<QString> storedText;
    GeoDecision expected;
};

class GeoLateTunnel : public GeoDetectorTest,
                      public ::testing::WithParamInterface<LateTunnelCase> {};

// The probe starts with the tunnel down and ends with it up. The caller gets the stored value or
// the fallback, but nothing is cached or written, so the next call starts a detection of its own.
// This differs from a tunnel that is up from the start, where the table above expects the decision
// to be cached.
TEST_P(GeoLateTunnel, ProbeEndingAfterTheTunnelCameUpChangesNothing) {
    const auto& c = GetParam();
    if (c.storedText) store(*c.storedText);
    auto decision = start(detector().resolveForConfig());
    clock->advance(500ms);
    // Has to be set before the probe is answered, because the tunnel is read again between the
    // answer and the commit.
    tunnel = GeoTunnelState::active;
    answerProbe(GeoRegion::china);  // carried by the tunnel: says nothing about the user

    EXPECT_EQ(finish(decision), c.expected);
    EXPECT_EQ(state->cachedDecision(), std::nullopt);
    EXPECT_EQ(stored(), c.storedText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeoLateTunnel,
    ::testing::Values(LateTunnelCase{"nothing_stored", {}, kFallbackGeoDecision},
                      LateTunnelCase{"stored_global", kGlobalText, kStoredGlobal}),
    [](const auto& info) { return std::string(info.param.name); });

// Reaching the limit exactly already counts as too late. The detector stops waiting but the probe
// itself stays open, which is why it can still be answered afterwards; that answer must change
// neither the cache nor the saved text.
TEST_F(GeoDetectorTest, SlowProbeIsCutOffAndGivesTheSafeDecision) {
    store(kGlobalText);
    auto decision = start(detector().resolveForConfig());
    clock->advance(kGeoProbeTimeout);
    EXPECT_EQ(finish(decision), kStoredGlobal);
    answerProbe(GeoRegion::china);  // too late: ignored
    clock->flush();
    EXPECT_EQ(state->cachedDecision(), kStoredGlobal);
    EXPECT_EQ(stored(), kGlobalText);
}

// Once the read times out, the case is the same as an unknown tunnel with a stored global: that
// value is returned and no probe starts. The read itself stays open until TearDown completes it.
TEST_F(GeoDetectorTest, HungTunnelReadCountsAsUnknown) {
    store(kGlobalText);
    holdTunnelReads = true;
    auto decision = start(detector().resolveForConfig());
    clock->advance(kGeoTunnelStateTimeout);
    EXPECT_EQ(finish(decision), kStoredGlobal);
    EXPECT_EQ(probes, 0);
}

// The three callers use separate detectors, so what joins them is the shared state. One probe
// serves them all, whether they want the bare region or the whole decision.
TEST_F(GeoDetectorTest, ConcurrentCallersShareOneDetection) {
    auto first = start(detector().detect());
    auto second = start(detector().resolveForConfig());
    auto third = start(detector().detect());
    clock->advance(1s);
    answerProbe(GeoRegion::global);
    EXPECT_EQ(finish(first), GeoRegion::global);
    EXPECT_EQ(finish(second), kFreshGlobal);
    EXPECT_EQ(finish(third), GeoRegion::global);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(tunnelReads, 2);  // the detection's read and the one before committing
}

// detect has already returned when the refresh is joined. The caller that joins must still end,
// with the stored china, once the probe's limit has passed.
TEST_F(GeoDetectorTest, ConfigCallerJoiningARefreshThatCannotProbeGetsTheStoredDecision) {
    store(kChinaText);
    auto geo = detector();
    EXPECT_EQ(finish(start(geo.detect())), GeoRegion::china);
    // The refresh's probe never answers; its own limits end it.
    auto forConfig = start(geo.resolveForConfig());
    clock->advance(kGeoProbeTimeout);
    EXPECT_EQ(finish(forConfig), kStoredChina);
    EXPECT_EQ(state->lastSource(), GeoSource::storedProbe);
    EXPECT_EQ(probes, 1);
}

// Detectors built without a tunnel read of their own use the reader installed for the process,
// on their own clock; while none is installed the state is unknown.
TEST_F(GeoDetectorTest, DefaultTunnelReadGoesToTheInstalledReader) {
    store(kGlobalText);
    probeAnswer = Region{GeoRegion::china};
    GeoDetectorDependencies deps = dependencies();
    // An empty function here selects the reader installed for the whole process.
    deps.tunnelState = nullptr;
    // Unknown with a stored decision: that decision, and no probe.
    EXPECT_EQ(finish(start(GeoDetector(deps).resolveForConfig())), kStoredGlobal);
    EXPECT_EQ(probes, 0);

    std::shared_ptr<async::Clock> readerClock;
    // The reader refers to a local variable and is installed for the process, so it has to be
    // removed again before this test ends; otherwise later tests would call it with a dangling
    // reference.
    GeoDetector::installTunnelStateReader([&readerClock](std::shared_ptr<async::Clock> on) {
        readerClock = std::move(on);
        Completer<GeoTunnelState> read;
        read.complete(GeoTunnelState::inactive);
        return async::toTask(read.future());
    });
    // A new state, so that the decision made above cannot carry over into this detection.
    deps.state = std::make_shared<GeoDetectorState>();
    EXPECT_EQ(finish(start(GeoDetector(deps).resolveForConfig())), kFreshChina);
    GeoDetector::installTunnelStateReader({});
    EXPECT_EQ(readerClock, clock);
    EXPECT_EQ(probes, 1);
}

// ---- the region probe --------------------------------------------------------------------

// How one resolver answers a probe.
struct Answer {
    // The probe below checks throws first, then never, then after, so an earlier one hides the
    // later ones. With after at zero the answer is there at once.
    bool yes = false;
    std::chrono::milliseconds after{0};
    bool never = false;
    bool throws = false;
};

struct ProbeCase {
    const char* name;
    Answer regional;
    Answer google;
    Answer cloudflare;
    Region expected;
};

class GeoRegionProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GeoRegionProbe, GlobalWinsRegionalOnlyIsChina) {
    const auto& c = GetParam();
    auto clock = std::make_shared<async::ManualClock>();
    ResolverSettings settings;
    // Each resolver gets its own loopback address, so the URL alone tells which one is being
    // asked. Nothing is sent, since the probe function is a fake.
    settings.aliDnsIpv4First = {"127.0.0.1", 8443};
    settings.googleDnsIpv4First = {"127.0.0.2", 8443};
    settings.cloudflareDnsIpv4First = {"127.0.0.3", 8443};
    // The keys are the exact URLs the detector must build, path included; looking up any other one
    // throws.
    const std::map<std::string, Answer> answers{{"https://127.0.0.1:8443/resolve", c.regional},
                                                {"https://127.0.0.2:8443/resolve", c.google},
                                                {"https://127.0.0.3:8443/dns-query", c.cloudflare}};
    std::vector<std::string> asked;
    std::vector<Completer<bool>> unanswered;
    std::vector<async::Timer> timers;
    // An ordinary function that returns a task, not a coroutine: its throw leaves the call itself,
    // before there is a task to await.
    GeoDohProbe probe = [&](std::string url, async::Duration timeout) -> QCoro::Task<bool> {
        EXPECT_TRUE(timeout == kGeoDohProbeTimeout);
        asked.push_back(url);
        const Answer& a = answers.at(url);
        if (a.throws) throw CodedError("probe_failed");
        Completer<bool> done;
        if (a.never) {
            unanswered.push_back(done);
        } else if (a.after == 0ms) {
            done.complete(a.yes);
        } else {
            timers.push_back(
                clock->singleShot(a.after, [done, a]() mutable { done.complete(a.yes); }));
        }
        return async::toTask(done.future());
    };

    auto region = start(GeoDetector::probeRegionWith(clock, settings, probe));
    // Moves exactly to the limit for the global resolvers: an answer due after 1700 ms has arrived
    // by then, one due after 1900 ms has not.
    clock->advance(kGeoGlobalAnswerTimeout);
    EXPECT_EQ(async::runTask(async::toTask(region), kTestLimit), c.expected);
    EXPECT_EQ(asked.size(), 3u);  // all three are asked together
    // Ends the probes that never answered, and the advance after it fires timers still pending,
    // while the locals they use are alive.
    for (auto& done : unanswered) done.complete(false);
    clock->advance(5s);
}

const Answer kYes{true};
const Answer kNo{false};

// One yes from either global resolver gives global, whatever the regional one says. China needs a
// yes from the regional resolver and none in time from the other two; a resolver that throws or
// stays silent counts like a no. Without any yes there is no region. In the Answer lists the third
// value is never and the fourth is throws.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeoRegionProbe,
    ::testing::Values(
        ProbeCase{"regional_only", kYes, kNo, kNo, GeoRegion::china},
        ProbeCase{"all_answer", kYes, kYes, kYes, GeoRegion::global},
        ProbeCase{"cloudflare_only", kNo, kNo, kYes, GeoRegion::global},
        ProbeCase{"google_late_but_in_time", kYes, Answer{true, 1700ms}, kNo, GeoRegion::global},
        ProbeCase{"globals_past_their_limit", kYes, Answer{true, 1900ms}, Answer{false, 0ms, true},
                  GeoRegion::china},
        ProbeCase{"globals_throw", kYes, Answer{false, 0ms, false, true},
                  Answer{false, 0ms, false, true}, GeoRegion::china},
        ProbeCase{"nobody", kNo, kNo, kNo, std::nullopt},
        ProbeCase{"regional_throws", Answer{false, 0ms, false, true}, kNo, kNo, std::nullopt},
        ProbeCase{"nothing_answers", Answer{false, 0ms, true}, Answer{false, 0ms, true},
                  Answer{false, 0ms, true}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vpn
