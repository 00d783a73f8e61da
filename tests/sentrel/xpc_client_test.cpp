// The client half against a scripted stand-in for the helper: request checks, the time budget
// and the request gate, reply checks, and the owner's failure reports.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/mac_proxy_codes.h"
#include "core/transport/mac_proxy_helper_xpc_client.h"
#include "support/scratch_dir.h"
#include "support/xpc_test_support.h"

namespace sentrel {
namespace {

using Reason = MacProxyHelperFailureReason;
using xpctest::onWorker;
using xpctest::transportCodeOf;

// Both are upper-case UUID texts. Session A is the owner registered throughout; B serves as a
// session that differs from it, to clear the wrong owner or to register a second one.
constexpr const char* kSessionA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kSessionB = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

// Failure reports as the owner hears them.
class Reports {
public:
    // The returned function keeps a pointer to this object, so a Reports must outlive the client
    // that holds the callback. The tests declare it before the client for that reason, since
    // locals are destroyed in reverse order.
    MacProxyHelperFailureDetailCallback callback() {
        return [this](const std::string& session, Reason reason) {
            {
                // The inner scope gives the lock back before the notification, so a thread woken
                // in waitFor() does not at once block on it again.
                std::lock_guard<std::mutex> guard(lock_);
                list_.emplace_back(session, reason);
            }
            changed_.notify_all();
        };
    }
    // Waits for reports that come from outside a request, such as a closed connection. After 20
    // seconds it returns whatever has arrived, so a missing report shows up as a failed comparison
    // and not as a hang. It returns the whole list, so a surplus report present by then fails an
    // exact comparison too.
    std::vector<std::pair<std::string, Reason>> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(20), [&] { return list_.size() >= count; });
        return list_;
    }
    // Takes a copy without waiting. Used right after a failed request returns, it also demands
    // that the report was made before the caller got the error.
    std::vector<std::pair<std::string, Reason>> now() {
        std::lock_guard<std::mutex> guard(lock_);
        return list_;
    }

private:
    // Guards list_, which the callback may fill from a thread other than the one that runs the
    // test.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Reason>> list_;
};

using Report = std::pair<std::string, Reason>;

class XpcClientTest : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, but the members below, the scripted service
    // among them, are already built by then.
    void SetUp() override {
        // The client accepts only a helper run by root; the stand-in runs in this process.
        if (!test::runningAsRoot()) GTEST_SKIP() << "needs root";
        ASSERT_GE(helper.acceptedCount(), 0);
    }

    // Returns a fresh copy with just the socket path filled in. Tests that need another clock,
    // path or identity check change that copy before they build a client from it.
    MacProxyHelperXPCClient::Options options() const {
        MacProxyHelperXPCClient::Options result;
        result.socketPath = socketPath;
        return result;
    }

    // Takes the next request of the current connection and answers it as `fill` says.
    void answer(const std::function<void(xpc::Message&)>& fill) {
        // The ASSERT macros return from the function they stand in, which must return void; that
        // is why the reply is handed to `fill` by reference. A failure here ends answer() but not
        // the test that called it.
        const auto request = helper.receive();
        ASSERT_TRUE(request);
        ASSERT_TRUE(request->wantsReply());
        // The answer is made from the request itself, because the client pairs answers with
        // requests by message id.
        auto reply = request->reply();
        fill(reply);
        ASSERT_TRUE(helper.send(reply));
    }
    // Answers with version 1, helper version 4, success and no error code, which the client
    // accepts. The reason code has no effect on acceptance; it lets a test tell which of several
    // answers a request received.
    void answerIdle(const std::string& reasonCode = "") {
        answer([&](xpc::Message& reply) { reply.setData("payload", xpctest::replyJson(1, 4, true, std::nullopt, reasonCode)); });
    }

    // The order of these three members matters: the path is made from the scratch directory and
    // the service from the path. Destruction runs backwards, so the service goes before its
    // directory does.
    test::TrustedScratchDir scratch;
    std::string socketPath = scratch / "helper.sock";
    xpctest::ScriptedService helper{socketPath};
};

