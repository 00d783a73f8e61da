// The account service stand-in over real HTTPS on loopback, driven by the app's HTTP client:
// what each endpoint answers, how it refuses, and how its failure switches behave.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>

#include <string>
#include <vector>

#include "host/account_service/account_service.h"
#include "tests/host/account_service/service_test_util.h"

namespace zorv::host::account {
namespace {

using namespace testutil;
using zorv::testing::AccountServiceFixture;

// Gives the keys in the order the object yields them. The expected lists are not alphabetical, so
// a comparison fails on a missing or extra key and also on a changed order.
std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Text that is not an ISO date gives an invalid QDateTime, while a value that is not a string
// makes get throw.
QDateTime dateOf(const json::Value& value) {
    return QDateTime::fromString(QString::fromStdString(value.get<std::string>()),
                                 Qt::ISODateWithMs);
}

TEST(AccountServiceLogin, IssuesATokenThatOpensTheAccountOverAKeptConnection) {
    AccountServiceFixture fixture;
    ServiceClient client(fixture);

    const auto login = client.login(fixture.email(), fixture.password());

    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    const auto reply = bodyJson(login);
    EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"token", "user"}));
    const auto& user = reply["user"];
    EXPECT_EQ(keysOf(user),
              (std::vector<std::string>{"email", "sid", "type", "token", "expireDate", "trafficGB",
                                        "trafficLimitGB", "isOutOfData", "enabled",
                                        "trafficResetDate", "lang", "platform"}));
    const auto& demo = fixture.demoAccount();
    EXPECT_EQ(user["email"], fixture.email());
    EXPECT_EQ(user["sid"], demo.sid);
    // The token inside the user map is the subscription token. It is not the bearer token, which
    // stands beside the map in the reply.
    EXPECT_EQ(user["token"], demo.subscriptionToken);
    // Traffic has to be sent as a floating-point number even when it is whole, so 0.0 and not 0.
    EXPECT_TRUE(user["trafficGB"].is_number_float());
    EXPECT_TRUE(user["trafficLimitGB"].is_number_float());
    EXPECT_TRUE(dateOf(user["expireDate"]).isValid());
    EXPECT_EQ(dateOf(user["expireDate"]).timeSpec(), Qt::UTC);
    EXPECT_TRUE(dateOf(user["trafficResetDate"]).isValid());
    EXPECT_EQ(user["platform"], "velmarsh");
    // The platform reported by the client is kept apart from the one in the user map: the client
    // said linux, while the account shows velmarsh.
    EXPECT_EQ(fixture.service().lastClientReport(), (json::Value{{"platform", "linux"}}));

    const std::string token = reply["token"].get<std::string>();
    const auto check = client.getUser(token);
    ASSERT_EQ(check.status, 200) << check.body;
    const auto checked = bodyJson(check);
    EXPECT_EQ(keysOf(checked), (std::vector<std::string>{"user"}));
    EXPECT_EQ(checked["user"], user);
    // The session check must travel over the connection that the sign-in opened, which needs the
    // service to keep it alive after a reply.
    EXPECT_TRUE(check.timing.reusedConnection);

    // Every sign-in gets a token of its own; the earlier one stays good.
    const std::string second = client.token();
    EXPECT_NE(second, token);
    EXPECT_EQ(client.getUser(token).status, 200);
    EXPECT_EQ(client.getUser(second).status, 200);
}

// One refused sign-in. The two flags choose between the fixture's real credentials and made-up
// ones, and body is the complete reply text.
struct LoginRefusalCase {
    const char* name;
    // Prepares the account or the service before the sign-in; nullptr makes an empty function,
    // which the test skips.
    std::function<void(AccountServiceFixture&)> setup;
    bool knownEmail;
    bool rightPassword;
    int status;
    const char* body;
};

