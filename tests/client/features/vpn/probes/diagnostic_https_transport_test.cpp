// The diagnostic transport over sockets the test opens itself, against loopback TLS and plain
// servers: phases, ownership of the sockets, cancellation at each point, certificate checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/features/vpn/probes/diagnostic_https_transport.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/tls_error.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::TestConnection;
using testing::TestServerOptions;
using testing::TlsTestServer;

// A probe's request: active until closed (or until its activity test is asked `activeCalls`
// times), closing runs the callbacks newest first; records the phases it is told.
class TestRequest final : public DiagnosticHttpsTransportRequest {
public:
    // The uri is fixed for the life of the request. Tests build it after the server has started,
    // because the port is known only then.
    explicit TestRequest(std::string uri) : uri_(std::move(uri)) {}

    std::string uri() const override { return uri_; }
    // Each call counts, even on a closed request. With activeCalls set to 2, calls 1 and 2 answer
    // with `open` and call 3 answers false, although close() has not run and the callbacks are
    // still waiting. The counter is mutable because the interface makes this method const.
    bool isActive() const override {
        ++activityTests;
        if (activeCalls && activityTests > *activeCalls) return false;
        return open;
    }
    // A callback that comes after close(), or when 16 are already held, runs at once instead of
    // being stored. Whoever registers late therefore still gets its resource closed and need not
    // test the request again.
    void onCancel(std::function<void()> callback) override {
        if (!open || callbacks.size() >= 16) {
            callback();
            return;
        }
        callbacks.push_back(std::move(callback));
    }
    // Keeps the order of the reports as "name:status", for example "tls:started", so that a test
    // can compare the whole course of an exchange in one step.
    void phase(const std::string& name, const std::string& status) override {
        phases.push_back(name + ":" + status);
    }

    // Clears `open` and moves the list out before running anything. A callback that calls onCancel
    // during the loop is then run directly and cannot change the list being walked, and a second
    // close() finds no callbacks left.
    void close() {
        open = false;
        auto list = std::move(callbacks);
        callbacks.clear();
        for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
    }

    bool open = true;
    std::optional<int> activeCalls;
    mutable int activityTests = 0;
    std::vector<std::function<void()>> callbacks;
    std::vector<std::string> phases;

private:
    std::string uri_;
};

// Blocks the test until the connection stands, so each test hands the transport a socket that is
// already open and owned by the caller.
std::unique_ptr<net::TcpSocket> connectTo(std::uint16_t port) {
    auto clock = async::Clock::system();
    return async::runTask(
        net::connectTcp(net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), port}, *clock, 4s),
        10s);
}

// Without this extra CA the server's trusted certificate would fail verification too, and the
// certificate cases could not be told from the good ones.
DiagnosticHttpsTransportOptions trustTestCa() {
    DiagnosticHttpsTransportOptions options;
    options.extraCaPath = testing::testCertificates().caCertPath;
    return options;
}

// Starts the exchange without waiting for it, which lets a test look at the request or cancel it
// midway. The forwarding task is stored in `keep`, so the caller's vector has to stay in place
// until the outcome has been read.
async::Future<DiagnosticHttpsTransportResponse> started(
    QCoro::Task<DiagnosticHttpsTransportResponse> task,
    std::vector<QCoro::Task<void>>& keep) {
    async::Completer<DiagnosticHttpsTransportResponse> done;
    keep.push_back(async::forwardTo(std::move(task), done));
    return done.future();
}

// "200 success" for a response, the failure's code otherwise; "pending" when none came.
std::string outcomeOf(const async::Future<DiagnosticHttpsTransportResponse>& future) {
    // Events are pumped first because the exchange advances in the test's own event loop. The
    // error is looked at before get(), so a failure comes back as its code and does not throw out
    // of the helper.
    if (!testing::pumpUntil([&]() { return future.isCompleted(); })) return "pending";
    if (auto error = future.error()) return errorCode(error);
    const auto response = future.get();
    return std::to_string(response.statusCode) + " " + response.body.toStdString();
}

// A server that reads one request, answers `response`, then waits until the client goes and
// tells what it saw.
struct ServerLog {
    // The counters are atomic because the test polls them while the handler may still be writing.
    // The two strings are plain: the handler sets them before it reads the request, and tests read
    // them after the outcome is in.
    std::atomic<int> finished{0};
    std::atomic<int> requestBytes{0};
    std::string alpn;
    std::string serverName;
};

