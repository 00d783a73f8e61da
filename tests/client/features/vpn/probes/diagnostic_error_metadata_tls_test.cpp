// What real OpenSSL handshake failures against loopback servers give as diagnostic metadata.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/tls_session.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::TestServerOptions;
using testing::TlsTestServer;

// Connects to the loopback port and runs the client side of the handshake, letting the error of
// either step pass to the caller. The limits of 4 s and 4 s add up to 8 s, below the 10 s that
// failureOf gives the whole task.
QCoro::Task<void> handshakeWith(std::uint16_t port, net::TlsOptions options) {
    auto clock = async::Clock::system();
    auto socket = co_await net::connectTcp(
        net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), port}, *clock, 4s);
    auto session =
        co_await net::TlsSession::start(std::move(socket), std::move(options), *clock, 4s);
    session->close();
}

// Returns null when the handshake succeeds, so an unexpected success shows up as a failed
// ASSERT_TRUE in the test. A failed connect would be caught here as well; the check for the
// tlsHandshake kind tells the two apart.
std::exception_ptr failureOf(std::uint16_t port, net::TlsOptions options) {
    try {
        async::runTask(handshakeWith(port, std::move(options)), 10s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(DiagnosticErrorMetadataTls, HandshakeFailuresOfOpenSslAreClassified) {
    TestServerOptions untrusted;
    untrusted.tls = TestServerOptions::Tls::untrusted;
    TestServerOptions trusted;
    trusted.tls = TestServerOptions::Tls::trusted;
    TlsTestServer selfSigned(untrusted, TlsTestServer::Behaviour::echo);
    TlsTestServer signedByTestCa(trusted, TlsTestServer::Behaviour::echo);
    // The client expects a TLS record header as the first bytes and finds the letters of HTTP
    // there, which OpenSSL takes for a wrong protocol version.
    TlsTestServer plainText(TestServerOptions{}, TlsTestServer::Behaviour::sendFixed,
                            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    TlsTestServer hangsUp(TestServerOptions{}, TlsTestServer::Behaviour::sendFixed, "");

    struct Case {
        const char* name;
        std::uint16_t port;
        net::TlsOptions options;
        const char* reported;
    };
    net::TlsOptions byIp;
    byIp.host = "127.0.0.1";
    // This client trusts the test CA, so the chain verifies and the host name is what remains to
    // fail. It must give the same reason as the untrusted chain of the first case.
    net::TlsOptions wrongName;
    wrongName.host = "other.invalid";
    wrongName.extraCaPath = testing::testCertificates().caCertPath;
    const std::vector<Case> cases = {
        {"self-signed certificate", selfSigned.port(), byIp, "reported_tls_certificate_verify"},
        {"certificate for another name", signedByTestCa.port(), wrongName,
         "reported_tls_certificate_verify"},
        {"no TLS server", plainText.port(), byIp, "reported_tls_wrong_version"},
        {"peer hangs up during the handshake", hangsUp.port(), byIp, "reported_tls_unexpected_eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = failureOf(c.port, c.options);
        ASSERT_TRUE(error);
        EXPECT_EQ(diagnosticErrorFacts(error).kind, DiagnosticErrorKind::tlsHandshake);
        EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(error), c.reported);
        const auto cause = DiagnosticErrorMetadata::cause(error);
        ASSERT_TRUE(cause);
        // rfind with position 0 can match at the start alone, so this is a prefix test. The number
        // after the prefix is left open.
        EXPECT_EQ(cause->rfind("io_tls_code_pos_", 0), 0u) << *cause;
    }
}

}  // namespace
}  // namespace zorv::vpn