TEST_F(XpcClientTest, FailureReasonsHaveTheirRawValues) {
    const std::pair<Reason, const char*> reasons[] = {
        {Reason::unavailable, "unavailable"},
        {Reason::requestTimeout, "request_timeout"},
        {Reason::invalidReply, "invalid_reply"},
        {Reason::connectionInterrupted, "connection_interrupted"},
        {Reason::connectionInvalid, "connection_invalid"},
        {Reason::transportError, "transport_error"},
        {Reason::upgradeRequired, "upgrade_required"},
    };
    // Each pair is checked in both directions, so the two conversion functions cannot drift apart
    // for a listed reason.
    for (const auto& [reason, raw] : reasons) {
        EXPECT_EQ(rawValue(reason), raw);
        EXPECT_EQ(failureReasonFromRawValue(raw), reason);
    }
    // The match is exact: a different case or an empty text gives no value, not some default
    // reason.
    EXPECT_EQ(failureReasonFromRawValue("Unavailable"), std::nullopt);
    EXPECT_EQ(failureReasonFromRawValue(""), std::nullopt);
}

TEST_F(XpcClientTest, MainThreadIsRefusedBeforeAnythingElse) {
    // On Linux the thread id equals the process id in the main thread alone. This confirms that
    // calls made straight from a test body are on the main thread, which is why the other tests
    // send theirs through onWorker().
    ASSERT_EQ(gettid(), getpid());
    MacProxyHelperXPCClient client(options());
    EXPECT_EQ(transportCodeOf([&] { client.request("status", std::nullopt); }), codes::kHelperWorkerRequired);
    // The action, the session and the time-out are chosen to be bad as well. Getting the worker
    // code shows that the thread check comes before the request checks.
    EXPECT_EQ(transportCodeOf([&] { client.request("bogus", kSessionA, std::nan("")); }), codes::kHelperWorkerRequired);
    // No connection was attempted either.
    EXPECT_FALSE(helper.accept(0.1));
}

TEST_F(XpcClientTest, TimeOutThatIsNoPositiveNumberIsRefusedWithoutTouchingTheGate) {
    MacProxyHelperXPCClient client(options());
    // A request in flight holds the gate.
    auto first = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, 20); }); });
    ASSERT_TRUE(helper.accept());
    // Once the request has arrived here it is certainly in flight, so the calls below do meet a
    // closed gate.
    const auto held = helper.receive();
    ASSERT_TRUE(held);
    // NaN compares false with everything, so a plain test for "zero or less" would let it through.
    // Positive infinity is refused too: the time-out must be finite as well as above zero.
    for (const double timeout : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, timeout); }); }).get(),
                  codes::kHelperInvalidRequest);
    }
    // The session is checked before the gate as well. Had this call queued behind the held
    // request, its 5 seconds would have run out and the code would be the time-out one.
    EXPECT_EQ(onWorker([&] { return transportCodeOf([&] { client.request("acquire", "not-a-uuid", 5); }); }).get(),
              codes::kHelperInvalidRequest);
    // None of the refused calls put a message on the connection that the first request is using.
    EXPECT_FALSE(helper.receive(0.1));
    auto reply = held->reply();
    reply.setData("payload", xpctest::replyJson());
    ASSERT_TRUE(helper.send(reply));
    // The first request still gets its own answer, so the refusals neither released the gate nor
    // disturbed the exchange in progress.
    EXPECT_EQ(first.get(), "ok");
}