// The handler holds its own copy of the response and a share of the log, so it does not depend on
// locals of the test. `finished` is raised after drain(), when the client has gone: 0 means that
// the connection is still open, 1 that it has ended.
TlsTestServer::Handler answering(std::shared_ptr<ServerLog> log, std::string response) {
    return [log, response](TestConnection& connection) {
        log->alpn = connection.alpnProtocol();
        log->serverName = connection.serverName();
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto piece = connection.read(4096);
            // An empty piece means that the client has gone. What came before it is still counted
            // below, so a partial request or a ClientHello shows in requestBytes and a silent
            // client leaves it at 0.
            if (piece.empty()) break;
            request += piece;
        }
        log->requestBytes += static_cast<int>(request.size());
        if (!request.empty()) connection.write(response);
        connection.drain();
        ++log->finished;
    };
}

// The defaults give a server with a certificate from the test CA and no ALPN list. Tests that need
// a server without TLS pass a plain TestServerOptions instead.
TestServerOptions tlsServer(std::vector<std::string> alpn = {},
                            TestServerOptions::Tls tls = TestServerOptions::Tls::trusted) {
    TestServerOptions options;
    options.tls = tls;
    options.alpn = std::move(alpn);
    return options;
}

// The announced length of 7 is exactly the length of "success", so the body ends by its count
// while the server keeps the connection open.
const std::string kSuccess = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess";

TEST(DiagnosticHttpsTransport, ReadsOneExchangeAndLeavesBothStreamsToTheRequest) {
    auto log = std::make_shared<ServerLog>();
    TlsTestServer server(tlsServer(), answering(log, kSuccess));
    auto socket = connectTo(server.port());
    // A caller that already listened to the socket hands its subscription over.
    int callerEvents = 0;
    // Counts what still reaches the caller's handler after the subscription has been handed over.
    // Any count above 0 would mean that bytes of the exchange went to the old listener.
    auto subscription = socket->listen(
        net::StreamHandlers{[&](net::StreamEvent) { ++callerEvents; }, nullptr, nullptr});
    auto request = std::make_shared<TestRequest>(
        "https://localhost:" + std::to_string(server.port()) + "/success.txt");
    std::vector<QCoro::Task<void>> keep;
    auto future = started(exchangeDiagnosticHttpsTransport(request, std::move(socket),
                                                           std::move(subscription), trustTestCa()),
                          keep);

    EXPECT_EQ(outcomeOf(future), "200 success");
    EXPECT_EQ(request->phases,
              (std::vector<std::string>{"tls:started", "tls:completed", "headers:started",
                                        "headers:completed", "body:started", "body:completed"}));
    // A host given by name is sent to the server as the TLS server name. The numeric host in the
    // ALPN test sends none.
    EXPECT_EQ(log->serverName, "localhost");
    EXPECT_EQ(log->alpn, "");
    EXPECT_EQ(callerEvents, 0);
    // Socket, session and reader registered their closing; nothing is closed yet.
    EXPECT_EQ(request->callbacks.size(), 3u);
    // The handler is still in drain() although the whole body has been read, which shows that
    // completing the response does not close the connection. That is left to request->close()
    // below.
    EXPECT_EQ(log->finished.load(), 0);

    request->close();
    EXPECT_TRUE(testing::pumpUntil([&]() { return log->finished.load() == 1; }));
}

TEST(DiagnosticHttpsTransport, OffersOnlyHttp11AndReadsHttp11WhateverTheServerAgrees) {
    struct Case {
        std::vector<std::string> serverAlpn;
        std::string negotiated;
    };
    // In the last case the server prefers h2, yet http/1.1 is agreed. That can happen only if the
    // client did not offer h2. In the first case nothing is agreed and the exchange has to work
    // all the same.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"http/1.1"}, "http/1.1"},
        {{"h2", "http/1.1"}, "http/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.negotiated + "/" + std::to_string(c.serverAlpn.size()));
        auto log = std::make_shared<ServerLog>();
        TlsTestServer server(tlsServer(c.serverAlpn), answering(log, kSuccess));
        auto request = std::make_shared<TestRequest>(
            "https://127.0.0.1:" + std::to_string(server.port()) + "/success.txt");
        std::vector<QCoro::Task<void>> keep;
        auto future = started(exchangeDiagnosticHttpsTransport(request, connectTo(server.port()),
                                                               std::nullopt, trustTestCa()),
                              keep);
        EXPECT_EQ(outcomeOf(future), "200 success");
        EXPECT_EQ(log->alpn, c.negotiated);
        // A numeric host is checked against the certificate's addresses and sends no name.
        EXPECT_EQ(log->serverName, "");
        request->close();
    }
}

