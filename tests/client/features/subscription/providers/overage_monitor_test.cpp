// The overage monitor against the account service stand-in over HTTPS on loopback: the real
// sign-in state holder (the test publishes accounts; the monitor's polls refresh them at the
// service), the real node catalog, the VPN bridge over a scripted native host and a session
// control that counts disconnects. The monitor's time runs on a manual clock.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/subscription/models/node_list_cache.h"
#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/fake_cleanup_coordinator.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"
#include "tests/support/system_fake_lifecycle.h"

namespace zorv::subscription::testing {
namespace {

using Json = nlohmann::ordered_json;
using host::account::AccountRecord;
using std::chrono::minutes;

// The catalog the tests serve: a plain node, an overage-only node, and two overage-only nodes
// that share one key.
constexpr char kPlainKey[] = "127.0.0.1:1001";
// A node key is the address and port of its link. The bridge reports the same text as
// activeNodeKey, so this constant must follow the port given to kTempLink.
constexpr char kTempKey[] = "127.0.0.1:1002";
// Both twin links use port 1003, so this key alone cannot tell which of the two nodes a session
// runs on. The sign-in cases expect such a session to be stopped, although both nodes are
// overage-only.
constexpr char kTwinKey[] = "127.0.0.1:1003";

std::string vlessLink(int port, bool overageOnly, const std::string& label) {
    return "vless://2b7e9d14-5c61-4f0a-8d3e-7a9c0b1e6f25@127.0.0.1:" + std::to_string(port) +
           "?security=none" + (overageOnly ? "&overage_only=1" : "") + "#" + label;
}

// kOverageLinks below copies this string while the file's globals are initialized, which happens
// in the order they are written. This link and kTempLink must therefore stay above it.
const std::string kPlainLink = vlessLink(1001, false, "plain");
const std::string kTempLink = vlessLink(1002, true, "temp");
// The twins differ in label but not in port, which is how the list comes to hold one key twice.
const std::vector<std::string> kOverageLinks = {kPlainLink, kTempLink, vlessLink(1003, true, "twin-a"),
                                                vlessLink(1003, true, "twin-b")};

const QString kCyclePreference = QString::fromLatin1(kOverageNoticeCyclePreference);

Json connectedOn(const std::string& key) { return {{"state", "connected"}, {"activeNodeKey", key}}; }

// The sign-in state holder reduced to what the test publishes; its refresh is the real one.
class PublishingAuthNotifier final : public auth::AuthNotifier {
public:
    // Sets the state directly, past build(), so listeners see the change at once as an ordinary
    // sign-in, account update or sign-out (with nullopt).
    void publishAccount(Account account) {
        setState(providers::AsyncValue<Account>::data(std::move(account)));
    }

protected:
    // Starts signed out. The fixture can therefore prepare the service, the status and the
    // preferences before any account exists for the monitor to act on.
    QCoro::Task<Account> build(providers::Ref) override { co_return std::nullopt; }
};

// A disconnect is counted and nothing more: the scripted "getStatus" goes on answering
// "connected". That is why each later overage check in a test adds another disconnect.
class CountingSessionControl final : public vpn::VpnSessionControl {
public:
    int disconnects = 0;
    QCoro::Task<void> disconnect(QString) override {
        ++disconnects;
        co_return;
    }
    vpn::VpnStatusPtr currentStatus() const override { return nullptr; }
};

// This and the two coroutines below finish without suspending, so the client and the sign-in
// holder get their answers without any network or platform call.
QCoro::Task<std::optional<std::string>> noLookup(std::string, vpn::GeoRegion, bool) {
    co_return std::nullopt;
}
QCoro::Task<vpn::GeoRegion> globalRegion() { co_return vpn::GeoRegion::global; }
QCoro::Task<void> nothingToStop() { co_return; }

class OverageMonitorTest : public ::testing::Test {
protected:
    // Wires everything before the container exists, and the container before the monitor. The
    // monitor starts with the listen call at the end, so whatever it may read has to be in place
    // by then.
    OverageMonitorTest() {
        api::ApiClientDependencies deps;
        // Both addresses lead to the same loopback service, and its own CA file lets the client
        // accept the certificate.
        deps.endpoints = {service_.baseUrl(), service_.baseUrl(), service_.caFile()};
        deps.resolve = noLookup;
        deps.region = [] { return globalRegion(); };
        deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
        client_ = std::make_unique<api::ApiClient>(std::move(deps));

        // Scripted before the bridge is built, so no status call can find "getStatus" without an
        // answer. Tests replace it with setStatus.
        setStatus({{"state", "disconnected"}});
        bridge_ = std::make_shared<vpn::VpnBridgeImpl>(bridgeClock_, nativeHost_);
        // With IPv6 off the list holds no extra variants, so the nodes are exactly the links the
        // service hands out.
        preferences_->setBool(settings::kEnableIpv6Preference, false);

        auth::AuthEnvironment environment;
        environment.clock = clock_;
        environment.hasGlobalIpv6 = [] { return false; };
        environment.deviceInfo = [] { return Json::object(); };
        // Stopping for an account change does nothing here and does not touch session_. Every
        // disconnect the tests count thus comes through the session control.
        environment.stopForAccountChange = [] { return nothingToStop(); };

        std::vector<providers::Override> overrides;
        // The container gets a bare pointer and does not own the client, so client_ has to outlive
        // it. The same holds for the two clocks passed with get().
        overrides.push_back(api::apiClientProvider.overrideWithValue(client_.get()));
        overrides.push_back(shared::platformSecureStorageProvider.overrideWithValue(store_));
        overrides.push_back(shared::preferencesProvider.overrideWithValue(preferences_));
        overrides.push_back(vpn::accountRuntimeCleanupCoordinatorProvider.overrideWithValue(
            std::static_pointer_cast<vpn::AccountRuntimeCleanupCoordinator>(coordinator_)));
        overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(bridge_));
        overrides.push_back(vpn::vpnSessionControlProvider.overrideWithValue(
            std::static_pointer_cast<vpn::VpnSessionControl>(session_)));
        // The list request's limit runs on a clock no test moves. Advancing the monitor by 30
        // minutes therefore cannot time out a fetch that is under way.
        overrides.push_back(subscriptionClockProvider.overrideWithValue(limitClock_.get()));
        overrides.push_back(core::appLifecycleProvider.overrideWithValue(
            std::static_pointer_cast<sys::AppLifecycle>(lifecycle_)));
        overrides.push_back(auth::authEnvironmentProvider.overrideWithValue(environment));
        // A factory rather than a ready object: the container creates the holder itself, and
        // auth() fetches it back from there.
        overrides.push_back(auth::authNotifierProvider.overrideWith(
            [] { return std::make_shared<PublishingAuthNotifier>(); }));
        // The same clock as in the sign-in environment above, so one advance() moves the monitor's
        // timer and the wall time both of them read.
        overrides.push_back(overageMonitorClockProvider.overrideWithValue(clock_.get()));
        container_ = std::make_unique<providers::ProviderContainer>(std::move(overrides));

