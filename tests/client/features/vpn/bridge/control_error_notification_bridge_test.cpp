/*
 * Checks how control error notification state and the app language pass between the client and a
 * native host. Free functions that canonicalise language tags and parse reply words are tested
 * first, through tables. The bridge is then built from two injected callables, a support check and
 * a channel invoker, so a test can count checks, delay them or make them throw. Last comes the
 * synchroniser, which queues language pushes on a manual clock: nothing is pushed until the clock
 * is flushed. Bad replies and failures are expected to come back as plain values such as
 * unavailable or false, not as exceptions.
 */
#include "client/features/vpn/bridge/control_error_notification_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/features/vpn/bridge/control_error_notification_locale_synchronizer.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/json/json_parse.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using Authorization = ControlErrorNotificationAuthorization;
using Bridge = ControlErrorNotificationBridge;

// Passed to runTask with each task, as the limit on how long a test waits for it.
constexpr auto kTaskLimit = 10s;

// Lets a plain test body wait for a coroutine's result. The task is taken by value, so one kept in
// a variable must be moved in and cannot be run a second time.
template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), kTaskLimit);
}

// Comparing text instead of the enum makes a failed expectation print a readable name. This is the
// long form, such as ControlErrorNotificationAuthorization.ready, not the wire word.
std::string nameOf(Authorization authorization) {
    return textForm(authorization);
}

// Keeps just the raw frames sent on the bridge channel, so a test can compare the whole traffic
// with one list of strings.
std::vector<std::string> framesTo(const FakeNativeHost& host) {
    std::vector<std::string> out;
    for (const auto& call : host.callsTo(kVpnBridgeChannel)) out.push_back(call.frame);
    return out;
}

// The future is a by-value parameter and so lives in the coroutine frame, which keeps it valid
// while the task is suspended.
QCoro::Task<bool> answerLater(async::Future<bool> answer) {
    co_return co_await answer;
}

QCoro::Task<bool> answerNow(bool answer) {
    co_return answer;
}

// Taking a Value lets callers pass a bool or a string literal and rely on the conversion.
QCoro::Task<Value> replyNow(Value reply) {
    co_return reply;
}

// The co_return after the throw is unreachable but needed: it makes this function a coroutine, so
// the exception is stored in the task and appears when it is awaited. Without it the throw would
// leave the call itself.
QCoro::Task<bool> failLater() {
    throw CodedError("platform_check_failed");
    co_return false;
}

// --- wire values and language tags -----------------------------------------------------------

TEST(ControlErrorNotificationLocale, CanonicalTags) {
    // Letter case and the choice of hyphen or underscore do not matter, but the rest must match
    // exactly. So ja-JP gives ja, while a bare ja gives nothing. The mapping cannot be applied
    // twice either: zh-TW becomes zh-Hant, and zh-Hant is itself refused.
    const std::vector<std::pair<const char*, std::optional<const char*>>> cases = {
        {"zh_TW", "zh-Hant"},
        {"zh-tw", "zh-Hant"},
        {"ZH-TW", "zh-Hant"},
        {"zh-CN", "zh-Hans"},
        {"zh_cn", "zh-Hans"},
        {"ja-JP", "ja"},
        {"ja_jp", "ja"},
        {"en", "en"},
        {"EN", "en"},
        {"ko", "ko"},
        {"en-US", std::nullopt},
        {"en_GB", std::nullopt},
        {"ja", std::nullopt},
        {"ko-KR", std::nullopt},
        {"zh", std::nullopt},
        {"zh-Hant", std::nullopt},
        {"zh-HK", std::nullopt},
        {"fr", std::nullopt},
        {"", std::nullopt},
        {" en", std::nullopt},
        {"zh--TW", std::nullopt},
    };
    for (const auto& [tag, expected] : cases) {
        const auto got = canonicalControlErrorNotificationLocale(QString::fromUtf8(tag));
        // Stops the test when one side is empty, because the next check dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), expected.has_value()) << tag;
        if (expected) {
            EXPECT_EQ(got->toStdString(), *expected) << tag;
        }
    }
}

