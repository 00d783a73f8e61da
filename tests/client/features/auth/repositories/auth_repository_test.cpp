/*
 * Runs AuthRepository over real HTTPS requests to local servers and checks what callers depend on:
 * the decoded user, the bearer token left in the shared ApiClient, the text key for a failure and
 * the trace records. One fixture talks to an account service that holds accounts and checks
 * credentials; the other scripts single replies to reach malformed or unusual answers. Many tests
 * put a marker token such as "before" or "stale" in the client first, so that a later comparison
 * shows whether the operation replaced it.
 */
#include "client/features/auth/repositories/auth_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/async/run_task.h"
#include "platform/http/http_error.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

namespace zorv::auth {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using host::account::AccountVariant;
using host::account::LoginRefusal;
using testing::AccountServiceFixture;
using testing::HttpsTestServer;
using testing::HttpTestRoute;

constexpr std::chrono::milliseconds kTestLimit{15000};

// Table cases print as their names.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so this must stay in the namespace of the
// case structs. The constraint keeps it away from types that have no `name` member.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Key order matters here: the login reply test compares the whole request body as text, with os
// ahead of appVersion.
const Json kClientReport = {{"os", "linux"}, {"appVersion", "1.2.3"}};

// For tasks expected to succeed: an exception from the task leaves this function and fails the
// test.
template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), kTestLimit);
}

// The code of the failure of `task`, or "ok".
template <typename T>
std::string failureCode(QCoro::Task<T> task) {
    return testing::codeOfTask(std::move(task), kTestLimit);
}

// Keeps the exception itself, where failureCode gives only its code, because errorKey needs the
// error object. A task that succeeds yields null, which errorKey turns into "err_generic".
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
    try {
        async::runTask(std::move(task), kTestLimit);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

api::ApiClientDependencies dependenciesFor(const std::string& baseUrl, const std::string& caFile) {
    api::ApiClientDependencies deps;
    // The CA file is given twice, here with the endpoints and below in the options of the HTTP
    // client, so both carry the certificate authority of the local server.
    deps.endpoints = {baseUrl, "https://v6.zorv.test", caFile};
    http::HttpClientOptions options;
    options.trustedCaFile = caFile;
    deps.http = http::createHttpClient(options);
    // Gives a default-constructed recorder; tests that inspect the login trace pass their own to
    // login instead.
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    return deps;
}

// ---- against the account service stand-in ----------------------------------------------------

class AuthRepositoryServiceTest : public ::testing::Test {
protected:
    AuthRepositoryServiceTest()
        : client_(dependenciesFor(service_.baseUrl(), service_.caFile())), repository_(client_) {}

    // Besides returning the user, a successful login leaves its token in client_, which later
    // calls in the same test rely on.
    UserModel signIn() {
        return run(repository_.login(kClientReport, QString::fromStdString(service_.email()),
                                     QString::fromStdString(service_.password())));
    }
    std::size_t requestCount() { return service_.service().requests().size(); }

    // Members are built in declaration order, whatever the initializer list says. The service must
    // come first because client_ is built from its URL and CA file, and repository_ is built from
    // client_.
    AccountServiceFixture service_;
    api::ApiClient client_;
    AuthRepository repository_;
};

TEST_F(AuthRepositoryServiceTest, LoginTakesTheRepliedTokenAndTracesEveryStep) {
    std::vector<Json> records;
    auto trace = std::make_shared<diagnostics::AuthLoginDiagnostics>(
        [&records](diagnostics::DiagnosticEvent, const Json& data) { records.push_back(data); });

    // Set before the login so that the later comparison with the user's jwtToken proves a
    // replacement, not just a first assignment.
    client_.setToken(QStringLiteral("stale"));
    const UserModel user =
        run(repository_.login(kClientReport, QString::fromStdString(service_.email()),
                              QString::fromStdString(service_.password()), trace));

    EXPECT_EQ(user.email().toStdString(), service_.email());
    // The user carries two different tokens: this one comes from the account's subscription data,
    // while jwtToken is the bearer token for requests.
    EXPECT_EQ(user.token().toStdString(), service_.demoAccount().subscriptionToken);
    EXPECT_FALSE(user.jwtToken().isEmpty());
    EXPECT_EQ(client_.token(), user.jwtToken());
    EXPECT_EQ(service_.service().lastClientReport(), kClientReport);

    // Each record is flattened to "phase:status", so a single comparison covers the order, the
    // pairing of started with completed, and the absence of extra steps. The token is decoded
    // before the user.
    std::vector<std::string> steps;
    for (const Json& record : records) {
        steps.push_back(record["phase"].get<std::string>() + ":" +
                        record["status"].get<std::string>());
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"http_request:started", "http_request:completed",
                                        "response_decode:started", "response_decode:completed",
                                        "jwt_decode:started", "jwt_decode:completed",
                                        "user_decode:started", "user_decode:completed"}));
    // Index 1 is "http_request:completed", the second record in the sequence checked above.
    EXPECT_EQ(records.at(1)["httpStatus"], 200);
}