        // The tab shell's listener: the monitor lives from here on.
        shell_ = container_->listen(overageMonitorProvider,
                                    [](const std::optional<int>&, const int&) {});
    }

    ~OverageMonitorTest() override {
        // Cleanups still held by the coordinator are let go first; otherwise work waiting on them
        // could not finish while events are pumped below.
        coordinator_->releaseAll();
        // Let work a test left running end against the live service before it goes away.
        async::pumpEvents(std::chrono::milliseconds(30));
        // The listener goes before the container it belongs to, and the container before the
        // members its overrides point at.
        shell_.close();
        container_.reset();
    }

    // Changes the demo account at the service (which revokes its tokens). A signed-in client
    // keeps the account it knew, with a fresh token, so its next refresh is answered.
    void changeAccount(const std::function<void(AccountRecord&)>& change) {
        // Works on a copy, since the changed record has to be handed back through addAccount to
        // take effect at the service.
        auto record = *service_.service().account(service_.email());
        change(record);
        service_.service().addAccount(record, service_.password());
        // While signed out there is nothing to publish and the change stays at the service. Tests
        // use this to prepare an account before signIn().
        const auto known = auth()->account();
        if (!known) return;
        // The client's old account goes through JSON just to swap the token. If the change set
        // isOutOfData, the published copy still says false, and it takes a poll to find out.
        Json cached = known->toJson();
        cached["jwtToken"] = loginAtService().jwtToken().toStdString();
        auth()->publishAccount(auth::UserModel::fromCache(cached));
    }
    // Signs in the demo account as the service holds it now.
    auth::UserModel signIn() {
        // Logs in anew each time, so the published account carries the current record and a token
        // that changeAccount has not revoked.
        const auth::UserModel user = loginAtService();
        auth()->publishAccount(user);
        return user;
    }
    void signOut() { auth()->publishAccount(std::nullopt); }

