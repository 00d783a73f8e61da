// Objects destroyed in the middle of an operation: the waiting side ends with a code, nothing
// stays open, no timer is left, and (under AddressSanitizer) nothing is used after it is freed
// or leaked.
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/tls_session.h"
#include "platform/net/udp_socket.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace zorv::net::test {
namespace {

using testing::TestServerOptions;
using testing::TlsTestServer;

// Adds the test CA to the trusted roots and sets the host name to "localhost", although the
// connection itself is made to the server's numeric address.
TlsOptions trustedLocalhost() {
    return TlsOptions{.host = "localhost", .extraCaPem = testing::testCertificates().caCertPem};
}

// Blocks until the handshake is complete, so callers start from a session that is ready for data.
// It uses the system clock because real network traffic has to arrive.
std::unique_ptr<TlsSession> establishedSession(const TlsTestServer& server) {
    return runOwned(TlsSession::start(connectTo(server), trustedLocalhost(),
                                      *async::Clock::system(), kTaskLimit));
}

// Awaits a handshake and destroys the session as soon as it resumes (inside the socket's
// event delivery).
QCoro::Task<void> handshakeThenDrop(std::unique_ptr<TlsSession> session) {
    // The session is a by-value parameter, so the coroutine frame owns it and the reset below
    // really destroys it. If the handshake throws, the reset is skipped and the caller sees the
    // failure's code instead of "ok".
    co_await session->handshake(*async::Clock::system(), kTaskLimit);
    session.reset();
}

// Awaits a connection and drops the socket as soon as it resumes (inside the connect
// notifier's delivery).
QCoro::Task<void> connectThenDrop(SocketAddress to) {
    // A failed connect throws here and becomes the case's code, so "ok" means the socket was both
    // connected and dropped.
    auto socket = co_await connectTcp(to, *async::Clock::system(), kTaskLimit);
    socket.reset();
}

// Installs a listener that destroys the stream from inside its first read event.
template <typename Stream>
Outcome dropInsideReadHandler(std::unique_ptr<Stream> stream) {
    bool dropped = false;
    // The handler reaches the owner through a pointer, because it has to empty the very unique_ptr
    // that keeps the stream alive. After that the pointer tests as null, so a further read event
    // does nothing.
    std::unique_ptr<Stream>* holder = &stream;
    auto subscription = stream->listen(StreamHandlers{[holder, &dropped](StreamEvent e) {
        if (e == StreamEvent::read && *holder) {
            holder->reset();
            // This runs after the stream is gone but still uses the handler's captures, so the
            // handler itself has to stay alive until the event call returns.
            dropped = true;
        }
    }});
    const bool ok = testing::pumpUntil([&] { return dropped; });
    // Pumping a little longer lets work that was queued before the destruction run now, while this
    // case is still active, so a late use of the stream would show up here.
    async::pumpEvents(20ms);
    return Outcome{ok ? "ok" : "no_read_event"};
}

// Each case builds its server, clock and stream inside run, so they are all destroyed by the time
// it returns its outcome.
struct LifetimeCase {
    const char* name;
    std::function<Outcome()> run;
    const char* code;
};

class DestroyMidOperation : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(DestroyMidOperation, EndsTheWaitAndReleasesEverything) {
    // The count is taken before the case creates anything. Equality afterwards means that the
    // sockets of both the client and the test server have been closed.
    const int before = testing::openDescriptorCount();
    EXPECT_EQ(GetParam().run().code, GetParam().code);
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestroyMidOperation,
    ::testing::Values(
        LifetimeCase{"tcp_read",
                     [] {
                         TlsTestServer server({}, TlsTestServer::Behaviour::silent);
                         auto socket = connectTo(server);
                         // Nothing advances this clock, so the 4 s timeout cannot fire and the
                         // read can only end because its socket is destroyed.
                         async::ManualClock clock;
                         // QCoro tasks start running when they are called, so the read is already
                         // waiting before the socket is reset. The task is awaited only
                         // afterwards.
                         auto reading = outcomeOf(socket->readSome(10, clock, 4s));
                         socket.reset();
                         // Checked before the event loop runs again: the timeout must be cancelled
                         // by the destruction itself, not by some later event.
                         EXPECT_EQ(clock.pendingTimers(), 0u);
                         return async::runTask(std::move(reading), kTaskLimit);
                     },
                     "closed"},
        LifetimeCase{"tcp_write",
                     [] {
                         TlsTestServer server({}, TlsTestServer::Behaviour::silent);
                         auto socket = connectTo(server);
                         // 64 MiB is meant to exceed what the system's socket buffers take at
                         // once, so the write is still unfinished when the socket goes away.
                         auto writing = outcomeOf(socket->writeAll(patternBytes(64 * 1024 * 1024)));
                         socket.reset();
                         return async::runTask(std::move(writing), kTaskLimit);
                     },
                     "closed"},
        LifetimeCase{
            "tcp_listener",
            [] {
                TlsTestServer server({}, TlsTestServer::Behaviour::silent);
                auto socket = connectTo(server);
                std::vector<StreamEvent> events;
                int done = 0;
                // The subscription is declared after events and done, so it is destroyed before
                // them and the handlers cannot outlive the variables they refer to.
                auto subscription = socket->listen(StreamHandlers{
                    [&](StreamEvent e) { events.push_back(e); }, nullptr, [&]() { ++done; }});
                socket.reset();
                const bool ended = testing::pumpUntil([&] { return done == 1; });
                // The emptiness test comes first because back() on an empty vector is undefined.
                // Closed must be the last event, so anything delivered after it fails the case.
                const bool closedLast = !events.empty() && events.back() == StreamEvent::closed;
                return Outcome{ended && closedLast ? "closed" : "no_closed_event"};
            },
            "closed"},
        LifetimeCase{
            "pending_connect",
            [] {
                testing::StalledListener stalled;
                async::ManualClock clock;
                // start returns the object by value; moving it to the heap lets the test destroy
                // it at a chosen moment while the wait on its socket is pending.
                auto pending = std::make_unique<PendingConnection>(PendingConnection::start(
                    {IpAddress::loopback(AddressFamily::ipv4), stalled.port()}, clock, 4s));
                auto waiting = outcomeOf(pending->socket());
                pending.reset();
                EXPECT_EQ(clock.pendingTimers(), 0u);
                return async::runTask(std::move(waiting), kTaskLimit);
            },
            "connect_cancelled"},
        LifetimeCase{"tls_handshake",
                     [] {
                         TlsTestServer server({}, TlsTestServer::Behaviour::silent);
                         async::ManualClock clock;
                         // Built directly and not through TlsSession::start, because the handshake
                         // has to be left unfinished and its task kept apart from the session.
                         auto session =
                             std::make_unique<TlsSession>(connectTo(server), trustedLocalhost());
                         auto handshake = outcomeOf(session->handshake(clock, 4s));
                         // Gives the handshake time to get going, so that the session is destroyed
                         // in the middle of it and not before its first step.
                         async::pumpEvents(20ms);
                         session.reset();
                         EXPECT_EQ(clock.pendingTimers(), 0u);
                         return async::runTask(std::move(handshake), kTaskLimit);
                     },
                     "closed"},
        LifetimeCase{"tls_read",
                     [] {
                         TlsTestServer server({.tls = TestServerOptions::Tls::trusted},
                                              [](testing::TestConnection& c) { c.drain(); });
                         auto session = establishedSession(server);
                         auto reading = outcomeOf(session->readSome(10));
                         auto writing = outcomeOf(session->writeAll("unanswered"));
                         session.reset();
                         // Two operations on one session may end differently: the short write is
                         // expected to succeed, while the read, which gets no answer, ends as
                         // closed.
                         EXPECT_EQ(async::runTask(std::move(writing), kTaskLimit).code, "ok");
                         return async::runTask(std::move(reading), kTaskLimit);
                     },
                     "closed"},
        LifetimeCase{"udp_receive",
                     [] {
                         auto socket = UdpSocket::bindAnyIpv4();
                         async::ManualClock clock;
                         // No datagram is sent, so destroying the socket is all that can end this
                         // wait.
                         auto receiving = outcomeOf(socket->receive(100, clock, 4s));
                         socket.reset();
                         EXPECT_EQ(clock.pendingTimers(), 0u);
                         return async::runTask(std::move(receiving), kTaskLimit);
                     },
                     "closed"},
        LifetimeCase{"tcp_dropped_inside_read_handler",
                     [] {
                         TlsTestServer server({}, TlsTestServer::Behaviour::sendFixed, "data");
                         return dropInsideReadHandler(connectTo(server));
                     },
                     "ok"},
        LifetimeCase{"tls_dropped_inside_read_handler",
                     [] {
                         TlsTestServer server({.tls = TestServerOptions::Tls::trusted},
                                              TlsTestServer::Behaviour::sendFixed, "data");
                         // The session is established beforehand, so the first read event the
                         // handler sees belongs to application data.
                         return dropInsideReadHandler(establishedSession(server));
                     },
                     "ok"},
        LifetimeCase{"tls_dropped_when_handshake_resumes",
                     [] {
                         TlsTestServer server({.tls = TestServerOptions::Tls::trusted},
                                              TlsTestServer::Behaviour::echo);
                         auto session =
                             std::make_unique<TlsSession>(connectTo(server), trustedLocalhost());
                         // Ownership moves into the coroutine, leaving no other owner here that
                         // could keep the session alive past its reset.
                         return async::runTask(outcomeOf(handshakeThenDrop(std::move(session))),
                                               kTaskLimit);
                     },
                     "ok"},
        LifetimeCase{"socket_dropped_when_connect_resumes",
                     [] {
                         TlsTestServer server({}, TlsTestServer::Behaviour::echo);
                         return async::runTask(outcomeOf(connectThenDrop(addressOf(server))),
                                               kTaskLimit);
                     },
                     "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::net::test
