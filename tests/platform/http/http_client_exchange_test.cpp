// Round trips against the loopback test server: what goes on the wire, what comes back.
#include <gtest/gtest.h>

#include <cstdlib>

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

// Counts repeats, which a lookup by name could hide by returning a single value.
std::size_t countHeaders(const testing::HttpTestRequest& request, std::string_view name) {
    std::size_t n = 0;
    for (const auto& [key, value] : request.headers) n += headerNameEquals(key, name) ? 1 : 0;
    return n;
}

TEST(HttpClientExchange, JsonPostCarriesBodyHeadersAndBearerAndReturnsTheResponse) {
    HttpsTestServer server;
    server.setRoute("/users/login", HttpTestRoute::respond(201, R"({"token":"t1"})",
                                                           {{"Content-Type", "application/json"},
                                                            {"X-Request-Id", "r-9"}}));
    // The server's certificate comes from a test authority, so the client must be told to trust it
    // before a TLS exchange can succeed.
    auto options = trustingTestCa();
    options.defaultHeaders = {{"Accept", "application/json"}, {"X-Client", "zorv"}};
    auto client = createHttpClient(options);

    auto request = HttpRequest::post(server.url("/users/login"));
    // The ordered JSON type keeps the keys as written, and the 2.0 must stay "2.0" on the wire;
    // the body is compared as exact text below.
    request.setJsonBody(
        nlohmann::ordered_json{{"email", "a@b.c"}, {"password", "p w"}, {"client", {{"n", 2.0}}}});
    request.setHeader("Authorization", "Bearer tok-1");
    request.setHeader("accept", "text/plain");  // replaces the client's default of another spelling

    const HttpResponse response = runTask(client->send(request), kTestLimit);

    EXPECT_EQ(response.status, 201);
    // The server sent "X-Request-Id", so finding it in lower case shows that the lookup ignores
    // case.
    EXPECT_EQ(response.header("x-request-id"), "r-9");
    EXPECT_EQ(response.body, R"({"token":"t1"})");
    EXPECT_TRUE(response.timing.tcpConnected);
    EXPECT_TRUE(response.timing.tlsConnected);
    EXPECT_EQ(response.timing.primaryIp, "127.0.0.1");
    EXPECT_EQ(response.timing.primaryPort, server.port());

    const auto seen = server.requests();
    // Must stop the test when nothing arrived, since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/users/login");
    EXPECT_EQ(r.body, R"({"email":"a@b.c","password":"p w","client":{"n":2.0}})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("X-Client"), "zorv");
    // The default "Accept" and the request's "accept" are one header. Comparing names by exact
    // spelling would send both.
    EXPECT_EQ(countHeaders(r, "Accept"), 1u);
    EXPECT_EQ(r.header("Accept"), "text/plain");
    // The port belongs in Host because it is not the default one for the scheme.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // With "Expect: 100-continue" a client may hold back the body until the server sends an
    // interim answer, adding a wait to the request.
    EXPECT_FALSE(r.header("Expect").has_value());
}

struct MethodCase {
    const char* name;
    const char* method;
    // Without a value no body is set at all, which differs from setting an empty one.
    std::optional<std::string> body;
    const char* contentType;    // nullptr: none expected
    const char* contentLength;  // nullptr: none expected
};

// GoogleTest finds this by overload and prints the case name; without it, a failure would show the
// struct as raw bytes.
void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(HttpClientMethods, SendsMethodBodyAndFramingAsGiven) {
    const auto& c = GetParam();
    // Plain HTTP, so a client with default options is enough and no test authority is involved.
    HttpsTestServer server(HttpsTestServer::Tls::None);
    server.setRoute("/m", HttpTestRoute::respond(200, "answer"));
    auto client = createHttpClient();
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/m?x=1");
    if (c.body) request.setTextBody(*c.body);

    const HttpResponse response = runTask(client->send(request), kTestLimit);

    EXPECT_EQ(response.status, 200);
    // Wrapping "HEAD" in a string compares characters, as two char pointers would compare
    // addresses. The route has a body for every method, but a HEAD response carries none.
    EXPECT_EQ(response.body, c.method == std::string("HEAD") ? "" : "answer");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/m?x=1");
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    // A nullptr in the table turns into nullopt, so the header must be missing altogether; an
    // empty value would fail.
    EXPECT_EQ(seen[0].header("Content-Type"),
              c.contentType ? std::optional<std::string>(c.contentType) : std::nullopt);
    // A POST without a body still announces a length of "0", while GET, HEAD and DELETE without
    // one send no length. "hello" gives "5" and "{}" gives "2".
    EXPECT_EQ(seen[0].header("Content-Length"),
              c.contentLength ? std::optional<std::string>(c.contentLength) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HttpClientMethods,
    ::testing::Values(MethodCase{"Get", "GET", std::nullopt, nullptr, nullptr},
                      MethodCase{"Head", "HEAD", std::nullopt, nullptr, nullptr},
                      MethodCase{"PostWithoutBody", "POST", std::nullopt, nullptr, "0"},
                      MethodCase{"PutText", "PUT", "hello", "text/plain; charset=utf-8", "5"},
                      MethodCase{"PatchText", "PATCH", "{}", "text/plain; charset=utf-8", "2"},
                      MethodCase{"Delete", "DELETE", std::nullopt, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class HttpClientRedirects : public ::testing::TestWithParam<int> {};

TEST_P(HttpClientRedirects, AreReturnedAsResponsesAndNeverFollowed) {
    HttpsTestServer server;
    server.setRoute("/old", HttpTestRoute::redirect(GetParam(), "/new"));
    // The target exists and would answer 200 with "followed", so a client that followed the
    // redirect would be caught by status, body and request count alike.
    server.setRoute("/new", HttpTestRoute::respond(200, "followed"));
    auto client = createHttpClient(trustingTestCa());

    const HttpResponse response =
        runTask(client->send(HttpRequest::get(server.url("/old"))), kTestLimit);

    EXPECT_EQ(response.status, GetParam());
    EXPECT_TRUE(response.isRedirect());
    EXPECT_EQ(response.header("Location"), "/new");
    EXPECT_EQ(response.body, "moved");
    // One request means that "/new" was never asked for.
    EXPECT_EQ(server.requestCount(), 1u);
}

// When followed, these statuses differ in how they treat the request method; here each one is
// simply handed back to the caller.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpClientRedirects, ::testing::Values(301, 302, 307));

struct ConnectToCase {
    const char* name;
    const char* bindAddress;
};

void PrintTo(const ConnectToCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientConnectTo : public ::testing::TestWithParam<ConnectToCase> {};

// The connect target replaces only the address and port of the TCP connection. The TLS server name
// and the Host header still come from the URL, so the certificate is checked for "localhost"
// although the socket goes to a numeric address.
TEST_P(HttpClientConnectTo, ConnectsToTheAddressWhileTlsAndHostUseTheUrlHost) {
    HttpsTestServer server(HttpsTestServer::Tls::Trusted, GetParam().bindAddress);
    server.setRoute("/who", HttpTestRoute::respond(200, "me"));
    auto client = createHttpClient(trustingTestCa());
    // Nothing listens on the URL's port: only the connect target can answer.
    const testing::ClosedTcpPort closed;
    const int urlPort = closed.port();
    auto request = HttpRequest::get("https://localhost:" + std::to_string(urlPort) + "/who");
    // The IPv6 address is given as plain "::1"; brackets belong to URLs, and this is not one.
    request.connectTo = ConnectTarget{GetParam().bindAddress, server.port()};

    const HttpResponse response = runTask(client->send(request), kTestLimit);

    EXPECT_EQ(response.body, "me");
    EXPECT_EQ(response.timing.primaryIp, GetParam().bindAddress);
    EXPECT_EQ(response.timing.primaryPort, server.port());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].serverName, "localhost");
    // Host names the URL's port, which is closed, and not the port that was really connected to.
    EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(urlPort));
}

INSTANTIATE_TEST_SUITE_P(Families, HttpClientConnectTo,
                         ::testing::Values(ConnectToCase{"Ipv4", "127.0.0.1"},
                                           ConnectToCase{"Ipv6", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PersistenceCase {
    const char* name;
    bool persistent;
    // Connections the server should have accepted after two requests: 1 when the first is kept, 2
    // when each request opens its own.
    std::size_t connections;
};

void PrintTo(const PersistenceCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientPersistence : public ::testing::TestWithParam<PersistenceCase> {};

TEST_P(HttpClientPersistence, ReusesAConnectionOnlyWhenAllowed) {
    HttpsTestServer server;
    server.setRoute("/p", HttpTestRoute::respond(200, "ok"));
    auto client = createHttpClient(trustingTestCa());
    auto request = HttpRequest::get(server.url("/p"));
    request.persistentConnection = GetParam().persistent;

    // The first exchange is complete before the second begins, so its connection is free for
    // reuse. Two overlapping requests could need two connections even in persistent mode.
    const HttpResponse first = runTask(client->send(request), kTestLimit);
    const HttpResponse second = runTask(client->send(request), kTestLimit);

    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.connectionCount(), GetParam().connections);
    EXPECT_FALSE(first.timing.reusedConnection);
    EXPECT_EQ(second.timing.reusedConnection, GetParam().persistent);
    const auto seen = server.requests();
    // The server numbers connections from 1, so the second request arrives on number 1 when reused
    // and on number 2 when fresh.
    EXPECT_EQ(seen[1].connection, static_cast<int>(GetParam().connections));
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpClientPersistence,
                         ::testing::Values(PersistenceCase{"Persistent", true, 1},
                                           PersistenceCase{"Fresh", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    bool chunked;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpClientStream : public ::testing::TestWithParam<StreamCase> {};

// Reads a body in two stages around a pause the server imposes. The strings and the client pointer
// are taken by value, so they stay alive across every suspension; the server is a plain pointer
// and must outlive the task.
QCoro::Task<void> readHeldBody(std::shared_ptr<HttpClient> client, HttpsTestServer* server,
                               std::string url, std::string whole) {
    auto stream = co_await client->open(HttpRequest::get(url));
    EXPECT_EQ(stream->head().status, 200);
    EXPECT_EQ(stream->head().header("X-Stream"), "yes");

    // The server holds everything after the first 10 bytes: they must come through on their own.
    std::string received;
    // The 10 bytes may come in several pieces, so the loop collects until it has them, and leaves
    // early if the stream ends too soon.
    while (received.size() < 10) {
        auto chunk = co_await stream->next();
        if (!chunk) break;
        // The end is signalled by nullopt alone, so a chunk that is present must hold data.
        EXPECT_FALSE(chunk->empty());
        received += *chunk;
    }
    EXPECT_EQ(received, whole.substr(0, 10));

    // Released only after the first bytes have arrived. A client that gathered the whole body
    // before handing anything over would wait in the loop above until the time limit.
    server->releaseHeld();
    while (auto chunk = co_await stream->next()) received += *chunk;
    EXPECT_EQ(received, whole);
    const auto after = co_await stream->next();
    EXPECT_EQ(after, std::nullopt);  // the end stays the end
}

TEST_P(HttpClientStream, DeliversBytesAsTheyArriveThenTheEnd) {
    HttpsTestServer server;
    // 10 + 50000 + 4 = 50014 bytes, so at 7000 per chunk the body needs several chunks. The
    // distinct start and tail make lost or reordered pieces visible.
    const std::string whole = "0123456789" + std::string(50000, 'b') + "tail";
    auto route = HttpTestRoute::respond(200, whole, {{"X-Stream", "yes"}});
    route.chunked = GetParam().chunked;
    route.chunkBytes = 7000;
    route.holdAfterBodyBytes = 10;
    server.setRoute("/s", route);
    auto client = createHttpClient(trustingTestCa());

    // Blocks until the task ends, which keeps the local server alive for as long as the coroutine
    // holds its address.
    runTask(readHeldBody(client, &server, server.url("/s"), whole), kTestLimit);
}

INSTANTIATE_TEST_SUITE_P(Framing, HttpClientStream,
                         ::testing::Values(StreamCase{"ContentLength", false},
                                           StreamCase{"Chunked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets proxy variables for one test and restores what was there.
class ProxyEnvironment {
public:
    // Copies each old value before overwriting it, because the pointer from getenv may no longer
    // be valid after setenv. The names are string literals, so storing their pointers is enough.
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, proxy.c_str(), 1);
        }
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset before is removed again; setting it to an empty string
            // would leave it defined.
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                             "ALL_PROXY", "all_proxy"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpClientExchange, IgnoresProxyEnvironmentVariables) {
    // Nothing listens on this port, so a request sent through the proxy would fail to connect.
    const testing::ClosedTcpPort closed;
    // Declared ahead of the servers and the client, so it is destroyed after them and the
    // variables stay set for the whole exchange. The environment belongs to the process, so code
    // running beside this test would see them too.
    const ProxyEnvironment env("http://127.0.0.1:" + std::to_string(closed.port()));
    HttpsTestServer tlsServer;
    HttpsTestServer plainServer(HttpsTestServer::Tls::None);
    tlsServer.setRoute("/d", HttpTestRoute::respond(200, "direct"));
    plainServer.setRoute("/d", HttpTestRoute::respond(200, "direct"));
    auto client = createHttpClient(trustingTestCa());

    // Covers both schemes, because proxy variables are commonly chosen by the scheme of the URL.
    for (const auto* server : {&tlsServer, &plainServer}) {
        const HttpResponse response =
            runTask(client->send(HttpRequest::get(server->url("/d"))), kTestLimit);
        EXPECT_EQ(response.body, "direct");
        EXPECT_EQ(server->requestCount(), 1u);
    }
}

}  // namespace
}  // namespace zorv::http
