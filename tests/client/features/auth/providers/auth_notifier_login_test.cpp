// Login, refresh, eligibility and expiry.

#include <algorithm>

#include "client/features/auth/repositories/auth_repository.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/coded_error.h"
#include "tests/client/features/auth/providers/auth_session_fixture.h"

namespace zorv::auth::testing {
namespace {

using namespace std::chrono_literals;
using host::account::AccountRecord;
using host::account::LoginRefusal;
namespace key = shared::secure_key;

// The trace records of one phase and status as "attempt:cause".
std::vector<std::string> traced(const std::vector<Json>& records, const std::string& phase,
                                const std::string& status) {
    // Keeps the order of the records. A missing attempt reads as -1 and a missing cause as an
    // empty string, so an incomplete record shows up in the comparison instead of throwing.
    std::vector<std::string> out;
    for (const Json& record : records) {
        if (record.value("phase", "") != phase || record.value("status", "") != status) continue;
        out.push_back(std::to_string(record.value("attempt", -1)) + ":" + record.value("cause", ""));
    }
    return out;
}

// Lets a test require one stage record without fixing the rest of the list.
std::size_t count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

using LoginTest = AuthSessionTest;

TEST_F(LoginTest, SuccessStoresTheCredentialsAppliesTheLanguageAndPublishes) {
    // Upper case on purpose: the locale read back below must be the normal form "ja-JP".
    changeDemoAccount([](AccountRecord& record) { record.lang = "JA-JP"; });
    EXPECT_EQ(run(notifier()->login(email(), password())), std::nullopt);

    // Stops here if nothing was published, since the account is dereferenced from the next line
    // on.
    ASSERT_TRUE(account());
    const std::string sid = account()->sid().toStdString();
    auto& items = store_->items();
    EXPECT_EQ(items[key::kJwtToken], account()->jwtToken());
    EXPECT_EQ(items[key::kSubToken], account()->token());
    EXPECT_EQ(items[key::kUserEmail], email());
    EXPECT_EQ(items[key::kUserPassword], password());
    EXPECT_TRUE(items.count(key::kCachedUser));
    EXPECT_EQ(container_->read(l10n::localeProvider).tag(), QStringLiteral("ja-JP"));
    EXPECT_EQ(preferences_->getString(QStringLiteral("user_platform")), QStringLiteral("velmarsh"));
    // The whole list is compared, so an additional call or a changed order fails too: the
    // transition comes before the resolved report, and the retry comes last.
    EXPECT_EQ(coordinator_->calls, (std::vector<std::string>{"resolving", "transition:" + sid + ":1:-:1",
                                                            "resolved:" + sid + ":1", "retry"}));
    EXPECT_EQ(traced(traceRecords_, "login_result", "completed"),
              (std::vector<std::string>{"1:login_succeeded"}));
    EXPECT_EQ(stageRecords(), (std::vector<std::string>{"login:started", "session:authenticated"}));
}

TEST_F(LoginTest, RefusedFirstEndpointFallsBackToTheNext) {
    // Gives the login a second endpoint to move on to; closing the first one makes its connection
    // fail.
    globalIpv6_ = true;
    service_.endpoint().close();
    EXPECT_EQ(run(notifier()->login(email(), password())), std::nullopt);

    ASSERT_TRUE(account());
    // The client stays on the endpoint that worked, so later requests do not start at the closed
    // one.
    EXPECT_EQ(client_->baseUrl(), v6Endpoint());
    // The fallback is recorded under the attempt that failed, 1, while the login result below
    // carries the attempt that succeeded, 2.
    EXPECT_EQ(traced(traceRecords_, "endpoint_fallback", "completed"),
              (std::vector<std::string>{"1:connection_error_retry"}));
    EXPECT_EQ(traced(traceRecords_, "login_result", "completed"),
              (std::vector<std::string>{"2:login_succeeded"}));
    // The failed attempt leaves its own stage record even though the login as a whole succeeds.
    EXPECT_EQ(count(stageRecords(), "login:failed:auth_failure"), 1u);
}

// One way for the service to turn a login down, and the message key that login must return for it.
// The refusal is planted in the account record; the flags instead spoil the server's answer, the
// password or the e-mail.
struct RefusalCase {
    const char* name;
    std::optional<LoginRefusal> refusal;
    bool serverError;
    bool wrongPassword;
    bool unknownEmail;
    const char* key;
};

class LoginRefusalTest : public AuthSessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LoginRefusalTest, AnswerOfTheServiceEndsTheLoginOnTheFirstEndpoint) {
    // A second endpoint must be available, or the check below that no fallback started would prove
    // nothing.
    globalIpv6_ = true;
    if (const auto refusal = GetParam().refusal) {
        changeDemoAccount([refusal](AccountRecord& record) { record.loginRefusal = *refusal; });
    }
    // A 500 is still an answer from the service, so unlike a closed endpoint it does not lead to
    // the next one.
    if (GetParam().serverError) service_.endpoint().setFaults({.serverErrorStatus = 500});
    const QString login = GetParam().unknownEmail ? QStringLiteral("nobody@zorv.test") : email();
    const QString secret = GetParam().wrongPassword ? QStringLiteral("not-it") : password();
    // Refusals come back as a value from login; they are not thrown.
    EXPECT_EQ(run(notifier()->login(login, secret)), std::string(GetParam().key));