    // Replaces the earlier script for later calls. Set it before the step that triggers a check,
    // or that check may still read the old status.
    void setStatus(Json status) {
        nativeHost_.on(vpn::kVpnBridgeChannel, "getStatus",
                       ::zorv::testing::FakeNativeHost::Reply::value(std::move(status)));
    }

    // The monitor's state is itself the running number of notices, so a rise by one means one more
    // notice.
    int notices() { return container_->read(overageMonitorProvider); }
    int disconnects() const { return session_->disconnects; }
    std::optional<QString> storedCycle() const { return preferences_->getString(kCyclePreference); }
    // Waits for the catalog's current build, at most 20 seconds of real time, so that the first
    // list fetch is over before a test goes on.
    SubscriptionState loadCatalog() {
        return async::runTask(container_->future(subscriptionNotifierProvider),
                              std::chrono::seconds(20));
    }
    // Counts the catalog's own status reads together with the monitor's, as both go through the
    // one native host. After a sign-in in overage that makes two.
    std::size_t statusReads() const {
        std::size_t count = 0;
        for (const auto& call : nativeHost_.callsTo(vpn::kVpnBridgeChannel)) {
            if (call.method == "getStatus") ++count;
        }
        return count;
    }
    // The account refreshes ("poll") and list fetches ("list") the service received, in order.
    std::vector<std::string> serviceTrail() {
        // Other requests, logins among them, are skipped. A trail of "list", "poll", "list" thus
        // shows both how often and in which order the client asked.
        std::vector<std::string> trail;
        for (const auto& request : service_.service().requests()) {
            if (request.method == "GET" && request.path == "/users") trail.push_back("poll");
            if (request.path == "/ssservices/subscribe_json") trail.push_back("list");
        }
        return trail;
    }
    std::size_t countOf(const std::string& entry) {
        const auto trail = serviceTrail();
        return static_cast<std::size_t>(std::count(trail.begin(), trail.end(), entry));
    }

    // Turns the event loop until `done` holds; fails the test after a watchdog of real time.
    void waitUntil(const std::function<bool()>& done) {
        // Real time, because the manual clocks stand still while replies travel over the loopback
        // connection.
        QDeadlineTimer deadline(15000);
        while (!done()) {
            // A fatal assertion leaves this function but not the calling test, which is marked
            // failed and runs on to its next lines.
            ASSERT_FALSE(deadline.hasExpired()) << "condition never held";
            // The replies are handled by the event loop of this same thread, so it has to be
            // turned here; a plain sleep would hold them back.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            20);
        }
    }
    // Lets replies already on their way arrive (before checking that something did not happen).
    static void drain() { async::pumpEvents(std::chrono::milliseconds(60)); }

