// How requests fail against real loopback peers: each failure says its kind, fails when the
// cause happens (not when some longer limit passes), and leaves nothing running.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <functional>

#include "platform/async/run_task.h"
#include "platform/http/http_client.h"
#include "tests/platform/http/http_test_util.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/https_test_server.h"

namespace zorv::http {
namespace {

using namespace testutil;
using async::runTask;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using Tls = HttpsTestServer::Tls;
using Action = HttpTestRoute::Action;

// Far longer than kTestLimit: a failure that comes back in time did not wait for these.
constexpr auto kLongLimit = std::chrono::seconds(20);
// A request that waited out a 20 s limit would overrun the 15 s that runTask gets, so the test
// would fail. Raising kTestLimit to 20 s or beyond would take that proof away, and the build stops
// here instead.
static_assert(kLongLimit > kTestLimit);

// Sets both the connect and the idle limit to 20 s, so neither can be what ends a request inside
// the test limit. A test that is about one of these limits overrides that field afterwards.
HttpRequest patientGet(std::string url) {
    auto request = HttpRequest::get(std::move(url));
    request.connectTimeout = kLongLimit;
    request.idleTimeout = kLongLimit;
    return request;
}

// Keeps everything from "://" on and puts the new scheme in front, so host, port and path stay as
// they were. The URL must contain "://": without it find returns npos and substr throws
// std::out_of_range.
std::string withScheme(std::string url, const std::string& scheme) {
    return scheme + url.substr(url.find("://"));
}

// One header value of 70 * 1024 = 71,680 bytes, which the client has to refuse as a
// protocol_error. The body is a single byte, so its size plays no part in the failure.
HttpTestRoute hugeHeaderRoute() {
    return HttpTestRoute::respond(200, "x", {{"X-Big", std::string(70 * 1024, 'h')}});
}

// What a case needs to build its request but can't know until the test body runs. It refers to the
// server without owning it, so it must not outlive the server.
struct Env {
    const HttpsTestServer& server;
    int refusedPort;
};

// Several expectations are optional and are skipped when left at their defaults. verifyResult is
// different: it is compared whenever code is "bad_certificate", so such a case that leaves it out
// expects the error to carry no result.
struct FailureCase {
    const char* name;
    Tls tls;
    HttpTestRoute route;  // served at "/r"
    // A function and not a finished request, because the ports it needs exist only after the test
    // body has started the server.
    std::function<HttpRequest(const Env&)> request;
    const char* code;
    std::optional<int> osErrno = std::nullopt;
    std::optional<bool> tcpConnected = std::nullopt;
    // Zero means that the reason is not checked.
    int tlsReason = 0;
    // When false the client gets default options, so it has not been told about the test CA.
    bool trustTestCa = true;
    // The one server name the server must have recorded; null skips the check.
    const char* serverNameSeen = nullptr;
    // The certificate check's result (X509_V_ERR_*) a rejected certificate reports.
    std::optional<long> verifyResult = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages; for
// a type it can't print it would fall back to dumping raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientFailures : public ::testing::TestWithParam<FailureCase> {};

// Runs one case from start to finish: server and route first, then the client, then the request
// built from the ports now known. The checks go from the kind of failure to its details.
TEST_P(HttpClientFailures, ReportTheirKindWithoutWaitingForLimits) {
    const auto& c = GetParam();
    HttpsTestServer server(c.tls);
    server.setRoute("/r", c.route);
    auto client = createHttpClient(c.trustTestCa ? trustingTestCa() : HttpClientOptions{});
    const testing::ClosedTcpPort closed;
    const Env env{server, closed.port()};

    // failureOf turns the thrown HttpError into a value. Another exception type would pass through
    // it, and a success gives an empty optional that the next assertion rejects.
    const auto error = runTask(failureOf(client->send(c.request(env))), kTestLimit);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), c.code);
    // Tests whether an expectation is present, not its value, so an expected errno of 0 would be
    // compared too.
    if (c.osErrno) {
        EXPECT_EQ(error->osErrno(), *c.osErrno);
    }
    if (c.tcpConnected) {
        EXPECT_EQ(error->timing().tcpConnected, *c.tcpConnected);
    }
    if (c.tlsReason) {
        EXPECT_EQ(error->tlsReason(), c.tlsReason);
    }
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address. A rejected certificate must also leave the TLS handshake marked as not
    // completed.
    if (c.code == std::string("bad_certificate")) {
        EXPECT_FALSE(error->timing().tlsConnected);
        EXPECT_EQ(error->verifyResult(), c.verifyResult);
    }
    // Compares the whole list, so a second recorded name fails the check just as a wrong one does.
    if (c.serverNameSeen) {
        EXPECT_EQ(server.serverNames(), std::vector<std::string>{c.serverNameSeen});
    }
}

// The answer for cases that must fail before a response counts. If the client got through after
// all, the 200 would make failureOf return nothing and the test would fail.
const HttpTestRoute kOk = HttpTestRoute::respond(200, "ok");

// The three bad_certificate cases are told apart by verifyResult: a self-signed certificate, an
// issuer the client doesn't know, and a name that does not match. The last argument turns each
// case name into a test name, so names must be unique and made of characters GoogleTest accepts
// there.
INSTANTIATE_TEST_SUITE_P(
    Causes, HttpClientFailures,
    ::testing::Values(
        FailureCase{.name = "UntrustedSelfSignedCertificate",
                    .tls = Tls::SelfSigned,
                    .route = kOk,
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "bad_certificate",
                    .tcpConnected = true,
                    .verifyResult = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        FailureCase{.name = "PrivateCaNotInSystemStore",
                    .tls = Tls::Trusted,
                    .route = kOk,
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "bad_certificate",
                    .trustTestCa = false,
                    .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        FailureCase{.name = "HostNameNotInCertificate",
                    .tls = Tls::Trusted,
                    .route = kOk,
                    .request =
                        [](const Env& e) {
                            // Names under .invalid are reserved and do not resolve in DNS, so only
                            // connectTo can bring this request to the loopback server. The URL's
                            // host must still be the name sent in the handshake and checked
                            // against the certificate, which serverNameSeen and the mismatch
                            // result confirm.
                            auto r = patientGet("https://api.zorv.invalid/r");
                            r.connectTo = ConnectTarget{"127.0.0.1", e.server.port()};
                            return r;
                        },
                    .code = "bad_certificate",
                    .serverNameSeen = "api.zorv.invalid",
                    .verifyResult = X509_V_ERR_HOSTNAME_MISMATCH},
        FailureCase{
            .name = "TlsToPlainHttpServer",
            .tls = Tls::None,
            .route = kOk,
            .request =
                [](const Env& e) { return patientGet(withScheme(e.server.url("/r"), "https")); },
            .code = "tls_error",
            .tcpConnected = true,
            .tlsReason = SSL_R_WRONG_VERSION_NUMBER},
        FailureCase{.name = "RefusedPlain",
                    .tls = Tls::None,
                    .route = kOk,
                    .request =
                        [](const Env& e) {
                            // The refusal must surface as the system's ECONNREFUSED with
                            // tcpConnected still false, unlike the reset case below, where the
                            // connection was made first.
                            return patientGet("http://127.0.0.1:" + std::to_string(e.refusedPort) +
                                              "/r");
                        },
                    .code = "connection_error",
                    .osErrno = ECONNREFUSED,
                    .tcpConnected = false},
        FailureCase{.name = "RefusedTls",
                    .tls = Tls::Trusted,
                    .route = kOk,
                    .request =
                        [](const Env& e) {
                            // The host name may resolve to more than one loopback address, and the
                            // https scheme adds a handshake that is never reached. Neither may
                            // change the result: it stays connection_error with ECONNREFUSED, not
                            // tls_error.
                            return patientGet("https://localhost:" + std::to_string(e.refusedPort) +
                                              "/r");
                        },
                    .code = "connection_error",
                    .osErrno = ECONNREFUSED,
                    .tcpConnected = false},
        FailureCase{.name = "ResetBeforeAnswer",
                    .tls = Tls::None,
                    .route = HttpTestRoute::ofAction(Action::Reset),
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "connection_error",
                    .osErrno = ECONNRESET,
                    .tcpConnected = true},
        FailureCase{.name = "ClosedWithoutAnswer",
                    .tls = Tls::None,
                    .route = HttpTestRoute::ofAction(Action::CloseWithoutAnswer),
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "connection_error",
                    .tcpConnected = true},
        FailureCase{.name = "ClosedWithoutAnswerTls",
                    .tls = Tls::Trusted,
                    .route = HttpTestRoute::ofAction(Action::CloseWithoutAnswer),
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "connection_error",
                    .tcpConnected = true},
        FailureCase{.name = "HeaderBlockOverItsBound",
                    .tls = Tls::None,
                    .route = hugeHeaderRoute(),
                    .request = [](const Env& e) { return patientGet(e.server.url("/r")); },
                    .code = "protocol_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers a peer with which the TCP connection is never completed, so the connect limit itself has
// to end the request.
TEST(HttpClientFailure, ConnectTimeoutWhenNobodyAccepts) {
    const testing::StalledListener listener;
    auto client = createHttpClient();
    auto request = patientGet("http://127.0.0.1:" + std::to_string(listener.port()) + "/");
    // Replaces the 20 s from patientGet. The idle limit stays at 20 s, so it can't be what ends
    // the request within the test limit.
    request.connectTimeout = std::chrono::milliseconds(300);

    const auto error = runTask(failureOf(client->send(request)), kTestLimit);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), "connect_timeout");
    EXPECT_FALSE(error->timing().tcpConnected);
}

// Exactly one of idle and total is set in each case. The test takes idle when present and
// otherwise dereferences total, so a case with neither would be undefined behaviour.
struct TimeoutCase {
    const char* name;
    HttpTestRoute route;
    std::optional<async::Duration> idle;
    std::optional<async::Duration> total;
    bool bodyStarted;  // the head and the first 10 body bytes have arrived
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientReceiveTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// Brings the request to a point where the server holds back, then moves the client's clock by
// hand. For a 30 s limit it advances 29.999 s and expects the task still pending, then 1 ms more
// and expects it finished. The case is taken by value so that the coroutine frame keeps its own
// copy across suspensions; what the pointers refer to must live until the task ends.
QCoro::Task<void> expectTimeoutExactlyAtLimit(HttpClient* client, async::ManualClock* clock,
                                              HttpsTestServer* server, TimeoutCase c) {
    auto request = HttpRequest::get(server->url("/t"));
    request.idleTimeout = c.idle;
    request.totalTimeout = c.total;
    // Declared outside the branch because the read left pending in outcome belongs to this stream.
    std::shared_ptr<HttpResponseStream> stream;
    // A QCoro::Task starts running when it is created, not when it is awaited. Filling this
    // therefore puts the operation in flight, and the clock can be moved before anything waits for
    // the result.
    std::optional<QCoro::Task<std::optional<HttpError>>> outcome;
    if (c.bodyStarted) {
        stream = co_await client->open(request);
        // The ten bytes may arrive in several pieces, so they are gathered until the count is
        // reached. The route stops sending there, which leaves the next read with nothing to
        // return.
        std::string first;
        while (first.size() < 10) first += (co_await stream->next()).value_or("");
        EXPECT_EQ(first, "0123456789");
        outcome.emplace(failureOf(stream->next()));
    } else {
        outcome.emplace(failureOf(client->open(request)));
        // The clock may move only once the server has the request. Moved earlier, it could run out
        // while the client was still connecting, and the case would no longer be about waiting for
        // the head.
        co_await waitUntil([server]() { return server->requestCount() == 1; });
    }
    const auto limit = c.idle ? *c.idle : *c.total;
    // Nothing is awaited between an advance and the check after it, so advance itself has to fire
    // the timer and complete the request.
    clock->advance(limit - std::chrono::milliseconds(1));
    EXPECT_FALSE(outcome->isReady());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(outcome->isReady());
    const auto error = co_await *outcome;
    // ASSERT_TRUE can't be used in a coroutine, because it expands to a plain return. The if below
    // guards the dereference in its place.
    EXPECT_TRUE(error.has_value());
    if (error) {
        EXPECT_EQ(error->code(), "receive_timeout");
    }
}

// Checks both limits before the head and in the middle of the body, and that the connection is
// closed afterwards.
TEST_P(HttpClientReceiveTimeouts, FireExactlyAtTheLimitOfTheClientClock) {
    HttpsTestServer server;
    server.setRoute("/t", GetParam().route);
    // Shared by the client and the test. waitUntil sleeps on the system clock instead, so its
    // polling goes on while this one stands still.
    auto clock = std::make_shared<async::ManualClock>();
    auto options = trustingTestCa(clock);
    // Takes away the client-wide idle limit, so that in the cases with only a total limit no idle
    // default can fire first.
    options.idleTimeout = std::nullopt;
    auto client = createHttpClient(options);

    runTask(expectTimeoutExactlyAtLimit(client.get(), clock.get(), &server, GetParam()),
            kTestLimit);
    // The client let go of the connection.
    runTask(waitUntil([&server]() { return server.closedConnectionCount() == 1; }), kTestLimit);
}

// The body has 23 bytes and the server stops after ten, so a reader gets "0123456789" and then
// waits for the other 13. The loops that read ten bytes depend on this number.
HttpTestRoute heldAfterTenBytes() {
    auto route = HttpTestRoute::respond(200, "0123456789-rest-of-body");
    route.holdAfterBodyBytes = 10;
    return route;
}

// These limits run on the manual clock. On a real one the 30 s cases could not finish within the
// 15 s test limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, HttpClientReceiveTimeouts,
    ::testing::Values(
        TimeoutCase{"IdleBeforeHead",
                    HttpTestRoute::ofAction(Action::Silent),
                    std::chrono::seconds(30),
                    {},
                    false},
        TimeoutCase{"TotalBeforeHead",
                    HttpTestRoute::ofAction(Action::Silent),
                    {},
                    std::chrono::seconds(10),
                    false},
        TimeoutCase{"IdleMidBody", heldAfterTenBytes(), std::chrono::seconds(30), {}, true},
        TimeoutCase{"TotalMidBody", heldAfterTenBytes(), {}, std::chrono::seconds(10), true}),
    [](const auto& info) { return std::string(info.param.name); });

// One body size against one cap. A fitting body must arrive whole; the others must fail with
// body_too_large.
struct CapCase {
    const char* name;
    bool chunked;
    std::size_t bodyBytes;
    std::optional<std::size_t> requestCap;  // else the client's cap of 1000
    bool fits;
};

void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientBodyCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(HttpClientBodyCap, AcceptsUpToTheCapAndRejectsOneByteMore) {
    const auto& c = GetParam();
    HttpsTestServer server(Tls::None);
    auto route = HttpTestRoute::respond(200, std::string(c.bodyBytes, 'x'));
    route.chunked = c.chunked;
    // With 128-byte chunks a body of 1000 bytes is seven full chunks (896 bytes) and one of 104.
    // The body of 1001 therefore crosses the cap inside its eighth chunk, not at a chunk boundary.
    route.chunkBytes = 128;
    server.setRoute("/b", route);
    HttpClientOptions options;
    options.maxBodyBytes = 1000;
    auto client = createHttpClient(options);
    auto request = patientGet(server.url("/b"));
    // An empty value leaves the client's 1000 in force.
    request.maxBodyBytes = c.requestCap;

    if (c.fits) {
        const HttpResponse response = runTask(client->send(request), kTestLimit);
        EXPECT_EQ(response.body.size(), c.bodyBytes);
    } else {
        const auto error = runTask(failureOf(client->send(request)), kTestLimit);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), "body_too_large");
    }
}

// A chunked answer announces no total length, so its cap can only be enforced by counting what
// arrives; sizes 1000 and 1001 are therefore tried both ways. The last two cases show that the
// request's cap replaces the client's in both directions: 600 bytes fail against 500 although the
// client allows 1000, and 4000 bytes pass.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HttpClientBodyCap,
    ::testing::Values(CapCase{"LengthAtCap", false, 1000, {}, true},
                      CapCase{"LengthOverCap", false, 1001, {}, false},
                      CapCase{"ChunkedAtCap", true, 1000, {}, true},
                      CapCase{"ChunkedOverCap", true, 1001, {}, false},
                      CapCase{"RequestCapBelowClientCap", false, 600, 500, false},
                      CapCase{"RequestCapAboveClientCap", true, 4000, 4000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the number of bytes delivered even when the stream fails, and hands the error code back
// through the pointer. The code is left untouched if the stream ends normally, so the caller can
// tell the two apart. Holding the client by shared_ptr keeps it alive during the read.
QCoro::Task<std::size_t> readUntilFailure(std::shared_ptr<HttpClient> client, std::string url,
                                          std::string* code) {
    auto request = patientGet(std::move(url));
    request.maxBodyBytes = 100000;
    // Outside the try block on purpose of the count: an error before the head reaches the caller
    // as an exception and is not mistaken for one in the stream.
    auto stream = co_await client->open(request);
    std::size_t total = 0;
    try {
        while (auto chunk = co_await stream->next()) total += chunk->size();
    } catch (const HttpError& e) {
        *code = e.code();
    }
    co_return total;
}

// The body has no end, so the cap is the only thing here that should stop the transfer. Waiting
// for the closed connection shows that the client also let go of it.
TEST(HttpClientFailure, EndlessStreamStopsAtItsCap) {
    HttpsTestServer server;
    auto route = HttpTestRoute::respond(200, "");
    route.endless = true;
    server.setRoute("/endless", route);
    auto client = createHttpClient(trustingTestCa());
    std::string code;

    const std::size_t total =
        runTask(readUntilFailure(client, server.url("/endless"), &code), kTestLimit);

    EXPECT_EQ(code, "body_too_large");
    // An upper bound and not an exact count: the chunks handed out before the failure may add up
    // to less than the cap, but not to more.
    EXPECT_LE(total, 100000u);
    runTask(waitUntil([&server]() { return server.closedConnectionCount() == 1; }), kTestLimit);
}

enum class CancelHow {
    TokenBeforeStart,
    TokenWhileWaitingForHead,
    TokenMidBody,
    StreamCancelMidBody,
    CloseClient
};

struct CancelCase {
    const char* name;
    CancelHow how;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientCancellation : public ::testing::TestWithParam<CancelCase> {};

// Puts a request into the state the case asks for, cancels it in that way and returns the
// resulting code. A success is reported as "no_error", so a mismatch shows up as readable text in
// the caller's comparison.
QCoro::Task<std::string> cancelAndReport(std::shared_ptr<HttpClient> client,
                                         HttpsTestServer* server, CancelHow how) {
    CancelToken token;
    // The route decides where the request gets stuck: before the head for the silent and late
    // ones, after ten body bytes for the held one. TokenBeforeStart also gets the held path but
    // must never reach it.
    const char* path = how == CancelHow::TokenWhileWaitingForHead ? "/silent"
                       : how == CancelHow::CloseClient            ? "/late"
                                                                  : "/held";
    auto request = patientGet(server->url(path));
    // The request holds a copy of the token. Copies share one state, so cancelling the local token
    // reaches the request.
    request.cancelToken = token;
    std::optional<QCoro::Task<std::optional<HttpError>>> outcome;
    std::shared_ptr<HttpResponseStream> stream;
    switch (how) {
        case CancelHow::TokenBeforeStart:
            token.cancel();
            outcome.emplace(failureOf(client->send(request)));
            break;
        case CancelHow::TokenWhileWaitingForHead:
        case CancelHow::CloseClient:
            outcome.emplace(failureOf(client->send(request)));
            // Makes sure the request is really waiting for its head; otherwise the case could end
            // up cancelling a connection attempt instead.
            co_await waitUntil([server]() { return server->requestCount() == 1; });
            if (how == CancelHow::CloseClient) {
                client->close();
            } else {
                token.cancel();
            }
            break;
        case CancelHow::TokenMidBody:
        case CancelHow::StreamCancelMidBody: {
            stream = co_await client->open(request);
            std::string first;
            while (first.size() < 10) first += (co_await stream->next()).value_or("");
            // The read has to be pending before the cancel, since it is this waiting reader that
            // must be completed with the error.
            outcome.emplace(failureOf(stream->next()));
            if (how == CancelHow::TokenMidBody) {
                token.cancel();
            } else {
                stream->cancel();
            }
            break;
        }
    }
    // Cancelling completes the request at once, not on a later turn of the loop.
    EXPECT_TRUE(outcome->isReady());
    const auto error = co_await *outcome;
    co_return error ? error->code() : "no_error";
}

// Besides the code, checks the connections: none for a token cancelled beforehand, otherwise
// exactly one, which must be closed.
TEST_P(HttpClientCancellation, EndsTheRequestAtOnceAndClosesItsConnection) {
    const auto how = GetParam().how;
    HttpsTestServer server;
    server.setRoute("/silent", HttpTestRoute::ofAction(Action::Silent));
    server.setRoute("/held", heldAfterTenBytes());
    auto late = HttpTestRoute::respond(200, "too late");
    late.delayBeforeHeaders = kLongLimit;
    server.setRoute("/late", late);
    auto client = createHttpClient(trustingTestCa());

    EXPECT_EQ(runTask(cancelAndReport(client, &server, how), kTestLimit), "cancelled");

    const std::size_t expectedConnections = how == CancelHow::TokenBeforeStart ? 0 : 1;
    EXPECT_EQ(server.connectionCount(), expectedConnections);
    // The server counts on its own threads, so the close may show up a little later than the
    // cancel. With an expected count of 0 the condition holds from the start.
    runTask(waitUntil([&]() { return server.closedConnectionCount() == expectedConnections; }),
            kTestLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HttpClientCancellation,
    ::testing::Values(CancelCase{"TokenBeforeStart", CancelHow::TokenBeforeStart},
                      CancelCase{"TokenWhileWaitingForHead", CancelHow::TokenWhileWaitingForHead},
                      CancelCase{"TokenMidBody", CancelHow::TokenMidBody},
                      CancelCase{"StreamCancelMidBody", CancelHow::StreamCancelMidBody},
                      CancelCase{"CloseClient", CancelHow::CloseClient}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the client by value and expects to be its only owner, so that the reset destroys it while
// three requests wait. The codes come back in the order in which the requests were issued.
QCoro::Task<std::vector<std::string>> destroyWithRequestsInFlight(
    std::shared_ptr<HttpClient> client, HttpsTestServer* server) {
    std::vector<QCoro::Task<std::optional<HttpError>>> pending;
    pending.push_back(failureOf(client->send(patientGet(server->url("/silent")))));
    pending.push_back(failureOf(client->open(patientGet(server->url("/silent")))));
    pending.push_back(failureOf(client->send(patientGet(server->url("/silent")))));
    // All three must have reached the server first, or the test would not show that requests in
    // flight are cancelled.
    co_await waitUntil([server]() { return server->requestCount() == 3; });
    client.reset();  // the last owner
    std::vector<std::string> codes;
    for (auto& task : pending) {
        const auto error = co_await task;
        codes.push_back(error ? error->code() : "no_error");
    }
    co_return codes;
}

TEST(HttpClientLifetime, DestroyingTheClientCancelsEveryRequestInFlight) {
    HttpsTestServer server;
    server.setRoute("/silent", HttpTestRoute::ofAction(Action::Silent));
    auto client = createHttpClient(trustingTestCa());

    // The move matters: a copy left in this test would keep the client alive after the reset, and
    // the requests would stay pending.
    const auto codes = runTask(destroyWithRequestsInFlight(std::move(client), &server), kTestLimit);

    EXPECT_EQ(codes, (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
    runTask(waitUntil([&server]() { return server.closedConnectionCount() == 3; }), kTestLimit);
}

QCoro::Task<std::string> dropClientFromAContinuation(std::shared_ptr<HttpClient> client,
                                                     HttpsTestServer* server) {
    // Started first and never answered, so it is still in flight when the quick request completes.
    auto slow = failureOf(client->send(patientGet(server->url("/silent"))));
    const HttpResponse quick = co_await client->send(patientGet(server->url("/quick")));
    EXPECT_EQ(quick.body, "ok");
    // Resumed from inside the client's own event handling: dropping it here must be safe.
    client.reset();
    // The client is gone by now, yet this task must still finish, with its own error.
    const auto error = co_await slow;
    co_return error ? error->code() : "no_error";
}

TEST(HttpClientLifetime, MayBeDestroyedByAWaiterItResumes) {
    HttpsTestServer server;
    server.setRoute("/silent", HttpTestRoute::ofAction(Action::Silent));
    server.setRoute("/quick", HttpTestRoute::respond(200, "ok"));
    auto client = createHttpClient(trustingTestCa());

    EXPECT_EQ(runTask(dropClientFromAContinuation(std::move(client), &server), kTestLimit),
              "cancelled");
}

// New requests on a closed client report client_closed, whereas those in flight at the close
// report cancelled. The URL points to a running server, so a connection attempt would show up in
// its count.
TEST(HttpClientLifetime, RequestsAfterCloseFailWithoutTouchingTheNetwork) {
    HttpsTestServer server;
    auto client = createHttpClient(trustingTestCa());
    client->close();

    const auto sent =
        runTask(failureOf(client->send(HttpRequest::get(server.url("/")))), kTestLimit);
    const auto opened =
        runTask(failureOf(client->open(HttpRequest::get(server.url("/")))), kTestLimit);

    ASSERT_TRUE(sent && opened);
    EXPECT_EQ(sent->code(), "client_closed");
    EXPECT_EQ(opened->code(), "client_closed");
    EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
}  // namespace zorv::http