// Without a PrintTo, googletest would print the raw bytes of the parameter in its messages.
void PrintTo(const LoginRefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class AccountServiceLoginRefusals : public ::testing::TestWithParam<LoginRefusalCase> {};

// Takes a copy of the fixture's account, sets the refusal and adds it again under the same e-mail
// and password, which replaces the stored one. The account must exist, since the optional is read
// unchecked.
void refuseWith(AccountServiceFixture& fixture, LoginRefusal refusal) {
    auto record = *fixture.service().account(fixture.email());
    record.loginRefusal = refusal;
    fixture.service().addAccount(record, fixture.password());
}

TEST_P(AccountServiceLoginRefusals, AnswerTheirFixedTextAndIssueNoToken) {
    const auto& c = GetParam();
    AccountServiceFixture fixture;
    if (c.setup) c.setup(fixture);
    ServiceClient client(fixture);

    const auto reply = client.login(c.knownEmail ? fixture.email() : "nobody@zorv.test",
                                    c.rightPassword ? fixture.password() : "not-the-password");

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    // A refused sign-in must not leave a usable token behind, whatever the reason.
    EXPECT_EQ(fixture.service().liveTokenCount(), 0u);
}

// Wrong credentials answer 400 and the state of the account 403. The unknown e-mail is sent with
// the right password, so only the e-mail can cause its refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceLoginRefusals,
    ::testing::Values(
        LoginRefusalCase{"unknown_email", nullptr, false, true, 400, "NO_ACCOUNT"},
        LoginRefusalCase{"wrong_password", nullptr, true, false, 400, "WRONG_PASSWORD"},
        LoginRefusalCase{"every_password_refused",
                         [](AccountServiceFixture& f) {
                             f.service().setFaults(AccountFaults{.refuseEveryPassword = true});
                         },
                         true, true, 400, "WRONG_PASSWORD"},
        LoginRefusalCase{
            "account_disabled",
            [](AccountServiceFixture& f) { refuseWith(f, LoginRefusal::AccountDisabled); }, true,
            true, 403, "ACCOUNT_DISABLED"},
        LoginRefusalCase{
            "refund_locked",
            [](AccountServiceFixture& f) { refuseWith(f, LoginRefusal::RefundLocked); }, true, true,
            403, "REFUND_LOCKED"},
        LoginRefusalCase{
            "email_not_verified",
            [](AccountServiceFixture& f) { refuseWith(f, LoginRefusal::EmailNotVerified); }, true,
            true, 403, "email not verified"},
        // The password is checked before the account's state is told.
        LoginRefusalCase{
            "locked_account_wrong_password",
            [](AccountServiceFixture& f) { refuseWith(f, LoginRefusal::RefundLocked); }, true,
            false, 400, "WRONG_PASSWORD"}),
    [](const auto& info) { return std::string(info.param.name); });

// One bad request with the exact answer it must get. An empty body means that none is sent, a
// missing contentType leaves that header out, and withBearer adds a live token, so that the
// refusal is about the request and not the sign-in.
struct MalformedCase {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> contentType;
    std::string body;
    bool withBearer;
    int status;
    const char* code;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class AccountServiceMalformedRequests : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(AccountServiceMalformedRequests, AreRefusedWithAFixedCode) {
    const auto& c = GetParam();
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    // The token and the copy of the account are taken before the bad request, to compare with
    // afterwards.
    const std::string token = client.token();
    const auto accountBefore = fixture.service().account(fixture.email());

    http::HttpRequest request;
    request.method = c.method;
    request.url = fixture.url(c.path);
    if (!c.body.empty()) request.body = c.body;
    if (c.contentType) request.setHeader("Content-Type", *c.contentType);
    if (c.withBearer) request.setHeader("Authorization", "Bearer " + token);
    const auto reply = client.send(std::move(request));

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.code);
    // Nothing changed: the account and its token are as they were.
    const auto accountAfter = fixture.service().account(fixture.email());
    ASSERT_TRUE(accountAfter.has_value());
    // The records are compared in the JSON form that clients receive.
    EXPECT_EQ(userJson(*accountAfter), userJson(*accountBefore));
    EXPECT_EQ(client.getUser(token).status, 200);
}