TEST_F(XpcClientTest, BudgetIsCappedAtThirtySeconds) {
    // The clock jumps after the start time is taken: the request sees `elapsed` seconds gone.
    const struct {
        // What remains is the smaller of the time-out and 30, less the elapsed time. For 60 and 31
        // that is 30 - 31 = -1, a time-out; for 60 and 25 it is 5, enough to go on. For 20 and 25
        // it is -5: the cap lowers a budget but never raises one.
        double timeout;
        double elapsed;
        const char* expected;
    } cases[] = {
        {60, 31, "mac_proxy_helper_timeout"},  // 29 s would be left without the cap
        {60, 25, "ok"},
        {20, 25, "mac_proxy_helper_timeout"},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(std::to_string(step.timeout) + " after " + std::to_string(step.elapsed));
        auto settings = options();
        auto calls = std::make_shared<int>(0);
        // The first reading gives 1000 and later ones 1000 plus the elapsed time. The count sits
        // behind a shared pointer so that copies of this function share it and the start value is
        // handed out once. The case depends on the request's start time being the client's first
        // use of the clock.
        settings.now = [calls, elapsed = step.elapsed] { return (*calls)++ == 0 ? 1000.0 : 1000.0 + elapsed; };
        MacProxyHelperXPCClient client(settings);
        auto result = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, step.timeout); }); });
        if (std::string(step.expected) == "ok") {
            ASSERT_TRUE(helper.accept());
            answerIdle();
        } else {
            // A budget that is already spent fails before the client connects, so there is nothing
            // to accept.
            EXPECT_FALSE(helper.accept(0.1));
        }
        EXPECT_EQ(result.get(), step.expected);
        helper.closeConnection();
    }
}

TEST_F(XpcClientTest, RepliesAreCheckedInOrder) {
    const std::string valid = xpctest::replyJson();
    // Helper versions 3 and 5 both fail, so the client wants exactly 4 and not a minimum. The size
    // limit is met from both sides: 65536 bytes pass and 65537 do not. An absent reason means that
    // the owner must hear nothing.
    const struct {
        const char* name;
        std::function<void(xpc::Message&)> fill;
        std::string expected;
        std::optional<Reason> reason;
    } cases[] = {
        {"helperVersion 5", [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(1, 5)); },
         "mac_proxy_helper_upgrade_required", Reason::upgradeRequired},
        {"helperVersion 3", [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(1, 3)); },
         "mac_proxy_helper_upgrade_required", Reason::upgradeRequired},
        {"version 2", [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(2, 4)); },
         "mac_proxy_helper_upgrade_required", Reason::upgradeRequired},
        {"error beside a payload",
         [&](xpc::Message& m) {
             // The payload beside the error is valid on its own, so this shows that the error text
             // wins. This text reaches the caller unchanged, while the one in the next case is
             // turned into the general "unavailable" code with a different reason.
             m.setString("error", "mac_proxy_helper_invalid_request");
             m.setData("payload", valid);
         },
         "mac_proxy_helper_invalid_request", Reason::transportError},
        {"another error text", [](xpc::Message& m) { m.setString("error", "mac_proxy_helper_recovering"); },
         "mac_proxy_helper_unavailable", Reason::unavailable},
        {"no payload", [](xpc::Message&) {}, "mac_proxy_helper_invalid_reply", Reason::invalidReply},
        {"empty payload", [](xpc::Message& m) { m.setData("payload", ""); }, "mac_proxy_helper_invalid_reply",
         Reason::invalidReply},
        {"payload as text", [&](xpc::Message& m) { m.setString("payload", valid); }, "mac_proxy_helper_invalid_reply",
         Reason::invalidReply},
        {"no reply record", [](xpc::Message& m) { m.setData("payload", R"({"version":1,"helperVersion":4})"); },
         "mac_proxy_helper_invalid_reply", Reason::invalidReply},
        {"65537 bytes", [](xpc::Message& m) { m.setData("payload", xpctest::replyJsonOfSize(65537)); },
         "mac_proxy_helper_invalid_reply", Reason::invalidReply},
        {"65536 bytes", [](xpc::Message& m) { m.setData("payload", xpctest::replyJsonOfSize(65536)); }, "ok", std::nullopt},
        {"a refusal is a reply",
         [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(1, 4, false, "mac_proxy_owner_busy")); }, "ok",
         std::nullopt},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        Reports reports;
        MacProxyHelperXPCClient client(options());
        // Registered while the client has no connection yet; the request below opens one and binds
        // the registration to it.
        client.observeOwner(kSessionA, reports.callback());
        std::optional<MacProxyHelperReply> reply;
        auto result = onWorker([&] {
            // When the request throws, the assignment never happens and `reply` stays empty. The
            // worker writes it, so it is read after result.get() has returned.
            return transportCodeOf([&] { reply = client.request("acquire", kSessionA); });
        });
        ASSERT_TRUE(helper.accept());
        answer(step.fill);
        EXPECT_EQ(result.get(), step.expected);
        // A failed exchange drops its connection, and the owner bound to it hears why.
        if (step.reason) {
            // now() does not wait, so the owner has to be told before the failed request returns
            // to its caller.
            EXPECT_EQ(reports.now(), (std::vector<Report>{{kSessionA, *step.reason}}));
        } else {
            EXPECT_TRUE(reports.now().empty());
        }
        helper.closeConnection();
        if (std::string(step.name) == "65536 bytes") {
            ASSERT_TRUE(reply);
            // Encoding the decoded reply again gives the same length, so the largest accepted
            // payload was read in full and not cut short.
            EXPECT_EQ(MacProxyHelperWire::encodeReply(*reply).size(), 65536u);
        }
        if (std::string(step.name) == "a refusal is a reply") {
            ASSERT_TRUE(reply);
            // A refusal by the helper comes back as an ordinary return value. Callers must look at
            // `success` and `errorCode`; catching exceptions is not enough to notice it.
            EXPECT_FALSE(reply->success);
            EXPECT_EQ(reply->errorCode, "mac_proxy_owner_busy");
        }
    }
}

