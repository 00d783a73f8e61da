/*
 * Holds the shared helpers that turn exceptions into comparable outcomes, connect to a test server
 * and make recognisable data.
 */
#include "net_test_util.h"

#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::net::test {

Outcome describe(std::exception_ptr error) {
    Outcome out{errorCode(error), std::nullopt, error};
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. Other types keep an
        // empty osError.
        std::rethrow_exception(error);
    } catch (const SocketError& e) {
        out.osError = e.osError();
    } catch (const TlsError& e) {
        out.osError = e.osError();
    } catch (...) {
    }
    return out;
}

SocketAddress addressOf(const testing::TlsTestServer& server) {
    return SocketAddress{*IpAddress::parse(server.address()), server.port()};
}

std::unique_ptr<TcpSocket> connectTo(const testing::TlsTestServer& server) {
    return runOwned(connectTcp(addressOf(server), *async::Clock::system(), kTaskLimit));
}

QByteArray patternBytes(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    // Without i / 251 the bytes would repeat every 256: index 0 gives 0, but index 256 gives 7937
    // & 0xff = 1.
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return out;
}

}  // namespace zorv::net::test