TEST(ControlErrorNotificationAuthorizationParse, OnlyTheFourWordsAreRead) {
    // Matching is exact: case, leading spaces and the enumerator spelling notDetermined all count
    // as mismatches. Whatever is not a known string, including a known word wrapped in an array or
    // object, falls back to unavailable.
    const std::vector<std::pair<const char*, Authorization>> cases = {
        {R"("unsupported")", Authorization::unsupported},
        {R"("not_determined")", Authorization::notDetermined},
        {R"("ready")", Authorization::ready},
        {R"("settings_required")", Authorization::settingsRequired},
        {R"("unavailable")", Authorization::unavailable},
        {R"("denied")", Authorization::unavailable},
        {R"("notDetermined")", Authorization::unavailable},
        {R"("READY")", Authorization::unavailable},
        {R"(" ready")", Authorization::unavailable},
        {R"("")", Authorization::unavailable},
        {"null", Authorization::unavailable},
        {"1", Authorization::unavailable},
        {"true", Authorization::unavailable},
        {R"(["ready"])", Authorization::unavailable},
        {R"({"authorization":"ready"})", Authorization::unavailable},
    };
    for (const auto& [reply, expected] : cases) {
        const Value value = json::parse(reply, 1 << 10);
        EXPECT_EQ(nameOf(parseControlErrorNotificationAuthorization(value)), nameOf(expected))
            << reply;
        // The pointer overload must agree with the value overload; it adds one more input, the
        // null pointer tested below, which also reads as unavailable.
        EXPECT_EQ(nameOf(parseControlErrorNotificationAuthorization(&value)), nameOf(expected))
            << reply;
    }
    EXPECT_EQ(nameOf(parseControlErrorNotificationAuthorization(nullptr)),
              nameOf(Authorization::unavailable));
}

TEST(ControlErrorNotificationAuthorizationParse, TextFormsAndWireValues) {
    // Each member has two spellings that must not be mixed up: the snake_case word sent over the
    // channel and the qualified text form. For example, notDetermined travels as not_determined.
    const std::vector<std::tuple<Authorization, const char*, const char*>> members = {
        {Authorization::unsupported, "unsupported",
         "ControlErrorNotificationAuthorization.unsupported"},
        {Authorization::notDetermined, "not_determined",
         "ControlErrorNotificationAuthorization.notDetermined"},
        {Authorization::ready, "ready", "ControlErrorNotificationAuthorization.ready"},
        {Authorization::settingsRequired, "settings_required",
         "ControlErrorNotificationAuthorization.settingsRequired"},
        {Authorization::unavailable, "unavailable",
         "ControlErrorNotificationAuthorization.unavailable"},
    };
    for (const auto& [member, wire, form] : members) {
        EXPECT_EQ(wireName(member), wire);
        EXPECT_EQ(textForm(member), form);
        // Round trip: the word written for a member must parse back to that same member.
        EXPECT_EQ(parseControlErrorNotificationAuthorization(Value(wireName(member))), member)
            << wire;
    }
    using Action = ControlErrorNotificationGuideAction;
    const std::vector<std::pair<Action, const char*>> actions = {
        {Action::enable, "ControlErrorNotificationGuideAction.enable"},
        {Action::enabled, "ControlErrorNotificationGuideAction.enabled"},
        {Action::openSettings, "ControlErrorNotificationGuideAction.openSettings"},
        {Action::unavailable, "ControlErrorNotificationGuideAction.unavailable"},
    };
    for (const auto& [action, form] : actions) EXPECT_EQ(textForm(action), form);
}

// --- the bridge without support --------------------------------------------------------------

TEST(ControlErrorNotificationBridgeUnsupported, MacIdentityAnswersWithoutACall) {
    async::ManualClock clock;
    FakeNativeHost host(clock);
    // With the identity check answering false, every authorisation call gives unsupported and
    // setLocale gives false, even for en and zh_TW, which both have a canonical form.
    Bridge bridge(Bridge::platformIdentityCheck(false), Bridge::channelInvoker(host));

    EXPECT_EQ(nameOf(run(bridge.getAuthorization())), nameOf(Authorization::unsupported));
    EXPECT_EQ(nameOf(run(bridge.requestAuthorization())), nameOf(Authorization::unsupported));
    EXPECT_EQ(nameOf(run(bridge.openSettings())), nameOf(Authorization::unsupported));
    EXPECT_FALSE(run(bridge.setLocale(QStringLiteral("en"))));
    EXPECT_FALSE(run(bridge.setLocale(QStringLiteral("zh_TW"))));
    // No reply was scripted on the host, and the empty call list shows that the answers were
    // produced without reaching it.
    EXPECT_TRUE(host.calls().empty());
}

