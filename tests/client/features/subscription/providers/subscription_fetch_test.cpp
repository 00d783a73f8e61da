// Fetch, cache and fallback of the node catalog against the account service stand-in.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <ostream>

#include "client/features/subscription/models/node_list_cache.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/shared/storage/secure_storage_service.h"
#include "host/account_service/account_service_server.h"
#include "tests/client/features/subscription/providers/catalog_fixture.h"

namespace zorv::subscription::testing {
namespace {

using host::account::EndpointFaults;
using ::zorv::testing::MemorySecureStorage;

// The keys of the demo account's four links in the order served; keysOf keeps list order, so a
// reordered list fails the comparison too.
const std::vector<std::string> kDemoKeys = {"127.0.0.1:18388", "127.0.0.1:18443", "127.0.0.1:18444",
                                            "127.0.0.1:18445"};

// A subscription that is not empty but holds not one readable share link.
const std::vector<std::string> kUnreadableLinks = {"not-a-share-link", "vmess://%%%"};

// A cache text of one node, as an earlier run left it.
QString cacheOf(std::vector<std::pair<std::string, std::int64_t>> endpoints) {
    // Goes through the client's own writer, so the text has the real cache format.
    // cacheOf({{"cached.example", 443}}) holds one node whose key is "cached.example:443".
    std::vector<ProxyNodePtr> nodes;
    for (auto& [address, port] : endpoints) {
        ProxyNode::Fields fields;
        fields.protocol = ProxyProtocol::trojan;
        fields.label = "cached";
        fields.address = address;
        fields.port = port;
        fields.password = "pw";
        nodes.push_back(std::make_shared<const ProxyNode>(fields));
    }
    return QString::fromStdString(writeNodeListCache(nodes));
}

class CatalogFetchTest : public CatalogTest {
protected:
    QString cachedNodesKey() const { return QString::fromLatin1(shared::secure_key::kCachedNodes); }
    // Puts the text straight into the fake's map, not through a store write, and has to run before
    // load() for the first build to find it.
    void seedCache(QString text) { store_->items()[cachedNodesKey()] = std::move(text); }

    void silenceService() {
        EndpointFaults faults;
        // The service takes in the request and then says nothing, so the client's own limit is
        // what ends the wait.
        faults.silence = EndpointFaults::Silence::AfterRequest;
        service_.endpoint().setFaults(faults);
    }
    void failService(int status) {
        EndpointFaults faults;
        faults.serverErrorStatus = status;
        service_.endpoint().setFaults(faults);
    }

    // Runs `task` while the silent service holds its request, moving the catalog's clock past
    // the subscription limit once the request is out (its limit is armed).
    template <typename T>
    T runPastLimit(QCoro::Task<T> task) {
        // A watchdog in real time: if the limit is never armed, the loop ends and run() below
        // reports the problem through its own time limit.
        QDeadlineTimer deadline(15000);
        while (limitClock_->pendingTimers() == 0 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            20);
        }
        // Moving the clock before the timer exists would be lost, since a timer armed later counts
        // from the new time. Hence the loop above.
        limitClock_->advance(std::chrono::seconds(15));
        return run(std::move(task));
    }

