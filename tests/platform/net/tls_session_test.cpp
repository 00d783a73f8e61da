/*
 * Runs TLS sessions over real sockets against a local test server: the handshake and how its
 * failures are classified, errors in the options, large transfers, both ways a peer can end its
 * data, and events. connectTls opens the TCP connection and hands it to the session, which owns it
 * from then on. The handshake cases come from a table that fixes what each side offers and what
 * the client must report. Where leaked descriptors are counted, the baseline is taken before the
 * server starts, so the server has to be destroyed before the second count.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "net_test_util.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"
#include "platform/net/tls_session.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace zorv::net::test {
namespace {

using testing::TestServerOptions;
using testing::TlsTestServer;
using Tls = TestServerOptions::Tls;

constexpr auto kHandshakeLimit = 20s;

// Where the client learns of the test CA: as PEM text, as a file path, or not at all, which leaves
// only the default trust.
enum class Trust { caPem, caPath, defaultOnly };

// With Trust::defaultOnly neither CA option is set, so a certificate of the test CA must be
// rejected.
TlsOptions clientOptions(std::string host, std::string alpn, Trust trust) {
    TlsOptions options;
    options.host = std::move(host);
    options.alpn = std::move(alpn);
    if (trust == Trust::caPem) options.extraCaPem = testing::testCertificates().caCertPem;
    if (trust == Trust::caPath) options.extraCaPath = testing::testCertificates().caCertPath;
    return options;
}

QCoro::Task<std::unique_ptr<TlsSession>> connectTls(SocketAddress to, TlsOptions options) {
    // A refused or timed-out connect throws here, before a session exists.
    auto tcp = co_await connectTcp(to, *async::Clock::system(), kTaskLimit);
    co_return co_await TlsSession::start(std::move(tcp), std::move(options),
                                         *async::Clock::system(), kHandshakeLimit);
}

// A plain server that reads the client's first bytes and then ends its side cleanly.
void endAfterHello(testing::TestConnection& c) {
    // Waiting for input first places the end inside the handshake: the client has sent its hello
    // by then and is waiting for the answer.
    c.read(1);
    c.shutdownWrite();
    // Most of the hello is still unread, and closing a socket with unread input resets the
    // connection instead of ending it cleanly.
    c.drain();
}

struct HandshakeCase {
    const char* name;
    Tls serverTls;
    std::vector<std::string> serverAlpn;
    const char* bindAddress;
    const char* host;
    const char* alpn;
    Trust trust;
    // Success: the protocol picked and the name the server saw; failure: the code and details.
    const char* code;
    const char* protocol = "";
    // Stays empty for address literals, because the server name extension carries host names only.
    const char* serverName = "";
    // Stays X509_V_OK where the handshake breaks off for another reason than the certificate.
    long verifyResult = X509_V_OK;
    int reason = 0;
    // Takes precedence over fixed; with neither set the server echoes, which the success cases
    // need for their round trip.
    TlsTestServer::Handler handler = nullptr;
    std::string fixed = {};
};

class TlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// One path for both results: a session means success and is tried with a round trip; without one,
// the stored exception is thrown again to look at its details.
TEST_P(TlsHandshake, EstablishesOrFailsWithTheClassifiedReason) {
    const auto& c = GetParam();
    const int before = testing::openDescriptorCount();
    TestServerOptions serverOptions{c.serverTls, c.serverAlpn, c.bindAddress};
    std::unique_ptr<TlsTestServer> server =
        c.handler
            ? std::make_unique<TlsTestServer>(serverOptions, c.handler)
            : std::make_unique<TlsTestServer>(serverOptions,
                                              c.fixed.empty() ? TlsTestServer::Behaviour::echo
                                                              : TlsTestServer::Behaviour::sendFixed,
                                              c.fixed);
    std::unique_ptr<TlsSession> session;
    Outcome outcome;
    try {
        // The outcome keeps the exception itself besides its code, since the checks at the end
        // need the typed object.
        session = runOwned(connectTls(addressOf(*server), clientOptions(c.host, c.alpn, c.trust)));
        outcome.code = "ok";
    } catch (...) {
        outcome = describe(std::current_exception());
    }
    ASSERT_EQ(outcome.code, c.code);
    if (session) {
        EXPECT_TRUE(session->isEstablished());
        // Empty where the server offers no ALPN: the handshake succeeds all the same and no
        // protocol counts as agreed.
        EXPECT_EQ(session->negotiatedProtocol(), c.protocol);
        // Encrypted both ways.
        async::runTask(session->writeAll("ping"), kTaskLimit);
        EXPECT_EQ(async::runTask(session->readExactly(4), kTaskLimit), "ping");
        // Read after the round trip: the server's side of the handshake is surely over.
        EXPECT_EQ(server->serverNames(), std::vector<std::string>{c.serverName});
        return;
    }
    try {
        // Throwing again is the way to get from an exception_ptr back to the concrete type and its
        // failure details.
        std::rethrow_exception(outcome.error);
    } catch (const TlsHandshakeError& e) {
        EXPECT_EQ(e.failure().verifyResult, c.verifyResult);
        EXPECT_EQ(e.failure().reason, c.reason) << e.failure().reasonText;
        EXPECT_EQ(e.failure().library, ERR_LIB_SSL);
        EXPECT_FALSE(e.failure().reasonText.empty());
        // The text must be there exactly when verification failed: empty for X509_V_OK, filled for
        // the other results.
        EXPECT_EQ(e.failure().verifyText.empty(), c.verifyResult == X509_V_OK);
    } catch (...) {
        ADD_FAILURE() << "not a handshake error: " << outcome.code;
    }
    // The socket under the failed session is closed (the server's own descriptors go with it).
    server.reset();
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

// The server offers both, so the result depends on the one protocol the client asks for.
const std::vector<std::string> kBothProtocols = {"h2", "http/1.1"};

// An unknown self-signed certificate and one from an untrusted CA share a code and differ in
// verifyResult, as do a wrong name and a wrong address. The plain server's reply is read as a TLS
// record header, one type byte and two version bytes: "HTT" gives the version 0x5454, hence the
// wrong version number.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshake,
    ::testing::Values(
        HandshakeCase{"alpn_h2", Tls::trusted, kBothProtocols, "127.0.0.1", "localhost", "h2",
                      Trust::caPem, "ok", "h2", "localhost"},
        HandshakeCase{"alpn_http11", Tls::trusted, kBothProtocols, "127.0.0.1", "localhost",
                      "http/1.1", Trust::caPath, "ok", "http/1.1", "localhost"},
        HandshakeCase{"server_without_alpn",
                      Tls::trusted,
                      {},
                      "127.0.0.1",
                      "localhost",
                      "h2",
                      Trust::caPem,
                      "ok",
                      "",
                      "localhost"},
        HandshakeCase{"ipv4_literal_no_sni", Tls::trusted, kBothProtocols, "127.0.0.1", "127.0.0.1",
                      "http/1.1", Trust::caPem, "ok", "http/1.1", ""},
        HandshakeCase{
            "ipv6_literal", Tls::trusted, {}, "::1", "::1", "", Trust::caPem, "ok", "", ""},
        HandshakeCase{"untrusted_self_signed",
                      Tls::untrusted,
                      {},
                      "127.0.0.1",
                      "localhost",
                      "h2",
                      Trust::caPem,
                      "tls_certificate_verify_failed",
                      "",
                      "",
                      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                      SSL_R_CERTIFICATE_VERIFY_FAILED},
        HandshakeCase{"ca_not_trusted",
                      Tls::trusted,
                      {},
                      "127.0.0.1",
                      "localhost",
                      "h2",
                      Trust::defaultOnly,
                      "tls_certificate_verify_failed",
                      "",
                      "",
                      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                      SSL_R_CERTIFICATE_VERIFY_FAILED},
        HandshakeCase{"host_name_mismatch",
                      Tls::trusted,
                      {},
                      "127.0.0.1",
                      "wrong.example",
                      "h2",
                      Trust::caPem,
                      "tls_certificate_verify_failed",
                      "",
                      "",
                      X509_V_ERR_HOSTNAME_MISMATCH,
                      SSL_R_CERTIFICATE_VERIFY_FAILED},
        HandshakeCase{"ip_mismatch",
                      Tls::trusted,
                      {},
                      "127.0.0.1",
                      "127.0.0.2",
                      "h2",
                      Trust::caPem,
                      "tls_certificate_verify_failed",
                      "",
                      "",
                      X509_V_ERR_IP_ADDRESS_MISMATCH,
                      SSL_R_CERTIFICATE_VERIFY_FAILED},
        HandshakeCase{"plain_http_server",
                      Tls::none,
                      {},
                      "127.0.0.1",
                      "localhost",
                      "h2",
                      Trust::caPem,
                      "tls_handshake_failed",
                      "",
                      "",
                      X509_V_OK,
                      SSL_R_WRONG_VERSION_NUMBER,
                      nullptr,
                      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        HandshakeCase{"peer_ends_during_handshake",
                      Tls::none,
                      {},
                      "127.0.0.1",
                      "localhost",
                      "h2",
                      Trust::caPem,
                      "tls_handshake_failed",
                      "",
                      "",
                      X509_V_OK,
                      SSL_R_UNEXPECTED_EOF_WHILE_READING,
                      endAfterHello}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TlsSession, HandshakeAgainstASilentServerEndsAtItsLimit) {
    const int before = testing::openDescriptorCount();
    async::ManualClock clock;
    // Declared outside the block so that it outlives the server; the count after the block then
    // covers the session's descriptor alone.
    std::unique_ptr<TlsSession> session;
    {
        TlsTestServer server({}, TlsTestServer::Behaviour::silent);
        session = std::make_unique<TlsSession>(connectTo(server),
                                               clientOptions("localhost", "h2", Trust::caPem));
        // The TCP connection is already up, so the 8 s on the manual clock cover the handshake
        // only.
        auto handshake = outcomeOf(session->handshake(clock, 8s));
        async::pumpEvents(50ms);  // the hello goes out; no answer comes
        EXPECT_FALSE(session->isEstablished());
        clock.advance(8s);
        EXPECT_EQ(async::runTask(std::move(handshake), kTaskLimit).code, "timeout");
        EXPECT_TRUE(session->isClosed());
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
    // The session object still exists: its descriptor must already be gone.
    EXPECT_EQ(testing::openDescriptorCount(), before);
    // The clock does not move again, so this "timeout" is the remembered first failure and not a
    // new limit running out.
    EXPECT_EQ(async::runTask(outcomeOf(session->handshake(clock, 8s)), kTaskLimit).code, "timeout");
}

// The constructor itself must throw, before any handshake. The stream was already moved into it,
// so the caller has nothing left to close, and the descriptor count shows whether the failed
// construction released it.
TEST(TlsSession, SetupErrorsFailAtOnceAndCloseTheStream) {
    struct Case {
        const char* name;
        TlsOptions options;
        const char* code;
        // Which of the two catch clauses must take the exception: true for TlsCertificateError,
        // false for any other TlsError.
        bool certificateKind;
    };
    // Two of the lengths lie just past a limit: 254 characters for a host name of at most 253, and
    // 256 for an ALPN name, whose length is sent in a single byte and so ends at 255.
    const Case cases[] = {
        {"empty host", {.host = ""}, "tls_invalid_host", false},
        {"host with blank", {.host = "bad host"}, "tls_invalid_host", false},
        {"host too long", {.host = std::string(254, 'a')}, "tls_invalid_host", false},
        {"alpn too long",
         {.host = "localhost", .alpn = std::string(256, 'x')},
         "tls_invalid_alpn",
         false},
        {"ca text without certificate",
         {.host = "localhost", .extraCaPem = "not a certificate"},
         "tls_ca_invalid",
         true},
        {"ca file missing",
         {.host = "localhost", .extraCaPath = "/nonexistent/ca.pem"},
         "tls_ca_invalid",
         true},
    };
    for (const auto& c : cases) {
        const int before = testing::openDescriptorCount();
        {
            // In a block of its own, so that the server's descriptors are gone again before the
            // count.
            TlsTestServer server({}, TlsTestServer::Behaviour::silent);
            try {
                TlsSession session(connectTo(server), c.options);
                ADD_FAILURE() << c.name << ": constructed";
            } catch (const TlsCertificateError& e) {
                EXPECT_TRUE(c.certificateKind) << c.name;
                EXPECT_EQ(e.code(), c.code) << c.name;
            } catch (const TlsError& e) {
                EXPECT_FALSE(c.certificateKind) << c.name;
                EXPECT_EQ(e.code(), c.code) << c.name;
            }
        }
        EXPECT_EQ(testing::openDescriptorCount(), before) << c.name;
    }
}

QCoro::Task<QByteArray> readToEnd(RawStream* stream, qsizetype limit) {
    QByteArray got;
    for (;;) {
        QByteArray chunk = co_await stream->readSome(64 * 1024);
        // Stops at the end of the stream or before passing the limit. The chunk that would pass it
        // is dropped: with a limit of 100, 90 bytes read and 20 more arriving, the result is the
        // 90.
        if (chunk.isEmpty() || got.size() + chunk.size() > limit) break;
        got += chunk;
    }
    co_return got;
}

TEST(TlsSession, EchoesALargeTransferAndEndsWithCloseNotify) {
    TlsTestServer server({.tls = Tls::trusted}, TlsTestServer::Behaviour::echo);
    auto session =
        runOwned(connectTls(addressOf(server), clientOptions("localhost", "", Trust::caPem)));
    const QByteArray sent = patternBytes(3 * 1024 * 1024 + 11);
    auto writing = outcomeOf(session->writeAll(sent));
    // Started before the write is awaited, so the echo is taken off the connection while the write
    // goes on. The limit is one above the expected size, which lets a single byte too many show up
    // in the size check.
    auto reading = readToEnd(session.get(), sent.size() + 1);
    EXPECT_EQ(async::runTask(std::move(writing), kTaskLimit).code, "ok");
    // Only after the write has finished, so the close_notify follows the last byte of data.
    session->shutdownWrite();  // close_notify: the echo sees the end and ends its side
    const QByteArray got = async::runTask(std::move(reading), kTaskLimit);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(session->isReadClosed());
}

TEST(TlsSession, APeerEndingWithoutCloseNotifyEndsTheDataAfterTheHandshake) {
    // More than one TLS record can hold: at 16,384 bytes each, 70,000 bytes take at least five, so
    // the end must not cut off records that are still to be read.
    const std::string body(70'000, 'b');
    // Sends the body and closes the TCP connection without a TLS close_notify.
    TlsTestServer server({.tls = Tls::trusted}, [body](testing::TestConnection& c) {
        c.write(body);
        ::shutdown(c.fd(), SHUT_WR);
        c.drain();
    });
    auto session =
        runOwned(connectTls(addressOf(server), clientOptions("localhost", "", Trust::caPem)));
    // readToEnd catches nothing, so a missing close_notify reported as an error would fail the
    // test here; it has to look like an ordinary end.
    EXPECT_EQ(async::runTask(readToEnd(session.get(), 1'000'000), kTaskLimit).toStdString(), body);
}

// A listener is put on the bare socket first and must stay silent from the moment the session
// takes over, through the handshake, the data and the close.
TEST(TlsSession, TakesTheSocketSubscriptionOverAndDeliversEvents) {
    const std::string fixed(50'000, 'f');
    TlsTestServer server({.tls = Tls::trusted}, TlsTestServer::Behaviour::sendFixed, fixed);
    auto tcp = connectTo(server);
    int earlierListenerCalls = 0;
    // All three callbacks raise the same counter, so a single stray call of whatever kind is
    // noticed.
    auto earlier = tcp->listen(StreamHandlers{[&](StreamEvent) { ++earlierListenerCalls; },
                                              [&](std::exception_ptr) { ++earlierListenerCalls; },
                                              [&]() { ++earlierListenerCalls; }});
    // The socket is handed over with read events off. The handshake must still complete, so the
    // session cannot rely on the switch as the caller left it.
    tcp->setReadEventsEnabled(false);
    auto session =
        std::make_unique<TlsSession>(std::move(tcp), clientOptions("localhost", "", Trust::caPem));
    async::runTask(session->handshake(*async::Clock::system(), kHandshakeLimit), kTaskLimit);

    std::vector<StreamEvent> events;
    QByteArray data;
    int done = 0;
    // A plain pointer for the handler, used only on read events; the closed event that follows
    // session.reset() does not touch it.
    RawStream* stream = session.get();
    auto subscription =
        session->listen(StreamHandlers{[&](StreamEvent e) {
                                           events.push_back(e);
                                           // 50,000 bytes at 1000 per event take at least 50
                                           // events. One record can hold 16,384 bytes, and bytes
                                           // already decrypted no longer make the socket readable,
                                           // so the session has to raise the further events
                                           // itself.
                                           if (e == StreamEvent::read)
                                               data +=
                                                   stream->read(1000);  // one small read per event
                                       },
                                       nullptr, [&]() { ++done; }});
    ASSERT_TRUE(testing::pumpUntil([&] {
        return std::find(events.begin(), events.end(), StreamEvent::readClosed) != events.end();
    }));
    EXPECT_EQ(data.toStdString(), fixed);
    // The end must wait until the decrypted data has been read, although the peer's end may have
    // arrived long before.
    EXPECT_EQ(events.back(), StreamEvent::readClosed);

    session->setWriteEventsEnabled(true);
    ASSERT_TRUE(testing::pumpUntil([&] {
        return std::find(events.begin(), events.end(), StreamEvent::write) != events.end();
    }));
    // Destroying the session counts as closing it: closed and done still reach the subscriber,
    // which is why events and done must live on past this point.
    session.reset();
    ASSERT_TRUE(testing::pumpUntil([&] { return done == 1; }));
    EXPECT_EQ(events.back(), StreamEvent::closed);
    // Checked last, so that the close of the socket is covered as well.
    EXPECT_EQ(earlierListenerCalls, 0);
}

}  // namespace
}  // namespace zorv::net::test