TEST(ControlErrorNotificationBridgeUnsupported, ProviderGivesTheInertBridge) {
    // The container is used without overrides, so the providers are read with their default
    // values.
    providers::ProviderContainer container;
    EXPECT_FALSE(container.read(vpnPlatformIsIOSProvider));
    const auto client = container.read(controlErrorNotificationLocaleClientProvider);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(dynamic_cast<Bridge*>(client.get()), nullptr);
    // ko has a canonical form, so the false comes from the missing platform support and not from
    // the tag.
    EXPECT_FALSE(run(client->setLocale(QStringLiteral("ko"))));
}

TEST(ControlErrorNotificationBridgeUnsupported, TagWithoutCanonicalFormSkipsTheSupportCheck) {
    // Both callables below would answer true, so a false result together with two zero counters
    // shows that the tag alone ended the request. The tag is therefore looked at before the
    // support check is started.
    int checks = 0;
    int calls = 0;
    Bridge bridge(
        [&checks] {
            ++checks;
            return answerNow(true);
        },
        [&calls](std::string, std::optional<Value>) {
            ++calls;
            return replyNow(true);
        });
    for (const char* tag : {"fr", "en-US", "", "ja"}) {
        EXPECT_FALSE(run(bridge.setLocale(QString::fromUtf8(tag)))) << tag;
    }
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(calls, 0);
}

// --- the support check -----------------------------------------------------------------------

