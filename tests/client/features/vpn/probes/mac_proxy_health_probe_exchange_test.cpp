/*
 * Drives a bounded HTTP response reader and a proxy handshake (HTTP CONNECT or SOCKS5) against
 * peers that follow a script, and checks how each ends on well-formed, malformed, oversized,
 * truncated and cancelled exchanges. Both are started on the client's stream with hooks into a
 * TestRequest, which records status, progress and phases and can cancel the exchange. The outcome
 * arrives in a future, so a test pumps events until it completes and only then looks at the
 * stream, the recorded values and the bytes the peer received. Two tables hold the reply rules as
 * data, one row per case with the expected outcome as a string; the remaining tests cover request
 * bytes, request limits and cancellation.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "platform/async/coded_error.h"
#include "tests/client/features/vpn/probes/mac_proxy_health_probe_peers.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::PeerStep;
using testing::ScriptedPeer;

// The request side of one exchange, as the probe's request would be: open until closed,
// closing runs the registered callbacks newest first.
struct TestRequest {
    bool open = true;
    // Holds callbacks only while the request is open; after close() a new one is run on the spot
    // and never stored here.
    std::vector<std::function<void()>> callbacks;
    // Written by the reader's statusAccepted and by the handshake's connectStatus. It stays empty
    // when an exchange fails before a status is reported, which several handshake rows check.
    std::optional<int> status;
    // Empty until the headers are accepted, then 0, then the latest count from bodyProgress. An
    // accepted response whose body has not started can so be told from one that has no accepted
    // headers.
    std::optional<std::int64_t> bodyBytes;
    int headersAccepted = 0;
    std::vector<std::string> phases;

    // The flag drops before the callbacks run, so a callback that asks isActive or isOpen already
    // gets false, and one registered meanwhile runs at once.
    void close() {
        open = false;
        // The list is moved into a local first, so the loop walks a container that no callback can
        // change. The clear afterwards is needed because a moved-from vector has an unspecified
        // content; with it, a second close() runs nothing twice.
        auto list = std::move(callbacks);
        callbacks.clear();
        for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
    }

    // Registering on a closed request calls the callback inside the registration itself. Code
    // using this hook must therefore be ready to be cancelled before its own setup has finished.
    std::function<void(std::function<void()>)> onCancel() {
        return [this](std::function<void()> callback) {
            if (open) {
                callbacks.push_back(std::move(callback));
            } else {
                callback();
            }
        };
    }

    // The lambdas capture this, so the TestRequest must not move and must outlive the reader that
    // holds the hooks. The tests get that by declaring the request before the reader, since locals
    // are destroyed in reverse order.
    BoundedHttpRequestHooks readerHooks(std::string uri) {
        BoundedHttpRequestHooks hooks;
        hooks.uri = std::move(uri);
        hooks.isActive = [this]() { return open; };
        hooks.onCancel = onCancel();
        hooks.statusAccepted = [this](int s) { status = s; };
        hooks.headersAccepted = [this]() {
            ++headersAccepted;
            // Resetting here rather than at construction makes 0 mean that the headers were
            // accepted and no body bytes have been counted yet.
            bodyBytes = 0;
        };
        hooks.bodyProgress = [this](std::int64_t n) { bodyBytes = n; };
        return hooks;
    }

    // The port defaults to 443, the value the byte counts of the SOCKS table rely on. The status
    // goes into the same field the reader uses, so one TestRequest serves one exchange.
    ProxyHandshakeHooks handshakeHooks(std::string host, std::uint16_t port = 443) {
        ProxyHandshakeHooks hooks;
        hooks.targetHost = std::move(host);
        hooks.targetPort = port;
        hooks.isOpen = [this]() { return open; };
        hooks.onCancel = onCancel();
        hooks.connectStatus = [this](int s) { status = s; };
        // Leaves a trace only when the handshake gets as far as the SOCKS connect request; an HTTP
        // CONNECT or a cancel during the greeting leaves phases empty.
        hooks.socksConnectStarted = [this]() { phases.push_back("socks_connect"); };
        return hooks;
    }
};

// "204/0" for a response (status and body length), the failure's code otherwise.
template <typename T>
bool settle(const async::Future<T>& future) {
    // Pumping gives the stream's events a chance to run while waiting. The 10 second bound turns a
    // hang into the outcome "pending", which matches no expected value, so the test fails with a
    // readable difference instead of blocking.
    return testing::pumpUntil([&]() { return future.isCompleted(); }, 10s);
}

// Success always contains a slash, as in "200/5", while the error codes in the table have none.
// FramesOrRefusesTheResponse depends on that difference to tell whether the stream should be
// closed.
std::string outcomeOf(const async::Future<BoundedHttpResponse>& future) {
    if (!settle(future)) return "pending";
    if (auto error = future.error()) return errorCode(error);
    const auto response = future.get();
    return std::to_string(response.status) + "/" + std::to_string(response.bodyLength);
}

// A handshake carries no value, so success is the plain word "ok"; the handshake table compares
// against it to decide what state the stream must be in.
std::string outcomeOf(const async::Future<void>& future) {
    if (!settle(future)) return "pending";
    if (auto error = future.error()) return errorCode(error);
    return "ok";
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Each line has its own name, X-Filler-0, X-Filler-1 and so on, so a limit on the number of lines
// is reached without repeating a header.
std::string headerLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-Filler-" + std::to_string(i) + ": v\r\n";
    return out;
}

const std::string kUri = "https://check.example.test/generate_204";

// ---------------------------------------------------------------------------------------------
// Bounded reader: every limit and framing rule against a peer that sends a scripted response.

struct ReaderCase {
    const char* name;
    std::string response;
    // When false, the script contains no closeWrite, so a row that expects success must complete
    // from the framing alone. When true, the end of the stream is what finishes the body or
    // reveals that it is cut short.
    bool closeAfter;  // the peer ends its side after the response
    // Either status and body length, such as "200/10", or the code of the failure.
    std::string expected;
};

class BoundedReaderLimits : public ::testing::TestWithParam<ReaderCase> {};

// Runs one table row through a full exchange: the peer waits for the request, sends the canned
// response and ends its side if the row says so.
TEST_P(BoundedReaderLimits, FramesOrRefusesTheResponse) {
    const auto& c = GetParam();
    // The response is written only after the request has been read, so the reader never meets
    // response bytes ahead of its own request.
    std::vector<PeerStep> steps{PeerStep::readRequest(), PeerStep::write(c.response)};
    if (c.closeAfter) steps.push_back(PeerStep::closeWrite());
    ScriptedPeer peer(steps);
    auto stream = peer.takeClient();
    TestRequest request;
    auto reader = BoundedHttpReader::start(*stream, request.readerHooks(kUri), healthHttpFlavour());
    EXPECT_EQ(outcomeOf(reader->result()), c.expected);
    // A failure closes the stream; a success leaves it to its owner.
    EXPECT_EQ(stream->isClosed(), c.expected.find('/') == std::string::npos);
}

// Status line only, without the blank line that ends the headers, so rows can append headers of
// their own. Its 17 bytes enter the arithmetic of the HeaderBlockOneOverTheLimit row.
const std::string k200 = "HTTP/1.1 200 OK\r\n";
// Unlike k200 it already ends the header block, so what a row appends is chunk data. It is built
// from k200, which must stay defined above it in this file to be initialized first.
const std::string kChunked = k200 + "Transfer-Encoding: chunked\r\n\r\n";

// Limit rows sit just past their edge. Chunk size 10001 is hexadecimal for 65537, one over the
// body cap, and is refused from the size line alone. HeaderBlockOneOverTheLimit has 17 + 5 + 16363
// = 16385 bytes before the blank line. With the status line and Content-Length, 99 fillers make
// 101 lines and pass, while 100 make 102 and fail. In TrailerSectionOverLimit both lines have 2503
// bytes, below the line limit, but their sum is too much. WireCap sends 300 chunks of 1007 bytes
// for only 300 bytes of body.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedReaderLimits,
    ::testing::Values(
        // Framing by length, by chunks and by the end of the stream.
        ReaderCase{"Bare204WithoutWaitingForClose", "HTTP/1.1 204 No Content\r\n\r\n", false,
                   "204/0"},
        ReaderCase{"Bare204ThenOneByte", "HTTP/1.1 204 No Content\r\n\r\nX", false,
                   "proxy_health_trailing_data"},
        ReaderCase{"EmptyReasonPhrase", "HTTP/1.0 204 \r\n\r\n", false, "204/0"},
        ReaderCase{"LengthFiveWithSix", k200 + "Content-Length: 5\r\n\r\nabcdef", false,
                   "proxy_health_trailing_data"},
        ReaderCase{"LengthFiveWithFive", k200 + "Content-Length: 5\r\n\r\nabcde", false,
                   "200/5"},
        ReaderCase{"LengthFiveWithFourThenClose", k200 + "Content-Length: 5\r\n\r\nabcd", true,
                   "proxy_health_incomplete_body"},
        ReaderCase{"ReadToEnd", k200 + "\r\n" + std::string(10, 'b'), true, "200/10"},
        ReaderCase{"ReadToEndAtTheCap", k200 + "\r\n" + std::string(65536, 'b'), true,
                   "200/65536"},
        ReaderCase{"ReadToEndOverTheCap", k200 + "\r\n" + std::string(65537, 'b'), true,
                   "proxy_health_body_limit"},
        ReaderCase{"ChunkedCapitalC",
                   k200 + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
                   "200/5"},
        ReaderCase{"ChunkedWithExtensionAndTrailer",
                   kChunked + "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", false,
                   "200/5"},
        ReaderCase{"ChunkedWithoutFinalBlankLine", kChunked + "5\r\nhello\r\n0\r\n", true,
                   "proxy_health_incomplete_body"},
        ReaderCase{"ChunkedThenTrailingByte", kChunked + "5\r\nhello\r\n0\r\n\r\nX", false,
                   "proxy_health_trailing_data"},
        ReaderCase{"ChunkSizeOfNineDigits", kChunked + "000000005\r\nhello\r\n", false,
                   "proxy_health_chunk_size"},
        ReaderCase{"ChunkSizeNotHex", kChunked + "5g\r\nhello\r\n", false,
                   "proxy_health_chunk_size"},
        ReaderCase{"ChunkOverTheCapBeforeItsData", kChunked + "10001\r\n", false,
                   "proxy_health_body_limit"},
        ReaderCase{"ChunkDataWithoutLineEnd", kChunked + "5\r\nhelloXX", false,
                   "proxy_health_chunk_crlf"},
        ReaderCase{"ChunkSizeLineOverLimit", kChunked + std::string(1025, '0'), false,
                   "proxy_health_line_limit"},
        ReaderCase{"TrailerWithTab", kChunked + "0\r\nX-T:\ta\r\n\r\n", false,
                   "proxy_health_trailers"},
        ReaderCase{"TrailerWithoutColon", kChunked + "0\r\nnocolon\r\n\r\n", false,
                   "proxy_health_trailers"},
        ReaderCase{"TrailerLineOverLimit", kChunked + "0\r\nX: " + std::string(4094, 'a'),
                   false, "proxy_health_line_limit"},
        ReaderCase{"TrailerSectionOverLimit",
                   kChunked + "0\r\nX: " + std::string(2500, 'a') + "\r\nY: " +
                       std::string(2500, 'a') + "\r\n\r\n",
                   false, "proxy_health_trailer_limit"},
        // Header rules.
        ReaderCase{"CodingListEndingInChunked",
                   k200 + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
                   "proxy_health_ambiguous_framing"},
        ReaderCase{"ChunkedWithLength",
                   k200 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false,
                   "proxy_health_ambiguous_framing"},
        ReaderCase{"TwoEqualLengths", k200 + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
                   false, "proxy_health_ambiguous_framing"},
        ReaderCase{"IdentityInCapitals",
                   k200 + "Content-Encoding: IDENTITY\r\nContent-Length: 2\r\n\r\nok", false,
                   "200/2"},
        ReaderCase{"GzipContent", k200 + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok",
                   false, "proxy_health_encoding"},
        ReaderCase{"LengthNotDigits", k200 + "Content-Length: 5x\r\n\r\n", false,
                   "proxy_health_content_length"},
        ReaderCase{"LengthOfNineDigits", k200 + "Content-Length: 000000005\r\n\r\n", false,
                   "proxy_health_content_length"},
        ReaderCase{"LengthOverTheCap", k200 + "Content-Length: 65537\r\n\r\n", false,
                   "proxy_health_body_limit"},
        ReaderCase{"NoContentAnnouncingBody", "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\n",
                   false, "proxy_health_unexpected_body"},
        ReaderCase{"NotModifiedChunked",
                   "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
                   "proxy_health_unexpected_body"},
        ReaderCase{"Status100", "HTTP/1.1 100 Continue\r\n\r\n", false,
                   "proxy_health_http_headers"},
        ReaderCase{"Version2", "HTTP/2 200\r\n\r\n", false, "proxy_health_http_headers"},
        ReaderCase{"Garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "proxy_health_http_headers"},
        ReaderCase{"HeaderValueWithTab", k200 + "X-A:\tb\tc\r\nContent-Length: 0\r\n\r\n", false,
                   "200/0"},
        ReaderCase{"ContinuationLine", k200 + "X-A: b\r\n c\r\nContent-Length: 0\r\n\r\n", false,
                   "proxy_health_http_headers"},
        ReaderCase{"HeaderWithoutName", k200 + ": b\r\n\r\n", false, "proxy_health_http_headers"},
        ReaderCase{"OneHundredOneLines", k200 + headerLines(99) + "Content-Length: 0\r\n\r\n",
                   false, "200/0"},
        ReaderCase{"OneHundredTwoLines", k200 + headerLines(100) + "Content-Length: 0\r\n\r\n",
                   false, "proxy_health_http_headers"},
        ReaderCase{"ByteAboveAsciiInHeaders", k200 + "X-A: \xC3\xA9\r\n\r\n", false,
                   "invalid_ascii"},
        ReaderCase{"ClosedBeforeHeaders", "HTTP/1.1 200 OK\r\n", true,
                   "proxy_health_incomplete_body"},
        // Size limits on the header block and the wire.
        ReaderCase{"EndlessStatusLine", "HTTP/1.1 200 " + std::string(20000, 'a'), false,
                   "proxy_health_header_limit"},
        ReaderCase{"EndlessHeader", k200 + "X-A: " + std::string(20000, 'a'), false,
                   "proxy_health_header_limit"},
        ReaderCase{"HeaderBlockOneOverTheLimit",
                   k200 + "X-A: " + std::string(16384 - k200.size() - 5 + 1, 'a') + "\r\n\r\n",
                   false, "proxy_health_header_limit"},
        // Chunk extensions cost wire bytes without adding body: the wire cap stops them.
        ReaderCase{"WireCap", kChunked + repeat("1;" + std::string(1000, 'e') + "\r\nx\r\n", 300),
                   false, "proxy_health_wire_limit"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The URI combines the parts that are easy to get wrong: an IPv6 literal that keeps its brackets,
// a port that must appear in Host, a query that is sent and a fragment that is not.
TEST(BoundedReader, SendsOneFixedRequestAndReportsProgress) {
    ScriptedPeer peer({PeerStep::readRequest(),
                       PeerStep::write(k200 + "Content-Length: 3\r\n\r\nabc")});
    auto stream = peer.takeClient();
    TestRequest request;
    auto reader = BoundedHttpReader::start(
        *stream, request.readerHooks("https://[::1]:8443/a/b?x=1&y=2#frag"), healthHttpFlavour());
    EXPECT_EQ(outcomeOf(reader->result()), "200/3");
    // The comparison covers the whole request, so an added, dropped or reordered header fails
    // here.
    EXPECT_EQ(peer.received(),
              "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: [::1]:8443\r\nConnection: close\r\n"
              "Accept-Encoding: identity\r\nCache-Control: no-store\r\n\r\n");
    EXPECT_EQ(request.status, 200);
    // Counts calls rather than keeping a flag, so a second notification for the same response
    // would show.
    EXPECT_EQ(request.headersAccepted, 1);
    EXPECT_EQ(request.bodyBytes, 3);
}

// The same reader is run with other settings, once to success and once to failure, to show that
// the flavour decides both whether the body text is available and how the error codes begin.
TEST(BoundedReader, DiagnosticFlavourKeepsTheBodyUnderItsOwnPrefix) {
    ScriptedPeer peer({PeerStep::readRequest(), PeerStep::write(k200 + "\r\nbody bytes"),
                       PeerStep::closeWrite()});
    auto stream = peer.takeClient();
    TestRequest request;
    BoundedHttpFlavour flavour{"diagnostic_", true,
                               []() { return std::make_exception_ptr(CodedError("stopped")); }};
    auto reader = BoundedHttpReader::start(*stream, request.readerHooks("http://127.0.0.1/"),
                                           flavour);
    auto result = reader->result();
    ASSERT_TRUE(settle(result));
    // The response has no length and no chunking, so the body is complete only because the peer
    // ends its side.
    EXPECT_EQ(result.get().body, "body bytes");
    // Forty bytes are 16 for the request line, 17 for the Host line and the first 7 of the next
    // header. That is enough to show that a URI without a port gives a Host without one.
    EXPECT_EQ(peer.received().substr(0, 40), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnect");

    ScriptedPeer refusing({PeerStep::readRequest(), PeerStep::write("HTTP/1.1 100 Go\r\n\r\n")});
    auto other = refusing.takeClient();
    TestRequest second;
    auto failing = BoundedHttpReader::start(*other, second.readerHooks("http://127.0.0.1/"),
                                            flavour);
    // A 100 status is refused as in the table row Status100, where the code is
    // proxy_health_http_headers; only the prefix differs.
    EXPECT_EQ(outcomeOf(failing->result()), "diagnostic_http_headers");
}

// A request that cannot be sent is reported by an exception out of start() itself, not through the
// future, because no reader exists yet to carry a result.
TEST(BoundedReader, RefusesABadRequestBeforeSendingAnything) {
    // The first URI has a space in its target. The second has a slash and 3918 letters, so target,
    // Host value and the fixed 160 add up to 3919 + 18 + 160 = 4097, one over the limit.
    const std::vector<std::string> uris{
        "https://check.example.test/a b",
        "https://check.example.test/" + std::string(4096 - 160 - 18 - 1 + 1, 'p'),
    };
    for (const auto& uri : uris) {
        ScriptedPeer peer({PeerStep::awaitClose()});
        auto stream = peer.takeClient();
        TestRequest request;
        try {
            BoundedHttpReader::start(*stream, request.readerHooks(uri), healthHttpFlavour());
            // Reached only if start() did not throw. The failure does not end the loop, so the
            // other URI is still tried.
            ADD_FAILURE() << "accepted " << uri.size();
        } catch (const ProbeFormatError& e) {
            EXPECT_EQ(e.code(), "proxy_health_request_limit");
        }
        // Releasing the client side ends the connection, which lets the peer's awaitClose step
        // finish. Looking at received() only after that means that bytes sent late would also have
        // been seen.
        stream.reset();
        ASSERT_TRUE(testing::pumpUntil([&]() { return peer.sawClose(); }));
        EXPECT_EQ(peer.received(), "");
    }
    // Exactly at the limit: target + Host value + 160 = 4096.
    ScriptedPeer peer({PeerStep::readRequest(), PeerStep::write("HTTP/1.1 204 -\r\n\r\n")});
    auto stream = peer.takeClient();
    TestRequest request;
    const std::string host = "check.example.test";
    // One letter fewer than in the refused URI: 3917 letters and the slash give a target of 3918,
    // and 3918 + 18 + 160 is 4096. The 204 outcome shows that the limit itself is allowed.
    const std::string target = "/" + std::string(4096 - 160 - host.size() - 1, 'p');
    auto reader = BoundedHttpReader::start(*stream, request.readerHooks("https://" + host + target),
                                           healthHttpFlavour());
    EXPECT_EQ(outcomeOf(reader->result()), "204/0");
}

// Five of ten announced bytes arrive, so the reader is in the middle of a body when the cancel
// comes and cannot finish by itself.
TEST(BoundedReader, CancelWhileTheBodyArrivesClosesTheStreamOnce) {
    ScriptedPeer peer({PeerStep::readRequest(),
                       PeerStep::write(k200 + "Content-Length: 10\r\n\r\nhello"),
                       PeerStep::awaitClose()});
    auto stream = peer.takeClient();
    TestRequest request;
    auto reader = BoundedHttpReader::start(*stream, request.readerHooks(kUri), healthHttpFlavour());
    // An empty optional compares unequal to 5, so this waits through the time before the headers
    // as well as through the body.
    ASSERT_TRUE(testing::pumpUntil([&]() { return request.bodyBytes == 5; }));
    request.close();
    auto result = reader->result();
    // Checked without pumping: close() runs the callbacks synchronously, and the reader has to
    // fail its future within that call rather than on a later event.
    ASSERT_TRUE(result.isCompleted());
    EXPECT_EQ(errorCode(result.error()), "proxy_health_cancelled");
    EXPECT_TRUE(stream->isClosed());
    ASSERT_TRUE(testing::pumpUntil([&]() { return peer.sawClose(); }));
    // Events were pumped since the first check, so this repeats it to show that the closing of the
    // connection did not replace the cancel with another error.
    EXPECT_EQ(errorCode(result.error()), "proxy_health_cancelled");
}

// At the start isActive already returns false, and a callback given to onCancel would run during
// registration. Either way the reader must still return an object with a failed future, and the
// peer must see a close without a single request byte.
TEST(BoundedReader, ARequestClosedBeforeTheStartCancelsAtOnce) {
    ScriptedPeer peer({PeerStep::awaitClose()});
    auto stream = peer.takeClient();
    TestRequest request;
    request.close();
    auto reader = BoundedHttpReader::start(*stream, request.readerHooks(kUri), healthHttpFlavour());
    EXPECT_EQ(outcomeOf(reader->result()), "proxy_health_cancelled");
    ASSERT_TRUE(testing::pumpUntil([&]() { return peer.sawClose(); }));
    EXPECT_EQ(peer.received(), "");
}

// ---------------------------------------------------------------------------------------------
// Proxy handshake against scripted listeners.

const std::string kGreeting("\x05\x01\x00", 3);
// The explicit length keeps the zero byte, where a plain C string conversion would stop. The bytes
// are protocol version 5 and method 0, no authentication.
const std::string kGreetingOk("\x05\x00", 2);
// CONNECT for "check.example.test" port 443 is 3 + 1 + 1 + 18 + 2 bytes.
constexpr std::size_t kSocksConnectBytes = 25;
const std::string kSocksOk4("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);

struct HandshakeCase {
    const char* name;
    ProxyHandshakeKind kind;
    // What the peer does, step by step. It has to match the number of bytes the handshake sends,
    // since a read step for more bytes than arrive would keep the peer from answering.
    std::vector<PeerStep> script;
    // "ok" or the code of the failure; it also tells the test whether the stream must end up open.
    std::string expected;
    std::optional<int> status;  // the CONNECT status kept on the request
};

class ProxyHandshakeReplies : public ::testing::TestWithParam<HandshakeCase> {};

// The host passed here is the one kSocksConnectBytes is computed for. A host of another length
// needs another count, or the SOCKS scripts would read too little or wait for bytes that never
// come.
TEST_P(ProxyHandshakeReplies, AcceptsOnlyACompleteWellFormedReply) {
    const auto& c = GetParam();
    ScriptedPeer peer(c.script);
    auto stream = peer.takeClient();
    TestRequest request;
    auto handshake =
        ProxyHandshake::start(*stream, c.kind, request.handshakeHooks("check.example.test"));
    EXPECT_EQ(outcomeOf(handshake->result()), c.expected);
    // An empty value is an expectation too: it says that the handshake failed before it reported a
    // status.
    EXPECT_EQ(request.status, c.status);
    EXPECT_EQ(stream->isClosed(), c.expected != "ok");
    if (c.expected == "ok") {
        // Handed over quiet: the next owner turns events on when it listens.
        EXPECT_FALSE(stream->readEventsEnabled());
        EXPECT_FALSE(stream->writeEventsEnabled());
    }
}

// Builds a CONNECT row in which the reply goes out in one write once the peer has read the
// request, so bytes after the blank line are sent together with the header block.
HandshakeCase http(const char* name, std::string reply, std::string expected,
                   std::optional<int> status) {
    return {name,
            ProxyHandshakeKind::httpConnect,
            {PeerStep::readRequest(), PeerStep::write(std::move(reply))},
            std::move(expected),
            status};
}

// Builds a SOCKS row that gets through the greeting, so the row's own bytes answer the connect
// request. No status is expected, since SOCKS has no HTTP status to report.
HandshakeCase socks(const char* name, std::vector<std::string> connectReplies,
                    std::string expected) {
    std::vector<PeerStep> script{PeerStep::read(3), PeerStep::write(kGreetingOk),
                                 PeerStep::read(kSocksConnectBytes)};
    for (auto& piece : connectReplies) {
        script.push_back(PeerStep::write(std::move(piece)));
        // The gap makes it likely that the pieces arrive as separate reads. SocksInPieces cuts the
        // ten-byte reply after three bytes, before the address type, so the handshake must keep a
        // partial reply and go on later.
        script.push_back(PeerStep::pause(30ms));
    }
    return {name, ProxyHandshakeKind::socks5, script, std::move(expected), std::nullopt};
}

// A byte after the header block fails before the status is recorded, so ConnectThenOneByte expects
// none, while an announced length of 1 fails after it and keeps 200. The same order applies to
// Connect502WithBody against Connect502. ConnectTooManyLines has 101 fillers and a status line,
// and is refused even though its status is 200. Accepted SOCKS replies differ in length by address
// type: 10 bytes for IPv4, 5 + 4 + 2 = 11 for the name "host", and 4 + 16 + 2 = 22 for IPv6.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHandshakeReplies,
    ::testing::Values(
        http("ConnectEstablished", "HTTP/1.1 200 Connection established\r\n\r\n", "ok", 200),
        http("ConnectBare200", "HTTP/1.0 200\r\n\r\n", "ok", 200),
        http("ConnectThenOneByte", "HTTP/1.1 200 Connection established\r\n\r\nX",
             "proxy_connect_payload", std::nullopt),
        http("ConnectLengthZero", "HTTP/1.1 200 OK\r\nContent-Length:  0 \r\n\r\n", "ok", 200),
        http("ConnectLengthOne", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",
             "proxy_connect_payload", 200),
        http("ConnectTransferCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
             "proxy_connect_payload", 200),
        http("Connect407", "HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
             "proxy_connect_rejected", 407),
        http("Connect502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy_connect_rejected", 502),
        http("Connect502WithBody", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad",
             "proxy_connect_payload", std::nullopt),
        http("ConnectBadHeaderLine", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
             "proxy_connect_headers", 200),
        http("ConnectTooManyLines",
             "HTTP/1.1 200 OK\r\n" + headerLines(101) + "\r\n", "proxy_connect_rejected", 200),
        http("ConnectGarbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxy_connect_rejected",
             std::nullopt),
        http("ConnectNonAscii", "HTTP/1.1 200 \xC3\xA9\r\n\r\n", "invalid_ascii", std::nullopt),
        http("ConnectEndlessReply", "HTTP/1.1 200 " + std::string(20000, 'a'),
             "proxy_handshake_limit", std::nullopt),
        HandshakeCase{"ConnectClosedWithoutReply",
                      ProxyHandshakeKind::httpConnect,
                      {PeerStep::readRequest(), PeerStep::closeWrite()},
                      "proxy_handshake_eof",
                      std::nullopt},
        socks("SocksIpv4Bound", {kSocksOk4}, "ok"),
        socks("SocksInPieces", {kSocksOk4.substr(0, 3), kSocksOk4.substr(3)}, "ok"),
        socks("SocksDomainBound", {std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11)}, "ok"),
        socks("SocksIpv6Bound", {std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0')},
              "ok"),
        socks("SocksOneByteMore", {kSocksOk4 + "X"}, "proxy_handshake_payload"),
        socks("SocksRefused", {std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)},
              "proxy_socks_rejected"),
        socks("SocksWrongVersion", {std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10)},
              "proxy_socks_rejected"),
        socks("SocksReservedByteSet", {std::string("\x05\x00\x01\x01\0\0\0\0\0\0", 10)},
              "proxy_socks_rejected"),
        socks("SocksAddressType2", {std::string("\x05\x00\x00\x02\0\0\0\0\0\0", 10)},
              "proxy_socks_address"),
        HandshakeCase{"SocksNoAcceptableMethod",
                      ProxyHandshakeKind::socks5,
                      {PeerStep::read(3), PeerStep::write("\x05\xff")},
                      "proxy_socks_auth",
                      std::nullopt},
        HandshakeCase{"SocksGreetingWithExtraByte",
                      ProxyHandshakeKind::socks5,
                      {PeerStep::read(3), PeerStep::write(std::string("\x05\x00\x00", 3))},
                      "proxy_socks_auth",
                      std::nullopt},
        HandshakeCase{"SocksClosedAfterGreeting",
                      ProxyHandshakeKind::socks5,
                      {PeerStep::read(3), PeerStep::write(kGreetingOk),
                       PeerStep::read(kSocksConnectBytes), PeerStep::closeWrite()},
                      "proxy_handshake_eof",
                      std::nullopt}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) {
        return std::string(info.param.name);
    });

// Compares the exact bytes sent for both kinds of proxy and for names, IPv4 and IPv6 targets.
TEST(ProxyHandshake, WritesTheTargetAsTheListenerExpectsIt) {
    struct Case {
        ProxyHandshakeKind kind;
        std::string host;
        std::uint16_t port;
        // The whole conversation from the client's side; for SOCKS that is the greeting followed
        // directly by the connect request.
        std::string request;
    };
    const std::vector<Case> cases{
        {ProxyHandshakeKind::httpConnect, "check.example.test", 443,
         "CONNECT check.example.test:443 HTTP/1.1\r\nHost: check.example.test:443\r\n"
         "Connection: keep-alive\r\n\r\n"},
        // An IPv6 literal goes in brackets, or its colons would run into the port.
        {ProxyHandshakeKind::httpConnect, "2001:db8::1", 8443,
         "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {ProxyHandshakeKind::socks5, "1.1.1.1", 443,
         kGreeting + std::string("\x05\x01\x00\x01\x01\x01\x01\x01\x01\xbb", 10)},
        {ProxyHandshakeKind::socks5, "::1", 8443,
         kGreeting + std::string("\x05\x01\x00\x03\x03::1\x20\xfb", 10)},
    };
    for (const auto& c : cases) {
        const bool http = c.kind == ProxyHandshakeKind::httpConnect;
        // Used only by the SOCKS script: both rows have 13 bytes in total, less 3 for the
        // greeting, which leaves 10 for the peer to read before it replies.
        const std::size_t connectBytes = c.request.size() - kGreeting.size();
        ScriptedPeer peer(http ? std::vector<PeerStep>{PeerStep::readRequest(),
                                                       PeerStep::write("HTTP/1.1 200 OK\r\n\r\n")}
                               : std::vector<PeerStep>{PeerStep::read(3),
                                                       PeerStep::write(kGreetingOk),
                                                       PeerStep::read(connectBytes),
                                                       PeerStep::write(kSocksOk4)});
        auto stream = peer.takeClient();
        TestRequest request;
        auto handshake = ProxyHandshake::start(*stream, c.kind, request.handshakeHooks(c.host, c.port));
        EXPECT_EQ(outcomeOf(handshake->result()), "ok") << c.host;
        EXPECT_EQ(peer.received(), c.request) << c.host;
        // The phase must be reported once for SOCKS and not at all for HTTP CONNECT, which has no
        // separate greeting step.
        EXPECT_EQ(request.phases, http ? std::vector<std::string>{}
                                       : std::vector<std::string>{"socks_connect"});
    }
}

TEST(ProxyHandshake, RefusesASocksNameTooLongForItsLengthByte) {
    // 255 bytes still fit; 256 cannot be written and nothing at all is sent.
    const std::string fits(255, 'a');
    const auto request = buildSocksConnectRequest(fits, 443);
    // The cast matters where char is signed, because the byte 0xff would then compare as -1. Index
    // 4 is the length byte, after version, command, reserved byte and address type.
    EXPECT_EQ(static_cast<unsigned char>(request[4]), 255);
    // Five leading bytes, the name and two port bytes, 262 in all.
    EXPECT_EQ(request.size(), 5 + 255 + 2);

    ScriptedPeer peer({PeerStep::awaitClose()});
    auto stream = peer.takeClient();
    TestRequest hooks;
    auto handshake = ProxyHandshake::start(*stream, ProxyHandshakeKind::socks5,
                                           hooks.handshakeHooks(std::string(256, 'a')));
    // The refusal comes through the future here, unlike the exception from
    // BoundedHttpReader::start for a request that is too long.
    EXPECT_EQ(outcomeOf(handshake->result()), "proxy_socks_host_limit");
    // The test still holds the stream, so the close the peer sees comes from the failed handshake.
    // The empty received() then shows that not even the greeting went out ahead of the length
    // check.
    ASSERT_TRUE(testing::pumpUntil([&]() { return peer.sawClose(); }));
    EXPECT_EQ(peer.received(), "");
}

// The peer reads the greeting and never answers, which holds the handshake between its two
// requests when the cancel comes.
TEST(ProxyHandshake, CancelClosesTheStreamAndLateEventsChangeNothing) {
    ScriptedPeer peer({PeerStep::read(3), PeerStep::awaitClose()});
    auto stream = peer.takeClient();
    TestRequest request;
    auto handshake = ProxyHandshake::start(*stream, ProxyHandshakeKind::socks5,
                                           request.handshakeHooks("check.example.test"));
    // Waiting for the three greeting bytes makes sure that the cancel hits a handshake already
    // under way and not one that has yet to write.
    ASSERT_TRUE(testing::pumpUntil([&]() { return peer.received().size() == 3; }));
    request.close();
    EXPECT_EQ(outcomeOf(handshake->result()), "proxy_health_cancelled");
    EXPECT_TRUE(stream->isClosed());
    ASSERT_TRUE(testing::pumpUntil([&]() { return peer.sawClose(); }));
    // Asked again after more events were pumped: the first outcome must stand, and the empty
    // phases below show that no connect request was begun after the cancel.
    EXPECT_EQ(outcomeOf(handshake->result()), "proxy_health_cancelled");
    EXPECT_TRUE(request.phases.empty());
}

}  // namespace
}  // namespace zorv::vpn