    SubscriptionState loadPastLimit() {
        // The argument is evaluated first, so the build and its request are already started when
        // runPastLimit begins to wait for the timer.
        return runPastLimit(container_->future(subscriptionNotifierProvider));
    }
};

TEST_F(CatalogFetchTest, FetchedListIsCachedRawAndPublishedWithoutError) {
    const SubscriptionState loaded = load();

    EXPECT_EQ(keysOf(loaded), kDemoKeys);
    EXPECT_FALSE(loaded.errorKey.has_value());
    ASSERT_TRUE(cachedText().has_value());
    // Reads the stored text back with the client's own reader, so the check covers the list a
    // later start would get and not the exact wording of the JSON.
    EXPECT_EQ(keysOf(SubscriptionState{readNodeListCache(cachedText()->toStdString())}), kDemoKeys);
}

// How the service fails a first fetch, and what an earlier run left in the cache.
enum class ServiceAnswer { emptyResult, unreadableResult, unknownToken, serverError, silence };
// oneBadElement is a cache holding one good node and one that cannot be read.
enum class Cache { none, oneNode, oneBadElement };

struct FailedFetchCase {
    std::string name;
    ServiceAnswer answer;
    Cache cache;
    std::vector<std::string> expectedKeys;
    std::optional<std::string> expectedError;
};

void PrintTo(const FailedFetchCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedFetchTest : public CatalogFetchTest,
                        public ::testing::WithParamInterface<FailedFetchCase> {};

TEST_P(FailedFetchTest, FallsBackOnlyWhereTheServiceCouldNotAnswer) {
    const FailedFetchCase& c = GetParam();
    // Stays empty for Cache::none. The last check then requires that the store still holds no
    // cache at all.
    std::optional<QString> seeded;
    if (c.cache == Cache::oneNode) seeded = cacheOf({{"cached.example", 443}});
    if (c.cache == Cache::oneBadElement) {
        // Cuts the brackets off the one-node array and adds a second element, giving [good, bad].
        // The bad one has its port as the text "443" and lacks an address.
        seeded = QStringLiteral("[") + cacheOf({{"cached.example", 443}}).mid(1).chopped(1) +
                 QStringLiteral(R"(,{"protocol":"trojan","port":"443"}])");
    }
    if (seeded) seedCache(*seeded);

    SubscriptionState loaded;
    switch (c.answer) {
        case ServiceAnswer::emptyResult:
            // The subscription exists but has no links, which is a valid answer and not a failure.
            setDemoLinks({});
            loaded = load();
            break;
        case ServiceAnswer::unreadableResult:
            setDemoLinks(kUnreadableLinks);
            loaded = load();
            break;
        case ServiceAnswer::unknownToken: {
            auth::UserModel::Fields fields;
            // The sid stays that of the demo account, so the token is the one thing the service
            // can object to.
            fields.sid = demoUser().sid();
            fields.token = QStringLiteral("not-a-subscription-token");
            signIn(auth::UserModel(fields));
            loaded = load();
            break;
        }
        case ServiceAnswer::serverError:
            failService(500);
            loaded = load();
            break;
        case ServiceAnswer::silence:
            silenceService();
            // A plain load() would wait here until its real time limit, because nothing else moves
            // the limit clock.
            loaded = loadPastLimit();
            break;
    }

    EXPECT_EQ(keysOf(loaded), c.expectedKeys);
    EXPECT_EQ(loaded.errorKey, c.expectedError);
    EXPECT_EQ(cachedText(), seeded);  // a failed or empty fetch never writes the cache
}

// An answer with no usable link gives an empty list without an error, even with a cache at hand. A
// refused token gives kErrGeneric and no nodes. A 500 or a timeout falls back to
// "cached.example:443" with kErrUsingCache, but to kErrGeneric when the cache is missing or has
// one unreadable element.
INSTANTIATE_TEST_SUITE_P(Cases, FailedFetchTest,
                         ::testing::Values(FailedFetchCase{"EmptyResultGivesEmptyStateWithoutError",
                                                           ServiceAnswer::emptyResult,
                                                           Cache::oneNode,
                                                           {},
                                                           std::nullopt},
                                           FailedFetchCase{"UnreadableResultKeepsTheCache",
                                                           ServiceAnswer::unreadableResult,
                                                           Cache::oneNode,
                                                           {},
                                                           std::nullopt},
                                           FailedFetchCase{"UnauthorizedIgnoresTheCache",
                                                           ServiceAnswer::unknownToken,
                                                           Cache::oneNode,
                                                           {},
                                                           kErrGeneric},
                                           FailedFetchCase{"ServerErrorUsesTheCache",
                                                           ServiceAnswer::serverError,
                                                           Cache::oneNode,
                                                           {"cached.example:443"},
                                                           kErrUsingCache},
                                           FailedFetchCase{"TimeOutUsesTheCache",
                                                           ServiceAnswer::silence,
                                                           Cache::oneNode,
                                                           {"cached.example:443"},
                                                           kErrUsingCache},
                                           FailedFetchCase{"ServerErrorWithoutCache",
                                                           ServiceAnswer::serverError,
                                                           Cache::none,
                                                           {},
                                                           kErrGeneric},
                                           FailedFetchCase{"OneBadCachedElementDropsTheWholeCache",
                                                           ServiceAnswer::serverError,
                                                           Cache::oneBadElement,
                                                           {},
                                                           kErrGeneric}),
                         [](const ::testing::TestParamInfo<FailedFetchCase>& info) {
                             return info.param.name;
                         });

TEST_F(CatalogFetchTest, TimeOutGivesNewListObjectOnlyWhenRetryingTheCachedPing) {
    const SubscriptionState fresh = load();
    silenceService();

    // The first argument is keepConnection and the second asks for a silent refresh. This one is
    // the kind a user would notice.
    runPastLimit(catalog()->refresh(false, /*silent=*/false));
    const SubscriptionState retried = state();
    // Compares the list pointers, not the contents: the keys are equal, but a new object lets
    // whoever watches the list see a change and start over.
    EXPECT_NE(retried.nodes, fresh.nodes);
    EXPECT_EQ(keysOf(retried), kDemoKeys);
    EXPECT_EQ(retried.errorKey, std::optional<std::string>(kErrUsingCache));

    // The limit timer of the first refresh has fired and is gone, so runPastLimit again waits for
    // a newly armed one.
    runPastLimit(catalog()->refresh(false, /*silent=*/true));
    const SubscriptionState silent = state();
    EXPECT_EQ(silent.nodes, retried.nodes);  // the last raw list itself (IPv6 is off)
    EXPECT_EQ(silent.errorKey, std::optional<std::string>(kErrUsingCache));
}

TEST_F(CatalogFetchTest, FailedCacheWriteKeepsTheFetchedList) {
    const QString earlier = cacheOf({{"cached.example", 443}});
    seedCache(earlier);
    // Only writes of this one key fail. Reads still work, which lets the test look at the cache
    // afterwards.
    store_->failWith("secure_storage_unavailable", MemorySecureStorage::Op::Write,
                     cachedNodesKey());

    const SubscriptionState loaded = load();

    EXPECT_EQ(keysOf(loaded), kDemoKeys);
    EXPECT_FALSE(loaded.errorKey.has_value());
    // The failed write leaves the old text whole, so the store is behind the published list but
    // still readable.
    EXPECT_EQ(cachedText(), std::optional<QString>(earlier));
}

TEST_F(CatalogFetchTest, UnreadableSubscriptionLeavesTheLastListForTheNextFallback) {
    const SubscriptionState fresh = load();
    // Taken before the unreadable answer, to show that the empty result does not overwrite it.
    const std::optional<QString> cached = cachedText();
    setDemoLinks(kUnreadableLinks);

    run(catalog()->refresh());
    // The published list is empty, while the last good list is kept aside for a later failure.
    EXPECT_TRUE(state().nodes->empty());
    EXPECT_FALSE(state().errorKey.has_value());
    EXPECT_EQ(cachedText(), cached);

    failService(500);
    run(catalog()->refresh(false, /*silent=*/true));
    // Pointer equality: a list rebuilt from the stored text would have the same keys but be
    // another object.
    EXPECT_EQ(state().nodes, fresh.nodes);  // the last raw list itself, not only the cache
    EXPECT_EQ(state().errorKey, std::optional<std::string>(kErrUsingCache));
}

TEST_F(CatalogFetchTest, FirstFailedFetchOfAnotherAccountOffersNoEarlierList) {
    // Gives the catalog a list in memory, which must not be offered to the next account.
    ASSERT_EQ(keysOf(load()), kDemoKeys);
    // What a sign-out leaves in the secure store: the e-mail only.
    store_->items().erase(cachedNodesKey());
    const auth::UserModel other =
        addAccount("other@zorv.test", {"trojan://pw@other.example:443#O"});
    // Set before the sign-in, because the token change starts the new build and its request right
    // away.
    failService(503);

    signIn(other);
    const SubscriptionState loaded = load();

    EXPECT_TRUE(loaded.nodes->empty());
    // Were the first account's list reused, the error would be kErrUsingCache and the list would
    // not be empty.
    EXPECT_EQ(loaded.errorKey, std::optional<std::string>(kErrGeneric));
}

class VanishedNodeTest : public CatalogFetchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishedNodeTest, DisconnectsUnlessKeepingTheConnection) {
    const bool keepConnection = GetParam();
    setDemoLinks({"trojan://pw@a.example:443#A", "trojan://pw@b.example:443#B"});
    load();
    // Index 1 is node B, the one missing from the next list.
    run(catalog()->selectNode(1));
    setDemoLinks({"trojan://pw@a.example:443#A"});
    // The running session is on B as well, so losing the node concerns the session and not just
    // the selection.
    setStatus({{"state", "connected"}, {"activeNodeKey", "b.example:443"}});

