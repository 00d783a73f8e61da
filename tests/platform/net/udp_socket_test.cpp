/*
 * Checks a UDP socket over loopback: what a received datagram carries, how a waiting receive ends,
 * and which calls are refused. Sends return a byte count at once, while receives are tasks that
 * async::runTask drives to their end within kTaskLimit. A receive that is expected to fail goes
 * through outcomeOf, whose code is compared as text; refused synchronous calls throw SocketError
 * instead. Each test binds its own sockets.
 */
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "platform/async/run_task.h"
#include "platform/net/socket_error.h"
#include "platform/net/udp_socket.h"
#include "tests/support/net_test_peers.h"

namespace zorv::net::test {
namespace {

SocketAddress loopbackPort(std::uint16_t port) {
    return {IpAddress::loopback(AddressFamily::ipv4), port};
}

TEST(UdpSocket, RoundTripOnLoopbackTellsTheSenderAndCutsLongDatagrams) {
    auto a = UdpSocket::bindAnyIpv4();
    auto b = UdpSocket::bindAnyIpv4();
    ASSERT_NE(a->localPort(), 0);
    ASSERT_NE(a->localPort(), b->localPort());

    // Waiting first, then the datagram arrives.
    auto waiting = b->receive(100);
    EXPECT_EQ(a->send(loopbackPort(b->localPort()), "ping"), 4);
    const Datagram first = async::runTask(std::move(waiting), kTaskLimit);
    EXPECT_EQ(first.data, "ping");
    EXPECT_EQ(first.size, 4);
    EXPECT_FALSE(first.truncated());
    EXPECT_EQ(first.from, loopbackPort(a->localPort()));

    // The answer goes back to where it came from; a smaller buffer cuts it and says so.
    EXPECT_EQ(b->send(first.from, "0123456789"), 10);
    const Datagram reply = async::runTask(a->receive(4), kTaskLimit);
    EXPECT_EQ(reply.data, "0123");
    // The size is the length that was sent, 10, although data keeps just the 4 bytes asked for.
    EXPECT_EQ(reply.size, 10);
    EXPECT_TRUE(reply.truncated());
    EXPECT_EQ(reply.from, loopbackPort(b->localPort()));

    // Datagrams keep their boundaries; tryReceive takes what waits and nothing more.
    b->send(first.from, "one");
    b->send(first.from, "two");
    ASSERT_TRUE(async::runTask(a->receive(100), kTaskLimit).data == "one");
    // Kept outside the lambda because the poll that finally succeeds also consumes the datagram,
    // and its content is checked afterwards.
    std::optional<Datagram> next;
    EXPECT_TRUE(
        ::zorv::testing::pumpUntil([&] { return (next = a->tryReceive(100)).has_value(); }));
    EXPECT_EQ(next->data, "two");
    EXPECT_FALSE(a->tryReceive(100).has_value());
}

TEST(UdpSocket, TimedOutReceiveLeavesTheSocketUsable) {
    auto a = UdpSocket::bindAnyIpv4();
    auto b = UdpSocket::bindAnyIpv4();
    async::ManualClock clock;
    auto timed = outcomeOf(b->receive(100, clock, 4s));
    // A second receive is refused while one is waiting. The first must stay in place, which its
    // own timeout below proves.
    EXPECT_EQ(async::runTask(outcomeOf(b->receive(100)), kTaskLimit).code, "receive_pending");
    // Moves the clock exactly onto the 4 s deadline, so the timeout comes without any real
    // waiting.
    clock.advance(4s);
    EXPECT_EQ(async::runTask(std::move(timed), kTaskLimit).code, "timeout");
    EXPECT_EQ(clock.pendingTimers(), 0u);
    a->send(loopbackPort(b->localPort()), "after");
    EXPECT_EQ(async::runTask(b->receive(100), kTaskLimit).data, "after");
}

TEST(UdpSocket, RefusesWhatItCannotSendOrReceive) {
    auto socket = UdpSocket::bindAnyIpv4();
    const auto v4 = loopbackPort(9);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* code;
    };
    // The order matters: all cases share one socket, and "send after close" closes it. Cases that
    // need an open socket stand before it, and "receive after close" relies on it having run.
    const Case cases[] = {
        {"ipv6 target",
         [&] {
             socket->send({IpAddress::loopback(AddressFamily::ipv6), 9}, "x");
         },
         "unsupported_address_family"},
        {"oversized datagram", [&] { socket->send(v4, QByteArray(kMaxDatagramBytes + 1, 'x')); },
         "datagram_too_large"},
        {"zero receive size", [&] { socket->tryReceive(0); }, "invalid_argument"},
        {"oversized receive", [&] { socket->tryReceive(kMaxDatagramBytes + 1); },
         "invalid_argument"},
        {"send after close",
         [&] {
             socket->close();
             socket->send(v4, "x");
         },
         "closed"},
        {"receive after close", [&] { socket->tryReceive(10); }, "closed"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const SocketError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
    }
    EXPECT_EQ(async::runTask(outcomeOf(socket->receive(10)), kTaskLimit).code, "closed");
}

}  // namespace
}  // namespace zorv::net::test
