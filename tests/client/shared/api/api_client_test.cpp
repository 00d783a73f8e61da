/*
 * Drives ApiClient against local servers and injected dependencies, and checks where it connects,
 * what it sends, how replies and failures read, what the resolver warm-up caches and how endpoints
 * are parsed. A client test fills ApiClientDependencies, moves it into a client and runs the
 * client's coroutines under one time limit. Failures are compared as short text codes, and
 * connection traces as lines built by TraceLog. Later suites need no server, as they look only at
 * the warm-up or at endpoint strings.
 */
#include "client/shared/api/api_client.h"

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

namespace zorv::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::AccountServiceFixture;
using testing::HttpsTestServer;
using testing::HttpTestRoute;

// Real time, unlike the client's own limits, which run on the clock it is given; it keeps a stuck
// coroutine from hanging the run.
constexpr std::chrono::milliseconds kTestLimit{15000};

// Table cases print as their names.
template <typename Case>
requires requires(const Case& c) {
    // Restricts the printer to types with a name member, so other values keep GoogleTest's own
    // printing.
    c.name;
}
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the case structs.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The code of the failure of `task`, or "ok".
template <typename T>
std::string failureCode(QCoro::Task<T> task) {
    // The task is moved on because a coroutine task has one owner; the caller's task is used up
    // afterwards.
    return testing::codeOfTask(std::move(task), kTestLimit);
}

// The connection traces a client hands to its recorder, as "phase:status[:cause]".
struct TraceLog {
    std::vector<Json> records;

    // Two levels: the client calls the outer function to obtain a recorder, and the recorder
    // appends one entry per event. Both hold a pointer to this log, so the log must outlive the
    // client; the tests keep it in the fixture and the client in the test body.
    std::function<diagnostics::LoginDiagnosticRecorder()> source() {
        return [this] {
            return
                [this](diagnostics::DiagnosticEvent, const Json& data) { records.push_back(data); };
        };
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const Json& r : records) {
            // Phase and status are taken as present, the other two fields are added only if they
            // exist. A record with phase tcp_connect, status failed, cause os_111 and errorClass
            // socket_error reads "tcp_connect:failed:os_111:socket_error". With one of the two
            // missing, the text does not tell which field the third part came from.
            std::string step = r["phase"].get<std::string>() + ":" + r["status"].get<std::string>();
            if (r.contains("cause")) step += ":" + r["cause"].get<std::string>();
            if (r.contains("errorClass")) step += ":" + r["errorClass"].get<std::string>();
            out.push_back(step);
        }
        return out;
    }
};

ApiRequest demoLogin(const AccountServiceFixture& service) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/users/login";
    // The credentials are the fixture's own account, so a login that gets through the connection
    // succeeds and reads as "ok".
    request.body = Json{
        {"email", service.email()}, {"password", service.password()}, {"client", Json::object()}};
    return request;
}

// Leaves the method at the default of ApiRequest; a test that wants another one sets it
// afterwards.
ApiRequest get(std::string path) {
    ApiRequest request;
    request.path = std::move(path);
    return request;
}

// Takes the address by value, so the coroutine frame holds its own copy and does not depend on the
// resolver lambda that called it.
QCoro::Task<std::optional<std::string>> resolvedTo(std::optional<std::string> address) {
    co_return address;
}

// ---- connections to the account service stand-in ---------------------------------------------

struct ConnectionCase {
    const char* name;
    const char* urlHost;  // host of the base URL
    // Host warmed up beforehand -> the address the resolver gives it.
    std::optional<std::pair<const char*, const char*>> cached;
    const char* code;
    // The kind of endpoint the traces must name. It follows the host in the base URL, not the
    // address connected to: "localhost" is the default host here, while another name or an IP
    // literal is "assigned".
    const char* target;
    std::vector<std::string> steps;
};