TEST(ControlErrorNotificationBridgeSupport, ChecksOnceEvenForConcurrentFirstRequests) {
    enum class Outcome { supported, unsupported, failed };
    struct Case {
        const char* name;
        Outcome outcome;
        std::string authorization;  // of every authorisation call
        bool localeAccepted;
        std::size_t calls;  // reaching the native host
    };
    // In the supported case the five calls are get, request, open and locale, plus the later
    // repeated get. The other two cases stop at the check, so the host sees none. A failed check
    // gives unavailable, which keeps it distinct from a platform that answered no.
    const std::vector<Case> cases = {
        {"supported", Outcome::supported, nameOf(Authorization::ready), true, 5},
        {"unsupported", Outcome::unsupported, nameOf(Authorization::unsupported), false, 0},
        {"check_fails", Outcome::failed, nameOf(Authorization::unavailable), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::ManualClock clock;
        FakeNativeHost host(clock);
        // The replies are scripted for all three outcomes, so a count of zero means that the
        // bridge held the calls back, not that the host had nothing to answer.
        for (const char* method : {kGetControlErrorNotificationAuthorization,
                                   kRequestControlErrorNotificationAuthorization,
                                   kOpenControlErrorNotificationSettings}) {
            host.on(kVpnBridgeChannel, method, Reply::value("ready"));
        }
        host.on(kVpnBridgeChannel, kSetControlErrorNotificationLocale, Reply::value(true));

        int checks = 0;
        // Declared before the bridge because the check lambda holds a reference to it; locals are
        // destroyed in reverse order, so it outlives the bridge.
        async::Completer<bool> platform;
        Bridge bridge(
            [&checks, &platform] {
                ++checks;
                return answerLater(platform.future());
            },
            Bridge::channelInvoker(host));

        // All four start before the platform has answered.
        auto get = bridge.getAuthorization();
        auto request = bridge.requestAuthorization();
        auto open = bridge.openSettings();
        auto locale = bridge.setLocale(QStringLiteral("ko"));
        // A QCoro task starts running when it is created, so all four requests have already
        // reached the check here. A count of one means that the later three joined the check begun
        // by the first.
        EXPECT_EQ(checks, 1);
        EXPECT_TRUE(host.calls().empty());

        // The completer is settled once, and that single answer has to release all four suspended
        // requests.
        switch (c.outcome) {
            case Outcome::supported:
                platform.complete(true);
                break;
            case Outcome::unsupported:
                platform.complete(false);
                break;
            case Outcome::failed:
                platform.completeError(CodedError("platform_check_failed"));
                break;
        }
        EXPECT_EQ(nameOf(run(std::move(get))), c.authorization);
        EXPECT_EQ(nameOf(run(std::move(request))), c.authorization);
        EXPECT_EQ(nameOf(run(std::move(open))), c.authorization);
        EXPECT_EQ(run(std::move(locale)), c.localeAccepted);
        // Later requests reuse the first answer.
        EXPECT_EQ(nameOf(run(bridge.getAuthorization())), c.authorization);
        // The count stays at one after the fifth request for all outcomes. A failure is remembered
        // like an answer: in check_fails the later get is still unavailable and does not ask the
        // platform again.
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(host.calls().size(), c.calls);
    }
}

TEST(ControlErrorNotificationBridgeSupport, ACheckThatThrowsCountsAsFailed) {
    // Answers ready to whatever is asked, so an unavailable authorisation below can only come from
    // the failing check.
    const auto replyReady = [](std::string, std::optional<Value>) { return replyNow("ready"); };
    int checks = 0;
    Bridge throwsAtOnce(
        [&checks]() -> QCoro::Task<bool> {
            // This lambda contains no co_await or co_return and so is not a coroutine: the
            // exception leaves the call before a task exists. The bridge has to guard the call
            // itself as well as the await.
            ++checks;
            throw CodedError("platform_check_failed");
        },
        replyReady);
    EXPECT_EQ(nameOf(run(throwsAtOnce.requestAuthorization())), nameOf(Authorization::unavailable));
    EXPECT_FALSE(run(throwsAtOnce.setLocale(QStringLiteral("en"))));
    // Two requests but one check: a throw at once is remembered too, and the second request does
    // not retry.
    EXPECT_EQ(checks, 1);

    // Here the call returns a task normally and the exception comes out when that task is awaited,
    // which is the other path a failure can take.
    Bridge failsLater([] { return failLater(); }, replyReady);
    EXPECT_EQ(nameOf(run(failsLater.openSettings())), nameOf(Authorization::unavailable));
    EXPECT_FALSE(run(failsLater.setLocale(QStringLiteral("ko"))));
}

// --- the bridge under the iOS identity (on the fake native host) -----------------------------

class ControlErrorNotificationBridgeTest : public ::testing::Test {
protected:
    // The order of these members matters: the host is built on the clock and the invoker on the
    // host. Members are initialised in declaration order and destroyed in reverse.
    async::ManualClock clock;
    FakeNativeHost host{clock};
    Bridge bridge{Bridge::platformIdentityCheck(true), Bridge::channelInvoker(host)};
};

TEST_F(ControlErrorNotificationBridgeTest, AuthorisationCallsParseTheReplyAndDegrade) {
    using Call = std::function<QCoro::Task<Authorization>(Bridge&)>;
    // Wrapping the three member functions in one callable type lets a single table drive them all.
    const Call get = [](Bridge& b) { return b.getAuthorization(); };
    const Call request = [](Bridge& b) { return b.requestAuthorization(); };
    const Call open = [](Bridge& b) { return b.openSettings(); };
    struct Case {
        const char* name;
        Call call;
        const char* method;
        Reply reply;
        Authorization expected;
    };
    const std::vector<Case> cases = {
        {"get_ready", get, kGetControlErrorNotificationAuthorization, Reply::value("ready"),
         Authorization::ready},
        {"get_not_determined", get, kGetControlErrorNotificationAuthorization,
         Reply::value("not_determined"), Authorization::notDetermined},
        {"request_settings", request, kRequestControlErrorNotificationAuthorization,
         Reply::value("settings_required"), Authorization::settingsRequired},
        {"request_unsupported", request, kRequestControlErrorNotificationAuthorization,
         Reply::value("unsupported"), Authorization::unsupported},
        {"open_unknown_word", open, kOpenControlErrorNotificationSettings, Reply::value("denied"),
         Authorization::unavailable},
        {"open_null", open, kOpenControlErrorNotificationSettings, Reply::value(nullptr),
         Authorization::unavailable},
        {"get_number", get, kGetControlErrorNotificationAuthorization, Reply::value(1),
         Authorization::unavailable},
        {"get_platform_error", get, kGetControlErrorNotificationAuthorization,
         Reply::error("native_failed"), Authorization::unavailable},
        {"request_not_implemented", request, kRequestControlErrorNotificationAuthorization,
         Reply::notImplemented(), Authorization::unavailable},
        {"open_bad_frame", open, kOpenControlErrorNotificationSettings, Reply::raw("{"),
         Authorization::unavailable},
    };
    for (const auto& c : cases) {
        // Some methods occur in several rows, so the newest scripted reply has to replace the one
        // before. The get method, for instance, answers ready, not_determined, the number 1 and
        // then an error.
        host.on(kVpnBridgeChannel, c.method, c.reply);
        const auto before = host.calls().size();
        EXPECT_EQ(nameOf(run(c.call(bridge))), nameOf(c.expected)) << c.name;
        // Exactly one more call, even for an error, a missing implementation or a broken frame,
        // shows that a failure is not retried. The assertion also guards the use of back() below.
        ASSERT_EQ(host.calls().size(), before + 1) << c.name;
        // A call without arguments leaves out the args key altogether instead of sending it as
        // null or empty.
        EXPECT_EQ(host.calls().back().frame, std::string(R"({"method":")") + c.method + R"("})")
            << c.name;
    }
}

TEST_F(ControlErrorNotificationBridgeTest, LocalePushSendsTheCanonicalTag) {
    struct Case {
        const char* tag;
        Reply reply;
        bool accepted;
        std::optional<const char*> sent;  // the "locale" argument, none when nothing is sent
    };
    // Only the JSON value true counts as accepted; the string "true" and the number 1 do not. The
    // last row scripts a willing host, yet fr has no canonical form and nothing is sent.
    const std::vector<Case> cases = {
        {"zh_TW", Reply::value(true), true, "zh-Hant"},
        {"zh-CN", Reply::value(true), true, "zh-Hans"},
        {"ja-JP", Reply::value(true), true, "ja"},
        {"en", Reply::value(false), false, "en"},
        {"ko", Reply::value("true"), false, "ko"},
        {"ko", Reply::value(1), false, "ko"},
        {"en", Reply::value(nullptr), false, "en"},
        {"en", Reply::error("native_failed"), false, "en"},
        {"en", Reply::notImplemented(), false, "en"},
        {"fr", Reply::value(true), false, std::nullopt},
    };
    for (const auto& c : cases) {
        host.on(kVpnBridgeChannel, kSetControlErrorNotificationLocale, c.reply);
        const auto before = host.calls().size();
        EXPECT_EQ(run(bridge.setLocale(QString::fromUtf8(c.tag))), c.accepted) << c.tag;
        // When nothing was sent, the last recorded call still belongs to an earlier row, so the
        // frame check has to be skipped.
        if (!c.sent) {
            EXPECT_EQ(host.calls().size(), before) << c.tag;
            continue;
        }
        ASSERT_EQ(host.calls().size(), before + 1) << c.tag;
        // The frame carries the canonical tag and not the one passed in: zh_TW goes out as
        // "locale":"zh-Hant".
        EXPECT_EQ(
            host.calls().back().frame,
            std::string(R"({"method":"setControlErrorNotificationLocale","args":{"locale":")") +
                *c.sent + R"("}})")
            << c.tag;
    }
}