// A row causes its refusal in one of two ways: through `refusal`, stored on the account, or
// through wrong input chosen by the two flags while `refusal` stays None.
struct RefusalCase {
    const char* name;
    LoginRefusal refusal;
    bool wrongPassword;
    bool unknownEmail;
    const char* key;
};

class AuthRepositoryRefusalTest : public AuthRepositoryServiceTest,
                                  public ::testing::WithParamInterface<RefusalCase> {};

// The service's refusals reach the screen as their text keys; the login's trace stays in
// "http_request" for the caller to record the failure.
TEST_P(AuthRepositoryRefusalTest, MapsTheServiceAnswerToItsKey) {
    const RefusalCase& c = GetParam();
    auto record = service_.demoAccount();
    record.loginRefusal = c.refusal;
    // Registers the demo account's data again with this row's refusal, keeping the email and
    // password so that correct credentials still reach that refusal.
    service_.service().addAccount(record, service_.password());
    std::vector<Json> records;
    auto trace = std::make_shared<diagnostics::AuthLoginDiagnostics>(
        [&records](diagnostics::DiagnosticEvent, const Json& data) { records.push_back(data); });
    client_.setToken(QStringLiteral("before"));

    const auto error = failureOf(repository_.login(
        kClientReport,
        QString::fromStdString(c.unknownEmail ? "nobody@zorv.test" : service_.email()),
        QString::fromStdString(c.wrongPassword ? "not-the-password" : service_.password()), trace));

    EXPECT_EQ(AuthRepository::errorKey(error), c.key);
    // A refused login must leave the earlier token in place.
    EXPECT_EQ(client_.token(), QStringLiteral("before"));
    // An assertion rather than an expectation, since the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["phase"], "http_request");
    EXPECT_EQ(records[0]["status"], "started");
}