TEST_F(XpcClientTest, SecondRequestWaitsAtTheGateAndGivesUpWithoutSending) {
    MacProxyHelperXPCClient client(options());
    auto first = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, 20); }); });
    ASSERT_TRUE(helper.accept());
    const auto held = helper.receive();
    ASSERT_TRUE(held);
    // The wait at the gate counts against the second request's own budget: 0.3 seconds pass while
    // the first request still holds it.
    EXPECT_EQ(onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, 0.3); }); }).get(),
              codes::kHelperTimeout);
    EXPECT_FALSE(helper.receive(0.1));
    auto reply = held->reply();
    reply.setData("payload", xpctest::replyJson());
    ASSERT_TRUE(helper.send(reply));
    EXPECT_EQ(first.get(), "ok");
    // The waiting request did not get round the gate by opening a connection of its own.
    EXPECT_EQ(helper.acceptedCount(), 1);
}

TEST_F(XpcClientTest, SlowAnswerKeepsTheConnectionAndItsOwner) {
    Reports reports;
    MacProxyHelperXPCClient client(options());
    client.observeOwner(kSessionA, reports.callback());
    auto slow = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt, 0.3); }); });
    ASSERT_TRUE(helper.accept());
    // Receiving the message shows that this request was sent and then timed out, unlike one that
    // gives up at the gate with nothing sent.
    const auto late = helper.receive();
    ASSERT_TRUE(late);
    EXPECT_EQ(slow.get(), codes::kHelperTimeout);

    // The late answer comes first and must not be taken for the next request's.
    auto lateReply = late->reply();
    lateReply.setData("payload", xpctest::replyJson(1, 4, true, std::nullopt, "late"));
    // This is sent before the next request exists, so the stale answer is already on its way to
    // the client when that request starts.
    ASSERT_TRUE(helper.send(lateReply));
    std::optional<MacProxyHelperReply> reply;
    auto next = onWorker([&] { return transportCodeOf([&] { reply = client.request("status", std::nullopt, 20); }); });
    // There is no accept() before this: the request can be received here because the client goes
    // on using the connection it had.
    answerIdle("fresh");
    EXPECT_EQ(next.get(), "ok");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status.reasonCode, "fresh");
    EXPECT_EQ(helper.acceptedCount(), 1);
    EXPECT_TRUE(reports.now().empty());

    // The registration is still bound to this connection.
    helper.closeConnection();
    // The close happens while no request is running, so the report arrives on its own time and has
    // to be waited for.
    EXPECT_EQ(reports.waitFor(1), (std::vector<Report>{{kSessionA, Reason::connectionInterrupted}}));
}