TEST(ControlErrorNotificationBridgeInvoke, AnInvokerThatThrowsAtOnceDegrades) {
    // The identity check passes, so both requests get as far as the invoker. It is a plain
    // function that throws before returning a task, and the bridge must still answer with
    // unavailable and false.
    Bridge bridge(Bridge::platformIdentityCheck(true),
                  [](std::string, std::optional<Value>) -> QCoro::Task<Value> {
                      throw CodedError("channel_closed");
                  });
    EXPECT_EQ(nameOf(run(bridge.getAuthorization())), nameOf(Authorization::unavailable));
    EXPECT_FALSE(run(bridge.setLocale(QStringLiteral("en"))));
}

// --- the locale synchroniser -----------------------------------------------------------------

// Records every push; answers each one as told by the next scripted behaviour (the last one
// repeats).
class FakeLocaleClient final : public ControlErrorNotificationLocaleClient {
public:
    enum class Behaviour { accept, refuse, failLater, throwAtOnce, wait };

    // The script needs at least one entry, since setLocale picks an index by subtracting one from
    // a size.
    explicit FakeLocaleClient(std::vector<Behaviour> script) : script_(std::move(script)) {}

    QCoro::Task<bool> setLocale(QString locale) override {
        // Recorded before any answer is chosen, so pushes that fail or throw are listed too, with
        // the tag exactly as it was received.
        pushes.push_back(locale.toStdString());
        // The push just recorded makes the count at least one. With three entries, the first push
        // uses index 0, the third index 2, and a fourth gives min(4, 3) - 1 = 2 again.
        const Behaviour behaviour = script_[std::min(pushes.size(), script_.size()) - 1];
        switch (behaviour) {
            case Behaviour::accept:
                return answerNow(true);
            case Behaviour::refuse:
                return answerNow(false);
            case Behaviour::failLater:
                return failLater();
            case Behaviour::throwAtOnce:
                // setLocale is not a coroutine, so this leaves the call directly, unlike
                // failLater, whose exception waits inside the returned task.
                throw CodedError("client_broken");
            case Behaviour::wait:
                break;
        }
        // Only waiting pushes add a gate. Indexes in gates and pushes therefore match as long as
        // the script contains nothing but wait.
        gates.emplace_back();
        return answerLater(gates.back().future());
    }