// Keys are coarser than refusals: a disabled account and a refund lock both end in
// "err_contact_support".
INSTANTIATE_TEST_SUITE_P(
    Refusals, AuthRepositoryRefusalTest,
    ::testing::Values(
        RefusalCase{"WrongPassword", LoginRefusal::None, true, false, "err_wrong_password"},
        RefusalCase{"NoAccount", LoginRefusal::None, false, true, "err_no_account"},
        RefusalCase{"NotVerified", LoginRefusal::EmailNotVerified, false, false,
                    "err_not_verified"},
        RefusalCase{"Disabled", LoginRefusal::AccountDisabled, false, false, "err_contact_support"},
        RefusalCase{"RefundLocked", LoginRefusal::RefundLocked, false, false,
                    "err_contact_support"}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent `sent` and an empty one are separate cases: the first leaves the endpoint out of the
// result, the second must arrive as a present but empty string.
struct AssignedCase {
    const char* name;
    std::optional<std::string> sent;
};

class AuthRepositoryAssignedEndpointTest : public AuthRepositoryServiceTest,
                                           public ::testing::WithParamInterface<AssignedCase> {};

TEST_P(AuthRepositoryAssignedEndpointTest, SessionCheckKeepsTheEndpointAsSent) {
    const QString token = signIn().jwtToken();
    host::account::AccountFaults faults;
    faults.assignedApiEndpoint = GetParam().sent;
    service_.service().setFaults(faults);
    // signIn left this same token in the client. Clearing it means the check after getUser can
    // pass only if getUser sets the token itself.
    client_.clearToken();

    const GetUserResult result = run(repository_.getUser(token));

    EXPECT_EQ(result.user.email().toStdString(), service_.email());
    EXPECT_EQ(result.user.jwtToken(), token);
    EXPECT_EQ(client_.token(), token);
    // Stops the test when presence differs, because the comparison below dereferences the result.
    ASSERT_EQ(result.assignedApiEndpoint.has_value(), GetParam().sent.has_value());
    if (GetParam().sent) {
        EXPECT_EQ(result.assignedApiEndpoint->toStdString(), *GetParam().sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, AuthRepositoryAssignedEndpointTest,
                         ::testing::Values(AssignedCase{"Absent", std::nullopt},
                                           AssignedCase{"Empty", ""},
                                           AssignedCase{"Named", "https://assigned.zorv.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Operations that take a token use it for their own request and leave it set for every later
// request; a stale token set beforehand would be refused by the service.
TEST_F(AuthRepositoryServiceTest, ReportAndTrafficResetLeaveTheirTokenSet) {
    const QString token = signIn().jwtToken();

    client_.setToken(QStringLiteral("stale"));
    run(repository_.report(kClientReport, token));
    EXPECT_EQ(client_.token(), token);

    // Made stale again because report has just left a valid token behind, and resetUserTraffic
    // could otherwise succeed on that one.
    client_.setToken(QStringLiteral("stale"));
    run(repository_.resetUserTraffic(token));
    EXPECT_EQ(client_.token(), token);

    // The token left set carries a later request that takes none.
    run(repository_.updateLocale(QStringLiteral("ko")));
    const auto requests = service_.service().requests();
    // Guards the back() calls, which are undefined on an empty vector.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/users/updatelocale");
    EXPECT_EQ(requests.back().status, 200);
}

TEST_F(AuthRepositoryServiceTest, DeleteUsesTheCurrentTokenAndMapsAWrongPassword) {
    signIn();
    // deleteAccount takes no token, so it depends on the one signIn left in the client. The
    // refused attempt must keep the account, which the count of 1 shows before the correct
    // password brings it to 0.
    const auto refused = failureOf(repository_.deleteAccount(QStringLiteral("not-the-password")));
    EXPECT_EQ(AuthRepository::errorKey(refused), "err_wrong_password");
    EXPECT_EQ(service_.service().accountCount(), 1u);

    run(repository_.deleteAccount(QString::fromStdString(service_.password())));
    EXPECT_EQ(service_.service().accountCount(), 0u);
}

TEST_F(AuthRepositoryServiceTest, UnknownLanguageFailsWithoutARequest) {
    signIn();
    const std::size_t before = requestCount();
    // Matching is exact: another case ("EN"), an underscore form ("zh_cn") and an empty string are
    // refused just like a language outside the list.
    for (const char* lang : {"fr", "EN", "zh_cn", ""}) {
        SCOPED_TRACE(lang);
        EXPECT_EQ(failureCode(repository_.updateLocale(QString::fromUtf8(lang))),
                  "invalid_language");
    }
    // The unchanged count shows that the refusals came from the repository itself, before any
    // request was sent.
    EXPECT_EQ(requestCount(), before);
    // Walks the list of accepted languages, so an entry added to it is tested against the service
    // without a change here.
    for (const char* lang : kServiceLanguages) {
        SCOPED_TRACE(lang);
        EXPECT_EQ(failureCode(repository_.updateLocale(QString::fromUtf8(lang))), "ok");
    }
}

// ---- replies the stand-in never makes, from a scripted server ----------------------------------

class AuthRepositoryScriptedTest : public ::testing::Test {
protected:
    AuthRepositoryScriptedTest()
        : client_(dependenciesFor(server_.url(""), testing::testCertificates().caCertPath)),
          repository_(client_) {}

    // The credentials are arbitrary, since the scripted route answers the same whatever the body
    // holds.
    std::exception_ptr loginFailure() {
        return failureOf(
            repository_.login(kClientReport, QStringLiteral("a@zorv.test"), QStringLiteral("pw")));
    }

    // Declared before client_ for the same reason as in the service fixture: the client's
    // dependencies are built from this server's URL.
    HttpsTestServer server_;
    api::ApiClient client_;
    AuthRepository repository_;
};

struct ErrorBodyCase {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
    const char* key;
};

class AuthRepositoryErrorKeyTest : public AuthRepositoryScriptedTest,
                                   public ::testing::WithParamInterface<ErrorBodyCase> {};

TEST_P(AuthRepositoryErrorKeyTest, ComparesTheTrimmedTextBodyExactly) {
    const ErrorBodyCase& c = GetParam();
    server_.setRoute("/users/login",
                     HttpTestRoute::respond(c.status, c.body, {{"Content-Type", c.contentType}}));
    EXPECT_EQ(AuthRepository::errorKey(loginFailure()), c.key);
}

// Surrounding whitespace is dropped, so " WRONG_PASSWORD\n" matches, but letter case and extra
// characters count. A JSON string is compared by its decoded content, so the quoted "NO_ACCOUNT"
// matches, while an object holding a known word does not. Known words are found under both 400 and
// 403, and in text/html as well as text/plain.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AuthRepositoryErrorKeyTest,
    ::testing::Values(
        ErrorBodyCase{"PaddedWrongPassword", 400, "text/plain", " WRONG_PASSWORD\n",
                      "err_wrong_password"},
        ErrorBodyCase{"NoAccount", 400, "text/plain", "NO_ACCOUNT", "err_no_account"},
        ErrorBodyCase{"NotVerified", 403, "text/plain", "\temail not verified ",
                      "err_not_verified"},
        ErrorBodyCase{"Disabled", 403, "text/plain", "ACCOUNT_DISABLED", "err_contact_support"},
        ErrorBodyCase{"RefundLocked", 403, "text/html", "REFUND_LOCKED\r\n", "err_contact_support"},
        ErrorBodyCase{"LowerCase", 400, "text/plain", "wrong_password", "err_generic"},
        ErrorBodyCase{"LongerText", 400, "text/plain", "WRONG_PASSWORD!", "err_generic"},
        ErrorBodyCase{"JsonObject", 400, "application/json", R"({"error":"WRONG_PASSWORD"})",
                      "err_generic"},
        ErrorBodyCase{"JsonText", 400, "application/json; charset=utf-8", R"("NO_ACCOUNT")",
                      "err_no_account"},
        ErrorBodyCase{"ServerError", 500, "text/plain", "server_error", "err_generic"},
        ErrorBodyCase{"EmptyBody", 401, "text/plain", "", "err_generic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthRepositoryErrorKey, FailuresWithoutAResponseAreGeneric) {
    const auto of = [](auto error) { return std::make_exception_ptr(error); };
    EXPECT_EQ(AuthRepository::errorKey(nullptr), "err_generic");
    EXPECT_EQ(AuthRepository::errorKey(of(http::HttpError(http::HttpErrorKind::ConnectTimeout))),
              "err_generic");
    EXPECT_EQ(AuthRepository::errorKey(of(json::JsonError(json::kWrongType))), "err_generic");
    // The message equals a word the service uses, yet the key stays generic: only the body of a
    // response is compared, not an exception's text.
    EXPECT_EQ(AuthRepository::errorKey(of(std::runtime_error("WRONG_PASSWORD"))), "err_generic");
}

struct ReplyCase {
    const char* name;
    const char* contentType;
    const char* body;
    const char* code;  // "ok" for a reply that decodes
};

class AuthRepositoryLoginReplyTest : public AuthRepositoryScriptedTest,
                                     public ::testing::WithParamInterface<ReplyCase> {};

// Only a reply that decodes as a whole replaces the bearer token.
TEST_P(AuthRepositoryLoginReplyTest, ReplacesTheTokenOnlyForACompleteReply) {
    const ReplyCase& c = GetParam();
    // The status is 200 in every row, so a failure can come only from decoding the reply.
    server_.setRoute("/users/login",
                     HttpTestRoute::respond(200, c.body, {{"Content-Type", c.contentType}}));
    client_.setToken(QStringLiteral("before"));

    const std::string code = failureCode(
        repository_.login(kClientReport, QStringLiteral("a@zorv.test"), QStringLiteral("pw")));

    EXPECT_EQ(code, c.code);
    // The "ok" row's reply carries the token "fresh"; in the other rows the marker must survive,
    // even where the reply held a usable token.
    EXPECT_EQ(client_.token(), code == "ok" ? QStringLiteral("fresh") : QStringLiteral("before"));
    // Whatever token was set went out with the login.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer before");
    // Compared as text, which fixes the key order email, password, client and shows that the
    // report is nested unchanged under "client".
    EXPECT_EQ(
        server_.requests()[0].body,
        R"({"email":"a@zorv.test","password":"pw","client":{"os":"linux","appVersion":"1.2.3"}})");
}

// Several rows hold a good token beside a bad user, such as "enabled" given as a string, to show
// that the token isn't stored before the user decodes. TextReply has a valid JSON body, but sent
// as text/plain it isn't taken as an object and fails as a wrong type. Only "{" fails in parsing
// itself and gives "json_malformed".
INSTANTIATE_TEST_SUITE_P(
    Replies, AuthRepositoryLoginReplyTest,
    ::testing::Values(
        ReplyCase{"Complete", "application/json", R"({"token":"fresh","user":{"email":"a"}})",
                  "ok"},
        ReplyCase{"WithoutToken", "application/json", R"({"user":{"email":"a"}})",
                  "json_wrong_type"},
        ReplyCase{"NumericToken", "application/json", R"({"token":7,"user":{}})",
                  "json_wrong_type"},
        ReplyCase{"WithoutUser", "application/json", R"({"token":"fresh"})", "json_wrong_type"},
        ReplyCase{"UserNotObject", "application/json", R"({"token":"fresh","user":[]})",
                  "json_wrong_type"},
        ReplyCase{"BadUserField", "application/json",
                  R"({"token":"fresh","user":{"enabled":"yes"}})", "json_wrong_type"},
        ReplyCase{"TextReply", "text/plain", R"({"token":"fresh","user":{}})", "json_wrong_type"},
        ReplyCase{"JsonArray", "application/json", "[]", "json_wrong_type"},
        ReplyCase{"MalformedJson", "application/json", "{", "json_malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthRepositoryScriptedTest, SessionCheckRefusesAnEndpointOfTheWrongKind) {
    server_.setRoute("/users", HttpTestRoute::json(200, R"({"user":{},"assignedApiEndpoint":5})"));
    EXPECT_EQ(failureCode(repository_.getUser(QStringLiteral("t"))), "json_wrong_type");
    // Replaces the route's first reply. A null endpoint counts as absent, whereas the number 5
    // above fails the whole session check.
    server_.setRoute("/users",
                     HttpTestRoute::json(200, R"({"user":{},"assignedApiEndpoint":null})"));
    EXPECT_FALSE(run(repository_.getUser(QStringLiteral("t"))).assignedApiEndpoint.has_value());
}

}  // namespace
}  // namespace zorv::auth
