/*
 * Drives the LAN sharing controller in a real provider container whose surroundings are replaced:
 * a scripted native host, in-memory preferences and secure storage, a settable account and a
 * settable VPN host. A test sets up stored state and scripted replies, calls build(), acts through
 * the notifier, and then checks both its state and the bridge calls the fake host recorded.
 * Scripted replies are looked up at each call, so changing one in the middle of a test affects the
 * next answer. The fake host and the controller share one manual clock, which makes timeouts,
 * delayed replies and retries happen on demand. Work that is not awaited needs settle() before its
 * outcome is checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/lan_sharing/allow_lan_notifier.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/async/spawn.h"
#include "platform/providers/providers.h"
#include "tests/client/features/lan_sharing/lan_sharing_test_world.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"

namespace zorv::lan {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using Account = auth::AuthNotifier::Account;
using test_world::TestAuth;
using test_world::kRunningDocument;
using test_world::makeUser;
using test_world::wifiInterface;

// Fixes the mode at "tun", so no test depends on a saved choice.
class TestMode final : public vpn::VpnModeNotifier {
protected:
    QCoro::Task<std::string> build(providers::Ref) override { co_return std::string("tun"); }
};

// The session controller's LAN host as a test sets it.
class TestHostSource final : public LanHostSource {
public:
    std::optional<vpn::VpnLanHost> host;
    std::optional<std::uint64_t> generation;
    async::BroadcastStream<bool> changes;

    std::optional<vpn::VpnLanHost> lanHost() const override { return host; }
    std::optional<std::uint64_t> lanHostGeneration() const override { return generation; }
    async::Subscription subscribeLanHostChanges(std::function<void()> onChange) override {
        // The bool in the stream carries nothing; it only says that something changed, and the
        // listener is expected to read the host again.
        return changes.subscribe([onChange = std::move(onChange)](const bool&) { onChange(); });
    }
    // A new verified connection of `account`.
    void connect(const char* account, const char* token) {
        // The first connection gets generation 1, the next one 2, and the host carries the same
        // number, so two connections of one account can be told apart.
        generation = generation.value_or(0) + 1;
        host = vpn::VpnLanHost{QString::fromLatin1(account), kRunningDocument, *generation, token};
        // Sent last, because a listener that reads the source on this event must find the new host
        // and generation.
        changes.add(true);
    }
};

// The secure store with a hook on each write of a key and a mode that loses writes.
class HookedSecureStorage final : public storage::SecureStorage {
public:
    // Tests look in here directly to see what was really stored and which calls got through.
    testing::MemorySecureStorage inner;
    std::function<void()> onWrite;
    bool dropWrites = false;

    QCoro::Task<std::optional<QString>> read(QString key) override { return inner.read(std::move(key)); }
    QCoro::Task<void> write(QString key, QString value) override {
        // Runs before the value is stored, which lets a test change the world while a write is
        // under way.
        if (onWrite) onWrite();
        // Performs a read and discards its result, so the task finishes like a successful write
        // although nothing was stored. The caller can notice only by reading the key back.
        if (dropWrites) return inner.read(key).then([](std::optional<QString>) {});
        return inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override { return inner.remove(std::move(key)); }
};

// The member defaults describe the plain successful case: u1 signed in, LAN sharing supported, one
// Wi-Fi interface, and native revoke and start calls that succeed. A test changes only what it is
// about.
class AllowLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        answer("getLanStatus", [this](const FakeNativeHost::Call&) {
            // Replies are used up from the front, but the last one stays and repeats: a queue of
            // A, B answers A, B, B and so on. The queue must never be empty, since front() would
            // then be undefined.
            if (statusReplies.size() > 1) {
                Reply next = statusReplies.front();
                statusReplies.pop_front();
                return next;
            }
            return statusReplies.front();
        });
        answer("getLanInterfaces", [this](const FakeNativeHost::Call&) {
            return Reply::value(interfaces);
        });
        answer("revokeLanSession", [this](const FakeNativeHost::Call&) { return revokeReply; });
        answer("startLanSharing", [this](const FakeNativeHost::Call&) { return startReply; });
    }
    // Some tests call this by hand to rebuild in the middle, or have already dropped the notifier,
    // hence the null check.
    void TearDown() override {
        if (notifier) {
            notifier->closePage();
            settle();
        }
    }

    void answer(const std::string& method, std::function<Reply(const FakeNativeHost::Call&)> fn) {
        host.on(vpn::kVpnBridgeChannel, method, std::move(fn));
    }
    static Reply supported(Value extra = Value::object()) {
        Value map{{"supported", true}, {"state", "off"}, {"firewall", "allowed"}};
        // Entries in `extra` win over the defaults: a "sessionId" is added to the map, while a
        // "state" would replace "off".
        for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
        return Reply::value(map);
    }

    // Uses the fakes and the account as they are at this moment, so a test that replaces `secure`
    // or `account` has to do so first.
    void build() {
        std::vector<providers::Override> overrides;
        overrides.push_back(lanSharingBridgeProvider.overrideWithValue(
            std::static_pointer_cast<LanSharingBridge>(
                std::make_shared<MethodChannelLanSharingBridge>(host))));
        overrides.push_back(lanSharingClockProvider.overrideWithValue(
            std::static_pointer_cast<async::Clock>(clock)));
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences)));
        overrides.push_back(shared::platformSecureStorageProvider.overrideWithValue(
            std::static_pointer_cast<storage::SecureStorage>(secure)));
        // Keeps the notifier it makes in `auth`, so a test can publish a sign-in or sign-out
        // later. That pointer is null until the provider is first read.
        overrides.push_back(auth::authNotifierProvider.overrideWith([this] {
            auto made = std::make_shared<TestAuth>();
            made->initial = account;
            auth = made;
            return made;
        }));
        overrides.push_back(vpn::vpnModeProvider.overrideWith([] { return std::make_shared<TestMode>(); }));
        overrides.push_back(lanHostSourceProvider.overrideWithValue(
            std::static_pointer_cast<LanHostSource>(hostSource)));
        container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
        // The account is read and settled first, so that the controller finds it in place when it
        // is created below.
        container->read(auth::authNotifierProvider);
        settle();
        container->read(allowLanProvider);
        notifier = container->notifier(allowLanProvider);
        // Lets the controller's start-up pass finish, so tests begin after its first status read.
        settle();
    }

    // Flushes the manual clock and then pumps events for 5 ms, so that replies released by the
    // flush reach the coroutines waiting for them. Tests move time itself with clock->advance().
    void settle() {
        clock->flush();
        async::pumpEvents(5ms);
    }
    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), 10s);
    }
    const AllowLanState& state() const { return notifier->state(); }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& call : host.callsTo(vpn::kVpnBridgeChannel)) out.push_back(call.method);
        return out;
    }
    std::vector<FakeNativeHost::Call> callsOf(const std::string& method) const {
        std::vector<FakeNativeHost::Call> out;
        for (const auto& call : host.callsTo(vpn::kVpnBridgeChannel))
            if (call.method == method) out.push_back(call);
        return out;
    }
    std::string startedSessionId(std::size_t index) const {
        // at() throws on a missing call or field, so a wrong index ends the test instead of
        // reading past the end.
        return callsOf("startLanSharing").at(index).args->at("session").at("id").get<std::string>();
    }
    // Built from the same map as the default `interfaces` reply, so the chosen network is found in
    // the native list.
    LanInterface home() const { return LanInterface::fromMap(wifiInterface()); }
    // Signed in as u1, enabled on the home interface, connected and listening.
    void enableAndStart(bool authentication = false) {
        build();
        // Connected before enabling, so the host is already known and the listener can start as
        // part of configure().
        hostSource->connect("u1", "T1");
        run(notifier->configure(authentication, true, home()));
        settle();
    }

    // Declared ahead of `host`, whose initialiser dereferences it.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<testing::MemoryPreferences> preferences =
        std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<HookedSecureStorage> secure = std::make_shared<HookedSecureStorage>();
    std::shared_ptr<TestHostSource> hostSource = std::make_shared<TestHostSource>();
    Account account = makeUser("u1");
    std::shared_ptr<TestAuth> auth;
    std::deque<Reply> statusReplies{supported()};
    Value interfaces = Value::array({wifiInterface()});
    Reply revokeReply = Reply::value(nullptr);
    Reply startReply = Reply::value(nullptr);
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<AllowLanNotifier> notifier;
};

// The status names session S0, which this controller did not start. It has to be revoked before
// the controller reports ready, and nothing else may be sent in between.
TEST_F(AllowLanTest, StartUpRevokesALeftSessionBeforeReady) {
    statusReplies = {supported({{"sessionId", "S0"}})};
    build();
    EXPECT_EQ(methods(), (std::vector<std::string>{"getLanStatus", "revokeLanSession"}));
    // Compares the exact frame, so an added, renamed or reordered field on the wire fails here.
    EXPECT_EQ(callsOf("revokeLanSession")[0].frame,
              R"({"method":"revokeLanSession","args":{"id":"S0"}})");
    EXPECT_TRUE(state().ready);
    EXPECT_FALSE(state().stopUnconfirmed);
    EXPECT_EQ(state().native.state, "off");
}

// While the old session may still be running, the controller stays unready and says that the stop
// is unconfirmed. The single scripted status keeps naming S0, so the refresh sees it again and
// sends a second revocation.
TEST_F(AllowLanTest, FailedStartUpRevocationStaysUnreadyAndTheNextRefreshRetries) {
    statusReplies = {supported({{"sessionId", "S0"}})};
    revokeReply = Reply::error("busy");
    build();
    EXPECT_FALSE(state().ready);
    EXPECT_EQ(state().error, "unavailable");
    EXPECT_TRUE(state().stopUnconfirmed);

    revokeReply = Reply::value(nullptr);
    run(notifier->refresh());
    EXPECT_EQ(callsOf("revokeLanSession").size(), 2u);
    EXPECT_TRUE(state().ready);
    EXPECT_FALSE(state().stopUnconfirmed);
    EXPECT_FALSE(state().error.has_value());
}

// Requests that arrive during a pass are merged into one following pass. The scripted status still
// says "off" after a successful start, which leaves the listener unconfirmed and gives the retry
// something to restart.
TEST_F(AllowLanTest, RequestsDuringARefreshCauseOneMorePassCarryingTheRetry) {
    enableAndStart();
    ASSERT_TRUE(state().session);
    const std::size_t startsBefore = callsOf("startLanSharing").size();
    // The next status read waits, so the pass stays in flight while two more are asked for.
    statusReplies = {supported().after(1s), supported()};
    const std::size_t readsBefore = callsOf("getLanStatus").size();
    auto first = notifier->openPage();  // queues a plain pass
    // Puts the first pass in flight, waiting for its delayed status, before the two refreshes are
    // asked for.
    settle();
    auto second = notifier->refresh();  // a retry
    auto third = notifier->refresh();
    // Releases the delayed status reply; until then none of the three tasks can finish.
    clock->advance(1s);
    run(std::move(first));
    run(std::move(second));
    run(std::move(third));
    // Two passes: the first and one more; the retry restarts the unconfirmed listener once.
    EXPECT_EQ(callsOf("getLanStatus").size() - readsBefore, 3u);  // 2 passes + 1 after start
    EXPECT_EQ(callsOf("startLanSharing").size(), startsBefore + 1);
}

// A new connection of the same account gets a new session and not the old one with another token:
// the old id is revoked, and the start that follows carries a fresh id and the new host token.
TEST_F(AllowLanTest, HostChangeRevokesAndStartsWithANewId) {
    enableAndStart();
    ASSERT_EQ(callsOf("startLanSharing").size(), 1u);
    const std::string firstId = startedSessionId(0);
    EXPECT_EQ(firstId.size(), 32u);
    EXPECT_EQ(state().session->id, firstId);

    hostSource->connect("u1", "T2");
    settle();
    ASSERT_EQ(callsOf("startLanSharing").size(), 2u);
    const auto revokes = callsOf("revokeLanSession");
    // Guards the back() call below, which needs at least one entry.
    ASSERT_FALSE(revokes.empty());
    EXPECT_EQ(revokes.back().args->at("id"), firstId);
    const std::string secondId = startedSessionId(1);
    EXPECT_EQ(secondId.size(), 32u);
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(callsOf("startLanSharing")[1].args->at("hostToken"), "T2");
    EXPECT_EQ(state().session->id, secondId);
}

// Not every "unsupported" answer ends a session. A pending TUN host validation keeps it, while a
// lost interface or a missing permission drops it and sets an error. In none of the cases may the
// refresh start the listener again.
TEST_F(AllowLanTest, UnsupportedStatusKeepsOrRevokesTheSession) {
    struct Case {
        const char* name;
        Value status;
        bool kept;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"tun_validation_pending",
         Value{{"supported", false}, {"capabilityReason", "tunHostValidationPending"}}, true, nullptr},
        {"other_reason", Value{{"supported", false}, {"capabilityReason", "noVerifiedLanInterface"}},
         false, "networkChanged"},
        {"permission", Value{{"supported", false}, {"reason", "androidLocalNetworkPermissionRequired"}},
         false, "androidLocalNetworkPermissionRequired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Order matters: the page is closed while the notifier is alive, then the test's reference
        // goes, then the container. The fake host lives on with its call log, which is why starts
        // are compared with a count taken in this round.
        TearDown();
        notifier.reset();
        container.reset();
        statusReplies = {supported()};
        build();
        run(notifier->configure(false, true, home()));
        // No host has been connected here, so a session exists as soon as sharing is enabled,
        // before there is a connection to share.
        ASSERT_TRUE(state().session);
        const std::size_t starts = callsOf("startLanSharing").size();
        statusReplies = {Reply::value(c.status)};
        run(notifier->refresh());
        EXPECT_EQ(state().session.has_value(), c.kept);
        EXPECT_EQ(callsOf("startLanSharing").size(), starts);
        // A null error means that the case makes no claim about it.
        if (c.error) {
            EXPECT_EQ(state().error, c.error);
        }
    }
}

// A stored password is kept if it is valid and no new one was asked for; otherwise a generated one
// replaces it. "ab cdefg" has the same 8 characters in length as "Kept-pw1", so it is the space
// that rules it out.
TEST_F(AllowLanTest, EnablingWithAuthenticationStoresAGeneratedPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool regenerate;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"none_stored", std::nullopt, false, true},
        {"valid_kept", "Kept-pw1", false, false},
        {"with_a_space", "ab cdefg", false, true},
        {"regenerate", "Kept-pw1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        notifier.reset();
        container.reset();
        // A fresh store for each case, or the password saved by the previous one would count as
        // already stored.
        secure = std::make_shared<HookedSecureStorage>();
        build();
        auto store = container->read(shared::secureStorageProvider);
        if (c.stored) run(store->writeLanProxyPassword(QString::fromStdString(*c.stored), "u1"));
        run(notifier->configure(true, true, home(), c.regenerate));
        ASSERT_TRUE(state().session);
        ASSERT_TRUE(state().session->credentials);
        const std::string password = state().session->credentials->password();
        if (c.replaced) {
            // Compared as optionals, so the case with nothing stored passes through the same
            // check.
            EXPECT_NE(std::optional<std::string>(password), c.stored);
            EXPECT_EQ(password.size(), 8u);
            // The generator's 32 characters leave out I, O, 0 and 1. "Kept-pw1" has characters
            // outside this set and is still kept, so the rule for a valid password is wider than
            // what is generated.
            EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
                      std::string::npos);
        } else {
            EXPECT_EQ(password, *c.stored);
        }
        // Holds for kept and replaced passwords alike: the session must use exactly what is stored
        // for the account.
        EXPECT_EQ(run(store->readLanProxyPassword("u1")), QString::fromStdString(password));
        EXPECT_EQ(preferences->getBool(kLanAuthEnabledPreference), true);
        EXPECT_TRUE(state().authEnabled);
    }
}

// The write reports success but stores nothing, so only reading the password back reveals the
// loss. Sharing must then stay off, and `busy` must be cleared.
TEST_F(AllowLanTest, PasswordThatDoesNotReadBackFailsAsStorage) {
    build();
    secure->dropWrites = true;
    run(notifier->configure(true, true, home()));
    EXPECT_FALSE(state().session);
    EXPECT_EQ(state().error, "credentialStorageFailed");
    EXPECT_FALSE(state().busy);
}

// The status call never answers, so the controller's own limit has to end it. The error must name
// the configuration and not the storage, because the password was never reached.
TEST_F(AllowLanTest, NativeFailureWhileEnablingWithAuthenticationIsNotAStorageFailure) {
    build();
    statusReplies = {Reply::never()};
    auto configuring = notifier->configure(true, true, home());
    // Gets the call under way before time moves, so that its limit counts from before the advance.
    settle();
    clock->advance(kLanCallLimit);
    run(std::move(configuring));
    EXPECT_EQ(state().error, "configurationFailed");
    EXPECT_FALSE(state().session);
    // Empty means that neither start-up nor the failed attempt touched the secure store: the
    // native status comes before any password work.
    EXPECT_TRUE(secure->inner.calls().empty());
}

// The account goes away after the write has begun, so the password is stored for someone already
// signed out. The controller must notice this afterwards, delete the entry and leave no session.
TEST_F(AllowLanTest, SignOutWhileThePasswordIsWrittenDeletesItAgain) {
    build();
    secure->onWrite = [this]() {
        secure->onWrite = nullptr;
        auth->publish(std::nullopt);
    };
    run(notifier->configure(true, true, home()));
    settle();
    EXPECT_FALSE(state().session);
    EXPECT_EQ(state().error, "accountChanged");
    EXPECT_EQ(secure->inner.items().count(shared::secure_key::kLanProxyPassword), 0u);
    EXPECT_FALSE(state().busy);
}

// Enabling checks the account first and then the chosen interface against the current native list.
// Neither failure may leave sharing enabled on a network that is not there.
TEST_F(AllowLanTest, EnablingSignedOutOrOnAVanishedInterface) {
    account = std::nullopt;
    build();
    run(notifier->configure(false, true, home()));
    EXPECT_EQ(state().error, "selectNetwork");
    EXPECT_FALSE(state().session);

    auth->publish(makeUser("u1"));
    // The native side now lists only en1, so the home interface chosen below no longer exists.
    interfaces = Value::array({Value{{"id", "en1"}, {"name", "Ethernet"}, {"address", "10.0.0.5"},
                                     {"prefixLength", 24}, {"networkId", "lan2"},
                                     {"hostAddresses", {"10.0.0.5"}}}});
    run(notifier->configure(false, true, home()));
    EXPECT_EQ(state().error, "networkChanged");
    // The failed attempt still refreshes the list, so the user can pick from what is really there.
    ASSERT_EQ(state().networks.size(), 1u);
    EXPECT_EQ(state().networks[0].id(), "en1");
}

// The wait doubles after each failed start: 2 s, then 4 s, then 8 s. With the first failure at 0
// s, the starts fall at 2 s, 6 s and 14 s.
TEST_F(AllowLanTest, FailedStartIsRetriedByThePeriodicRefreshWithBackoff) {
    startReply = Reply::error("listenerStartFailed");
    enableAndStart();
    ASSERT_EQ(callsOf("startLanSharing").size(), 1u);
    EXPECT_EQ(state().error, "listenerStartFailed");
    // The scripted status still says "off", so "error" is put there by the controller after the
    // failed start.
    EXPECT_EQ(state().native.state, "error");

    auto opening = notifier->openPage();
    run(std::move(opening));
    // Passes at 2 s and 4 s: the first failure waits 2 s, the second 4 s.
    clock->advance(2s);
    settle();
    EXPECT_EQ(callsOf("startLanSharing").size(), 2u);
    clock->advance(2s);
    settle();
    // This is 4 s in: a periodic pass is due, but the wait from the second failure lasts until 6
    // s.
    EXPECT_EQ(callsOf("startLanSharing").size(), 2u);
    clock->advance(2s);
    settle();
    EXPECT_EQ(callsOf("startLanSharing").size(), 3u);

    // The third failure came at 6 s, so the 8 s step below reaches 14 s, where the next start is
    // allowed and now succeeds.
    startReply = Reply::value(nullptr);
    clock->advance(8s);
    settle();
    EXPECT_EQ(callsOf("startLanSharing").size(), 4u);
    // Started now: periodic passes leave the listener alone.
    clock->advance(20s);
    // The scripted status goes on saying "off", yet a periodic pass, unlike an explicit refresh(),
    // does not take that as a reason to start again.
    settle();
    EXPECT_EQ(callsOf("startLanSharing").size(), 4u);
}

// Account cleanup goes through a control object that can tell whether the controller exists. Once
// it does, a revocation ends the session, and the reason passed in becomes the error shown.
TEST_F(AllowLanTest, AccountCleanupReachesTheControllerOnlyOnceItExists) {
    build();
    auto control = container->read(lanSharingControlProvider);
    EXPECT_TRUE(control->exists());
    hostSource->connect("u1", "T1");
    run(notifier->configure(false, true, home()));
    ASSERT_TRUE(state().session);
    EXPECT_TRUE(run(control->revoke(QStringLiteral("accountChanged"))));
    EXPECT_FALSE(state().session);
    EXPECT_EQ(state().error, "accountChanged");

    // In a container where the controller was never read, asking exists() must not create it.
    providers::ProviderContainer fresh;
    EXPECT_FALSE(fresh.read(lanSharingControlProvider)->exists());
}

// The extra reference keeps the notifier alive after its container is gone, as a late caller
// might. Such a call must return false and leave the bridge alone.
TEST_F(AllowLanTest, RevokeAfterDisposeAnswersFalseAndSendsNothing) {
    enableAndStart();
    auto kept = notifier;
    TearDown();
    notifier.reset();
    container.reset();
    // Counted after the disposal, so anything sent while shutting down is not held against the
    // late call.
    const std::size_t calls = host.calls().size();
    EXPECT_FALSE(run(kept->revoke()));
    EXPECT_EQ(host.calls().size(), calls);
}

}  // namespace
}  // namespace zorv::lan