class ApiClientConnectionTest : public ::testing::TestWithParam<ConnectionCase> {
protected:
    // A client whose resolver answers every host with `resolves`.
    std::unique_ptr<ApiClient> makeClient(std::optional<std::string> resolves) {
        ApiClientDependencies deps;
        deps.endpoints = {service_.endpoint().localhostUrl(), "https://v6.zorv.test",
                          service_.caFile()};
        deps.traceRecorder = trace_.source();
        // A fixed region, so that the warm-up does not depend on the network the tests run in.
        deps.region = []() -> QCoro::Task<vpn::GeoRegion> { co_return vpn::GeoRegion::global; };
        // All three arguments are ignored. Whether the cached address is used is therefore decided
        // by the client's cache and not by the resolver.
        deps.resolve = [resolves](std::string, vpn::GeoRegion, bool) {
            return resolvedTo(resolves);
        };
        return std::make_unique<ApiClient>(std::move(deps));
    }

    AccountServiceFixture service_;
    TraceLog trace_;
};

// A cached address is where the connection goes, while TLS still presents and checks the
// URL's host name; an IP literal never looks at the cache.
TEST_P(ApiClientConnectionTest, ConnectsWhereTheCacheSaysAndChecksTheHostName) {
    const ConnectionCase& c = GetParam();
    auto client =
        makeClient(c.cached ? std::optional<std::string>(c.cached->second) : std::nullopt);
    // The port is that of the running service whatever host name the case uses, so a case changes
    // only the name that is looked up and checked.
    client->setBaseUrl("https://" + std::string(c.urlHost) + ":" +
                       std::to_string(service_.endpoint().port()));
    // The warm-up has to finish before the request, as the connection takes what is in the cache
    // at that time. Its host may be written differently from the URL's: "LOCALHOST" is warmed up
    // and "localhost" then finds the entry.
    if (c.cached) async::runTask(client->warmupResolverCache(c.cached->first), kTestLimit);

    EXPECT_EQ(failureCode(client->send(demoLogin(service_))), c.code);

    EXPECT_EQ(trace_.steps(), c.steps);
    // All records of one request must carry the operation id of the first. Taking front() is fine
    // inside the loop, which does not run for an empty log.
    for (const Json& record : trace_.records) {
        EXPECT_EQ(record["scope"], "api_socket_unmapped_request");
        EXPECT_EQ(record["target"], c.target);
        EXPECT_EQ(record["attempt"], 0);
        EXPECT_EQ(record["operationId"], trace_.records.front()["operationId"]);
    }
    // More than two steps means that TCP connected and TLS began. The failed connect has just two,
    // "started" and "failed", and its address family is not checked.
    if (trace_.steps().size() > 2) {
        EXPECT_EQ(trace_.records.back()["addressFamily"], "ipv4");
    }
}

// The trace of a connection that took its address from the cache; the cases without a cached
// address have "system_fallback" in place of "cache_hit".
const std::vector<std::string> kTracedTls = {"tcp_connect:started",
                                             "tcp_connect:completed:cache_hit",
                                             "tls_handshake:started", "tls_handshake:completed"};