// Builds a sign-in body that is valid JSON with all the right keys. With depth 40 the brackets sit
// inside the outer object, which makes 41 levels, so only the depth can earn the answer
// invalid_json.
std::string nested(int depth) {
    return R"({"email":"a","password":"b","client":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

const std::optional<std::string> kJson = "application/json";

// Some rows show the order of the checks. The large body is 71680 spaces, which is no JSON either,
// yet it gets 413, so size is judged before content. The text/plain row has a proper body and
// fails on its type alone. "/users?x=1" is not found, because the path is matched with its query,
// and a known path with the wrong method gives 405 and not 404.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceMalformedRequests,
    ::testing::Values(
        MalformedCase{"login_not_json", "POST", "/users/login", kJson, "{email", false, 400,
                      "invalid_json"},
        MalformedCase{"login_too_deep", "POST", "/users/login", kJson, nested(40), false, 400,
                      "invalid_json"},
        MalformedCase{"login_without_client", "POST", "/users/login", kJson,
                      R"({"email":"demo@zorv.test","password":"x"})", false, 400, "invalid_body"},
        MalformedCase{"login_extra_key", "POST", "/users/login", kJson,
                      R"({"email":"a","password":"b","client":{},"admin":true})", false, 400,
                      "invalid_body"},
        MalformedCase{"login_password_not_text", "POST", "/users/login", kJson,
                      R"({"email":"a","password":5,"client":{}})", false, 400, "invalid_body"},
        MalformedCase{"login_client_not_object", "POST", "/users/login", kJson,
                      R"({"email":"a","password":"b","client":"x"})", false, 400, "invalid_body"},
        MalformedCase{"login_body_an_array", "POST", "/users/login", kJson, "[]", false, 400,
                      "invalid_body"},
        MalformedCase{"login_as_text", "POST", "/users/login", "text/plain",
                      R"({"email":"a","password":"b","client":{}})", false, 415,
                      "unsupported_media_type"},
        MalformedCase{"login_body_too_large", "POST", "/users/login", kJson,
                      std::string(70 * 1024, ' '), false, 413, "body_too_large"},
        MalformedCase{"session_check_with_body", "GET", "/users", kJson, "{}", true, 400,
                      "invalid_body"},
        MalformedCase{"reset_with_body", "POST", "/users/resetusertraffic", kJson, "{}", true, 400,
                      "invalid_body"},
        MalformedCase{"locale_outside_the_list", "POST", "/users/updatelocale", kJson,
                      R"({"lang":"fr"})", true, 400, "invalid_lang"},
        MalformedCase{"locale_in_capitals", "POST", "/users/updatelocale", kJson,
                      R"({"lang":"EN"})", true, 400, "invalid_lang"},
        MalformedCase{"subscription_token_not_text", "POST", "/ssservices/subscribe_json", kJson,
                      R"({"token":7})", false, 400, "invalid_body"},
        MalformedCase{"unknown_path", "GET", "/admin", std::nullopt, "", true, 404, "not_found"},
        MalformedCase{"path_with_query", "GET", "/users?x=1", std::nullopt, "", true, 404,
                      "not_found"},
        MalformedCase{"login_by_get", "GET", "/users/login", std::nullopt, "", false, 405,
                      "method_not_allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The filler header alone has 20480 bytes. The service answers with a proper 431 and then ends the
// connection, unlike the other refusals in the table, after which the same client goes on to check
// its token.
TEST(AccountServiceMalformedRequests, AnOversizedHeadIsRefusedAndTheConnectionClosed) {
    AccountServiceFixture fixture;
    ServiceClient client(fixture);

    auto request = http::HttpRequest::get(fixture.url("/users"));
    request.setHeader("X-Filler", std::string(20 * 1024, 'f'));
    const auto reply = client.send(std::move(request));

    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(reply.body, "headers_too_large");
    EXPECT_EQ(reply.header("Connection"), "close");
    // The endpoint may let go of the socket a little after the client has the reply, so the count
    // is polled until it reaches zero.
    async::runTask(waitUntil([&] { return fixture.endpoint().openConnectionCount() == 0; }),
                   kTestLimit);
}

// One route that needs a bearer token, with a request that is well-formed otherwise, so that a 401
// can only come from the Authorization header.
struct BearerRoute {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int statusWhenAuthorized;  // the delete is sent with a wrong password, so nothing goes
};

void PrintTo(const BearerRoute& c, std::ostream* os) {
    *os << c.name;
}

class AccountServiceBearerChecks : public ::testing::TestWithParam<BearerRoute> {};

TEST_P(AccountServiceBearerChecks, OnlyALiveTokenOfAnAccountPasses) {
    const auto& route = GetParam();
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    // The order matters: revokeTokens forgets all tokens issued so far, so the live token has to
    // be fetched after it.
    const std::string revoked = client.token();
    fixture.service().revokeTokens();
    const std::string token = client.token();

    struct Attempt {
        const char* what;
        std::optional<std::string> authorization;
        int status;
    };
    // The attempts with another scheme carry the live token, so only the scheme is wrong in them;
    // "bearer" in lower case is refused too. The live token goes last, since on some routes it
    // changes the account.
    const std::vector<Attempt> attempts{
        {"no header", std::nullopt, 401},
        {"empty bearer", "Bearer ", 401},
        {"unknown token", "Bearer " + std::string(64, 'a'), 401},
        {"other scheme", "Basic " + token, 401},
        {"lower-case scheme", "bearer " + token, 401},
        {"revoked token", "Bearer " + revoked, 401},
        {"live token", "Bearer " + token, route.statusWhenAuthorized},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        http::HttpRequest request;
        request.method = route.method;
        request.url = fixture.url(route.path);
        if (route.body) request.setJsonBody(json::parse(*route.body, 1024));
        if (attempt.authorization) request.setHeader("Authorization", *attempt.authorization);
        const auto reply = client.send(std::move(request));
        EXPECT_EQ(reply.status, attempt.status) << reply.body;
        // The text is fixed only for refusals; the body of an accepted request depends on the
        // route.
        if (attempt.status == 401) {
            EXPECT_EQ(reply.body, "UNAUTHORIZED");
        }
    }
    EXPECT_EQ(fixture.service().accountCount(), 1u);
}

// The delete row expects 400 because its password is wrong. That answer shows that the token was
// accepted, as a refused token would have given 401.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceBearerChecks,
    ::testing::Values(
        BearerRoute{"session_check", "GET", "/users", std::nullopt, 200},
        BearerRoute{"launch_report", "POST", "/users/report", R"({"client":{"os":"linux"}})", 200},
        BearerRoute{"delete", "POST", "/users/delete", R"({"password":"wrong"})", 400},
        BearerRoute{"reset_traffic", "POST", "/users/resetusertraffic", std::nullopt, 200},
        BearerRoute{"update_locale", "POST", "/users/updatelocale", R"({"lang":"ko"})", 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountServiceTokens, StaleRejectedAndDeletedTokensAnswer401UntilTheNextSignIn) {
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    auto& service = fixture.service();

    // Stale: every token issued so far is forgotten; signing in again works.
    const std::string stale = client.token();
    service.revokeTokens();
    EXPECT_EQ(client.getUser(stale).status, 401);
    const std::string fresh = client.token();
    EXPECT_EQ(client.getUser(fresh).status, 200);

    // Rejected: while the switch is on, even a fresh token fails.
    service.setFaults(AccountFaults{.rejectEveryToken = true});
    // Signing in still works while the switch is on, and only the use of the token fails. The
    // older token passes again once the switch is off, so tokens are refused for a time and not
    // forgotten.
    EXPECT_EQ(client.getUser(client.token()).status, 401);
    service.setFaults({});
    EXPECT_EQ(client.getUser(fresh).status, 200);

    // Deleted: a wrong password changes nothing; the right one ends the account for good.
    const std::string other = client.token();
    const auto refused = client.post("/users/delete", {{"password", "wrong"}}, fresh);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "WRONG_PASSWORD");
    EXPECT_EQ(client.getUser(fresh).status, 200);

    const auto deleted = client.post("/users/delete", {{"password", fixture.password()}}, fresh);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(client.getUser(fresh).status, 401);
    EXPECT_EQ(client.getUser(other).status, 401);
    EXPECT_EQ(service.liveTokenCount(), 0u);
    EXPECT_EQ(client.login(fixture.email(), fixture.password()).body, "NO_ACCOUNT");
    // The subscription token dies with the account as well, although it is no bearer token and was
    // never revoked by itself.
    const auto subscription = client.post("/ssservices/subscribe_json",
                                          {{"token", fixture.demoAccount().subscriptionToken}});
    EXPECT_EQ(subscription.status, 401);
}

// The part of a share link between its scheme and `end` (or the end of the link).
std::string between(const std::string& link, std::string_view start, std::string_view end) {
    const auto from = link.find(start);
    if (from == std::string::npos) return {};
    const auto begin = from + start.size();
    const auto to = end.empty() ? std::string::npos : link.find(end, begin);
    return link.substr(begin, to == std::string::npos ? std::string::npos : to - begin);
}

// By default Qt skips characters that do not belong to Base64 and still returns something.
// Aborting on them turns bad text into a marker that cannot pass for the expected content.
std::string decodeBase64(const std::string& text, QByteArray::Base64Options alphabet) {
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(text), alphabet | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded.toStdString() : "<not base64>";
}

TEST(AccountServiceSubscription, ServesBase64LinksOfTheFourSchemesToTheSubscriptionToken) {
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    const auto& nodes = fixture.nodes();

    // The subscription token, not a bearer token, opens it.
    const auto reply = client.post("/ssservices/subscribe_json",
                                   {{"token", fixture.demoAccount().subscriptionToken}});

    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = bodyJson(reply);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"result"}));
    // The result is one Base64 text around all the links, which are separated by line feeds.
    const std::string text =
        decodeBase64(body["result"].get<std::string>(), QByteArray::Base64Encoding);
    std::vector<std::string> lines;
    for (const auto& line : QString::fromStdString(text).split('\n'))
        lines.push_back(line.toStdString());
    // A line feed after the last link would make a fifth, empty part, so this count rules that out
    // too. The checks below index the lines, hence the assertion.
    ASSERT_EQ(lines.size(), 4u) << text;

    const std::string port = ":" + std::to_string(nodes.shadowsocksPort);
    EXPECT_TRUE(lines[0].starts_with("ss://"));
    // The method and password of this link use the URL-safe alphabet without padding, while the
    // result as a whole and the vmess link use the standard alphabet.
    EXPECT_EQ(decodeBase64(between(lines[0], "ss://", "@"),
                           QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
              nodes.shadowsocksMethod + ":" + nodes.shadowsocksPassword);
    EXPECT_EQ(between(lines[0], "@", "#"), "127.0.0.1" + port);

    ASSERT_TRUE(lines[1].starts_with("vmess://"));
    // All that follows the scheme is Base64 here, so no end marker is given. Decoded, it is a JSON
    // object that holds the address, port and id.
    const auto vmess = json::parse(
        decodeBase64(between(lines[1], "vmess://", ""), QByteArray::Base64Encoding), 4096);
    EXPECT_EQ(vmess["add"], "127.0.0.1");
    EXPECT_EQ(vmess["port"], nodes.vmessPort);
    EXPECT_EQ(vmess["id"], nodes.vmessUuid);
    EXPECT_EQ(vmess["net"], "tcp");

    // The vless and trojan links carry their credential as plain text before the address, so no
    // decoding is needed.
    EXPECT_EQ(between(lines[2], "vless://", "?"),
              nodes.vlessUuid + "@127.0.0.1:" + std::to_string(nodes.vlessPort));
    EXPECT_EQ(between(lines[3], "trojan://", "?"),
              nodes.trojanPassword + "@127.0.0.1:" + std::to_string(nodes.trojanPort));
    EXPECT_EQ(between(lines[3], "sni=", "#"), nodes.trojanServerName);

    // An unknown subscription token opens nothing.
    const auto unknown = client.post("/ssservices/subscribe_json", {{"token", "0000"}});
    EXPECT_EQ(unknown.status, 401);
    // An empty token is well-formed text, so it is refused as unknown with 401 and not as a
    // malformed body with 400.
    const auto empty = client.post("/ssservices/subscribe_json", {{"token", ""}});
    EXPECT_EQ(empty.status, 401);
}

TEST(AccountServiceSubscription, AnAccountWithoutLinksGetsAnEmptyResult) {
    AccountServiceFixture fixture;
    auto record = fixture.demoAccount();
    record.shareLinks.clear();
    // Adding the changed record under the same e-mail replaces the fixture's account.
    fixture.service().addAccount(record, fixture.password());
    ServiceClient client(fixture);

    const auto reply =
        client.post("/ssservices/subscribe_json", {{"token", record.subscriptionToken}});

    EXPECT_EQ(reply.status, 200);
    // Having no links is not an error: the result key stays in the reply and holds an empty text.
    EXPECT_EQ(reply.body, R"({"result":""})");
}

// The three flags are what a client must read from the user map. They are independent of each
// other: an expired account is still enabled, and a disabled one has neither expired nor run out
// of data.
struct VariantCase {
    const char* name;
    AccountVariant variant;
    bool expired;
    bool outOfData;
    bool enabled;
};

void PrintTo(const VariantCase& c, std::ostream* os) {
    *os << c.name;
}

class AccountServiceVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(AccountServiceVariants, ShowInTheUserMapOfSignInAndSessionCheck) {
    const auto& c = GetParam();
    AccountServiceFixture fixture(c.variant);
    ServiceClient client(fixture);

    const auto login = bodyJson(client.login(fixture.email(), fixture.password()));
    const auto check = bodyJson(client.getUser(login["token"].get<std::string>()));

    // The same checks run on both replies, so the sign-in and the session check cannot tell
    // different stories about one account.
    for (const auto& user : {login["user"], check["user"]}) {
        const auto now = QDateTime::currentDateTimeUtc();
        EXPECT_EQ(dateOf(user["expireDate"]) < now, c.expired);
        EXPECT_EQ(user["isOutOfData"], c.outOfData);
        EXPECT_EQ(user["enabled"], c.enabled);
        EXPECT_TRUE(user["type"].is_string());  // a paid plan: out of data means overage
        if (c.outOfData) {
            // This variant has used exactly its limit, so reaching the limit already counts as out
            // of data.
            EXPECT_EQ(user["trafficGB"], user["trafficLimitGB"]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceVariants,
    ::testing::Values(VariantCase{"active", AccountVariant::Active, false, false, true},
                      VariantCase{"out_of_data", AccountVariant::OutOfData, false, true, true},
                      VariantCase{"expired", AccountVariant::Expired, true, false, true},
                      VariantCase{"disabled", AccountVariant::Disabled, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountServiceUpdates, ResetLocaleAndAssignedEndpointShowInTheNextSessionCheck) {
    // The account starts out of data, so the reset has something to change: the used traffic must
    // drop to 0.0 and isOutOfData must turn false with it.
    AccountServiceFixture fixture(AccountVariant::OutOfData);
    ServiceClient client(fixture);
    const std::string token = client.token();

    EXPECT_EQ(client.postEmpty("/users/resetusertraffic", token).status, 200);
    EXPECT_EQ(client.post("/users/updatelocale", {{"lang", "ja-jp"}}, token).status, 200);
    // The assigned endpoint is set through the service's switches and not by a request, and it
    // appears beside the user map, not in it.
    fixture.service().setFaults(AccountFaults{.assignedApiEndpoint = "https://localhost:9"});

    const auto check = bodyJson(client.getUser(token));
    EXPECT_EQ(check["user"]["trafficGB"], 0.0);
    EXPECT_EQ(check["user"]["isOutOfData"], false);
    EXPECT_EQ(check["user"]["lang"], "ja-jp");
    EXPECT_EQ(check["assignedApiEndpoint"], "https://localhost:9");
    // Only the session check names the endpoint.
    const auto login = bodyJson(client.login(fixture.email(), fixture.password()));
    EXPECT_FALSE(login.contains("assignedApiEndpoint"));
}

TEST(AccountServiceEndpoints, ShareAccountsAndTokensButFailOnTheirOwn) {
    AccountServiceFixture fixture;
    auto& second = fixture.addEndpoint("::1");
    ServiceClient client(fixture);
    const std::string token = client.token();
    // The fault comes after the token was fetched, since this endpoint would answer a sign-in with
    // 502 as well.
    fixture.endpoint().setFaults(EndpointFaults{.serverErrorStatus = 502});

    auto request = http::HttpRequest::get(second.baseUrl() + "/users");
    request.setHeader("Authorization", "Bearer " + token);
    const auto reply = client.send(request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The address shows that the request really went to the second endpoint, so its 200 means that
    // a token issued by the first is good there too.
    EXPECT_EQ(reply.timing.primaryIp, "::1");
    EXPECT_EQ(client.getUser(token).status, 502);
}

TEST(AccountServiceEndpoints, ServerErrorAnswersEveryRouteAndChangesNothing) {
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    const std::string token = client.token();
    fixture.endpoint().setFaults(EndpointFaults{.serverErrorStatus = 503});
    const auto subscription = json::Value{{"token", fixture.demoAccount().subscriptionToken}};

    // The delete carries the right password, so it would remove the account if it got past the
    // fault. The single account counted afterwards and the token that works again show that the
    // service was not touched.
    const std::vector<http::HttpResponse> replies{
        client.login(fixture.email(), fixture.password()),
        client.getUser(token),
        client.post("/users/report", {{"client", json::Value::object()}}, token),
        client.post("/users/delete", {{"password", fixture.password()}}, token),
        client.postEmpty("/users/resetusertraffic", token),
        client.post("/users/updatelocale", {{"lang", "ko"}}, token),
        client.post("/ssservices/subscribe_json", subscription),
    };
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "server_error");
    }
    EXPECT_EQ(fixture.service().accountCount(), 1u);

    fixture.endpoint().setFaults({});
    EXPECT_EQ(client.getUser(token).status, 200);
}

// One way for the endpoint to fall silent or vanish. The fault breaks the endpoint, limits
// shortens the one client limit that should notice, and code is the error that limit leads to.
struct SilenceCase {
    const char* name;
    std::function<void(AccountServiceServer&)> fault;
    std::function<void(http::HttpRequest&)> limits;
    const char* code;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

// Far longer than kTestLimit: a failure that comes back in time did not wait for these.
constexpr auto kLongLimit = std::chrono::seconds(20);
constexpr auto kShortLimit = std::chrono::milliseconds(300);
// Short, yet long enough for the TLS handshake to finish first on a loaded machine (a total
// limit that passes before the connection is up reads as a connect time-out).
constexpr auto kShortAfterConnectLimit = std::chrono::seconds(2);
// The test proves its point only with this order. If kTestLimit reached the long limit, a request
// that had merely waited for a long limit could pass as well.
static_assert(kLongLimit > kTestLimit && kTestLimit > kShortAfterConnectLimit);

class AccountServiceUnreachable : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(AccountServiceUnreachable, MakesTheClientFailOnItsOwnLimitAndLeavesNoConnection) {
    const auto& c = GetParam();
    AccountServiceFixture fixture;
    ServiceClient client(fixture);
    c.fault(fixture.endpoint());

    auto request = http::HttpRequest::get(fixture.url("/users"));
    // All three limits start out long and the case then shortens at most one, so a failure within
    // the test's time can come only from that limit or from the endpoint itself.
    request.connectTimeout = kLongLimit;
    request.idleTimeout = kLongLimit;
    request.totalTimeout = kLongLimit;
    c.limits(request);
    // failureOf hands the error back as a value, so it can be examined here. It would be empty if
    // the request had succeeded, which the assertion below turns into a test failure.
    const auto error =
        async::runTask(failureOf(client.http().send(std::move(request))), kTestLimit);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), c.code);
    // Once the client gave up, the endpoint lets its socket go.
    async::runTask(waitUntil([&] { return fixture.endpoint().openConnectionCount() == 0; }),
                   kTestLimit);
}

// Silence before the handshake keeps the connection from coming up, so the connect limit ends the
// wait. Silence after the request leaves the connection up, and the total limit then reads as
// receive_timeout. The closed endpoint needs no short limit, since connecting to it fails without
// waiting.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceUnreachable,
    ::testing::Values(SilenceCase{"silent_before_handshake",
                                  [](AccountServiceServer& s) {
                                      s.setFaults(
                                          {.silence = EndpointFaults::Silence::BeforeHandshake});
                                  },
                                  [](http::HttpRequest& r) { r.connectTimeout = kShortLimit; },
                                  "connect_timeout"},
                      SilenceCase{
                          "silent_after_request",
                          [](AccountServiceServer& s) {
                              s.setFaults({.silence = EndpointFaults::Silence::AfterRequest});
                          },
                          [](http::HttpRequest& r) { r.totalTimeout = kShortAfterConnectLimit; },
                          "receive_timeout"},
                      SilenceCase{"closed", [](AccountServiceServer& s) { s.close(); },
                                  [](http::HttpRequest&) {}, "connection_error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountServiceTls, IsTrustedOnlyThroughItsCaFileUnderEveryNameItServes) {
    AccountServiceFixture fixture;
    auto& ipv6 = fixture.addEndpoint("::1");
    ServiceClient trusting(fixture);
    // This client is built without the test's CA file, which is the only difference that matters
    // between the two.
    auto untrusting = http::createHttpClient();

    for (const auto& url :
         {fixture.endpoint().baseUrl(), fixture.endpoint().localhostUrl(), ipv6.baseUrl()}) {
        SCOPED_TRACE(url);
        const auto login = http::HttpRequest::get(url + "/users");
        // No token is sent, so 401 is the good outcome: it shows that the handshake was accepted
        // and that the request reached the service.
        EXPECT_EQ(trusting.send(login).status, 401);
        const auto error = async::runTask(failureOf(untrusting->send(login)), kTestLimit);
        ASSERT_TRUE(error.has_value());
        // The other client must stop at the certificate, before any HTTP answer, for each of the
        // three URLs.
        EXPECT_EQ(error->code(), "bad_certificate");
    }
}

}  // namespace
}  // namespace zorv::host::account