    EXPECT_FALSE(account());
    EXPECT_FALSE(isLoading());
    // Looks for "started" and not "completed", so a fallback that began and then failed would be
    // noticed as well.
    EXPECT_TRUE(traced(traceRecords_, "endpoint_fallback", "started").empty());
    EXPECT_EQ(traced(traceRecords_, "publish_signed_out", "completed"),
              (std::vector<std::string>{"1:cleanup_requested"}));
    EXPECT_EQ(count(stageRecords(), "login:failed:auth_failure"), 1u);
    EXPECT_EQ(coordinator_->callsStartingWith("cleanup"),
              (std::vector<std::string>{"cleanup:-:signed_out"}));
    // A refused first login leaves nothing behind, not even the e-mail that a rejected refresh
    // keeps.
    EXPECT_TRUE(store_->items().empty());
}

// Distinct causes may share a key: a disabled and a refund-locked account both give
// err_contact_support. The trailing lambda names the tests after the rows, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, LoginRefusalTest,
    ::testing::Values(
        RefusalCase{"WrongPassword", std::nullopt, false, true, false, "err_wrong_password"},
        RefusalCase{"NoAccount", std::nullopt, false, false, true, "err_no_account"},
        RefusalCase{"NotVerified", LoginRefusal::EmailNotVerified, false, false, false,
                    "err_not_verified"},
        RefusalCase{"Disabled", LoginRefusal::AccountDisabled, false, false, false,
                    "err_contact_support"},
        RefusalCase{"RefundLocked", LoginRefusal::RefundLocked, false, false, false,
                    "err_contact_support"},
        RefusalCase{"ServerError", std::nullopt, true, false, false, "err_generic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, WarmUpThatRaisesEndsSignedOutBeforeThePassingOn) {
    // Holds the resolver's answer back so that the test can fail it while the login is still under
    // way.
    resolver_.holdNext = 1;
    auto signingIn = notifier()->login(email(), password());
    // The login has to reach the resolver first; before that the held list is empty and front()
    // has nothing to return.
    ASSERT_TRUE(pumpUntil([&] { return !resolver_.held.empty(); }));
    resolver_.held.front().completeError(CodedError("resolver_failed"));

    try {
        // The error must come out of run. A normal return reaches ADD_FAILURE, which records the
        // failure and lets the state checks below still run.
        run(std::move(signingIn));
        ADD_FAILURE() << "a failure outside the per-endpoint steps is passed on";
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), "resolver_failed");
    }

    EXPECT_FALSE(isLoading());
    EXPECT_FALSE(account());
    // Cleanup precedes the resolved report, and there is neither a transition nor a retry, since
    // no account was ever published.
    EXPECT_EQ(coordinator_->calls,
              (std::vector<std::string>{"resolving", "cleanup:-:signed_out", "resolved:-:0"}));
    EXPECT_EQ(traced(traceRecords_, "publish_signed_out", "completed"),
              (std::vector<std::string>{"1:cleanup_requested"}));
}

TEST_F(LoginTest, ClientReportIsTheDeviceFactsWithTheStartUpFactsWinning) {
    // "endpoint" is in both sets of facts and must lose its device value, while "os" and
    // "platform" must arrive unchanged.
    deviceInfo_ = {{"os", "macos"}, {"endpoint", "device-value"}, {"platform", "macos-universal"}};
    run(notifier()->login(email(), password()));

    const Json report = *service_.service().lastClientReport();
    // Compares the complete object, so a key that should not be sent fails the test just as a
    // missing one does.
    EXPECT_EQ(report, (Json{{"os", "macos"},
                            {"endpoint", "localhost"},
                            {"platform", "macos-universal"},
                            {"offline", false},
                            {"timeout", false}}));
}

// Two ways for a refresh to fail, of which only the rejected token may end the session.
struct RefreshCase {
    const char* name;
    bool revokeToken;  // else the service answers 500
    bool signedOut;
};