    std::vector<std::string> pushes;
    std::vector<async::Completer<bool>> gates;

private:
    std::vector<Behaviour> script_;
};

using Behaviour = FakeLocaleClient::Behaviour;

// A future that ended with an error counts as not completed here, so a true result also says that
// no failure reached the callers.
bool allCompleted(const std::vector<async::Future<void>>& futures) {
    for (const auto& future : futures) {
        if (!future.isCompleted() || future.error()) return false;
    }
    return true;
}

class ControlErrorNotificationLocaleSynchronizerTest : public ::testing::Test {
protected:
    // Shared because the synchroniser takes the clock as a shared pointer. Tests call flush() on
    // it to decide when queued work runs.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
};

TEST_F(ControlErrorNotificationLocaleSynchronizerTest, BurstFromIdlePushesOnlyTheLast) {
    auto client = std::make_shared<FakeLocaleClient>(std::vector{Behaviour::accept});
    ControlErrorNotificationLocaleSynchronizer synchronizer(client, clock);

    std::vector<async::Future<void>> futures;
    for (const char* tag : {"en", "ko", "ja-JP"}) {
        futures.push_back(synchronizer.synchronize(QString::fromUtf8(tag)));
    }
    // Nothing runs inside synchronize().
    EXPECT_TRUE(client->pushes.empty());
    clock->flush();
    // en and ko were replaced before the queue ran, so one push remains, yet all three futures
    // must complete. The tag is still ja-JP because turning it into ja is the bridge's work, not
    // the synchroniser's.
    EXPECT_EQ(client->pushes, (std::vector<std::string>{"ja-JP"}));
    EXPECT_TRUE(allCompleted(futures));
}

TEST_F(ControlErrorNotificationLocaleSynchronizerTest, RunningPushFinishesBeforeTheNewestStarts) {
    // The single wait entry repeats, so every push in this test stays open until its gate is
    // completed by hand.
    auto client = std::make_shared<FakeLocaleClient>(std::vector{Behaviour::wait});
    ControlErrorNotificationLocaleSynchronizer synchronizer(client, clock);

    std::vector<async::Future<void>> futures{synchronizer.synchronize(QStringLiteral("en"))};
    clock->flush();
    ASSERT_EQ(client->pushes, (std::vector<std::string>{"en"}));

    for (const char* tag : {"ko", "zh_TW", "ja-JP"}) {
        futures.push_back(synchronizer.synchronize(QString::fromUtf8(tag)));
    }
    clock->flush();
    // One push at a time: the newer requests wait behind the running one.
    EXPECT_EQ(client->pushes, (std::vector<std::string>{"en"}));
    EXPECT_FALSE(futures[0].isCompleted());

    // Ending the en push frees the queue. ko and zh_TW were overtaken while waiting, so their
    // futures complete without a push of their own, and ja-JP starts. Futures 0 to 2 are then
    // done, while future 3 waits for the second gate.
    client->gates[0].complete(true);
    clock->flush();
    EXPECT_EQ(client->pushes, (std::vector<std::string>{"en", "ja-JP"}));
    EXPECT_TRUE(
        allCompleted(std::vector<async::Future<void>>(futures.begin(), futures.begin() + 3)));
    EXPECT_FALSE(futures[3].isCompleted());

    // A refusal ends the push as well as an acceptance does: the future completes without an
    // error, and the caller is not told the answer.
    client->gates[1].complete(false);
    clock->flush();
    EXPECT_TRUE(allCompleted(futures));

    // Requests that do not overlap are each pushed.
    futures = {synchronizer.synchronize(QStringLiteral("ko"))};
    clock->flush();
    // ko is finished before en is requested, so neither replaces the other and both are pushed.
    client->gates[2].complete(true);
    futures.push_back(synchronizer.synchronize(QStringLiteral("en")));
    clock->flush();
    // No flush follows: once the push is running, completing its gate is enough to complete the
    // caller's future.
    client->gates[3].complete(true);
    EXPECT_EQ(client->pushes, (std::vector<std::string>{"en", "ja-JP", "ko", "en"}));
    EXPECT_TRUE(allCompleted(futures));
}