// The helper may still finish a request the client gave up on. Whatever that late answer says,
// it is dropped by its message id while the next request waits for its own: it settles nothing,
// fails nothing, drops no connection and reports nothing to the owner.
TEST_F(XpcClientTest, LateAnswerNeverSettlesTheRequestThatFollows) {
    // Taken as the next request's answer, the first entry would return a refusal and the error,
    // version and payload entries would make it fail. The cases therefore differ in what they
    // would break if the ids were not compared.
    const struct {
        const char* name;
        std::function<void(xpc::Message&)> fill;
    } lateAnswers[] = {
        {"a reply", [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(1, 4, false, "mac_proxy_owner_busy", "late")); }},
        {"an error text", [](xpc::Message& m) { m.setString("error", "mac_proxy_helper_recovering"); }},
        {"another helper version", [](xpc::Message& m) { m.setData("payload", xpctest::replyJson(1, 5)); }},
        {"an undecodable payload", [](xpc::Message& m) { m.setData("payload", "not json"); }},
        {"no payload", [](xpc::Message&) {}},
        {"an answer to nothing asked", [](xpc::Message& m) {
             // An id that the client never used. An answer like this has to be ignored too, not
             // treated as a broken connection.
             m.id += 1000;
             m.setString("error", "mac_proxy_helper_recovering");
         }},
    };
    for (const auto& late : lateAnswers) {
        SCOPED_TRACE(late.name);
        // The scripted service lives through the whole loop and its count keeps growing, so each
        // round compares with the count at its start.
        const int connectionsBefore = helper.acceptedCount();
        Reports reports;
        MacProxyHelperXPCClient client(options());
        client.observeOwner(kSessionA, reports.callback());
        auto slow = onWorker([&] { return transportCodeOf([&] { client.request("acquire", kSessionA, 0.3); }); });
        ASSERT_TRUE(helper.accept());
        const auto first = helper.receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(slow.get(), codes::kHelperTimeout);

        std::optional<MacProxyHelperReply> reply;
        auto next = onWorker([&] { return transportCodeOf([&] { reply = client.request("status", std::nullopt, 20); }); });
        // Here the second request is received before the late answer goes out, so the client is
        // already waiting when it comes. The previous test covers the opposite order.
        const auto second = helper.receive();
        ASSERT_TRUE(second);
        // The whole scheme rests on this: two requests on one connection must not share an id.
        ASSERT_NE(second->id, first->id);
        // The late answer reaches the client first, while the second request waits.
        auto lateReply = first->reply();
        late.fill(lateReply);
        ASSERT_TRUE(helper.send(lateReply));
        auto ownReply = second->reply();
        ownReply.setData("payload", xpctest::replyJson(1, 4, true, std::nullopt, "fresh"));
        ASSERT_TRUE(helper.send(ownReply));

        EXPECT_EQ(next.get(), "ok");
        ASSERT_TRUE(reply);
        // The late refusal carried success = false, so a mix-up would show here as well as in the
        // reason code.
        EXPECT_TRUE(reply->success);
        EXPECT_EQ(reply->status.reasonCode, "fresh");
        EXPECT_EQ(helper.acceptedCount(), connectionsBefore + 1);
        EXPECT_TRUE(reports.now().empty());
        // The owner's registration is still bound to the same connection.
        helper.closeConnection();
        EXPECT_EQ(reports.waitFor(1), (std::vector<Report>{{kSessionA, Reason::connectionInterrupted}}));
    }
}

TEST_F(XpcClientTest, OwnerHearsOnceForTheConnectionItIsBoundTo) {
    Reports reports;
    MacProxyHelperXPCClient client(options());
    // Registered before any connection exists: bound by the first request.
    client.observeOwner(kSessionA, reports.callback());
    auto first = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); });
    ASSERT_TRUE(helper.accept());
    answerIdle();
    EXPECT_EQ(first.get(), "ok");
    helper.closeConnection();
    EXPECT_EQ(reports.waitFor(1), (std::vector<Report>{{kSessionA, Reason::connectionInterrupted}}));

    // A new connection; A's registration is spent. B is registered on it to see the drop.
    auto second = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); });
    ASSERT_TRUE(helper.accept());
    answerIdle();
    EXPECT_EQ(second.get(), "ok");
    // This callback takes the session alone, without a reason. `unavailable` is just a marker that
    // the test records for it, not something the client reported.
    client.observeOwner(kSessionB, [&reports](const std::string& session) {
        reports.callback()(session, Reason::unavailable);
    });
    helper.closeConnection();
    // B's entry proves that the second close was noticed. A second entry for A would make the
    // lists differ.
    EXPECT_EQ(reports.waitFor(2), (std::vector<Report>{{kSessionA, Reason::connectionInterrupted},
                                                       {kSessionB, Reason::unavailable}}));
}

