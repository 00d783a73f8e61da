// Session restore and offline mode against the account service stand-in.

#include <algorithm>
#include <ostream>

#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/coded_error.h"
#include "tests/client/features/auth/providers/auth_session_fixture.h"

namespace zorv::auth::testing {
namespace {

using namespace std::chrono_literals;
namespace key = shared::secure_key;

// Drives restoreSession() of the notifier against an account service on loopback and checks what a
// launch leaves behind. Most cases seed a stored session, then spoil one thing (the tokens, the
// passwords, the endpoints, the store or the resolver) and run the restore. The order matters,
// because seeding itself signs in at the service and needs it intact. Results are read from the
// published account, the trail of short codes, the coordinator's call log and the store. The slow
// cases keep the restore waiting in a held lookup, move the manual clock past the limit and then
// let the late work go on.
const std::string kDohOk = "DoH\u2713";
const std::string kJwtOk = "JWT\u2713";
const std::string kCheckOk = "chk\u2713";
const std::string kCheckNet = "chk\u2717net";
const std::string kLoginOk = "login\u2713";
const std::string kLimit = "\u23f110s";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

using RestoreTest = AuthSessionTest;

TEST_F(RestoreTest, AcceptedTokenPublishesTheCheckedAccountAndSendsTheLaunchReport) {
    // Seeding goes through the API client and not the notifier, so the trail and the coordinator's
    // log hold nothing but the restore's entries.
    const UserModel stored = seedStoredSession();
    run(notifier()->restoreSession());

    ASSERT_TRUE(account());
    EXPECT_EQ(account()->sid(), stored.sid());
    EXPECT_FALSE(notifier()->isOffline());
    EXPECT_EQ(trail(), (std::vector<std::string>{"EP:v4", kDohOk, kJwtOk, kCheckOk}));
    EXPECT_EQ(facts()->check, "ok");
    const std::string sid = stored.sid().toStdString();
    EXPECT_EQ(coordinator_->calls.front(), "resolving");
    // The entry reads new account, eligible, previous account, eligible. Having the same id on
    // both sides is what keeps the restore from counting as a switch, which accountChangeStops_
    // confirms below.
    EXPECT_TRUE(contains(coordinator_->calls, "transition:" + sid + ":1:" + sid + ":1"))
        << "a restored account is not taken for a change of account";
    EXPECT_EQ(coordinator_->calls.back(), "resolved:" + sid + ":1");
    EXPECT_EQ(accountChangeStops_, 0);
    // Json is an ordered_json, so the order of the keys counts in this comparison as well as their
    // values.
    EXPECT_EQ(records_.front(), (Json{{"stage", "restore"}, {"status", "started"}, {"source", "app"}}));
    EXPECT_TRUE(contains(stageRecords(), "session:authenticated"));
    // The report may still be on its way when the restore returns, so the event loop is turned
    // until the service has logged the request.
    ASSERT_TRUE(pumpUntil([&] { return contains(requests(), "POST /users/report"); }));
    EXPECT_EQ(service_.service().lastClientReport()->value("check", ""), "ok");
}

TEST_F(RestoreTest, RejectedTokenSignsInAgainWithTheSavedCredentials) {
    // This makes the IPv6 endpoint a candidate. Without it, the exact trail below would not show
    // that a rejection stops the search, since there would be no other endpoint to try.
    globalIpv6_ = true;
    seedStoredSession();
    // Revoked after seeding, so the stored token is a real one that the service no longer accepts,
    // while the saved password still works.
    service_.service().revokeTokens();
    run(notifier()->restoreSession());

    ASSERT_TRUE(account());
    EXPECT_FALSE(notifier()->isOffline());
    EXPECT_EQ(trail(), (std::vector<std::string>{"EP:v4", kDohOk, kJwtOk, "chk:401", kLoginOk}))
        << "no other endpoint is tried after a rejection";
    EXPECT_EQ(store_->items()[key::kJwtToken], account()->jwtToken()) << "the new token is kept";
}

TEST_F(RestoreTest, RejectedTokenAndRefusedCredentialsSignOutAndClearTheStore) {
    seedStoredSession();
    service_.service().revokeTokens();
    // Set only after seeding, whose own sign-in needs the password to be accepted.
    service_.service().setFaults({.refuseEveryPassword = true});
    run(notifier()->restoreSession());

    EXPECT_FALSE(account());
    EXPECT_EQ(trail().back(), "login\u2717");
    // Seeding stores five entries; the token, the subscription token, the cached account and the
    // password go, and the e-mail remains.
    EXPECT_EQ(store_->items().size(), 1u);
    EXPECT_TRUE(store_->items().count(key::kUserEmail));
    EXPECT_TRUE(contains(coordinator_->calls, "retry")) << "a restore that ends signed out replays";
}

struct UnreachableCase {
    const char* name;
    // Blanks the token inside the cached account only; the separately stored token stays, so the
    // check is still attempted.
    bool cachedTokenEmpty;
};

class UnreachableRestoreTest : public AuthSessionTest,
                               public ::testing::WithParamInterface<UnreachableCase> {};

// Closes both candidate endpoints so that the check fails on the network and not by a rejection. A
// network failure leaves the stored token alone, and the cached account then decides between
// offline mode and signed out.
TEST_P(UnreachableRestoreTest, FallsBackToTheCachedAccountOnlyWhenItHasAToken) {
    globalIpv6_ = true;
    const UserModel stored = seedStoredSession();
    // Just the jwtToken field of the cached JSON is replaced. The kJwtToken entry is untouched,
    // which is why both cases share the trail up to the last step.
    if (GetParam().cachedTokenEmpty) {
        Json cached = stored.toJson();
        cached["jwtToken"] = "";
        store_->items()[key::kCachedUser] = QString::fromStdString(cached.dump());
    }
    // Both are closed after seeding, which still had to reach the service. The third endpoint
    // stays open, but nothing in the store names it, so it does not appear in the trail.
    service_.endpoint().close();
    v6Server_->close();
    run(notifier()->restoreSession());

    // Each endpoint gets its own lookup and its own failed check, while the token is read once:
    // seven codes, and "offline" as the eighth when the cached account can be used.
    std::vector<std::string> expected{"EP:v4", kDohOk, kJwtOk, kCheckNet, "alt:v6", kDohOk, kCheckNet};
    if (!GetParam().cachedTokenEmpty) expected.push_back("offline");
    EXPECT_EQ(trail(), expected);
    EXPECT_TRUE(client_->cachedAddresses("localhost").empty()) << "the failed host is resolved anew";
    EXPECT_EQ(store_->items()[key::kJwtToken], stored.jwtToken()) << "the stored token stays";
    if (GetParam().cachedTokenEmpty) {
        EXPECT_FALSE(account());
        EXPECT_FALSE(notifier()->isOffline());
    } else {
        ASSERT_TRUE(account());
        EXPECT_TRUE(notifier()->isOffline());
        EXPECT_TRUE(facts()->offline);
        // Offline mode still hands the stored token to the client, so the client holds the same
        // token as the store.
        EXPECT_EQ(client_->token(), stored.jwtToken());
        EXPECT_EQ(coordinator_->calls.back(), "resolved:" + stored.sid().toStdString() + ":1");
    }
}

// The case name becomes the suffix of the test name, so it must be unique and made of characters
// that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, UnreachableRestoreTest,
                         ::testing::Values(UnreachableCase{"CachedAccount", false},
                                           UnreachableCase{"CachedAccountWithoutToken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing here can sign in: there is an e-mail but neither token nor password. That ends signed
// out like a refusal does, yet the two stored entries stay, because no stored session was turned
// down.
TEST_F(RestoreTest, WithoutTokenOrPasswordSignsOutAndClearsNothing) {
    store_->items()[key::kUserEmail] = email();
    store_->items()[key::kCachedNodes] = QStringLiteral("[]");
    run(notifier()->restoreSession());

    EXPECT_FALSE(account());
    EXPECT_EQ(trail(), (std::vector<std::string>{"EP:v4", kDohOk, "JWT\u2013", "noCreds"}));
    EXPECT_EQ(store_->items().size(), 2u);
    // The whole log is compared, so order and repeats count. "-" stands for no account, and the
    // cleanup entry is what sets this outcome apart from a restore that fails on the store.
    EXPECT_EQ(coordinator_->calls,
              (std::vector<std::string>{"resolving", "cleanup:-:signed_out", "resolved:-:0",
                                        "resolved:-:0", "retry"}));
}

// The restore's own steps fail on the secure store: a failure of the restore, not an answer
// about the account.
struct BrokenStoreCase {
    const char* name;
    bool storedToken;  // else only the saved credentials
    std::optional<::zorv::testing::MemorySecureStorage::Op> failingOp;
    std::optional<const char*> failingKey;
};

// Googletest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BrokenStoreCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenStoreRestoreTest : public AuthSessionTest,
                               public ::testing::WithParamInterface<BrokenStoreCase> {};

TEST_P(BrokenStoreRestoreTest, SettlesSignedOutWithoutCleanupAndKeepsTheStore) {
    const BrokenStoreCase& c = GetParam();
    seedStoredSession();
    // Without a stored token the restore has to turn to the saved credentials, which is how the
    // case with the unreadable password reaches its failing read.
    if (!c.storedToken) store_->items().erase(key::kJwtToken);
    // This is a copy, taken after the erase and before the failures are set, so it holds exactly
    // what the restore starts from.
    const auto before = store_->items();
    std::optional<QString> failingKey;
    if (c.failingKey) failingKey = QString::fromLatin1(*c.failingKey);
    store_->failWith("secure_storage_unavailable", c.failingOp, failingKey);

    // The error must reach the caller. ADD_FAILURE runs only when nothing was thrown, and as it is
    // not fatal the checks below still run.
    try {
        run(notifier()->restoreSession());
        ADD_FAILURE() << "the restore's own failure is passed on";
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), "secure_storage_unavailable");
    }

    // The task ended with an exception, but the published state must not stay loading, or whatever
    // waits for it would never see an answer.
    EXPECT_FALSE(isLoading());
    EXPECT_FALSE(account());
    EXPECT_EQ(coordinator_->calls,
              (std::vector<std::string>{"resolving", "resolved:-:0", "resolved:-:0", "retry"}))
        << "settled, and the journal replayed, but no sign-out cleanup";
    store_->clearFailures();
    EXPECT_EQ(store_->items(), before);
}

// With only writes failing, the token can still be read and checked, so the failure comes when the
// result is stored. The last row fails one read, that of the password.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenStoreRestoreTest,
    ::testing::Values(
        BrokenStoreCase{"StoreUnavailable", true, std::nullopt, std::nullopt},
        BrokenStoreCase{"CheckedAccountCannotBeCached", true,
                        ::zorv::testing::MemorySecureStorage::Op::Write, std::nullopt},
        BrokenStoreCase{"SavedPasswordUnreadable", false,
                        ::zorv::testing::MemorySecureStorage::Op::Read, key::kUserPassword}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored assigned endpoint is used only in the form a request may safely go to.
struct StoredEndpointCase {
    const char* name;
    const char* stored;  // "{assigned}" stands for the ::1 endpoint's host and port
    bool used;
};

class StoredEndpointTest : public AuthSessionTest,
                           public ::testing::WithParamInterface<StoredEndpointCase> {};

TEST_P(StoredEndpointTest, OnlyHttpsWithoutPathIsUsed) {
    seedStoredSession();
    const std::string hostPort = assignedEndpoint().substr(std::string("https://").size());
    std::string stored = GetParam().stored;
    stored.replace(stored.find("{assigned}"), 10, hostPort);
    store_->items()[key::kAssignedApiEndpoint] = QString::fromStdString(stored);
    run(notifier()->restoreSession());

    ASSERT_TRUE(account());
    EXPECT_EQ(trail().front(), GetParam().used ? "EP:assigned" : "EP:v4");
    // The value without a scheme must also end up as the full https URL. A value that is turned
    // down leaves the default endpoint in use, and the restore still succeeds there.
    EXPECT_EQ(client_->baseUrl(), GetParam().used ? assignedEndpoint() : defaultEndpoint());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredEndpointTest,
    ::testing::Values(StoredEndpointCase{"Https", "https://{assigned}", true},
                      StoredEndpointCase{"WithoutScheme", "{assigned}", true},
                      StoredEndpointCase{"PlainHttp", "http://{assigned}", false},
                      StoredEndpointCase{"WithPath", "https://{assigned}/api", false},
                      StoredEndpointCase{"OtherScheme", "ftp://{assigned}", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct AssignedReplyCase {
    const char* name;
    bool plainHttp;
};

class AssignedReplyTest : public AuthSessionTest,
                          public ::testing::WithParamInterface<AssignedReplyCase> {};

// The service names an endpoint in its reply during the restore. Either way the account is
// restored; only whether the endpoint is kept in the store depends on its scheme.
TEST_P(AssignedReplyTest, AnEndpointTheServiceNamesIsStoredOnlyWhenSafe) {
    seedStoredSession();
    const std::string hostPort = assignedEndpoint().substr(std::string("https://").size());
    const std::string named = (GetParam().plainHttp ? "http://" : "https://") + hostPort;
    service_.service().setFaults({.assignedApiEndpoint = named});
    run(notifier()->restoreSession());

    ASSERT_TRUE(account());
    if (GetParam().plainHttp) {
        // Uses count() because operator[] would insert an empty entry for a missing key and so
        // change the store being checked.
        EXPECT_FALSE(store_->items().count(key::kAssignedApiEndpoint));
    } else {
        EXPECT_EQ(store_->items()[key::kAssignedApiEndpoint].toStdString(), named);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AssignedReplyTest,
                         ::testing::Values(AssignedReplyCase{"Https", false},
                                           AssignedReplyCase{"PlainHttp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restore held past its limit: the resolver warm-up of its first endpoint does not answer.
class SlowRestoreTest : public AuthSessionTest {
protected:
    // Leaves the notifier offline with the cached account while the restore's first lookup is
    // still held. It returns void because the ASSERT macros return from the function they stand
    // in.
    void restorePastTheLimit() {
        seedStoredSession();
        // Set after seeding, so a lookup made by the seeding sign-in is not the one that is held.
        resolver_.holdNext = 1;
        // A QCoro task starts running when it is called, so the restore is under way before anyone
        // awaits it.
        restore_ = std::make_unique<QCoro::Task<void>>(notifier()->restoreSession());
        // The clock may move only once the restore is waiting in the lookup; moving it sooner
        // would not test a restore stuck at this point.
        ASSERT_TRUE(pumpUntil([&] { return !resolver_.held.empty(); }));
        clock_->advance(kRestoreLimit);
        run(std::move(*restore_));
        // There is no DoH code, because the lookup has not answered when the limit strikes.
        EXPECT_EQ(trail(), (std::vector<std::string>{"EP:v4", kLimit, "offline"}));
        EXPECT_TRUE(notifier()->isOffline());
        EXPECT_TRUE(facts()->timeout);
        EXPECT_TRUE(facts()->offline);
        ASSERT_TRUE(account());
    }

    std::unique_ptr<QCoro::Task<void>> restore_;
};

TEST_F(SlowRestoreTest, LateCheckedAccountReplacesTheOfflineOne) {
    restorePastTheLimit();
    // Answers the held lookup, and the restore goes on behind the offline account until its check
    // succeeds.
    resolver_.release();
    ASSERT_TRUE(pumpUntil([&] { return !notifier()->isOffline(); }));
    ASSERT_TRUE(account());
    EXPECT_EQ(trail().back(), kCheckOk);
    ASSERT_TRUE(pumpUntil([&] { return contains(requests(), "POST /users/report"); }));
    const auto report = *service_.service().lastClientReport();
    // The report tells how the launch went, so both flags stay true although the notifier is
    // online again by now.
    EXPECT_EQ(report["offline"], true);
    EXPECT_EQ(report["timeout"], true);
}

TEST_F(SlowRestoreTest, ManualLoginAfterTheFallbackIsNotOverridden) {
    restorePastTheLimit();
    host::account::AccountRecord other = host::account::makeAccount(
        "other@zorv.test", host::account::AccountVariant::Active, std::chrono::system_clock::now(), {});
    service_.service().addAccount(other, "other-password");
    // Only one lookup was set to be held, so this sign-in gets its address at once while the
    // restore still waits.
    EXPECT_EQ(run(notifier()->login(QStringLiteral("other@zorv.test"), QStringLiteral("other-password"))),
              std::nullopt);
    ASSERT_TRUE(account());
    const QString otherToken = account()->jwtToken();

    resolver_.release();
    // The code in the trail shows that the held lookup was answered. Something that must not
    // happen cannot be waited for, so the loop then turns for another 50 ms to give a late
    // override the chance to show.
    ASSERT_TRUE(pumpUntil([&] { return contains(trail(), kDohOk); }));
    async::pumpEvents(std::chrono::milliseconds(50));
    ASSERT_TRUE(account());
    EXPECT_EQ(account()->email().toStdString(), "other@zorv.test");
    EXPECT_FALSE(notifier()->isOffline());
    EXPECT_EQ(store_->items()[key::kJwtToken], otherToken) << "the late restore cached nothing";
    EXPECT_EQ(client_->token(), otherToken);
}

}  // namespace
}  // namespace zorv::auth::testing
