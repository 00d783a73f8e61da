// The session controller against the scriptable native host over the real bridge, on a manual
// clock: start-up, toggle, the connect pipeline with every stage able to hang, fail or answer
// late, the shared native stop and the LAN host record.

#include "vpn_notifier_fixture.h"
#include "client/features/auth/services/zorv_account_runtime_cleanup.h"
#include "platform/system/heap_trim.h"
#include "tests/support/fake_cleanup_coordinator.h"

namespace zorv::vpn {
namespace {

using namespace notifier_test;
using namespace std::chrono_literals;
using json::Value;
using subscription::ProxyNodePtr;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// ------------------------------------------------------------------------------ start-up

TEST_F(VpnNotifierTest, StartsOnTheNativeStatusAndRetriesAFailedFirstRead) {
    // Each row gives the replies for the first status reads and what is shown once the retries
    // have had their time. An empty list scripts nothing and still has to end on disconnected.
    struct Case {
        const char* name;
        std::vector<Reply> firstReads;
        std::string shownAfterRetries;
    };
    // The middle row fails in two different ways, first with a native error and then with a reply
    // whose state is the number 7 instead of a name, and only the third read counts. In the last
    // row the single error has to answer every read: if it were used up after one, the next read
    // would be answered as in the empty row and the case would end on disconnected.
    const std::vector<Case> cases = {
        {"plain disconnected", {}, "disconnected"},
        {"two failures then an answer",
         {Reply::error("native_busy"), Reply::value(Value{{"state", 7}}),
          Reply::value(status("disconnected"))},
         "disconnected"},
        {"every read fails", {Reply::error("native_busy")}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        statusReplies.assign(c.firstReads.begin(), c.firstReads.end());
        build();
        // The clock is manual, so the pauses between retries pass only here. The 20 seconds are
        // meant to outlast all of them, which makes "none" a final result and not a retry still
        // pending.
        advance(20s);
        EXPECT_EQ(shown(), c.shownAfterRetries);
        restart();
    }
}

// A start-up that has used up its retries leaves the provider in an error. The next tap does not
// connect. It makes the controller read the native status again, so the test ends on disconnected
// and not on connecting.
TEST_F(VpnNotifierTest, AFailedStartUpIsTriedAgainOnTheNextTap) {
    statusReplies = {Reply::error("native_busy")};
    build();
    advance(20s);
    ASSERT_EQ(shown(), "none");
    // Showing "none" would also fit a build that is still loading. The error check tells the two
    // apart.
    EXPECT_TRUE(container->read(vpnNotifierProvider).hasError());

    nativeStatuses({status("disconnected")});
    start(notifier->toggle());
    settle();
    // Reading the provider after the tap lets it build anew, and the second settle lets that build
    // take the disconnected status scripted above.
    container->read(vpnNotifierProvider);
    settle();
    EXPECT_EQ(shown(), "disconnected");
}

// A tunnel that already runs at launch goes through a check as well. A connected status that also
// carries a running shutdown phase does not pass it and ends in the verification error, although
// its state says connected.
TEST_F(VpnNotifierTest, ANativeConnectedStatusAtStartIsPublishedOnlyOnceProven) {
    struct Case {
        const char* name;
        std::vector<Value> reads;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ready", {status("connected", {{"serverName", "Tokyo 1"}})}, "connected"},
        {"shutting down",
         {status("connected", {{"shutdownPhase", "running"}}),
          status("connected", {{"shutdownPhase", "running"}})},
         "error:connectivity_verification_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nativeStatuses(c.reads);
        build();
        // Nothing is published while the check runs.
        EXPECT_TRUE(container->read(vpnNotifierProvider).isLoading() || shown() == c.expected);
        advance(30s);
        EXPECT_EQ(shown(), c.expected);
        restart();
    }
}

// Requests made while the controller is still building are kept, not dropped, and run in the order
// they were made once the first status read has ended.
TEST_F(VpnNotifierTest, StopsAndServerListConnectsMadeDuringTheBuildTakeEffectOnceItSettles) {
    struct Case {
        const char* name;
        const char* nativeAtStart;
        // Runs while the first status read is still pending, so whatever it asks for meets a
        // controller without a state.
        std::function<void(VpnNotifierTest&)> duringBuild;
        std::string shownAfter;
        std::vector<std::string> stopCauses;
        std::size_t connects;
    };
    const auto stop = [](VpnNotifierTest& t) { start(t.notifier->disconnect()); };
    const auto connectOsaka = [](VpnNotifierTest& t) {
        start(t.notifier->connectExplicitly(makeNode("Osaka 2")));
    };
    // The causes show the order of the work. A stop by the user sends "explicit_stop", and a
    // connect sends a "cleanup" stop before its own start. The third row therefore expects
    // explicit_stop first and cleanup second; the reverse would mean that the connect had
    // overtaken the stop.
    const std::vector<Case> cases = {
        {"a stop of the running tunnel", "connected", stop, "disconnected", {"explicit_stop"}, 0},
        {"a server-list connect", "disconnected", connectOsaka, "connected", {"cleanup"}, 1},
        {"a stop, then a connect, in that order", "connected",
         [&](VpnNotifierTest& t) {
             stop(t);
             connectOsaka(t);
         },
         "connected", {"explicit_stop", "cleanup"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first status read is slow; a native start is answered by a running tunnel.
        statusReplies = {Reply::value(status(c.nativeAtStart)).after(3s),
                         Reply::value(status(c.nativeAtStart))};
        // Without this switch the row that begins with a disconnected tunnel would go on reading
        // disconnected after its start, and the connect could never be proven.
        answer("connect", [this](const FakeNativeHost::Call&) {
            nativeStatuses({status("connected")});
            return Reply::value(nullptr);
        });
        build("tun");
        ASSERT_TRUE(container->read(vpnNotifierProvider).isLoading());
        c.duringBuild(*this);
        settle();
        // The request has been made and everything ready to run has run, yet no native stop may be
        // out: it has to wait for the status read that takes 3 seconds.
        EXPECT_TRUE(calls("disconnect").empty());
        // The first 3 seconds complete the slow read and with it the build. The 10 seconds after
        // that are for the requests that were waiting.
        advance(3s);
        advance(10s);
        EXPECT_EQ(shown(), c.shownAfter);
        EXPECT_EQ(stopCauses(), c.stopCauses);
        EXPECT_EQ(calls("connect").size(), c.connects);
        // The count check above does not end the test when it fails, so the list is tested again
        // before its first element is used.
        if (c.connects > 0 && !calls("connect").empty()) {
            EXPECT_EQ((*calls("connect").front().args)["serverName"], "Osaka 2");
        }
        restart();
    }
}

// A tunnel runs at launch, the catalog has not loaded yet and a sign-out's cleanup is queued: the
// cleanup's stop waits for the build, the build for the catalog, and the catalog's first load for
// the cleanup. The build must not wait for the catalog once a stop is asked for.
TEST_F(VpnNotifierTest, ASignOutQueuedAtLaunchStopsTheRunningTunnelWithoutWaitingForTheCatalog) {
    // The real cleanup coordinator is put in, because its wait for the controller is one side of
    // the circle this test is about.
    extraOverrides.push_back(
        accountRuntimeCleanupCoordinatorProvider.overrideWith([this](providers::Ref& ref) {
            return std::static_pointer_cast<AccountRuntimeCleanupCoordinator>(
                std::make_shared<ZorvAccountRuntimeCleanupCoordinator>(
                    ref, clock, kCleanupDisconnectLimit, kCleanupPreferenceStepLimit));
        }));
    // These two switches make the other sides of the circle: the catalog is not loaded when the
    // controller builds, and its first load queues behind the account work, which here is the
    // cleanup.
    catalogLoadsFirst = false;
    catalogQueuesBehindAccountWork = true;
    // The running tunnel reports the key of the selected node, so the build has a node to look up
    // in a catalog that is not there yet.
    const Value running = status(
        "connected", Value{{"activeNodeKey", subscription::nodeKey(*selectedNode)},
                           {"serverName", "Tokyo 1"}});
    // The first read takes 1 second, which leaves time to queue the cleanup while the controller
    // is still building.
    statusReplies = {Reply::value(running).after(1s), Reply::value(running)};
    build("tun");
    ASSERT_TRUE(container->read(vpnNotifierProvider).isLoading());

    auto coordinator = container->read(accountRuntimeCleanupCoordinatorProvider);
    auto result = std::make_shared<std::optional<AccountRuntimeCleanupResult>>();
    // The coroutine takes both pointers as parameters and captures nothing. Parameters are kept in
    // the coroutine's frame, while captures belong to the temporary lambda object, which is gone
    // by the time a suspended coroutine resumes.
    start([](std::shared_ptr<AccountRuntimeCleanupCoordinator> c,
             std::shared_ptr<std::optional<AccountRuntimeCleanupResult>> out) -> QCoro::Task<void> {
        *out = co_await c->cleanup(QStringLiteral("account-1"),
                                   AccountRuntimeCleanupReason::manualSignOut);
    }(coordinator, result));
    settle();
    advance(5s);
    // If the three waits held each other up, the provider would still be loading here and the
    // result below would still be empty. The 5 seconds include the 1 second of the slow status
    // read.
    EXPECT_FALSE(container->read(vpnNotifierProvider).isLoading());
    EXPECT_EQ(stopCauses(), std::vector<std::string>{"explicit_stop"});
    EXPECT_EQ(shown(), "disconnected");
    // This check has to end the test on failure, since the next line reads through the optional.
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->vpnDisconnected);
}

TEST_F(VpnNotifierTest, AStopWaitingForTheBuildEndsWhenTheAppLetsTheControllerGo) {
    // The app quits while the first status read is still slow: no later turn of the event
    // loop will come, so a stop that waits for the build must end with the controller, not on a
    // timer that never fires (its coroutine and the controller it holds would stay forever).
    statusReplies = {Reply::value(status("connected")).after(3s)};
    build("tun");
    ASSERT_TRUE(container->read(vpnNotifierProvider).isLoading());
    // The handle is kept because its done flag is the only way to see that the waiting coroutine
    // has ended once the controller is gone.
    const Running stop = start(notifier->disconnect());
    settle();
    // The test gives up its own reference first and then the container and the bridge, so that
    // nothing here keeps the controller alive. The clock is not advanced from here on: the stop
    // has to end through the release, not because the 3 seconds have passed.
    notifier.reset();
    container.reset();
    bridge.reset();
    settle();
    EXPECT_TRUE(*stop.done);
    EXPECT_TRUE(calls("disconnect").empty());
}

// ----------------------------------------------------------------------------- the toggle

TEST_F(VpnNotifierTest, TunConnectIsPublishedAfterNativeReadinessAndNoSoonerThanOneSecond) {
    build("tun");
    nativeStatuses({status("connecting"), status("connected")});
    start(notifier->toggle());
    settle();
    EXPECT_EQ(shown(), "connecting");
    ASSERT_EQ(calls("connect").size(), 1u);
    // A copy is kept because the token in it is compared further down with the one in the LAN host
    // record.
    const Value args = *calls("connect").front().args;
    EXPECT_EQ(args["serverName"], "Tokyo 1");
    EXPECT_EQ(args["configJson"], prepared.configJson);
    EXPECT_TRUE(args.contains("lanHostToken"));
    EXPECT_FALSE(args.contains("lifecycleDiagnosticContext"));  // recording is off

    advance(999ms);
    EXPECT_EQ(shown(), "connecting");
    advance(1ms);
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(published()->serverName, "Tokyo 1");
    // The pre-start stop ran before the start, with its own cause.
    EXPECT_EQ(stopCauses(), std::vector<std::string>({"cleanup"}));

    // The record has to carry the same configuration and the same token that were sent to the
    // native side, not a newly made token.
    ASSERT_TRUE(notifier->lanHost().has_value());
    EXPECT_EQ(notifier->lanHost()->configJson, prepared.configJson);
    EXPECT_EQ(notifier->lanHost()->hostToken, args["lanHostToken"].get<std::string>());
}

// One trim is requested for each settled state, connected and then disconnected. States on the
// way, such as connecting, add none.
TEST_F(VpnNotifierTest, TheHeapIsTrimmedOnceASessionSettlesNotWhileItMoves) {
    build("tun");
    // The counter is compared with its value at this point, so requests made earlier do not
    // matter.
    const int before = sys::heapTrimRequestsForTesting();
    nativeStatuses({status("connecting"), status("connected")});
    start(notifier->toggle());
    settle();
    ASSERT_EQ(shown(), "connecting");
    EXPECT_EQ(sys::heapTrimRequestsForTesting(), before);
    advance(1s);
    ASSERT_EQ(shown(), "connected");
    EXPECT_EQ(sys::heapTrimRequestsForTesting(), before + 1);

    // The stop takes a second to answer, so the session spends time in between before it settles.
    // A trim requested during that time would make the total 3 and not 2.
    answer("disconnect", [this](const FakeNativeHost::Call&) {
        statusReplies = {Reply::value(status("disconnected"))};
        return Reply::value(nullptr).after(1s);
    });
    start(notifier->disconnect());
    advance(3s);
    ASSERT_EQ(shown(), "disconnected");
    EXPECT_EQ(sys::heapTrimRequestsForTesting(), before + 2);
}

// The half second runs from the moment the native side settled, although no tap caused that
// transition. Preparations are counted because a tap that acts prepares a configuration and an
// ignored one does not.
TEST_F(VpnNotifierTest, ToggleIsDebouncedForHalfASecondAfterANativeTransitionSettles) {
    build("tun");
    push(status("connecting"));
    ASSERT_EQ(shown(), "connecting");
    push(status("disconnected"));
    ASSERT_EQ(shown(), "disconnected");

    advance(499ms);
    start(notifier->toggle());
    settle();
    EXPECT_EQ(preparations, 0);

    // This makes exactly 500 ms since the disconnected status. The tap ignored 1 ms earlier did
    // not begin a new wait, otherwise this one would be ignored too.
    advance(1ms);
    start(notifier->toggle());
    settle();
    EXPECT_EQ(preparations, 1);
}

TEST_F(VpnNotifierTest, TheDebounceAndTheOneSecondRuleDoNotFollowTheWallClock) {
    struct Tap {
        const char* name;
        async::Duration wallShift;
        async::Duration tapAfter;
        bool acts;
    };
    // The last two rows would come out the other way round if the wall clock were used. Set back
    // by an hour, the time since the transition would be negative and the tap at 600 ms would be
    // refused. Set forward by an hour, the tap at 100 ms would look an hour late and would act.
    const std::vector<Tap> taps = {
        {"600 ms after", 0s, 600ms, true},
        {"100 ms after", 0s, 100ms, false},
        {"clock set back 1 h, 600 ms later", -1h, 600ms, true},
        {"clock set forward 1 h, 100 ms later", 1h, 100ms, false},
    };
    for (const auto& c : taps) {
        SCOPED_TRACE(c.name);
        build("tun");
        push(status("connecting"));
        push(status("disconnected"));
        ASSERT_EQ(shown(), "disconnected");
        // Only the wall clock jumps here. The time that the debounce measures moves with the next
        // line alone.
        clock->setWall(clock->wallNow() + c.wallShift);
        advance(c.tapAfter);
        start(notifier->toggle());
        settle();
        EXPECT_EQ(preparations, c.acts ? 1 : 0);
        restart();
    }

    // Connected comes no sooner than one second after the native connect, however the wall
    // clock moves meanwhile. Each status read takes 300 ms, so the proof is in at 300 ms and
    // the final read ends 300 ms after the one-second mark.
    for (const async::Duration shift : {async::Duration(0s), async::Duration(-1h),
                                        async::Duration(1h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(shift).count());
        build("tun");
        statusReplies = {Reply::value(status("connected")).after(300ms)};
        start(notifier->toggle());
        settle();
        ASSERT_EQ(calls("connect").size(), 1u);
        advance(100ms);
        clock->setWall(clock->wallNow() + shift);
        // The time is now 1250 ms after the connect. The final status read began at 1000 ms and
        // ends at 1300 ms, so the session is still connecting. The 100 ms that follow reach 1350
        // ms, after the end of that read.
        advance(1150ms);
        EXPECT_EQ(shown(), "connecting");
        advance(100ms);
        EXPECT_EQ(shown(), "connected");
        restart();
    }
}

TEST_F(VpnNotifierTest, ASecondTapWhileAToggleRunsIsIgnored) {
    build("tun");
    // The slow preparation keeps the first toggle busy while the second tap arrives. The 10
    // seconds below would be enough for a second attempt to show up as another preparation or
    // connect.
    preparationDelay = 5s;
    start(notifier->toggle());
    start(notifier->toggle());
    settle();
    advance(10s);
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(calls("connect").size(), 1u);
}

// A tap during the native prepare call is not ignored like one during the preparation. It cancels
// the attempt, and the cancel itself cannot be tapped a second time.
TEST_F(VpnNotifierTest, TapWhileTheHelperPromptIsOpenCancelsTheAttempt) {
    build("proxy");
    // The prepare call never answers, which stands for a prompt that the user leaves open.
    answer("prepare", Reply::never());
    start(notifier->toggle());
    settle();
    ASSERT_EQ(shown(), "connecting");
    EXPECT_EQ(published()->reasonCode, "mac_proxy_authorizing");
    EXPECT_EQ(published()->activeMode, "proxy");
    EXPECT_EQ(published()->nativeStopped, true);

    // The stop answers only after 2 seconds and the status is scripted by hand below, so the
    // session stays in disconnecting long enough for a third tap to fall into it.
    stopConfirms = false;
    answer("disconnect", Reply::value(nullptr).after(2s));
    start(notifier->toggle());
    settle();
    EXPECT_EQ(shown(), "disconnecting");
    start(notifier->toggle());  // during the cancel: nothing more
    settle();
    nativeStatuses({status("disconnected")});
    advance(3s);
    EXPECT_EQ(shown(), "disconnected");
    std::vector<std::string> causes = stopCauses();
    // The first cause comes from the stop before the start, the second from the tap that
    // cancelled. The third tap would have added another entry if it had acted.
    EXPECT_EQ(causes, std::vector<std::string>({"cleanup", "cancel"}));
    EXPECT_TRUE(calls("connect").empty());
}

TEST_F(VpnNotifierTest, ThePromptsTimeIsNotChargedToTheDeadline) {
    build("proxy");
    // The prompt stays open for 60 seconds, well over the 35 seconds of preparation that use up
    // the whole deadline in the next test. If this time were charged, no connect could follow.
    answer("prepare", Reply::value(true).after(60s));
    nativeStatuses({status("connected", {{"activeMode", "proxy"}})});
    start(notifier->toggle());
    settle();
    advance(60s);
    // The attempt went on after the prompt with the time it had before it.
    ASSERT_EQ(calls("connect").size(), 1u);
    advance(2s);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnNotifierTest, NoPromptIsShownWithNoTimeLeft) {
    build("tun");
    // Preparation does count against the deadline and uses it up here. The prepare call must then
    // not be made at all, because a prompt would open for an attempt that can no longer go on.
    preparationDelay = 35s;
    start(notifier->toggle());
    settle();
    advance(35s);
    advance(20s);
    EXPECT_TRUE(calls("prepare").empty());
    EXPECT_EQ(shown(), "error:VPN connect deadline exhausted");
}

TEST_F(VpnNotifierTest, ARefusedPermissionPublishesPermissionDeniedWithoutAStop) {
    build("tun");
    answer("prepare", Reply::value(false));
    start(notifier->toggle());
    settle();
    EXPECT_EQ(shown(), "error:permission_denied");
    EXPECT_TRUE(calls("connect").empty());
    // Only the stop before the start: nothing was started, so nothing is stopped after.
    EXPECT_EQ(stopCauses(), std::vector<std::string>({"cleanup"}));
}

// The account is checked before anything else. Even the stop that normally comes before a start is
// left out, so a refused tap cannot end a tunnel that happens to run.
TEST_F(VpnNotifierTest, AnAccountThatMayNotUseTheNodeMakesNoNativeCall) {
    struct Case {
        const char* name;
        std::optional<auth::UserModel> user;
        ProxyNodePtr node;
    };
    // An account that is out of data is blocked, unless it has an overage plan. With such a plan
    // it may still use overage nodes, so the last row is refused for its ordinary node.
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, makeNode("A")},
        {"blocked", makeUser("account-1", /*outOfData=*/true), makeNode("A")},
        {"overage on an ordinary node", makeUser("account-1", true, /*overagePlan=*/true),
         makeNode("A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account = c.user;
        selectedNode = c.node;
        build("tun");
        start(notifier->toggle());
        advance(5s);
        EXPECT_EQ(preparations, 0);
        EXPECT_TRUE(calls("prepare").empty());
        EXPECT_TRUE(calls("disconnect").empty());
        EXPECT_EQ(shown(), "disconnected");
        restart();
    }
}

// -------------------------------------------------------------------- superseded attempts

TEST_F(VpnNotifierTest, ANewerRequestDuringPreparationLeavesTheOlderOneSilent) {
    build("tun");
    preparationDelay = 3s;
    const ProxyNodePtr first = makeNode("First");
    const ProxyNodePtr second = makeNode("Second");
    nativeStatuses({status("connected")});
    start(notifier->connectExplicitly(first));
    settle();
    advance(1s);
    // Only the second request prepares without a delay. The first still ends its preparation at 3
    // seconds, inside the 5 seconds below, so a late start of it would be seen as a second
    // connect.
    preparationDelay.reset();
    start(notifier->connectExplicitly(second));
    advance(5s);
    ASSERT_EQ(calls("connect").size(), 1u);
    EXPECT_EQ((*calls("connect").front().args)["serverName"], "Second");
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(published()->serverName, "Second");
}

TEST_F(VpnNotifierTest, ASupersededUnconfirmedStartIsStopped) {
    build("tun");
    // The status stays on connecting, so the first start is never proven and is still open when
    // the second request comes.
    nativeStatuses({status("connecting")});
    start(notifier->connectExplicitly(makeNode("First")));
    advance(2s);
    ASSERT_EQ(calls("connect").size(), 1u);

    start(notifier->connectExplicitly(makeNode("Second")));
    advance(1s);
    const auto causes = stopCauses();
    // The first entry is the stop before the first start, so the one that belongs to the
    // superseded start is the second. More stops may follow, which is why the number is only a
    // lower bound.
    ASSERT_GE(causes.size(), 2u);
    EXPECT_EQ(causes[1], "superseded");
}

// --------------------------------------------------------------------------- disconnect

TEST_F(VpnNotifierTest, AStopTheNativeSideNeverConfirmsEndsInDisconnectTimeoutWithin25Seconds) {
    struct Case {
        const char* name;
        std::function<void(VpnNotifierTest&)> script;
        // A time at which the stop must not have been given up yet. Both rows are then advanced to
        // 25 seconds in total, so the first waits 16 seconds more and the second 1 second.
        async::Duration stillWaitingAt;
    };
    // In the first row the stop is answered but the status never follows. In the second the call
    // itself gets no answer, and the controller waits longer, still without an error at 24
    // seconds.
    const std::vector<Case> cases = {
        {"status stays connected",
         [](VpnNotifierTest& t) {
             t.stopConfirms = false;
             t.nativeStatuses({status("connected")});
         },
         9s},
        {"stop never answers", [](VpnNotifierTest& t) { t.answer("disconnect", Reply::never()); },
         24s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build("tun");
        c.script(*this);
        start(notifier->disconnect());
        advance(c.stillWaitingAt);
        EXPECT_NE(shown(), "error:disconnect_timeout");
        advance(25s - c.stillWaitingAt);
        EXPECT_EQ(shown(), "error:disconnect_timeout");
        EXPECT_FALSE(published()->requiresExplicitRetry);
        restart();
    }
}

TEST_F(VpnNotifierTest, AStopTheNativeSideNeverAnswersDoesNotHoldTheNextStopOrConnect) {
    build("tun");
    nativeStatuses({status("connecting"), status("connected")});
    start(notifier->toggle());
    advance(2s);
    ASSERT_EQ(shown(), "connected");
    // The connect has already sent a stop of its own, so the stops below are counted from here.
    const std::size_t stopsBefore = calls("disconnect").size();

    // The first stop is never answered; every later one goes through.
    auto unanswered = std::make_shared<bool>(true);
    // Only the first call is left without an answer. The flag is shared with the handler, which
    // turns it off itself at that call.
    answer("disconnect", [this, unanswered](const FakeNativeHost::Call&) {
        if (*unanswered) {
            *unanswered = false;
            return Reply::never();
        }
        // The disconnected status goes in front of the replies that are still queued, so the next
        // read sees the stop confirmed.
        statusReplies.push_front(Reply::value(status("disconnected")));
        return Reply::value(nullptr);
    });
    start(notifier->disconnect());
    advance(26s);
    ASSERT_EQ(shown(), "error:disconnect_timeout");
    // The unanswered stop was not sent a second time while it was waited for.
    ASSERT_EQ(calls("disconnect").size(), stopsBefore + 1);

    // The next stop sends a call of its own and is confirmed.
    start(notifier->disconnect());
    advance(2s);
    EXPECT_EQ(calls("disconnect").size(), stopsBefore + 2);
    EXPECT_EQ(shown(), "disconnected");

    // A connect after it reaches the native side.
    nativeStatuses({status("connecting"), status("connected")});
    // The pause outlasts the half second in which a tap after a transition is ignored.
    advance(1s);
    start(notifier->toggle());
    advance(3s);
    // The count covers the whole test: one connect for the first session and one for this tap.
    EXPECT_EQ(calls("connect").size(), 2u);
    EXPECT_EQ(shown(), "connected");
}

// A connect whose stop of the running session is not confirmed, made stale meanwhile by a newer
// request still waiting at the account barrier: the screen must not say disconnected while the
// native session may still run.
TEST_F(VpnNotifierTest, AStaleConnectAfterAnUnconfirmedStopShowsDisconnectTimeout) {
    struct Case {
        const char* name;
        std::function<void(VpnNotifierTest&)> script;
    };
    const std::vector<Case> cases = {
        {"status stays connected",
         [](VpnNotifierTest& t) {
             t.stopConfirms = false;
             t.nativeStatuses({status("connected")});
         }},
        {"status stays disconnecting",
         [](VpnNotifierTest& t) {
             t.stopConfirms = false;
             t.nativeStatuses({status("disconnecting")});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = std::make_shared<testing::FakeCleanupCoordinator>();
        extraOverrides.push_back(accountRuntimeCleanupCoordinatorProvider.overrideWithValue(
            std::static_pointer_cast<AccountRuntimeCleanupCoordinator>(coordinator)));
        build("tun");
        nativeStatuses({status("connecting"), status("connected")});
        start(notifier->toggle());
        advance(2s);
        ASSERT_EQ(shown(), "connected");
        // The script comes in only after the first session is connected, so it spoils the stop of
        // the running session and not the one before the first start.
        c.script(*this);
        start(notifier->connectExplicitly(makeNode("Osaka 2")));
        settle();
        // The barrier is closed only after the first request has passed it. The second request
        // makes the first one stale but waits here, so it cannot publish a state of its own that
        // would hide the result.
        coordinator->holdConnectReady = true;
        start(notifier->connectExplicitly(makeNode("Osaka 3")));
        advance(27s);
        EXPECT_EQ(shown(), "error:disconnect_timeout");
        // The waiting request is let go before the restart, so it does not stay suspended at the
        // barrier.
        coordinator->releaseConnectReady();
        restart();
    }
}

TEST_F(VpnNotifierTest, ConcurrentDisconnectsShareOneNativeStopAndEndDisconnected) {
    build("tun");
    // The answer takes a second, so the second disconnect arrives while the first stop is still
    // running and joins it. Both callers end with that one native call.
    answer("disconnect", [this](const FakeNativeHost::Call&) {
        statusReplies = {Reply::value(status("disconnected"))};
        return Reply::value(nullptr).after(1s);
    });
    auto a = start(notifier->disconnect());
    auto b = start(notifier->disconnect());
    advance(3s);
    EXPECT_TRUE(*a.done);
    EXPECT_TRUE(*b.done);
    EXPECT_EQ(calls("disconnect").size(), 1u);
    EXPECT_EQ(shown(), "disconnected");
}

// A stop by the user is not content with a running stop that was sent for another cause. It waits
// for that one and then sends its own, so the two causes appear in this order. With 1 second each,
// both are over within the 3 seconds.
TEST_F(VpnNotifierTest, AUserStopJoiningAnotherCausesStopSendsItsOwnAfterIt) {
    build("tun");
    answer("disconnect", [this](const FakeNativeHost::Call&) {
        statusReplies = {Reply::value(status("disconnected"))};
        return Reply::value(nullptr).after(1s);
    });
    preparationDelay = 10s;
    start(notifier->connectExplicitly(makeNode("A")));  // its pre-start stop has cause "cleanup"
    settle();
    start(notifier->disconnect());
    advance(3s);
    EXPECT_EQ(stopCauses(), std::vector<std::string>({"cleanup", "explicit_stop"}));
    EXPECT_EQ(shown(), "disconnected");
    // The preparation of the overtaken connect ends after 10 seconds, inside this wait. It must
    // not start a tunnel after the user has stopped.
    advance(15s);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_TRUE(calls("connect").empty());
}

TEST_F(VpnNotifierTest, ATunSessionIsStoppedOnADisconnectedStatusAlone) {
    build("tun");
    stopConfirms = false;
    // The native side says disconnected but denies that it has fully stopped. For a tun session
    // the state alone is enough.
    nativeStatuses({status("disconnected", {{"nativeStopped", false}})});
    start(notifier->disconnect());
    advance(1s);
    EXPECT_EQ(shown(), "disconnected");
}

// ------------------------------------------------------------------------- preparation

TEST_F(VpnNotifierTest, PreparationCopiesTheRuleFilesAndKeepsTheLastPrivateResolvers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bundled = dir.filePath(QStringLiteral("bundled"));
    const QString support = dir.filePath(QStringLiteral("support"));
    const QString resolvConf = dir.filePath(QStringLiteral("resolv.conf"));
    QDir().mkpath(bundled);
    // Each file names itself in its content, so a copy under the wrong name would be noticed.
    for (const char* name : {"geosite.dat", "geoip.dat"}) {
        QFile file(bundled + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("rules of ") + name);
    }
    // The file is truncated each time, so no resolver from an earlier row remains in it.
    auto writeResolvConf = [&](const char* text) {
        QFile file(resolvConf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    realPreparation = true;
    // The region is fixed, so the real preparation does not depend on where the test runs.
    extraOverrides.push_back(vpnConfigRegionDecisionProvider.overrideWithValue(
        VpnConfigRegionDecision([]() -> QCoro::Task<GeoDecision> {
            co_return GeoDecision{GeoRegion::global, GeoSource::storedProbe, false};
        })));
    extraOverrides.push_back(vpnRuleFileAssetsProvider.overrideWithValue(
        std::make_shared<const storage::AssetStore>(bundled)));
    extraOverrides.push_back(vpnApplicationSupportDirProvider.overrideWithValue(support));
    extraOverrides.push_back(vpnResolvConfPathProvider.overrideWithValue(resolvConf));
    build("tun");
    nativeStatuses({status("connecting")});

    // A first start captures the private resolvers; a later file with public ones only keeps them.
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {"nameserver 8.8.8.8\n  nameserver 10.0.0.53\nnameserver fe80::1\n", {"10.0.0.53"}},
        {"nameserver 1.1.1.1\n", {"10.0.0.53"}},
        {"nameserver 192.168.1.1\n", {"192.168.1.1"}},
    };
    for (const auto& [file, expected] : rows) {
        SCOPED_TRACE(file);
        writeResolvConf(file);
        start(notifier->connectExplicitly(makeNode("Tokyo 1")));
        settle();
        EXPECT_EQ(notifier->lanDnsServers(), expected);
        ASSERT_FALSE(calls("connect").empty());
        // The last connect is the one made for this row, since the calls of earlier rows stay in
        // the list.
        const Value args = *calls("connect").back().args;
        EXPECT_NE(args["configJson"].get<std::string>().find(expected.front()), std::string::npos);
        EXPECT_EQ(args["assetDir"], support.toStdString());
    }
    for (const char* name : {"geosite.dat", "geoip.dat"}) {
        QFile copy(support + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray("rules of ") + name);
    }
}

// ------------------------------------------------------------------------------ records

TEST_F(VpnNotifierTest, EveryStageRecordKeepsOneKeyOrder) {
    build("tun");
    nativeStatuses({status("connected")});
    start(notifier->toggle(QStringLiteral("op-1")));
    advance(2s);
    ASSERT_EQ(shown(), "connected");
    start(notifier->disconnect());
    advance(2s);

    // The first record of each (stage, status) and its keys in order.
    auto keysOf = [this](const std::string& stage, const std::string& statusName) {
        for (const auto& [kind, data] : records) {
            if (kind != diagnostics::DiagnosticEvent::vpnStage) continue;
            if (data.value("stage", "") != stage || data.value("status", "") != statusName)
                continue;
            std::vector<std::string> keys;
            for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
            return keys;
        }
        // A record that was never written gives a list no row expects, so the failure says what is
        // missing instead of showing an empty list.
        return std::vector<std::string>{"<missing>"};
    };
    using Keys = std::vector<std::string>;
    // A key that does not apply is left out and not written as null: the toggle record has three
    // keys, the one for the native stop eight. Those present keep the same order in every row.
    const std::vector<std::tuple<std::string, std::string, Keys>> expected = {
        {"user_action.toggle", "received", {"stage", "status", "source"}},
        {"user_action.connect", "received", {"stage", "status", "source", "cause"}},
        {"user_action.ui_link",
         "bound",
         {"stage", "status", "source", "connectionId", "operationId"}},
        {"config-preparation",
         "started",
         {"stage", "status", "source", "connectionId", "remainingMs", "durationMs"}},
        {"verification",
         "native_ready",
         {"stage", "status", "source", "connectionId", "cause", "remainingMs", "scope"}},
        {"native_stop",
         "command_started",
         {"stage", "status", "source", "cause", "remainingMs", "scope", "operationId",
          "durationMs"}},
        {"cleanup",
         "started",
         {"stage", "status", "source", "cause", "remainingMs", "scope", "operationId",
          "durationMs"}},
        {"stop.decision",
         "requested",
         {"stage", "status", "source", "connectionId", "cause", "cancelled"}},
    };
    for (const auto& [stage, statusName, keys] : expected) {
        SCOPED_TRACE(stage + "/" + statusName);
        EXPECT_EQ(keysOf(stage, statusName), keys);
    }
}

// ----------------------------------------------------------------------------- LAN host

TEST_F(VpnNotifierTest, TheLanHostRecordFollowsTheVerifiedSessionAndTheAccount) {
    build("tun");
    int changes = 0;
    auto subscription = notifier->subscribeLanHostChanges([&] { ++changes; });
    EXPECT_FALSE(notifier->lanHost());
    nativeStatuses({status("connected")});
    start(notifier->toggle());
    settle();
    EXPECT_FALSE(notifier->lanHost());  // connecting: not yet
    advance(2s);
    ASSERT_TRUE(notifier->lanHost());
    EXPECT_EQ(notifier->lanHost()->accountScope, QStringLiteral("account-1"));

    // How many changes the connect itself reports is left open. Only the change of account has to
    // add exactly one.
    const int before = changes;
    // The running session belongs to the first account, so its record is withdrawn as soon as
    // another account is signed in.
    authHolder->publish(makeUser("account-2"));
    settle();
    EXPECT_EQ(changes, before + 1);
    EXPECT_FALSE(notifier->lanHost());
}

TEST_F(VpnNotifierTest, AfterDisposalTheLanHostIsGoneAndTheChangeStreamClosed) {
    build("tun");
    bool closed = false;
    auto subscription = notifier->subscribeLanHostChanges([] {});
    // This extra reference keeps the object alive past its disposal, so the calls below reach a
    // disposed controller and not a destroyed one.
    auto held = notifier;
    release();
    EXPECT_FALSE(held->lanHostGeneration());
    EXPECT_TRUE(held->isDisposed());
    // Subscribing after the disposal is allowed, but the callback must not be called. The flag
    // would be set only by such a call.
    auto late = held->subscribeLanHostChanges([&closed] { closed = true; });
    EXPECT_FALSE(closed);
}

TEST(VpnNotifierAccountTests, OverageAccountsMayUseOnlyOverageNodesAndSecureDns) {
    const auto now = async::WallTime{std::chrono::seconds{1'800'000'000}};
    const auto plain = makeUser("a");
    const auto overage = makeUser("a", true, true);
    const ProxyNodePtr ordinary = makeNode("A");
    const ProxyNodePtr overageNode = makeNode("B", true);
    struct Case {
        const auth::UserModel* user;
        const ProxyNode* node;
        bool allowed;
    };
    // An account with data left may use both kinds of node. One on overage is refused only the
    // ordinary node.
    const std::vector<Case> cases = {
        {&plain, ordinary.get(), true},
        {&plain, overageNode.get(), true},
        {&overage, ordinary.get(), false},
        {&overage, overageNode.get(), true},
        {&overage, subscription::secureDnsPseudoNode().get(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VpnNotifier::overageAllowsNode(*c.user, *c.node, now), c.allowed);
    // Without a user nothing is authorized, and neither is a user whose account differs from the
    // one the session belongs to. A missing node is no reason to refuse when the account matches.
    EXPECT_FALSE(VpnNotifier::accountAuthorizesActiveNode(std::nullopt, "a", nullptr, now));
    EXPECT_FALSE(VpnNotifier::accountAuthorizesActiveNode(plain, "b", nullptr, now));
    EXPECT_TRUE(VpnNotifier::accountAuthorizesActiveNode(plain, "a", nullptr, now));
}

}  // namespace
}  // namespace zorv::vpn