TEST_F(XpcClientTest, ClearingAndInvalidatingDropTheRegistrationWithoutACall) {
    Reports reports;
    MacProxyHelperXPCClient client(options());
    // Runs one exchange that ends in an undecodable reply. The failure drops the connection, so
    // every call of this helper has a new one to accept.
    const auto failedExchange = [&] {
        auto result = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); });
        EXPECT_TRUE(helper.accept());
        answer([](xpc::Message& reply) { reply.setData("payload", "not json"); });
        EXPECT_EQ(result.get(), codes::kHelperInvalidReply);
    };

    client.observeOwner(kSessionA, reports.callback());
    // Clearing a session that is not the registered one leaves A in place, as the report after the
    // failed exchange shows.
    client.clearOwner(kSessionB);
    failedExchange();
    EXPECT_EQ(reports.now(), (std::vector<Report>{{kSessionA, Reason::invalidReply}}));

    // A has to be registered again because the report above used up its registration.
    client.observeOwner(kSessionA, reports.callback());
    client.clearOwner(kSessionA);
    failedExchange();
    // The count is still 1, so the cleared registration stayed silent although the same kind of
    // failure occurred.
    EXPECT_EQ(reports.now().size(), 1u);

    client.observeOwner(kSessionA, reports.callback());
    auto bound = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); });
    ASSERT_TRUE(helper.accept());
    answerIdle();
    EXPECT_EQ(bound.get(), "ok");
    // Ending the connection from the client's side is not a failure: a bound owner is dropped
    // without being called, whereas a close by the helper would be reported.
    client.invalidate();
    EXPECT_FALSE(helper.receive());  // the helper sees the connection end
    EXPECT_EQ(reports.now().size(), 1u);
}

TEST_F(XpcClientTest, ServiceThatIsNotThereMakesTheConnectionInvalid) {
    Reports reports;
    auto settings = options();
    // Nothing listens at this path, so connecting fails. The owner hears `connectionInvalid`, not
    // the `connectionInterrupted` used for an established connection that is lost, even though the
    // registration was never bound to a live one.
    settings.socketPath = scratch / "absent.sock";
    MacProxyHelperXPCClient client(settings);
    client.observeOwner(kSessionA, reports.callback());
    EXPECT_EQ(onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); }).get(),
              codes::kHelperUnavailable);
    EXPECT_EQ(reports.now(), (std::vector<Report>{{kSessionA, Reason::connectionInvalid}}));
}

TEST_F(XpcClientTest, HelperMustRunTheExpectedProgram) {
    const std::string self = xpctest::selfExecutable();
    // The scripted service runs in this process, so the program the client finds at the other end
    // is the test binary itself. Without a digest the path alone decides. The last digest has the
    // length of a SHA-256 in hex but does not match the file.
    const struct {
        std::optional<std::string> executable;
        std::optional<std::string> digest;
        const char* expected;
    } cases[] = {
        {self, xpctest::sha256OfFile(self), "ok"},
        {self, std::nullopt, "ok"},
        {"/usr/sbin/other-helper", std::nullopt, "mac_proxy_helper_identity_unverified"},
        {self, std::string(64, 'a'), "mac_proxy_helper_identity_unverified"},
    };
    for (const auto& step : cases) {
        auto settings = options();
        settings.helperExecutable = step.executable;
        settings.helperSha256 = step.digest;
        MacProxyHelperXPCClient client(settings);
        auto result = onWorker([&] { return transportCodeOf([&] { client.request("status", std::nullopt); }); });
        ASSERT_TRUE(helper.accept());
        // On a mismatch nothing is answered, so the refusal has to come from the client's own
        // check. The connection is still accepted in those cases, because the other end can be
        // examined only once it is connected.
        if (std::string(step.expected) == "ok") answerIdle();
        EXPECT_EQ(result.get(), step.expected);
        helper.closeConnection();
    }
}

}  // namespace
}  // namespace sentrel