TEST_F(ControlErrorNotificationLocaleSynchronizerTest, AFailingClientDoesNotBreakTheChain) {
    for (const Behaviour failure :
         {Behaviour::failLater, Behaviour::throwAtOnce, Behaviour::refuse}) {
        // Prints the enumerator's number on failure: 2 for failLater, 3 for throwAtOnce and 1 for
        // refuse.
        SCOPED_TRACE(static_cast<int>(failure));
        auto client =
            std::make_shared<FakeLocaleClient>(std::vector{failure, failure, Behaviour::accept});
        ControlErrorNotificationLocaleSynchronizer synchronizer(client, clock);

        std::vector<async::Future<void>> futures;
        for (const char* tag : {"en", "ko", "ja-JP"}) {
            futures.push_back(synchronizer.synchronize(QString::fromUtf8(tag)));
            // Flushing inside the loop lets each push end before the next request. Without it the
            // three requests would merge into a single push of ja-JP, and the failing answers
            // would not be followed by further work.
            clock->flush();
        }
        EXPECT_EQ(client->pushes, (std::vector<std::string>{"en", "ko", "ja-JP"}));
        // The first two pushes failed or were refused, but their futures must carry no error: a
        // client failure stays inside the synchroniser.
        EXPECT_TRUE(allCompleted(futures));
    }
}

// A synchroniser that goes away drops what it had queued, but nobody is left waiting.
TEST_F(ControlErrorNotificationLocaleSynchronizerTest, QueuedRequestsEndWithTheSynchronizer) {
    auto client = std::make_shared<FakeLocaleClient>(std::vector{Behaviour::accept});
    std::vector<async::Future<void>> futures;
    {
        // The inner scope destroys the synchroniser before the clock is flushed, while both
        // requests are still queued.
        ControlErrorNotificationLocaleSynchronizer synchronizer(client, clock);
        futures.push_back(synchronizer.synchronize(QStringLiteral("en")));
        futures.push_back(synchronizer.synchronize(QStringLiteral("ko")));
    }
    // Checked before the flush, so destruction itself has to complete the futures.
    EXPECT_TRUE(allCompleted(futures));
    // Runs whatever the clock still holds now that the synchroniser is gone; it must not lead to a
    // push.
    clock->flush();
    EXPECT_TRUE(client->pushes.empty());
}

TEST_F(ControlErrorNotificationLocaleSynchronizerTest, BurstThroughTheBridgeSendsOneCanonicalTag) {
    // The host and the synchroniser share one clock, so the same flush drives both. The host is
    // declared first because the bridge's invoker uses it and must not outlive it.
    FakeNativeHost host(*clock);
    host.on(kVpnBridgeChannel, kSetControlErrorNotificationLocale, Reply::value(true));
    ControlErrorNotificationLocaleSynchronizer synchronizer(
        std::make_shared<Bridge>(Bridge::platformIdentityCheck(true), Bridge::channelInvoker(host)),
        clock);

    std::vector<async::Future<void>> futures;
    for (const char* tag : {"en", "ko", "ja-JP"}) {
        futures.push_back(synchronizer.synchronize(QString::fromUtf8(tag)));
    }
    clock->flush();
    // Waits for the newest request to end, so the frames below are compared after its push has
    // finished.
    run(async::toTask(futures.back()));
    EXPECT_TRUE(allCompleted(futures));
    // Both reductions show in one frame: the synchroniser cut three requests to ja-JP, and the
    // bridge turned that tag into ja.
    EXPECT_EQ(framesTo(host),
              (std::vector<std::string>{
                  R"({"method":"setControlErrorNotificationLocale","args":{"locale":"ja"}})"}));
}

}  // namespace
}  // namespace zorv::vpn