INSTANTIATE_TEST_SUITE_P(
    Hosts, ApiClientConnectionTest,
    ::testing::Values(
        ConnectionCase{"CachedHostName",
                       "localhost",
                       {{"localhost", "127.0.0.1"}},
                       "ok",
                       "default_v4",
                       kTracedTls},
        // Nothing listens on 127.0.0.2: only the cache can have sent the connection there.
        ConnectionCase{"StaleCachedAddress",
                       "localhost",
                       {{"LOCALHOST", "127.0.0.2"}},
                       "connection_error",
                       "default_v4",
                       {"tcp_connect:started", "tcp_connect:failed:os_111:socket_error"}},
        // The address is in the certificate, the name is not: the name is what is checked.
        ConnectionCase{"NameTheCertificateLacks",
                       "other.zorv.test",
                       {{"other.zorv.test", "127.0.0.1"}},
                       "bad_certificate",
                       "assigned",
                       {"tcp_connect:started", "tcp_connect:completed:cache_hit",
                        "tls_handshake:started", "tls_handshake:failed:tls_certificate"}},
        // The warm-up caches nothing for a literal, and the connection does not look.
        ConnectionCase{"IpLiteralIgnoresTheCache",
                       "127.0.0.1",
                       {{"127.0.0.1", "127.0.0.2"}},
                       "ok",
                       "assigned",
                       {"tcp_connect:started", "tcp_connect:completed:system_fallback",
                        "tls_handshake:started", "tls_handshake:completed"}},
        ConnectionCase{"UncachedHostName",
                       "localhost",
                       std::nullopt,
                       "ok",
                       "default_v4",
                       {"tcp_connect:started", "tcp_connect:completed:system_fallback",
                        "tls_handshake:started", "tls_handshake:completed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// For tests that need their own dependencies or change the service's behaviour. Both members are
// built anew for each test, so traces do not carry over.
class ApiClientServiceTest : public ::testing::Test {
protected:
    AccountServiceFixture service_;
    TraceLog trace_;
};

TEST_F(ApiClientServiceTest, KeptConnectionIsTracedOnce) {
    ApiClientDependencies deps;
    deps.endpoints = {service_.baseUrl(), "https://v6.zorv.test", service_.caFile()};
    deps.traceRecorder = trace_.source();
    ApiClient client(std::move(deps));

    // This login opens the connection, and the later request for /users reuses it. A second
    // connection would add another four steps to the trace.
    const ApiReply reply = async::runTask(client.send(demoLogin(service_)), kTestLimit);
    ASSERT_TRUE(reply.json && reply.json->is_object());
    // The login reply carries the token, but the test hands it to the client itself before it asks
    // for /users.
    client.setToken(QString::fromStdString((*reply.json)["token"].get<std::string>()));
    EXPECT_EQ(async::runTask(client.send(get("/users")), kTestLimit).status, 200);

    EXPECT_EQ(trace_.steps(), (std::vector<std::string>{
                                  "tcp_connect:started", "tcp_connect:completed:system_fallback",
                                  "tls_handshake:started", "tls_handshake:completed"}));
}

// The receive limit runs on the client's clock: a service that never answers ends the request
// once that clock has moved past it, while the connection itself is traced as sound.
TEST_F(ApiClientServiceTest, SilentServiceEndsOnTheReceiveLimit) {
    // Shared with the client, so that moving it here moves the client's limits too.
    auto clock = std::make_shared<async::ManualClock>();
    ApiClientDependencies deps;
    deps.endpoints = {service_.baseUrl(), "https://v6.zorv.test", service_.caFile()};
    deps.clock = clock;
    deps.traceRecorder = trace_.source();
    ApiClient client(std::move(deps));
    host::account::EndpointFaults faults;
    // The service still accepts the connection and the request and goes quiet only then, which is
    // why the TLS handshake is traced as completed.
    faults.silence = host::account::EndpointFaults::Silence::AfterRequest;
    service_.endpoint().setFaults(faults);

    QCoro::Task<ApiReply> task = client.send(get("/users"));
    // Network traffic needs real time and the limit needs clock time, so each round gives 20 ms to
    // the first and one full receive timeout to the second. One jump would not do, as the limit
    // may start only after the request is out. The bound of 200 rounds comes to about 4 seconds of
    // pumping.
    for (int i = 0; i < 200 && !task.isReady(); ++i) {
        async::pumpEvents(20ms);
        clock->advance(kApiReceiveTimeout);
    }
    EXPECT_EQ(failureCode(std::move(task)), "receive_timeout");
    EXPECT_EQ(trace_.steps(), (std::vector<std::string>{
                                  "tcp_connect:started", "tcp_connect:completed:system_fallback",
                                  "tls_handshake:started", "tls_handshake:completed"}));
}

// ---- requests and replies against a scripted server -------------------------------------------

class ApiClientScriptedTest : public ::testing::Test {
protected:
    // GoogleTest builds fixtures without arguments, so the default is what the tests here get: a
    // server whose certificate the test CA file vouches for.
    explicit ApiClientScriptedTest(HttpsTestServer::Tls tls = HttpsTestServer::Tls::Trusted)
        : server_(tls) {
        ApiClientDependencies deps;
        deps.endpoints = {server_.url(""), "https://v6.zorv.test",
                          testing::testCertificates().caCertPath};
        // Hands out an empty recorder, since these tests do not look at traces.
        deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
        client_ = std::make_unique<ApiClient>(std::move(deps));
    }

    HttpsTestServer server_;
    std::unique_ptr<ApiClient> client_;
};

struct TokenCase {
    const char* name;
    // No value means setToken() is not called at all, which is a different case from setting an
    // empty token.
    std::optional<QString> token;
    std::optional<std::string> header;
};

class ApiClientTokenTest : public ApiClientScriptedTest,
                           public ::testing::WithParamInterface<TokenCase> {};

// The header is compared as an optional: for a missing or empty token it must be absent, not
// present with an empty value. Content-Type is expected although this request has no body.
TEST_P(ApiClientTokenTest, SendsTheBearerOnlyForATokenThatIsNotEmpty) {
    server_.setRoute("/users", HttpTestRoute::json(200, "{}"));
    if (GetParam().token) client_->setToken(*GetParam().token);

    async::runTask(client_->send(get("/users")), kTestLimit);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), GetParam().header);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(Tokens, ApiClientTokenTest,
                         ::testing::Values(TokenCase{"None", std::nullopt, std::nullopt},
                                           TokenCase{"Empty", QString(""), std::nullopt},
                                           TokenCase{"Set", QStringLiteral("tok-1"),
                                                     "Bearer tok-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientScriptedTest, ClearedTokenIsNoLongerSent) {
    server_.setRoute("/users", HttpTestRoute::json(200, "{}"));
    client_->setToken(QStringLiteral("tok-1"));
    // Clearing has to affect both the requests that follow and what token() returns, so both are
    // checked.
    client_->clearToken();
    async::runTask(client_->send(get("/users")), kTestLimit);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_FALSE(server_.requests()[0].header("Authorization").has_value());
    EXPECT_FALSE(client_->token().has_value());
}

struct ReplyCase {
    const char* name;
    HttpTestRoute route;
    const char* code;
    std::optional<Json> json;
    // The raw reply text on success and the response body on an HttpError. For a failure without a
    // response it is not compared, which is why the malformed case can leave it empty.
    std::string text;
};

class ApiClientReplyTest : public ApiClientScriptedTest,
                           public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ApiClientReplyTest, DecodesJsonRepliesAndFailsOutsideTwoHundreds) {
    const ReplyCase& c = GetParam();
    server_.setRoute("/r", c.route);
    try {
        const ApiReply reply = async::runTask(client_->send(get("/r")), kTestLimit);
        // Reached only when send() did not throw; for a case that expects a failure, its code
        // differs from "ok" and the test fails here.
        EXPECT_EQ(std::string("ok"), c.code);
        EXPECT_EQ(reply.json, c.json);
        EXPECT_EQ(reply.text, c.text);
    } catch (const http::HttpError& error) {
        EXPECT_EQ(error.code(), c.code);
        // An HttpError must still carry the server's reply, as callers read the reason from its
        // body, for example " WRONG_PASSWORD\n" with status 400.
        ASSERT_TRUE(error.response().has_value());
        EXPECT_EQ(error.response()->status, c.route.status);
        EXPECT_EQ(error.response()->body, c.text);
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), c.code);
    }
}

// Text is kept as sent, spaces and line ends included. A "+json" type is parsed like plain JSON,
// an empty body of a JSON type gives no value and no error, and a redirect is not followed: the
// 302 itself is the failure, with its own body. Broken JSON fails even with status 200.
INSTANTIATE_TEST_SUITE_P(
    Replies, ApiClientReplyTest,
    ::testing::Values(
        ReplyCase{"JsonObject", HttpTestRoute::json(200, R"({"a":1})"), "ok", Json{{"a", 1}},
                  R"({"a":1})"},
        ReplyCase{"JsonSuffixType",
                  HttpTestRoute::respond(201, "[1]", {{"Content-Type", "application/x+json"}}),
                  "ok", Json::array({1}), "[1]"},
        ReplyCase{"PlainText",
                  HttpTestRoute::respond(200, " OK\n", {{"Content-Type", "text/plain"}}), "ok",
                  std::nullopt, " OK\n"},
        ReplyCase{"EmptyJson",
                  HttpTestRoute::respond(204, "", {{"Content-Type", "application/json"}}), "ok",
                  std::nullopt, ""},
        ReplyCase{
            "RefusedWithText",
            HttpTestRoute::respond(400, " WRONG_PASSWORD\n", {{"Content-Type", "text/plain"}}),
            "bad_response", std::nullopt, " WRONG_PASSWORD\n"},
        ReplyCase{"Redirect", HttpTestRoute::redirect(302, "https://elsewhere.zorv.test/"),
                  "bad_response", std::nullopt, "moved"},
        ReplyCase{"MalformedJson", HttpTestRoute::json(200, "{"), "json_malformed", std::nullopt,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither the bearer token nor a password may leave over anything but https.
TEST(ApiClientPlainEndpoint, RefusesEveryBaseThatIsNotHttpsBeforeSending) {
    // A server without TLS that counts its connections. The count of zero at the end shows that
    // the refusal comes before a socket is opened, not just before the request is written.
    HttpsTestServer plain(HttpsTestServer::Tls::None);
    plain.setRoute("/users/login", HttpTestRoute::json(200, "{}"));
    ApiClientDependencies deps;
    deps.endpoints = {plain.url(""), "https://v6.zorv.test", ""};
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    ApiClient client(std::move(deps));
    client.setToken(QStringLiteral("secret"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(plain.port());

    // Building the client and setBaseUrl() accept these bases; it is send() that refuses them. The
    // list covers an upper-case scheme, another scheme, a host without a scheme, a scheme without
    // a host and no text at all.
    for (const std::string& base : {plain.url(""), "HTTP://" + hostPort, "ftp://" + hostPort,
                                    hostPort, std::string("https://"), std::string()}) {
        SCOPED_TRACE(base);
        client.setBaseUrl(base);
        ApiRequest request = get("/users/login");
        request.method = "POST";
        request.body = Json{{"password", "pw"}};
        EXPECT_EQ(failureCode(client.send(std::move(request))), "invalid_request");
    }
    EXPECT_EQ(plain.connectionCount(), 0u);
}

// ---- resolver warm-up -------------------------------------------------------------------------

struct WarmupCase {
    const char* name;
    std::string host;
    std::optional<std::string> preCached;  // address cached for `host` beforehand
    std::optional<std::string> answer;     // what the resolver gives
    // What the warm-up reports. It is true for a literal or a cached host as well, because there
    // is nothing left to look up.
    bool result;
    // False for those same two kinds of host: neither the region nor the address may be asked for.
    bool asks;  // the region detector and the resolver are asked
    bool aaaa;
    std::vector<std::string> cacheAfter;
};

class ApiClientWarmupTest : public ::testing::TestWithParam<WarmupCase> {};

TEST_P(ApiClientWarmupTest, ResolvesOnlyWhatItMustAndCachesOneAddress) {
    const WarmupCase& c = GetParam();
    struct Calls {
        int region = 0;
        int resolve = 0;
        std::string host;
        std::optional<vpn::GeoRegion> regionSeen;
        bool aaaa = false;
        std::optional<std::string> answer;
    };
    // Static, so that the lambdas below can reach it without captures. It therefore survives from
    // one case to the next and has to be reset at the start of each.
    static Calls calls;
    calls = Calls{};
    calls.answer = c.answer;

    ApiClientDependencies deps;
    deps.endpoints = {"https://api.zorv.test", "https://api6.zorv.test:8443", ""};
    deps.http = http::createHttpClient();
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    deps.region = []() -> QCoro::Task<vpn::GeoRegion> {
        ++calls.region;
        co_return vpn::GeoRegion::global;
    };
    deps.resolve = [](std::string host, vpn::GeoRegion region,
                      bool aaaa) -> QCoro::Task<std::optional<std::string>> {
        ++calls.resolve;
        calls.host = host;
        calls.regionSeen = region;
        calls.aaaa = aaaa;
        const std::optional<std::string> answer = calls.answer;
        co_return answer;
    };
    ApiClient client(std::move(deps));
    if (c.preCached) {
        // An earlier warm-up cached the address; only what follows is counted.
        calls.answer = c.preCached;
        async::runTask(client.warmupResolverCache(c.host), kTestLimit);
        calls = Calls{};
        calls.answer = c.answer;
    }

    EXPECT_EQ(async::runTask(client.warmupResolverCache(c.host), kTestLimit), c.result);

    EXPECT_EQ(calls.region, c.asks ? 1 : 0);
    EXPECT_EQ(calls.resolve, c.asks ? 1 : 0);
    // The region and the record type are recorded by the resolver, so they mean something only if
    // it was called.
    if (c.asks) {
        EXPECT_EQ(calls.aaaa, c.aaaa);
        EXPECT_EQ(calls.regionSeen, vpn::GeoRegion::global);
    }
    EXPECT_EQ(client.cachedAddresses(c.host), c.cacheAfter);
}

// The host alone decides whether an IPv6 address is asked for: "api6.zorv.test" matches the second
// endpoint although that one carries port 8443. A lookup without a result returns false and leaves
// the cache empty.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ApiClientWarmupTest,
    ::testing::Values(
        WarmupCase{"Ipv4Literal", "127.0.0.1", std::nullopt, "192.0.2.9", true, false, false, {}},
        WarmupCase{"Ipv6Literal", "::1", std::nullopt, "192.0.2.9", true, false, false, {}},
        WarmupCase{"AlreadyCached",
                   "api.zorv.test",
                   "192.0.2.1",
                   "192.0.2.9",
                   true,
                   false,
                   false,
                   {"192.0.2.1"}},
        WarmupCase{"DefaultHost",
                   "api.zorv.test",
                   std::nullopt,
                   "192.0.2.2",
                   true,
                   true,
                   false,
                   {"192.0.2.2"}},
        WarmupCase{"Ipv6HostAsksAaaa",
                   "api6.zorv.test",
                   std::nullopt,
                   "2001:db8::1",
                   true,
                   true,
                   true,
                   {"2001:db8::1"}},
        WarmupCase{"AssignedHost",
                   "assigned.zorv.test",
                   std::nullopt,
                   "192.0.2.3",
                   true,
                   true,
                   false,
                   {"192.0.2.3"}},
        WarmupCase{"NothingResolved",
                   "api.zorv.test",
                   std::nullopt,
                   std::nullopt,
                   false,
                   true,
                   false,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- endpoints --------------------------------------------------------------------------------

std::unique_ptr<ApiClient> endpointClient() {
    // Enough for questions about endpoints, which need neither a resolver nor a connection.
    ApiClientDependencies deps;
    deps.endpoints = {"https://api.zorv.test", "https://api6.zorv.test", ""};
    return std::make_unique<ApiClient>(std::move(deps));
}

struct CandidateCase {
    const char* name;
    std::optional<std::string> first;
    bool ipv6;
    std::vector<std::string> expected;
};

class ApiClientCandidateTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(ApiClientCandidateTest, OrdersWithoutDuplicates) {
    EXPECT_EQ(endpointClient()->candidateEndpoints(GetParam().first, GetParam().ipv6),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, ApiClientCandidateTest,
    ::testing::Values(
        CandidateCase{"NoFirst", std::nullopt, false, {"https://api.zorv.test"}},
        CandidateCase{"EmptyFirst", "", true, {"https://api.zorv.test", "https://api6.zorv.test"}},
        CandidateCase{"AssignedIsDefault",
                      "https://api.zorv.test",
                      true,
                      {"https://api.zorv.test", "https://api6.zorv.test"}},
        CandidateCase{"Assigned",
                      "https://a.zorv.test",
                      false,
                      {"https://a.zorv.test", "https://api.zorv.test"}},
        CandidateCase{"AssignedIsIpv6",
                      "https://api6.zorv.test",
                      true,
                      {"https://api6.zorv.test", "https://api.zorv.test"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiClientEndpoints, TargetKindFollowsTheHost) {
    const auto owner = endpointClient();
    const ApiClient& client = *owner;
    EXPECT_EQ(client.targetKindOfEndpoint("https://api.zorv.test"), "default_v4");
    EXPECT_EQ(client.targetKindOfEndpoint("https://API.zorv.test:443/"), "default_v4");
    EXPECT_EQ(client.targetKindOfEndpoint("https://api6.zorv.test"), "default_v6");
    EXPECT_EQ(client.targetKindOfHost("api6.zorv.test"), "default_v6");
    EXPECT_EQ(client.targetKindOfEndpoint("https://other.zorv.test"), "assigned");
    EXPECT_EQ(client.targetKindOfEndpoint(""), "assigned");
    EXPECT_EQ(client.baseUrl(), "https://api.zorv.test");
}

// The host comes back in lower case, without port, path or the brackets of an IPv6 literal. A text
// without a scheme gives an empty host here, whereas normalizeServiceEndpoint() accepts it and
// adds https.
TEST(ApiClientEndpoints, HostOfAnAbsoluteUrl) {
    EXPECT_EQ(hostOf("https://api.example:8443"), "api.example");
    EXPECT_EQ(hostOf("https://[::1]:9"), "::1");
    EXPECT_EQ(hostOf("https://API.Example/path"), "api.example");
    EXPECT_EQ(hostOf("api.example"), "");
    EXPECT_EQ(hostOf(""), "");
}

struct NormalizeCase {
    const char* name;
    const char* text;
    // No value means the text is refused; there is no partly corrected result.
    std::optional<std::string> expected;
};

class NormalizeEndpointTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeEndpointTest, AcceptsOnlyAnHttpsOrigin) {
    EXPECT_EQ(normalizeServiceEndpoint(QString::fromUtf8(GetParam().text)), GetParam().expected);
}

// Surrounding spaces and one trailing slash are removed, and scheme and host become lower case; an
// explicit port stays, even 443. Ports run from 1 to 65535 in plain digits, so 0, 65536 and "+1"
// are refused. "api.zorv.test:443" is read as host and port, while "javascript:alert(1)" is not
// rescued by adding https.
INSTANTIATE_TEST_SUITE_P(
    Texts, NormalizeEndpointTest,
    ::testing::Values(
        NormalizeCase{"Plain", "https://api.zorv.test", "https://api.zorv.test"},
        NormalizeCase{"TrailingSlash", "https://api.zorv.test/", "https://api.zorv.test"},
        NormalizeCase{"WithPort", "https://api.zorv.test:8443", "https://api.zorv.test:8443"},
        NormalizeCase{"NoScheme", "api.zorv.test", "https://api.zorv.test"},
        NormalizeCase{"NoSchemeWithPort", "api.zorv.test:443", "https://api.zorv.test:443"},
        NormalizeCase{"UpperCase", " HTTPS://Api.Zorv.Test ", "https://api.zorv.test"},
        NormalizeCase{"Ipv4", "https://192.0.2.1:9", "https://192.0.2.1:9"},
        NormalizeCase{"Ipv6", "https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
        NormalizeCase{"PlainHttp", "http://api.zorv.test", std::nullopt},
        NormalizeCase{"OtherScheme", "ftp://api.zorv.test", std::nullopt},
        NormalizeCase{"SchemeWithoutSlashes", "javascript:alert(1)", std::nullopt},
        NormalizeCase{"UserInfo", "https://user@api.zorv.test", std::nullopt},
        NormalizeCase{"Path", "https://api.zorv.test/v1", std::nullopt},
        NormalizeCase{"Query", "https://api.zorv.test?x=1", std::nullopt},
        NormalizeCase{"Fragment", "https://api.zorv.test#x", std::nullopt},
        NormalizeCase{"TwoSlashes", "https://api.zorv.test//", std::nullopt},
        NormalizeCase{"EmptyHost", "https://", std::nullopt},
        NormalizeCase{"EmptyPort", "https://api.zorv.test:", std::nullopt},
        NormalizeCase{"PortZero", "https://api.zorv.test:0", std::nullopt},
        NormalizeCase{"PortTooLarge", "https://api.zorv.test:65536", std::nullopt},
        NormalizeCase{"SignedPort", "https://api.zorv.test:+1", std::nullopt},
        NormalizeCase{"BadIpv6", "https://[::g]", std::nullopt},
        NormalizeCase{"UnbracketedIpv6", "https://2001:db8::1", std::nullopt},
        NormalizeCase{"Space", "https://api zorv.test", std::nullopt},
        NormalizeCase{"Empty", "  ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::api
