/*
 * Runs TCP connections against local peers: attempts that are refused, succeed, or stay pending
 * until something on this side ends them, then the stream used through awaited reads and writes,
 * then through events. Failures are compared as an Outcome holding a code and, where the system
 * gave one, an errno value. Tests for leaked descriptors take their baseline after their own
 * listener or port holder exists, so that only the connection under test can change the count.
 * Where a limit is meant to expire it runs on a ManualClock, which moves only when advanced.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net_test_util.h"
#include "platform/async/run_task.h"
#include "platform/net/pending_connection.h"
#include "platform/net/socket_error.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/tls_test_server.h"

namespace zorv::net::test {
namespace {

using testing::TestServerOptions;
using testing::TlsTestServer;

// --- Connecting ----------------------------------------------------------------------------

struct RefusedCase {
    const char* address;
};

class RefusedConnect : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConnect, FailsAtOnceWithTheOsErrorAndLeavesNothingOpen) {
    const testing::ClosedTcpPort closed(GetParam().address);
    // Counted after the closed port is set up, so whatever that helper holds open is part of the
    // baseline.
    const int before = testing::openDescriptorCount();
    const SocketAddress to{*IpAddress::parse(GetParam().address), closed.port()};
    // A limit far above the task's own: a refusal must not wait for it.
    const auto outcome =
        async::runTask(outcomeOf(connectTcp(to, *async::Clock::system(), 20s)), 5s);
    EXPECT_EQ(outcome.code, "connect_failed");
    EXPECT_EQ(outcome.osError, ECONNREFUSED);
    // The handshake-only probe ends the same way.
    const auto probed =
        async::runTask(outcomeOf(probeTcpConnect(to, *async::Clock::system(), 20s)), 5s);
    EXPECT_EQ(probed.code, "connect_failed");
    EXPECT_EQ(probed.osError, ECONNREFUSED);
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Families, RefusedConnect,
                         ::testing::Values(RefusedCase{"127.0.0.1"}, RefusedCase{"::1"}));

TEST(Connect, ReachesAListenerOnEitherFamily) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        // A new server for each family, gone again at the end of the round.
        TlsTestServer server(TestServerOptions{.bindAddress = address},
                             TlsTestServer::Behaviour::echo);
        auto socket = connectTo(server);
        ASSERT_TRUE(socket->peerAddress().has_value());
        EXPECT_EQ(*socket->peerAddress(), addressOf(server));
        EXPECT_EQ(socket->localAddress()->ip, *IpAddress::parse(address));
    }
}

TEST(Connect, AProbeCompletesTheHandshakeAndClosesWithoutSendingAnything) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const IpAddress ip = *IpAddress::parse(address);
        const int domain = ip.isV4() ? AF_INET : AF_INET6;
        testing::ScopedFd listener(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Port 0 lets the system pick a free port, which getsockname reports below.
        const SocketAddress any{ip, 0};
        sockaddr_storage storage{};
        socklen_t length = any.toSockaddr(storage);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
        // The kernel completes handshakes for a listening socket by itself, so the probe can
        // succeed although accept4 is called only afterwards.
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        // getsockname takes the size of the buffer in and writes the size of the address back, so
        // the length left over from bind must be reset first.
        length = sizeof storage;
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &length), 0);
        // The port sits in network byte order, and in a different struct for each family.
        const std::uint16_t port = ntohs(domain == AF_INET
                                             ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        const int before = testing::openDescriptorCount();

        const auto outcome = async::runTask(
            outcomeOf(probeTcpConnect(SocketAddress{ip, port}, *async::Clock::system(), 20s)), 5s);
        EXPECT_EQ(outcome.code, "ok");
        EXPECT_EQ(testing::openDescriptorCount(), before);
        // The listener got the connection, already closed by the probe and empty.
        testing::ScopedFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(accepted.get(), 0);
        char byte = 0;
        // 0 is an orderly end with no data before it; a byte sent by the probe would give 1, a
        // reset -1.
        EXPECT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);
    }
}

// How a pending attempt ends without the peer: its time limit, cancel(), or destruction.
enum class PendingEnd { limit, cancel, destroy };

struct PendingCase {
    const char* name;
    PendingEnd end;
    const char* code;
};

class PendingConnect : public ::testing::TestWithParam<PendingCase> {};

// Each case starts an attempt that the peer leaves unanswered, ends it in one way, and checks the
// resources before it looks at the waiter. That order matters: the descriptor and the timer must
// be gone before the waiting task is run again.
TEST_P(PendingConnect, EndsWithItsOwnCodeAndReleasesEverything) {
    const auto& c = GetParam();
    testing::StalledListener stalled;
    const int before = testing::openDescriptorCount();
    async::ManualClock clock;
    // On the heap so that the destroy case can end its life in the middle of the test, while the
    // waiting task lives on.
    auto pending = std::make_unique<PendingConnection>(PendingConnection::start(
        {IpAddress::loopback(AddressFamily::ipv4), stalled.port()}, clock, 4s));
    auto waiting = outcomeOf(pending->socket());
    async::pumpEvents(50ms);  // let the system act on the attempt: it must stay pending
    ASSERT_TRUE(pending->isPending());
    // The one timer is the 4 s limit of the attempt; it is the reference for the 0 expected after
    // the end.
    EXPECT_EQ(clock.pendingTimers(), 1u);

    switch (c.end) {
        case PendingEnd::limit:
            clock.advance(4s);
            break;
        case PendingEnd::cancel:
            pending->cancel();
            break;
        case PendingEnd::destroy:
            pending.reset();
            break;
    }
    // The descriptor and the timer go at once, whatever the waiting side does.
    EXPECT_EQ(testing::openDescriptorCount(), before);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    const auto outcome = async::runTask(std::move(waiting), kTaskLimit);
    EXPECT_EQ(outcome.code, c.code);
    // The end came from this side and not from the system, so there is no errno value to report.
    EXPECT_FALSE(outcome.osError.has_value());
}

// Destruction reports the same code as cancel(), so a waiter cannot tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Ends, PendingConnect,
    ::testing::Values(PendingCase{"limit", PendingEnd::limit, "timeout"},
                      PendingCase{"cancel", PendingEnd::cancel, "connect_cancelled"},
                      PendingCase{"destroy", PendingEnd::destroy, "connect_cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the flag on success and on failure alike, since only the moment of resumption matters. The
// flag is written through a plain pointer and must outlive the coroutine.
QCoro::Task<void> awaitAndFlag(QCoro::Task<std::unique_ptr<TcpSocket>> task, bool* resumed) {
    try {
        co_await task;
    } catch (...) {
    }
    *resumed = true;
}

TEST(PendingConnect, CancelNeverResumesTheWaiterInsideTheCall) {
    testing::StalledListener stalled;
    async::ManualClock clock;
    auto pending = PendingConnection::start(
        {IpAddress::loopback(AddressFamily::ipv4), stalled.port()}, clock, 4s);
    bool resumed = false;
    auto waiter = awaitAndFlag(pending.socket(), &resumed);
    pending.cancel();
    // Checked before any events are pumped: a waiter resumed from within cancel() would already
    // have set the flag, and could run its code in the middle of the caller's.
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(testing::pumpUntil([&] { return resumed; }));
    pending.cancel();  // after the end: nothing
}

// --- Awaitable stream use -------------------------------------------------------------------

QCoro::Task<QByteArray> readUntil(TcpSocket* socket, qsizetype total) {
    QByteArray got;
    // Each round asks only for what is still missing. An empty chunk is the end of the stream, so
    // the result is shorter than total if the peer ends early; callers have to check the size.
    while (got.size() < total) {
        QByteArray chunk = co_await socket->readSome(total - got.size());
        if (chunk.isEmpty()) break;
        got += chunk;
    }
    co_return got;
}

TEST(TcpStream, EchoesALargeTransferWhileWritingAndReadingTogether) {
    TlsTestServer server({}, TlsTestServer::Behaviour::echo);
    auto socket = connectTo(server);
    // Larger than the socket buffers on both sides, so that writes are cut into pieces and the
    // write must wait for the reader.
    const QByteArray sent = patternBytes(4 * 1024 * 1024 + 7);
    // Started but not awaited until the reading is done. Awaited first, with nobody reading the
    // echo, both directions could fill up and neither side would get any further.
    auto writing = outcomeOf(socket->writeAll(sent));
    const QByteArray got = async::runTask(readUntil(socket.get(), sent.size()), kTaskLimit);
    EXPECT_EQ(async::runTask(std::move(writing), kTaskLimit).code, "ok");
    ASSERT_EQ(got.size(), sent.size());
    // Compared as a bool, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(got == sent);

    // Ending our side ends the echo, which ends its side: the next read gives the end.
    socket->shutdownWrite();
    EXPECT_TRUE(async::runTask(socket->readSome(100), kTaskLimit).isEmpty());
    EXPECT_TRUE(socket->isReadClosed());
}

// Ten bytes arrive as "ab" and "cdefghij" but are asked for as 4 and 6, so the first read spans
// both pieces and must leave "efghij" for the second.
TEST(TcpStream, ReadExactlyCollectsAcrossPiecesAndReportsAnEarlyEnd) {
    // The server sends its bytes in separate pieces and then ends.
    TlsTestServer server({}, [](testing::TestConnection& c) {
        c.write("ab");
        // Holds the second piece back until the client has sent its "k", which happens while the
        // read of four is already waiting with too few bytes.
        c.readExactly(1);
        c.write("cdefghij");
        c.shutdownWrite();
        c.drain();
    });
    auto socket = connectTo(server);
    auto first = socket->readExactly(4);
    async::pumpEvents(50ms);  // "ab" arrives as a piece of its own
    async::runTask(socket->writeAll("k"), kTaskLimit);
    EXPECT_EQ(async::runTask(std::move(first), kTaskLimit), "abcd");
    EXPECT_EQ(async::runTask(socket->readExactly(6), kTaskLimit), "efghij");
    // With nothing left, an exact read fails because it cannot keep its promise, while readSome
    // below reports the same end as an empty result.
    EXPECT_EQ(async::runTask(outcomeOf(socket->readExactly(1)), kTaskLimit).code, "end_of_stream");
    EXPECT_TRUE(async::runTask(socket->readSome(10), kTaskLimit).isEmpty());
}

TEST(TcpStream, TimedOutReadLeavesTheStreamUsableAndStealsNothing) {
    TlsTestServer server({}, [](testing::TestConnection& c) {
        // Answers only after "go", which the client sends once its read has timed out; no data can
        // therefore complete the timed read.
        if (c.readExactly(2) == "go") c.write("late");
        c.drain();
    });
    auto socket = connectTo(server);
    async::ManualClock clock;
    auto timed = outcomeOf(socket->readSome(100, clock, 4s));
    clock.advance(4s);
    EXPECT_EQ(async::runTask(std::move(timed), kTaskLimit).code, "timeout");
    // The expired limit must not leave a timer behind.
    EXPECT_EQ(clock.pendingTimers(), 0u);

    async::runTask(socket->writeAll("go"), kTaskLimit);
    // A timed-out read that was still registered would take some of these bytes or block this read
    // as a second one.
    EXPECT_EQ(async::runTask(socket->readExactly(4), kTaskLimit), "late");
}

TEST(TcpStream, OneReadAndOneWriteWaitAtATimeAndCloseFailsBoth) {
    // The silent server reads nothing, so a large write must wait.
    TlsTestServer server({}, TlsTestServer::Behaviour::silent);
    auto socket = connectTo(server);
    auto reading = outcomeOf(socket->readSome(10));
    // 64 MiB, far more than the socket buffers take in, so the write is still waiting when the
    // second one is tried.
    auto writing = outcomeOf(socket->writeAll(patternBytes(64 * 1024 * 1024)));
    // The second call is refused at once and does not disturb the first, which goes on waiting
    // until close() below.
    EXPECT_EQ(async::runTask(outcomeOf(socket->readSome(10)), kTaskLimit).code, "read_pending");
    EXPECT_EQ(async::runTask(outcomeOf(socket->writeAll("x")), kTaskLimit).code, "write_pending");
    socket->close();
    EXPECT_EQ(async::runTask(std::move(reading), kTaskLimit).code, "closed");
    EXPECT_EQ(async::runTask(std::move(writing), kTaskLimit).code, "closed");
}

TEST(TcpStream, ArgumentsOutOfRangeAreRefused) {
    TlsTestServer server({}, TlsTestServer::Behaviour::silent);
    auto socket = connectTo(server);
    // Just outside the range at both ends, and a negative size. The elements of the braced list
    // must share one type, hence the explicit qsizetype.
    for (qsizetype bad : {qsizetype{0}, qsizetype{-1}, kMaxReadExactlyBytes + 1}) {
        EXPECT_EQ(async::runTask(outcomeOf(socket->readExactly(bad)), kTaskLimit).code,
                  "invalid_argument")
            << bad;
    }
    EXPECT_EQ(async::runTask(outcomeOf(socket->readSome(0)), kTaskLimit).code, "invalid_argument");
}

// --- Event-driven stream use ----------------------------------------------------------------

struct EventLog {
    std::vector<StreamEvent> events;
    std::vector<Outcome> errors;
    int done = 0;
    QByteArray data;

    bool saw(StreamEvent e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// The handlers keep plain pointers to the log and the stream, so both must outlive the
// subscription; the tests declare the subscription last, which destroys it first. The three
// handlers stand in the order event, error, done.
StreamHandlers logTo(EventLog* log, RawStream* stream) {
    return StreamHandlers{
        [log, stream](StreamEvent e) {
            log->events.push_back(e);
            if (e == StreamEvent::read) {
                // Drain what is waiting, a bounded number of reads per event.
                for (int i = 0; i < 4; ++i) {
                    // At most 4 x 1024 = 4096 bytes per event. The 100,000 bytes of the first test
                    // thus need at least 25 events, so the socket has to signal again while data
                    // is left.
                    QByteArray chunk = stream->read(1024);
                    if (chunk.isEmpty()) break;
                    log->data += chunk;
                }
            }
        },
        [log](std::exception_ptr error) { log->errors.push_back(describe(error)); },
        [log]() { ++log->done; },
    };
}

// The peer's end and the local close are separate steps: readClosed comes once all data is read,
// and closed only after close() was called here.
TEST(TcpEvents, DeliverDataThenTheEndThenClosedAndDoneAfterClose) {
    const QByteArray fixed = patternBytes(100'000);
    TlsTestServer server({}, TlsTestServer::Behaviour::sendFixed, fixed.toStdString());
    auto socket = connectTo(server);
    EventLog log;
    auto subscription = socket->listen(logTo(&log, socket.get()));
    ASSERT_TRUE(testing::pumpUntil([&] { return log.saw(StreamEvent::readClosed); }));
    EXPECT_TRUE(log.data == fixed);
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), StreamEvent::readClosed), 1);
    // Being the last event also shows that no read event follows the end.
    EXPECT_EQ(log.events.back(), StreamEvent::readClosed);
    EXPECT_TRUE(log.errors.empty());

    socket->close();
    // The second call must add neither an event nor another done.
    socket->close();
    // Not inside close(): on a later turn, once.
    EXPECT_FALSE(log.saw(StreamEvent::closed));
    ASSERT_TRUE(testing::pumpUntil([&] { return log.done > 0; }));
    // Gives a wrong second closed or done the time to turn up before they are counted.
    async::pumpEvents(20ms);
    EXPECT_EQ(log.events.back(), StreamEvent::closed);
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), StreamEvent::closed), 1);
    EXPECT_EQ(log.done, 1);
    EXPECT_EQ(async::runTask(outcomeOf(socket->readSome(1)), kTaskLimit).code, "closed");
    // The direct write throws from the call itself, where the awaited read above fails through its
    // task.
    EXPECT_THROW(socket->write("x"), SocketError);
}

TEST(TcpEvents, WriteEventsAreOneShotAndReadEventsFollowTheSwitch) {
    TlsTestServer server({}, TlsTestServer::Behaviour::echo);
    auto socket = connectTo(server);
    EventLog log;
    auto subscription = socket->listen(logTo(&log, socket.get()));
    // Switched off before anything is sent, so the echo below cannot slip through as an event.
    socket->setReadEventsEnabled(false);
    socket->setWriteEventsEnabled(true);
    ASSERT_TRUE(testing::pumpUntil([&] { return log.saw(StreamEvent::write); }));
    // The socket stays writable all this time, so an event that was not one-shot would repeat
    // here.
    async::pumpEvents(50ms);
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), StreamEvent::write), 1);
    EXPECT_FALSE(socket->writeEventsEnabled());

    EXPECT_EQ(socket->write("hello"), 5);
    async::pumpEvents(50ms);  // the echo is back by now, but read events are off
    EXPECT_FALSE(log.saw(StreamEvent::read));
    // The echo arrived while events were off, and no new data follows: switching them on has to
    // report what is already waiting.
    socket->setReadEventsEnabled(true);
    ASSERT_TRUE(testing::pumpUntil([&] { return log.data.size() == 5; }));
    EXPECT_EQ(log.data, "hello");

    // A cancelled subscription hears nothing more.
    subscription.cancel();
    const auto seen = log.events.size();
    EXPECT_EQ(socket->write("again"), 5);
    QByteArray echoed;
    // The data is still there for direct reads. The condition reads and appends on every try,
    // since the five bytes may come in more than one piece.
    EXPECT_TRUE(testing::pumpUntil([&] { return (echoed += socket->read(100)) == "again"; }));
    async::pumpEvents(20ms);
    EXPECT_EQ(log.events.size(), seen);
}

TEST(TcpEvents, APeerResetArrivesAsAnErrorWithItsOsCode) {
    // The server resets the connection (linger 0) once it has read one byte.
    TlsTestServer server({}, [](testing::TestConnection& c) {
        // Waits for the client's byte, so the reset cannot come before the client has subscribed
        // and written.
        c.readExactly(1);
        // The option sends nothing by itself; it turns the later close of the descriptor into a
        // reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    auto socket = connectTo(server);
    EventLog log;
    auto subscription = socket->listen(logTo(&log, socket.get()));
    EXPECT_EQ(socket->write("x"), 1);
    // Waits for done and not for the error, because done is the last callback: the error and
    // closed must both be logged by then.
    ASSERT_TRUE(testing::pumpUntil([&] { return log.done > 0; }));
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].code, "socket_error");
    EXPECT_EQ(log.errors[0].osError, ECONNRESET);
    EXPECT_EQ(log.events.back(), StreamEvent::closed);
    EXPECT_TRUE(socket->isClosed());
    // Later calls fail with the connection's failure, not a bare "closed".
    const auto later = async::runTask(outcomeOf(socket->readSome(1)), kTaskLimit);
    EXPECT_EQ(later.code, "socket_error");
    EXPECT_EQ(later.osError, ECONNRESET);
}

}  // namespace
}  // namespace zorv::net::test