    // Wall time starts at the real time, so the service's account dates are current.
    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // The subscription request's limit and the bridge's call limits: never advanced.
    std::shared_ptr<async::ManualClock> limitClock_ = std::make_shared<async::ManualClock>();
    // Must stay above nativeHost_, which takes a reference to this clock in its initializer:
    // members are built in the order they are declared.
    std::shared_ptr<async::ManualClock> bridgeClock_ = std::make_shared<async::ManualClock>();
    ::zorv::testing::AccountServiceFixture service_;
    std::unique_ptr<api::ApiClient> client_;
    std::shared_ptr<::zorv::testing::MemorySecureStorage> store_ =
        std::make_shared<::zorv::testing::MemorySecureStorage>();
    std::shared_ptr<::zorv::testing::MemoryPreferences> preferences_ =
        std::make_shared<::zorv::testing::MemoryPreferences>();
    std::shared_ptr<::zorv::testing::FakeCleanupCoordinator> coordinator_ =
        std::make_shared<::zorv::testing::FakeCleanupCoordinator>();
    std::shared_ptr<CountingSessionControl> session_ = std::make_shared<CountingSessionControl>();
    std::shared_ptr<::zorv::testing::FakeAppLifecycle> lifecycle_ =
        std::make_shared<::zorv::testing::FakeAppLifecycle>();
    ::zorv::testing::FakeNativeHost nativeHost_{*bridgeClock_};
    std::shared_ptr<vpn::VpnBridge> bridge_;
    // Declared after the clocks, client and fakes its overrides use, so that it would be destroyed
    // before them even without the explicit reset in the destructor.
    std::unique_ptr<providers::ProviderContainer> container_;
    // Holding this subscription keeps the monitor listened to for the whole test.
    providers::Subscription shell_;

private:
    // The unchecked cast is valid because the constructor overrides the provider with a factory
    // that makes exactly this type.
    std::shared_ptr<PublishingAuthNotifier> auth() {
        return std::static_pointer_cast<PublishingAuthNotifier>(
            container_->notifier(auth::authNotifierProvider));
    }
    // Hands the login straight to the service object instead of going over HTTPS. It therefore
    // works even while faults are set on the endpoint, which the cached-list test relies on.
    auth::UserModel loginAtService() {
        host::account::ServiceRequest request;
        request.method = "POST";
        request.target = "/users/login";
        request.contentType = "application/json";
        request.body = Json{{"email", service_.email()},
                            {"password", service_.password()},
                            {"client", Json::object()}}
                           .dump();
        // at() below throws when the reply has no user or token, so a refused login ends the test
        // here and not later with a half-filled account.
        const auto reply = Json::parse(service_.service().handle(request).body);
        return auth::UserModel::fromJson(reply.at("user"),
                                         QString::fromStdString(reply.at("token").get<std::string>()));
    }
};

// Sets the flag and the links together, so that the served list offers both a node that overage
// forbids and nodes it permits.
void makeOverage(AccountRecord& record) {
    record.isOutOfData = true;
    record.shareLinks = kOverageLinks;
}

// ---- signing in with an account already in overage -------------------------------------------

struct SignInCase {
    // One sign-in: the native status found, the state of the stored cycle key, and the totals of
    // disconnects and notices expected afterwards.
    const char* name;
    Json status;
    bool keyAlreadyStored;
    bool storeRefusesWrites;
    int disconnects;
    int notices;
};
// GoogleTest finds this overload by the argument's type and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class OverageSignInTest : public OverageMonitorTest,
                          public ::testing::WithParamInterface<SignInCase> {};

TEST_P(OverageSignInTest, EnforcesOnTheLoadedCatalogAndNotifiesOncePerCycle) {
    const SignInCase& c = GetParam();
    // Nobody is signed in yet, so this alters the service's record alone, and signIn() then brings
    // in an account that is in overage from the start.
    changeAccount(makeOverage);
    setStatus(c.status);
    if (c.keyAlreadyStored) {
        const auto record = *service_.service().account(service_.email());
        // Writes the very key the monitor would build, sid, a bar and the UTC reset date, so the
        // current period counts as already noticed. It has to come before writes are made to fail
        // below.
        preferences_->setString(kCyclePreference,
                                QString::fromStdString(record.sid + "|" +
                                                       host::account::isoUtc(*record.trafficResetDate)));
    }
    preferences_->setFailWrites(c.storeRefusesWrites);

    const auth::UserModel user = signIn();
    // The second status read is the monitor's, after the catalog's own. Where no notice is
    // expected, notices() == 0 holds from the start and the read count alone does the waiting.
    waitUntil([&] { return statusReads() == 2 && notices() == c.notices; });
    // A disconnect may still follow the status read, and a surplus notice or fetch would arrive
    // late too, so both get time to show up.
    drain();

    EXPECT_EQ(disconnects(), c.disconnects);
    EXPECT_EQ(notices(), c.notices);
    // The catalog's own load served the check: no second fetch.
    EXPECT_EQ(serviceTrail(), std::vector<std::string>{"list"});
    // Without a saved key there is no notice either, since it could not be held to once per cycle;
    // the disconnect still happens.
    if (c.storeRefusesWrites) {
        EXPECT_FALSE(storedCycle().has_value());
    } else {
        EXPECT_EQ(storedCycle(), overageNoticeCycleKey(user));
    }
}

// Both an active and a connecting session on the plain node are stopped, while one on the temp
// node stays. Without activeNodeKey the node is found by serverName: "plain" gives one disconnect,
// "temp" none. The twin key matches two nodes and is treated as not permitted. A stored or
// unsavable cycle key silences the notice without changing what happens to the session.
INSTANTIATE_TEST_SUITE_P(
    Sessions, OverageSignInTest,
    ::testing::Values(
        SignInCase{"NoSession", {{"state", "disconnected"}}, false, false, 0, 1},
        SignInCase{"OnPlainNode", connectedOn(kPlainKey), false, false, 1, 1},
        SignInCase{"ConnectingToPlainNode", {{"state", "connecting"}, {"activeNodeKey", kPlainKey}},
                   false, false, 1, 1},
        SignInCase{"OnOverageNode", connectedOn(kTempKey), false, false, 0, 1},
        SignInCase{"OnKeySharedByTwoOverageNodes", connectedOn(kTwinKey), false, false, 1, 1},
        SignInCase{"SelectedPlainNodeWithoutActiveKey",
                   {{"state", "connected"}, {"serverName", "plain"}}, false, false, 1, 1},
        SignInCase{"SelectedOverageNodeWithoutActiveKey",
                   {{"state", "connected"}, {"serverName", "temp"}}, false, false, 0, 1},
        SignInCase{"CycleAlreadyNoticed", connectedOn(kTempKey), true, false, 0, 0},
        SignInCase{"StoreRefusesTheKey", connectedOn(kPlainKey), false, true, 1, 0}),
    [](const ::testing::TestParamInfo<SignInCase>& info) { return std::string(info.param.name); });

// ---- polls ---------------------------------------------------------------------------------------

TEST_F(OverageMonitorTest, AccountTurningOverageDuringPollRefreshesListThenEnforcesAndNotifies) {
    // The overage nodes are listed from the start, but the account is not out of data, so a
    // session on the plain node is still fine.
    changeAccount([](AccountRecord& record) { record.shareLinks = kOverageLinks; });
    setStatus(connectedOn(kPlainKey));
    signIn();
    loadCatalog();
    // Gives a wrong early check time to act, so the two zero counts below mean something and the
    // trail starts from a finished fetch.
    drain();
    ASSERT_EQ(notices(), 0);
    ASSERT_EQ(disconnects(), 0);

    // The client gets a fresh token but still believes it has data left. The trail below also
    // shows that the new token alone causes no list fetch.
    changeAccount([](AccountRecord& record) { record.isOutOfData = true; });
    // One full period, which fires the poll that brings in the changed account.
    clock_->advance(minutes(30));
    waitUntil([&] { return notices() == 1; });
    drain();

    // Entering overage ran behind the poll that found it, with a fresh list.
    EXPECT_EQ(serviceTrail(), (std::vector<std::string>{"list", "poll", "list"}));
    EXPECT_EQ(disconnects(), 1);
    EXPECT_EQ(notices(), 1);
}

TEST_F(OverageMonitorTest, PollsInOverageEnforceEachTimeAndNotifyOnlyForANewTrafficPeriod) {
    changeAccount(makeOverage);
    setStatus(connectedOn(kPlainKey));
    signIn();
    // The first check has to be over before time moves, so that the counts after each poll can be
    // told apart.
    waitUntil([&] { return notices() == 1 && disconnects() == 1; });

    clock_->advance(minutes(30));
    // Waits on the disconnect, because the period is unchanged and no second notice will come to
    // wait for.
    waitUntil([&] { return disconnects() == 2; });
    drain();
    EXPECT_EQ(serviceTrail(), (std::vector<std::string>{"list", "poll", "list"}));
    EXPECT_EQ(notices(), 1);

    changeAccount([](AccountRecord& record) {
        // A reset date 30 days later gives a new cycle key that differs from the stored one, and
        // that is what permits a second notice.
        record.trafficResetDate = *record.trafficResetDate + std::chrono::hours(24 * 30);
    });
    clock_->advance(minutes(30));
    waitUntil([&] { return notices() == 2; });
    drain();
    // One disconnect for the sign-in and one for each of the two polls: 1 + 1 + 1.
    EXPECT_EQ(disconnects(), 3);
    const auto record = *service_.service().account(service_.email());
    EXPECT_EQ(storedCycle(), QString::fromStdString(record.sid + "|" +
                                                    host::account::isoUtc(*record.trafficResetDate)));
}

TEST_F(OverageMonitorTest, CachedListEnforcesNothingAndRaisesNoNotice) {
    ProxyNode::Fields plain;
    plain.protocol = ProxyProtocol::trojan;
    plain.label = "cached";
    plain.address = "127.0.0.1";
    plain.port = 1001;
    plain.password = "pw";
    store_->items()[QString::fromLatin1(shared::secure_key::kCachedNodes)] = QString::fromStdString(
        writeNodeListCache({std::make_shared<const ProxyNode>(plain)}));
    host::account::EndpointFaults faults;
    // Every request over HTTPS now gets 503, so the catalog must fall back to the seeded list. The
    // sign-in below does not take that way.
    faults.serverErrorStatus = 503;
    service_.endpoint().setFaults(faults);
    changeAccount(makeOverage);
    setStatus(connectedOn(kPlainKey));

    signIn();
    // Makes sure that the list really came from the cache; otherwise the zeros below would prove
    // nothing about it.
    ASSERT_EQ(loadCatalog().errorKey, std::optional<std::string>(kErrUsingCache));
    drain();

    EXPECT_EQ(statusReads(), 1u);  // the catalog's own; the monitor never looked
    EXPECT_EQ(disconnects(), 0);
    EXPECT_EQ(notices(), 0);
    EXPECT_FALSE(storedCycle().has_value());
}

// ---- leaving overage ---------------------------------------------------------------------------

struct LeaveCase {
    // One way out of overage. listFetches is the total for the whole test, including the fetch at
    // sign-in.
    const char* name;
    std::function<void(AccountRecord&)> change;
    std::size_t listFetches;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class OverageLeaveTest : public OverageMonitorTest,
                         public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(OverageLeaveTest, RefreshesListKeepingTheSessionUnlessBlocked) {
    const LeaveCase& c = GetParam();
    changeAccount(makeOverage);
    // A session that overage permits, so the sign-in check raises its notice and leaves the
    // session running.
    setStatus(connectedOn(kTempKey));
    signIn();
    waitUntil([&] { return notices() == 1; });

    // The session's node leaves the list together with the overage.
    changeAccount([&](AccountRecord& record) {
        c.change(record);
        record.shareLinks = {kPlainLink};
    });
    clock_->advance(minutes(30));
    // For the disabled account the list count is 1 already, so the poll is what is waited for, and
    // the drain then gives an unwanted second fetch time to appear.
    waitUntil([&] { return countOf("poll") == 1 && countOf("list") == c.listFetches; });
    drain();

    EXPECT_EQ(countOf("list"), c.listFetches);
    // The temp node is no longer in the list by now, yet the session on it goes on: this refresh
    // keeps the connection.
    EXPECT_EQ(disconnects(), 0);
    EXPECT_EQ(notices(), 1);
}

// A traffic reset fetches the list again, 1 + 1 = 2. A disabled account is still out of data but
// blocked, so its poll is followed by no fetch and the count stays 1.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OverageLeaveTest,
    ::testing::Values(
        LeaveCase{"TrafficReset", [](AccountRecord& r) { r.isOutOfData = false; }, 2},
        LeaveCase{"DisabledInstead", [](AccountRecord& r) { r.enabled = false; }, 1}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

// ---- timer and lifecycle ---------------------------------------------------------------------

TEST_F(OverageMonitorTest, ForegroundPollsOnlyAfterAFullPeriodAndRestartsThePeriod) {
    signIn();
    loadCatalog();
    // Leaves 20 minutes on the timer armed at sign-in, which the last part of the test looks for.
    clock_->advance(minutes(10));
    const auto signedInAt = clock_->wallNow() - minutes(10);

    // The machine slept: the wall clock moved on, the timer did not.
    clock_->setWall(signedInAt + minutes(29));
    // By wall time 29 of the 30 minutes have passed, so coming to the foreground is not yet a
    // reason to poll.
    lifecycle_->report(sys::LifecycleState::Resumed);
    drain();
    EXPECT_EQ(countOf("poll"), 0u);

    // Exactly 30 minutes since the sign-in: the limit itself already counts as a full period.
    clock_->setWall(signedInAt + minutes(30));
    // The app was last reported as resumed, so it has to leave the foreground before it can enter
    // it again.
    lifecycle_->report(sys::LifecycleState::Paused);
    lifecycle_->report(sys::LifecycleState::Resumed);
    waitUntil([&] { return countOf("poll") == 1; });

    // The old tick (20 minutes on) is gone; the new period ends 30 minutes after the resume.
    clock_->advance(minutes(20));
    drain();
    EXPECT_EQ(countOf("poll"), 1u);
    // 20 + 10 minutes complete the period that began with the resume.
    clock_->advance(minutes(10));
    waitUntil([&] { return countOf("poll") == 2; });
}

TEST_F(OverageMonitorTest, SignOutStopsThePollAndTheNextSignInStartsItAgain) {
    signIn();
    loadCatalog();
    // The poll timer is the one timer on this clock, so the number of pending timers shows
    // directly whether polling is armed.
    ASSERT_EQ(clock_->pendingTimers(), 1u);

    signOut();
    // Checked without turning the event loop: the timer has to be gone as soon as the sign-out is
    // published.
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    lifecycle_->report(sys::LifecycleState::Resumed);
    // Two whole periods. Neither they nor the resume may poll for a signed-out client.
    clock_->advance(minutes(60));
    drain();
    EXPECT_EQ(countOf("poll"), 0u);

    signIn();
    // No wait for the catalog is needed first, as the timer is armed the moment the account is
    // published.
    clock_->advance(minutes(30));
    waitUntil([&] { return countOf("poll") == 1; });
}

// ---- the cycle key -----------------------------------------------------------------------------

struct CycleKeyCase {
    const char* name;
    // Kept as JSON so that a case can also hand in null for an account without a reset date.
    Json resetDate;
    const char* key;
};
void PrintTo(const CycleKeyCase& c, std::ostream* os) { *os << c.name; }

// Needs no service or container, since the key is computed from the account alone.
class OverageCycleKeyTest : public ::testing::TestWithParam<CycleKeyCase> {};

TEST_P(OverageCycleKeyTest, IsTheAccountAndItsResetDateInUtc) {
    const CycleKeyCase& c = GetParam();
    const auto user =
        auth::UserModel::fromJson(Json{{"sid", "a1"}, {"trafficResetDate", c.resetDate}}, "jwt");
    EXPECT_EQ(overageNoticeCycleKey(user).toStdString(), c.key);
}

// Three or six digits of a second are kept as given, and a time without any gets ".000". 10:30 at
// +02:00 becomes 08:30 UTC, so the same instant gives the same key whatever its offset. Without a
// date the bar remains: "a1|".
INSTANTIATE_TEST_SUITE_P(
    Dates, OverageCycleKeyTest,
    ::testing::Values(
        CycleKeyCase{"Milliseconds", "2026-05-01T08:30:00.120Z", "a1|2026-05-01T08:30:00.120Z"},
        CycleKeyCase{"Microseconds", "2026-05-01T08:30:00.123456Z",
                     "a1|2026-05-01T08:30:00.123456Z"},
        CycleKeyCase{"OffsetConvertedToUtc", "2026-05-01T10:30:00+02:00",
                     "a1|2026-05-01T08:30:00.000Z"},
        CycleKeyCase{"NoResetDate", nullptr, "a1|"}),
    [](const ::testing::TestParamInfo<CycleKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::subscription::testing
