// How the service reads requests off a connection: whole requests however the bytes arrive,
// and a fixed refusal for anything outside its strict, bounded form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/account_service/request_reader.h"

namespace zorv::host::account {
namespace {

// Drains the reader until take() gives nothing. An empty result can mean that more bytes are
// needed or that the reader has failed, so callers check failure() separately.
std::vector<WireRequest> readAll(RequestReader& reader) {
    std::vector<WireRequest> out;
    while (auto request = reader.take()) out.push_back(std::move(*request));
    return out;
}

TEST(RequestReader, ReadsTheSameRequestsWhateverTheChunkingAndKeepsPipelinedOnesApart) {
    // Two requests back to back with nothing between them. The body {"a":1} is exactly the 7 bytes
    // its Content-Length announces, so a reader that took one byte more or fewer would spoil the
    // GET that follows.
    const std::string wire =
        "POST /users/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 7\r\n\r\n{\"a\":1}"
        "GET /users HTTP/1.1\r\nAuthorization:  Bearer t \r\nConnection: close\r\n\r\n";
    // One append holding both requests, then single bytes, then pieces of 5, which split line
    // ends, header names and the body at arbitrary places.
    for (const std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(chunk);
        RequestReader reader;
        std::vector<WireRequest> requests;
        // The last piece may be shorter than `chunk`, since substr stops at the end of the string.
        for (std::size_t at = 0; at < wire.size(); at += chunk) {
            reader.append(std::string_view(wire).substr(at, chunk));
            // Draining after every append means take() is also called on half-received heads and
            // bodies, which must neither fail nor lose bytes.
            for (auto& r : readAll(reader)) requests.push_back(std::move(r));
        }
        ASSERT_FALSE(reader.failure().has_value());
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/users/login");
        EXPECT_EQ(requests[0].body, "{\"a\":1}");
        // Sent as "Content-Type": the lookup ignores the case of the name.
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_TRUE(requests[0].keepAlive);
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].body, "");
        // The wire has two spaces before this value and one after it; both ends are trimmed while
        // the inner space stays.
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer t");
        EXPECT_FALSE(requests[1].keepAlive);
    }
}

TEST(RequestReader, AnswersAnExpectContinueOnceBeforeTheBody) {
    RequestReader reader;
    reader.append("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The head is complete but its two body bytes are still missing, so there is no request to
    // hand out yet.
    EXPECT_FALSE(reader.take().has_value());
    EXPECT_TRUE(reader.takeContinueRequest());
    // Asking clears the pending mark, so a caller that polls sends the interim answer once.
    EXPECT_FALSE(reader.takeContinueRequest());
    reader.append("ok");
    const auto request = reader.take();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->body, "ok");
}

// One refused input with the status and code it must produce. `bytes` is a std::string because
// some rows are built at run time from the reader's bounds; `name` becomes the test's suffix, so
// it must be unique and hold only letters, digits and underscores.
struct BadWire {
    const char* name;
    std::string bytes;
    int status;
    const char* code;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes, which can be long or hold control characters.
void PrintTo(const BadWire& c, std::ostream* os) {
    *os << c.name;
}

class RequestReaderRefusals : public ::testing::TestWithParam<BadWire> {};

TEST_P(RequestReaderRefusals, FailWithAFixedCodeThatStays) {
    const auto& c = GetParam();
    RequestReader reader;
    reader.append(c.bytes);

    EXPECT_FALSE(reader.take().has_value());
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(reader.failure().has_value());
    EXPECT_EQ(reader.failure()->status, c.status);
    EXPECT_EQ(reader.failure()->code, c.code);
    // Later bytes, even a whole good request, are not read any more.
    reader.append("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(reader.take().has_value());
    EXPECT_EQ(reader.failure()->code, c.code);
}

// Builds a finished GET with n headers, X-H0 to X-H(n-1). The names differ so that the count alone
// decides the outcome, not a repeated header.
std::string manyHeaders(std::size_t n) {
    std::string out = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < n; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out + "\r\n";
}

// Most rows break one rule of the form. An overlong number such as 99999999999999999999, above the
// 64-bit maximum, is malformed (400), while a readable length one past the bound is too large
// (413). The two head_over_bound rows carry a value that alone fills kMaxHeadBytes, so the request
// line pushes the head over; the unfinished one must be refused without waiting for its end.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestReaderRefusals,
    ::testing::Values(
        BadWire{"two_spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "malformed_request"},
        BadWire{"no_version", "GET /\r\n\r\n", 400, "malformed_request"},
        BadWire{"other_version", "GET / HTTP/2.0\r\n\r\n", 400, "malformed_request"},
        BadWire{"absolute_target", "GET http://h/ HTTP/1.1\r\n\r\n", 400, "malformed_request"},
        BadWire{"control_in_target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "malformed_request"},
        BadWire{"header_without_colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, "malformed_request"},
        BadWire{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400,
                "malformed_request"},
        BadWire{"folded_header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "malformed_request"},
        BadWire{"control_in_value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", 400, "malformed_request"},
        BadWire{"length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400,
                "malformed_request"},
        BadWire{"length_signed", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400,
                "malformed_request"},
        BadWire{"length_twice",
                "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400,
                "malformed_request"},
        BadWire{"length_huge", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                400, "malformed_request"},
        BadWire{"bearer_twice",
                "GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n", 400,
                "malformed_request"},
        BadWire{"other_expectation", "POST / HTTP/1.1\r\nExpect: gold\r\n\r\n", 400,
                "malformed_request"},
        BadWire{
            "body_over_bound",
            "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
            413, "body_too_large"},
        BadWire{"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
                "unsupported_transfer_encoding"},
        BadWire{"head_over_bound_unfinished",
                "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a'), 431,
                "headers_too_large"},
        BadWire{"head_over_bound_finished",
                "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431,
                "headers_too_large"},
        BadWire{"too_many_headers", manyHeaders(kMaxHeaderCount + 1), 431, "headers_too_large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the bound rows above: exactly kMaxHeaderCount headers and exactly kMaxBodyBytes
// of body still pass. One reader serves both requests, so the first must leave nothing behind that
// counts against the second.
TEST(RequestReader, AcceptsTheBoundsThemselves) {
    RequestReader reader;
    reader.append(manyHeaders(kMaxHeaderCount));
    EXPECT_TRUE(reader.take().has_value());
    const std::string head =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n";
    reader.append(head);
    reader.append(std::string(kMaxBodyBytes, 'b'));
    const auto request = reader.take();
    // failure() is empty when the request is merely incomplete, so the message checks it before
    // reading the code.
    ASSERT_TRUE(request.has_value()) << (reader.failure() ? reader.failure()->code : "");
    EXPECT_EQ(request->body.size(), kMaxBodyBytes);
}

}  // namespace
}  // namespace zorv::host::account