    run(catalog()->refresh(keepConnection));

    // "-" stands for no selection. It is dropped in both cases; keepConnection decides about the
    // session alone.
    EXPECT_EQ(selectedKey(state()), "-");
    EXPECT_EQ(session_->disconnects, keepConnection ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishedNodeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "KeepConnection" : "Disconnect";
                         });

// How the session check after a fetch that lost the selected node goes wrong.
enum class SessionCheckFault { statusError, statusSilent, disconnectRaises };

// Serves both the failure output and the test names, so a name may contain just letters, digits
// and underscores.
const char* nameOf(SessionCheckFault fault) {
    switch (fault) {
        case SessionCheckFault::statusError:
            return "StatusError";
        case SessionCheckFault::statusSilent:
            return "StatusTimesOut";
        case SessionCheckFault::disconnectRaises:
            return "DisconnectRaises";
    }
    return "Unknown";
}

void PrintTo(SessionCheckFault fault, std::ostream* out) {
    *out << nameOf(fault);
}

class FailedSessionCheckTest : public CatalogFetchTest,
                               public ::testing::WithParamInterface<SessionCheckFault> {};

TEST_P(FailedSessionCheckTest, KeepsTheFetchedList) {
    using Reply = ::zorv::testing::FakeNativeHost::Reply;
    setDemoLinks({"trojan://pw@a.example:443#A", "trojan://pw@b.example:443#B"});
    load();
    run(catalog()->selectNode(1));
    // B gives way to C, so the fetched list differs from the earlier one and a fallback to the old
    // list would show.
    setDemoLinks({"trojan://pw@a.example:443#A", "trojan://pw@c.example:443#C"});
    switch (GetParam()) {
        case SessionCheckFault::statusError:
            nativeHost_.on(vpn::kVpnBridgeChannel, "getStatus", Reply::error("status_unavailable"));
            run(catalog()->refresh());
            break;
        case SessionCheckFault::statusSilent: {
            nativeHost_.on(vpn::kVpnBridgeChannel, "getStatus", Reply::never());
            // Started without waiting: the refresh stops at the unanswered status call, and the
            // clock has to be moved before it can go on.
            auto refreshing = catalog()->refresh();
            QDeadlineTimer deadline(15000);
            while (nativeHost_.waitingCalls() == 0 && !deadline.hasExpired()) {
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            }
            // Without a held call the advance below would have no limit to run out, so the test
            // stops here if none arrived.
            ASSERT_EQ(nativeHost_.waitingCalls(), 1u);
            // Lets the time limit of the status call run out; the refresh then has to finish with
            // the list it already fetched.
            clock_->advance(vpn::kPolledCallLimit);
            run(std::move(refreshing));
            break;
        }
        case SessionCheckFault::disconnectRaises:
            setStatus({{"state", "connected"}, {"activeNodeKey", "b.example:443"}});
            session_->failing = true;
            run(catalog()->refresh());
            // The disconnect was tried once and raised, and the error must not reach the refresh's
            // own result.
            EXPECT_EQ(session_->disconnects, 1);
            break;
    }

    const std::vector<std::string> fetched = {"a.example:443", "c.example:443"};
    EXPECT_EQ(keysOf(state()), fetched);
    EXPECT_FALSE(state().errorKey.has_value());
    EXPECT_EQ(selectedKey(state()), "-");
    // The cache has to hold the new list as well, so a failed session check undoes neither
    // publishing nor storing.
    ASSERT_TRUE(cachedText().has_value());
    EXPECT_EQ(keysOf(SubscriptionState{readNodeListCache(cachedText()->toStdString())}), fetched);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedSessionCheckTest,
                         ::testing::Values(SessionCheckFault::statusError,
                                           SessionCheckFault::statusSilent,
                                           SessionCheckFault::disconnectRaises),
                         [](const ::testing::TestParamInfo<SessionCheckFault>& info) {
                             return std::string(nameOf(info.param));
                         });

TEST_F(CatalogFetchTest, Ipv6VariantsFollowTheSetting) {
    // Node A carries an IPv6 address and yields two entries, the variant right behind the plain
    // one with "#v6" at the end of its key. B has none and yields one.
    setDemoLinks({"trojan://pw@a.example:443?v6_ip=2001:db8::5#A", "trojan://pw@b.example:443#B"});
    setIpv6(true);
    ASSERT_EQ(keysOf(load()),
              (std::vector<std::string>{"a.example:443", "2001:db8::5:443#v6", "b.example:443"}));
    // No activeNodeKey is given, so the session is tied to a node through the catalog's selection.
    setStatus({{"state", "connected"}});

    // Off while a plain node is selected: it stays selected at its new index.
    run(catalog()->selectNode(2));
    setIpv6(false);
    EXPECT_EQ(keysOf(state()), (std::vector<std::string>{"a.example:443", "b.example:443"}));
    // Removing the variant at index 1 moves B from 2 to 1; the selection follows the node and not
    // the number.
    EXPECT_EQ(state().selectedIndex, std::optional<int>(1));
    EXPECT_EQ(selectedKey(state()), "b.example:443");
    EXPECT_EQ(session_->disconnects, 0);

    // Off while the variant is selected: selection, saved key and session are dropped.
    setIpv6(true);
    run(catalog()->selectNode(1));
    // Shows that selecting the variant did save its key, so the missing key further down is a
    // removal.
    ASSERT_EQ(globalSavedKey(), std::optional<QString>(QStringLiteral("2001:db8::5:443#v6")));
    setIpv6(false);
    EXPECT_EQ(keysOf(state()), (std::vector<std::string>{"a.example:443", "b.example:443"}));
    EXPECT_EQ(selectedKey(state()), "-");
    EXPECT_FALSE(globalSavedKey().has_value());
    // The count was still 0 after the first switch, so this one disconnect belongs to the loss of
    // the selected variant.
    EXPECT_EQ(session_->disconnects, 1);
}

}  // namespace
}  // namespace zorv::subscription::testing