class RefreshTest : public AuthSessionTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, OnlyARejectedTokenChangesTheState) {
    run(notifier()->login(email(), password()));
    // Taken before the fault is set, to show that a failed refresh leaves the published account
    // equal in every compared field.
    const auto before = account();
    if (GetParam().revokeToken) {
        // Revoked after the login, so the client holds a token that the service used to accept.
        service_.service().revokeTokens();
    } else {
        service_.endpoint().setFaults({.serverErrorStatus = 500});
    }
    run(notifier()->refresh());

    EXPECT_EQ(account().has_value(), !GetParam().signedOut);
    if (GetParam().signedOut) {
        // Login stored five items: the JWT, the subscription token, the e-mail, the password and
        // the cached user. Sign-out has to remove the other four.
        EXPECT_EQ(store_->items().size(), 1u) << "only the e-mail is left";
        EXPECT_FALSE(client_->token());
    } else {
        EXPECT_EQ(account(), before);
        // With a server error all five stay, so the session can still be restored later.
        EXPECT_EQ(store_->items().size(), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshTest,
                         ::testing::Values(RefreshCase{"Unauthorized", true, true},
                                           RefreshCase{"ServerError", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- eligibility and expiry ----------------------------------------------------------------

struct EligibilityCase {
    const char* name;
    std::optional<std::chrono::microseconds> expiryFromNow;
    bool enabled;
    bool eligible;
};

// Needs no session fixture, because the rule is a static function that gets the record and the
// time as arguments.
class EligibilityTest : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(EligibilityTest, NeedsAnExpiryStrictlyAheadAndNoBlock) {
    // The real clock is fine here: the same reading builds the expiry and is passed to the rule,
    // so time that passes in between has no effect.
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    UserModel::Fields fields;
    fields.sid = QStringLiteral("s");
    fields.type = QStringLiteral("paid");
    fields.enabled = GetParam().enabled;
    if (GetParam().expiryFromNow) fields.expireDate = AccountDateTime{now + *GetParam().expiryFromNow};
    EXPECT_EQ(AuthNotifier::isRuntimeEligible(UserModel(fields), now), GetParam().eligible);
}

// An expiry equal to now is already not eligible, although UserModel::isExpired is still false at
// that instant; one microsecond later is enough. The disabled row has an hour left, so the flag
// alone decides it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EligibilityTest,
    ::testing::Values(EligibilityCase{"ExpiresNow", std::chrono::microseconds{0}, true, false},
                      EligibilityCase{"ExpiresNextMicrosecond", std::chrono::microseconds{1}, true, true},
                      EligibilityCase{"Expired", std::chrono::microseconds{-1}, true, false},
                      EligibilityCase{"NoExpiry", std::nullopt, true, false},
                      EligibilityCase{"Disabled", std::chrono::hours{1}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExpiryCase {
    const char* name;
    async::Duration ahead;
};

class ExpiryFixture : public AuthSessionTest {
protected:
    // Signs in an account that expires `ahead` from now; returns its id.
    std::string signInExpiringIn(async::Duration ahead) {
        // Cutting to whole seconds can move the expiry up to just under a second earlier, never
        // later. With the clock at 10.4 s and a span of 60 s it falls at 70 s, not 70.4 s.
        const auto expiry = std::chrono::floor<std::chrono::seconds>(clock_->wallNow() + ahead);
        changeDemoAccount([expiry](AccountRecord& record) { record.expireDate = expiry; });
        run(notifier()->login(email(), password()));
        // Drops the calls made by the login, so that a test sees just what the expiry causes.
        coordinator_->calls.clear();
        return account()->sid().toStdString();
    }
    // The calls expected when a signed-in account stops being eligible. Their order is the reverse
    // of a login: the resolved report, now with 0, comes before the transition.
    static std::vector<std::string> lapse(const std::string& sid) {
        return {"resolved:" + sid + ":0", "transition:" + sid + ":0:" + sid + ":1"};
    }
};

class ExpiryTest : public ExpiryFixture, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ExpiryTest, FiresAtTheExpiryAndNeverBefore) {
    const std::string sid = signInExpiringIn(GetParam().ahead);
    // One second short is still before the expiry despite the cut to whole seconds; in the example
    // of 10.4 s plus 60 s this stops at 69.4 s, and the next step reaches 70.4 s.
    clock_->advance(GetParam().ahead - 1s);
    EXPECT_TRUE(coordinator_->calls.empty());
    clock_->advance(1s);
    EXPECT_EQ(coordinator_->calls, lapse(sid));
    EXPECT_TRUE(account()) << "the account stays published";
}

// Ninety days are 7,776,000,000 ms, more than a signed 32-bit count can hold (about 24.8 days), so
// the long span also covers delays beyond that limit.
INSTANTIATE_TEST_SUITE_P(Spans, ExpiryTest,
                         ::testing::Values(ExpiryCase{"OneMinute", 1min},
                                           ExpiryCase{"NinetyDays", std::chrono::hours{24 * 90}}),
                         [](const auto& info) { return std::string(info.param.name); });

using ExpiryTimerTest = ExpiryFixture;

TEST_F(ExpiryTimerTest, ResumeAfterTheExpiryRunsTheNotEligibleStep) {
    const std::string sid = signInExpiringIn(1min);
    lifecycle_->report(sys::LifecycleState::Resumed);
    EXPECT_TRUE(coordinator_->calls.empty()) << "still eligible";
    // Moves the wall time without making the pending expiry timer fire, as the empty list after
    // Inactive shows. Only the Resumed report then leads to the check.
    clock_->setWall(clock_->wallNow() + 2min);  // the machine slept past the expiry
    lifecycle_->report(sys::LifecycleState::Inactive);
    EXPECT_TRUE(coordinator_->calls.empty());
    lifecycle_->report(sys::LifecycleState::Resumed);
    EXPECT_EQ(coordinator_->calls, lapse(sid));
}

TEST_F(ExpiryTimerTest, RefreshWithALaterExpiryReplacesTheTimer) {
    // The service has the account until an hour from now; the cached copy says one minute, and
    // the first endpoint fails, so the restore publishes the cached copy offline.
    const auto later = std::chrono::floor<std::chrono::seconds>(clock_->wallNow() + 1h);
    // Must come before the session is seeded, so that the stored account starts out with the later
    // expiry and only its cached copy is changed below.
    changeDemoAccount([later](AccountRecord& record) { record.expireDate = later; });
    const UserModel stored = seedStoredSession();
    Json cached = stored.toJson();
    cached["expireDate"] = formatAccountDateTime(AccountDateTime{
        std::chrono::floor<std::chrono::microseconds>(clock_->wallNow() + 1min)});
    // Replaces the cached user alone; the other seeded items stay, and the refresh further down
    // needs them to reach the service.
    store_->items()[key::kCachedUser] = QString::fromStdString(cached.dump());
    service_.endpoint().setFaults({.serverErrorStatus = 500});
    run(notifier()->restoreSession());
    // The rest is meaningful only if the cached copy with the one-minute expiry was published, so
    // the test stops otherwise.
    ASSERT_TRUE(notifier()->isOffline());

    // Clears the fault, so the refresh gets the real record with its expiry an hour ahead.
    service_.endpoint().setFaults({});
    run(notifier()->refresh());
    EXPECT_FALSE(notifier()->isOffline());
    coordinator_->calls.clear();
    clock_->advance(1min);
    EXPECT_TRUE(coordinator_->calls.empty()) << "the one-minute timer is gone";
    // 1 min + 59 min make up the hour, and the later expiry was cut down to a whole second, so it
    // has been reached by now.
    clock_->advance(59min);
    EXPECT_EQ(coordinator_->calls, lapse(stored.sid().toStdString()));
}

// An empty lang stands for an account without a language, which differs from one whose language is
// not offered.
struct LocaleCase {
    const char* name;
    std::optional<const char*> lang;
    const char* tag;
};

class LocaleTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleTest, LanguageTagPicksTheInterfaceLanguage) {
    std::optional<QString> lang;
    if (GetParam().lang) lang = QString::fromUtf8(*GetParam().lang);
    EXPECT_EQ(AuthNotifier::localeForLanguage(lang).tag(), QString::fromLatin1(GetParam().tag));
}

// Matching ignores case but needs the whole tag: "JA-JP" becomes "ja-JP", while "ko-KR" is not
// shortened to "ko" and falls back to "en", as do unknown and absent languages.
INSTANTIATE_TEST_SUITE_P(
    Tags, LocaleTest,
    ::testing::Values(LocaleCase{"JapaneseUpperCase", "JA-JP", "ja-JP"},
                      LocaleCase{"ChineseTaiwan", "zh-tw", "zh-TW"},
                      LocaleCase{"ChineseChina", "zh-CN", "zh-CN"},
                      // Korean has no country: the saved tag must read "ko".
                      LocaleCase{"Korean", "ko", "ko"},
                      LocaleCase{"KoreanWithCountry", "ko-KR", "en"},
                      LocaleCase{"OutsideTheTable", "de", "en"},
                      LocaleCase{"Absent", std::nullopt, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::auth::testing