TEST(DiagnosticHttpsTransport, ACertificateThatDoesNotCoverTheHostFailsTheHandshake) {
    struct Case {
        const char* name;
        TestServerOptions::Tls tls;
        std::string host;
    };
    // The host appears in the URI alone, while the socket is already connected to the loopback
    // port, so check.example.test is never looked up. The first case has a good chain and a wrong
    // name, the second a fitting name and an unknown issuer.
    const std::vector<Case> cases = {
        {"another host's certificate", TestServerOptions::Tls::trusted, "check.example.test"},
        {"self-signed certificate", TestServerOptions::Tls::untrusted, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<ServerLog>();
        TlsTestServer server(tlsServer({}, c.tls), answering(log, kSuccess));
        auto request = std::make_shared<TestRequest>("https://" + c.host + ":" +
                                                     std::to_string(server.port()) + "/");
        std::vector<QCoro::Task<void>> keep;
        auto future = started(exchangeDiagnosticHttpsTransport(request, connectTo(server.port()),
                                                               std::nullopt, trustTestCa()),
                              keep);
        EXPECT_EQ(outcomeOf(future), "tls_certificate_verify_failed");
        // The code alone does not show the type of the exception. Callers that catch
        // TlsHandshakeError depend on it, so the stored error is thrown again and caught by type.
        try {
            std::rethrow_exception(future.error());
        } catch (const net::TlsHandshakeError&) {
        } catch (...) {
            ADD_FAILURE() << "not a handshake error";
        }
        // A failed handshake adds no further phase. The last entry stays "tls:started", which
        // tells where the exchange stopped.
        EXPECT_EQ(request->phases, (std::vector<std::string>{"tls:started"}));
        request->close();
    }
}

TEST(DiagnosticHttpsTransport, AnInactiveRequestClosesTheSocketAndReportsNothing) {
    auto log = std::make_shared<ServerLog>();
    // A plain server counts raw bytes, so the requestBytes check below also covers the
    // ClientHello: 0 means that the handshake was not even begun.
    TlsTestServer server(TestServerOptions{}, answering(log, kSuccess));
    auto socket = connectTo(server.port());
    int callerEvents = 0;
    auto subscription = socket->listen(
        net::StreamHandlers{[&](net::StreamEvent) { ++callerEvents; }, nullptr, nullptr});
    auto request = std::make_shared<TestRequest>("https://localhost/");
    // Closed before the exchange starts, so isActive() is false from the first question and a
    // callback registered afterwards runs at once.
    request->close();
    std::vector<QCoro::Task<void>> keep;
    auto future = started(exchangeDiagnosticHttpsTransport(request, std::move(socket),
                                                           std::move(subscription), trustTestCa()),
                          keep);
    EXPECT_EQ(outcomeOf(future), "diagnostic_transport_cancelled");
    EXPECT_TRUE(request->phases.empty());
    EXPECT_TRUE(testing::pumpUntil([&]() { return log->finished.load() == 1; }));
    EXPECT_EQ(log->requestBytes.load(), 0);
    // The handed-over subscription was cancelled: not even the close reaches it.
    async::pumpEvents(20ms);
    EXPECT_EQ(callerEvents, 0);
}

TEST(DiagnosticHttpsTransport, CancellingDuringTheHandshakeClosesTheSocket) {
    // A plain server takes the ClientHello and never answers it.
    auto log = std::make_shared<ServerLog>();
    TlsTestServer server(TestServerOptions{}, answering(log, kSuccess));
    auto socket = connectTo(server.port());
    auto request = std::make_shared<TestRequest>("https://localhost/");
    std::vector<QCoro::Task<void>> keep;
    auto future = started(
        exchangeDiagnosticHttpsTransport(request, std::move(socket), std::nullopt, trustTestCa()),
        keep);
    // Nothing has pumped events since started(), so this also shows that the transport reports its
    // first phase and reaches the handshake before it first gives up control.
    ASSERT_EQ(request->phases, (std::vector<std::string>{"tls:started"}));
    EXPECT_FALSE(future.isCompleted());
    request->close();
    // Closing the socket under a running handshake may end it with the handshake's own error or
    // with the cancellation. The test accepts either and insists just on an end.
    EXPECT_NE(outcomeOf(future), "pending");
    EXPECT_EQ(request->phases, (std::vector<std::string>{"tls:started"}));
    EXPECT_TRUE(testing::pumpUntil([&]() { return log->finished.load() == 1; }));
}

TEST(DiagnosticHttpsTransport, ASessionArrivingForAnEndedRequestIsClosedAtOnce) {
    auto log = std::make_shared<ServerLog>();
    TlsTestServer server(tlsServer(), answering(log, kSuccess));
    auto socket = connectTo(server.port());
    auto request = std::make_shared<TestRequest>("https://localhost/");
    // Active for the two tests before the handshake; ended when the handshake completes, with
    // its callbacks not yet run.
    request->activeCalls = 2;
    std::vector<QCoro::Task<void>> keep;
    auto future = started(
        exchangeDiagnosticHttpsTransport(request, std::move(socket), std::nullopt, trustTestCa()),
        keep);
    EXPECT_EQ(outcomeOf(future), "diagnostic_transport_cancelled");
    EXPECT_EQ(request->phases, (std::vector<std::string>{"tls:started"}));
    // Closed by the transport although the request has not run its callbacks yet.
    EXPECT_TRUE(testing::pumpUntil([&]() { return log->finished.load() == 1; }));
    // This server speaks TLS, so the count covers decrypted data alone: the handshake was done,
    // but no HTTP request followed it.
    EXPECT_EQ(log->requestBytes.load(), 0);
    // Runs the callbacks that were registered before the request ended. The transport has already
    // closed the connection by now, so they close it a second time.
    request->close();
}

TEST(DiagnosticHttpTransport, RefusesAnyOtherSchemeBeforeWriting) {
    auto log = std::make_shared<ServerLog>();
    TlsTestServer server(TestServerOptions{}, answering(log, kSuccess));
    // The upper-case scheme is refused like the others, so the comparison is exact. The https URI
    // is refused as well, which keeps such a request from going out over a plain socket.
    for (const char* uri : {"https://127.0.0.1/x", "HTTP://127.0.0.1/x", "ftp://h/x"}) {
        SCOPED_TRACE(uri);
        auto request = std::make_shared<TestRequest>(uri);
        std::vector<QCoro::Task<void>> keep;
        auto future =
            started(exchangeDiagnosticHttpTransport(request, connectTo(server.port())), keep);
        EXPECT_EQ(outcomeOf(future), "diagnostic_http_scheme");
        EXPECT_TRUE(request->phases.empty());
        request->close();
    }
    // The server and its log are shared by the loop, with one connection for each of the three
    // URIs. All three must have ended before the byte count is final.
    EXPECT_TRUE(testing::pumpUntil([&]() { return log->finished.load() == 3; }));
    EXPECT_EQ(log->requestBytes.load(), 0);
}

TEST(DiagnosticHttpTransport, ReadsWithTheDiagnosticCodes) {
    struct Case {
        const char* name;
        std::string response;
        std::string expected;
    };
    // The first body has the 22 characters announced. 65537 is one more than 64 KiB and is refused
    // from the header, since no body follows. Two lengths are ambiguous even when they agree, and
    // "short" gives 5 of the 9 bytes promised. The 204 case expects a trailing space because
    // outcomeOf joins the status and an empty body with one.
    const std::vector<Case> cases = {
        {"plain body", "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nMicrosoft Connect Test",
         "200 Microsoft Connect Test"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "200 hello"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "204 "},
        {"announced body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n",
         "diagnostic_body_limit"},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", "diagnostic_http_headers"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         "diagnostic_ambiguous_framing"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
         "diagnostic_incomplete_body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(TestServerOptions{}, [response = c.response](TestConnection& conn) {
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto piece = conn.read(4096);
                if (piece.empty()) return;
                request += piece;
            }
            conn.write(response);
            // Ends the server's side of the stream after the response. Without it the cut body
            // would look like a slow one, and the exchange would wait instead of reporting
            // diagnostic_incomplete_body.
            conn.shutdownWrite();
            conn.drain();
        });
        auto request = std::make_shared<TestRequest>(
            "http://127.0.0.1:" + std::to_string(server.port()) + "/connecttest.txt");
        std::vector<QCoro::Task<void>> keep;
        auto future =
            started(exchangeDiagnosticHttpTransport(request, connectTo(server.port())), keep);
        EXPECT_EQ(outcomeOf(future), c.expected);
        request->close();
    }
}

TEST(DiagnosticHttpTransport, CancellingMidBodyEndsWithTheCancellation) {
    TlsTestServer server(TestServerOptions{}, [](TestConnection& conn) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto piece = conn.read(4096);
            if (piece.empty()) return;
            request += piece;
        }
        // Sends 4 of the 10 announced bytes and leaves the stream open, so the transport has to
        // wait for more and the test can cancel it there.
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        conn.drain();
    });
    auto socket = connectTo(server.port());
    auto request = std::make_shared<TestRequest>(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    std::vector<QCoro::Task<void>> keep;
    auto future = started(exchangeDiagnosticHttpTransport(request, std::move(socket)), keep);
    // Without TLS the first three phases are headers:started, headers:completed and body:started.
    // Waiting for the third makes sure that the cancellation falls into the body and not into the
    // headers.
    ASSERT_TRUE(testing::pumpUntil([&]() { return request->phases.size() == 3; }));
    EXPECT_EQ(request->phases.back(), "body:started");
    request->close();
    EXPECT_EQ(outcomeOf(future), "diagnostic_transport_cancelled");
}

}  // namespace
}  // namespace zorv::vpn
