// The DNS wire format the resolver speaks over TCP: the query it writes, the names it refuses
// and how it reads replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/shared/network/dns_wire.h"
#include "platform/async/coded_error.h"
#include "tests/support/dns_tcp_test_server.h"

namespace zorv::vpn {
namespace {

using testing::dnsTestAddressBytes;
using testing::DnsTestRecord;

// Takes ints so that characters and values above 0x7F can stand in one list; the cast keeps the
// low eight bits, and embedded zeros stay part of the array.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values) out.append(static_cast<char>(v));
    return out;
}

// The expected bytes are the bare message, without the two length bytes that frameDnsMessage puts
// in front for TCP.
struct QueryCase {
    const char* name;
    const char* host;
    int type;
    QByteArray expected;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of a dump of the
// struct's bytes.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class DnsQueryBytes : public ::testing::TestWithParam<QueryCase> {};

// Both sides are compared as spaced hex, so a failure shows which byte differs even where the
// bytes are not printable.
TEST_P(DnsQueryBytes, AreTheFixedHeaderTheLabelsTheTypeAndClassIn) {
    const auto& c = GetParam();
    EXPECT_EQ(buildDnsQuery(c.host, c.type).toHex(' '), c.expected.toHex(' '));
}

// ID 1, flags 0x0100 (recursion desired), one question, and zero for the three other record
// counts: twelve bytes in all.
const QByteArray kHeader = bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});

// Each label is preceded by its length and the name ends with a zero byte, so "a.bc" becomes 1 a 2
// b c 0. Type and class follow as two bytes each, high byte first: type 28 is 00 1C. A final dot
// adds nothing, because the zero byte already stands for the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsQueryBytes,
    ::testing::Values(QueryCase{"TwoLabelsTypeA", "a.bc", 1,
                                kHeader + bytes({1, 'a', 2, 'b', 'c', 0, 0x00, 0x01, 0x00, 0x01})},
                      QueryCase{"FinalDotIsTheRoot", "a.bc.", 1,
                                kHeader + bytes({1, 'a', 2, 'b', 'c', 0, 0x00, 0x01, 0x00, 0x01})},
                      QueryCase{"CaseKeptTypeAaaa", "Host-1_x.Ex", 28,
                                kHeader + bytes({8, 'H', 'o', 's', 't', '-', '1', '_', 'x', 2, 'E',
                                                 'x', 0, 0x00, 0x1C, 0x00, 0x01})}),
    [](const auto& info) { return std::string(info.param.name); });

// A length above 255 is needed to show the byte order: 300 is 0x012C, so the prefix is 01 2C and
// the frame has 302 bytes. The size is asserted first because the lines after it index into the
// frame.
TEST(DnsFrame, PrefixesTheLengthMostSignificantByteFirst) {
    const QByteArray message(300, 'x');
    const QByteArray framed = frameDnsMessage(message);
    ASSERT_EQ(framed.size(), 302);
    EXPECT_EQ(static_cast<unsigned char>(framed[0]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>(framed[1]), 0x2C);
    EXPECT_EQ(framed.mid(2), message);
}

// The dot goes before each label but the first, so there is no final dot: labels(3, 2) gives
// "aa.aa.aa".
std::string labels(int count, int size) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += '.';
        out += std::string(static_cast<std::size_t>(size), 'a');
    }
    return out;
}

// 63 + 63 + 63 + 61 bytes of labels, four length bytes and the zero byte: 255 in wire form.
const std::string kLongestName = labels(3, 63) + "." + std::string(61, 'b');

TEST(DnsNames, RefusesNamesThatWouldCorruptTheQueryOrTheUrl) {
    // Two literals need care when edited. The non-ASCII name is split because a hex escape would
    // otherwise swallow the "c" that follows, and the name with a zero byte passes its length, 8,
    // because construction from a plain literal would stop at the zero.
    const std::vector<std::string> refused = {
        "",
        ".",
        "a..bc",
        ".a",
        std::string(64, 'a') + ".test",
        kLongestName + "b",  // 256 bytes in wire form
        "b\xC3\xBC"
        "cher.test",  // non-ASCII
        "a b.test",
        "evil.test&type=28",
        "a/b.test",
        std::string("a\0b.test", 8),
        "a.test..",
    };
    for (const auto& host : refused) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(isValidDnsName(host));
        // A hand-written try lets the test check the error code as well as the throw. The
        // validator and the builder are both asked, so they cannot drift apart on what a valid
        // name is.
        try {
            buildDnsQuery(host, kDnsTypeA);
            ADD_FAILURE() << "query built";
        } catch (const CodedError& e) {
            EXPECT_EQ(e.code(), kDnsInvalidName);
        }
    }
}

TEST(DnsNames, AcceptsNamesAtTheBounds) {
    for (const auto& host :
         {std::string(63, 'a') + ".test", kLongestName, kLongestName + ".", std::string("x")}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(isValidDnsName(host));
        const QByteArray query = buildDnsQuery(host, kDnsTypeA);
        // The header, the name in wire form, type and class.
        const std::size_t nameBytes = host.back() == '.' ? host.size() : host.size() + 1;
        // Every label costs one length byte, which takes the place of a dot; without a final dot
        // there is one label more than there are dots. For "x" that is 2 name bytes, so 12 + 2 + 1
        // + 4 = 19.
        EXPECT_EQ(static_cast<std::size_t>(query.size()), 12 + nameBytes + 1 + 4);
    }
}

// The resolver's own query for "node.test": replies echo its question like a server does.
std::string queryFor(int type) {
    return buildDnsQuery("node.test", type).toStdString();
}

struct ReplyCase {
    const char* name;
    int type;
    int rcode;
    std::vector<DnsTestRecord> answers;
    std::string expected;  // "ip:<address>", "empty" or "failed:<code>"
    int cutTo = -1;        // keep only this many bytes of the reply
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Folds the three outcomes into one string that a table row can state. The address is dereferenced
// only after isResolved has said that there is one.
std::string describe(const DnsStepResult& result) {
    if (result.isResolved()) return "ip:" + *result.ip;
    if (result.isAuthoritativeEmpty()) return "empty";
    return "failed:" + result.failure;
}

DnsTestRecord a(const char* address) {
    return {1, dnsTestAddressBytes(address)};
}

class DnsReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DnsReplies, GiveTheFirstUsableAddressOrSayWhy) {
    const auto& c = GetParam();
    std::string reply = testing::dnsTestReply(queryFor(c.type), c.rcode, c.answers);
    // The cut is made on the finished reply, so the bytes that remain are the same as in the whole
    // one.
    if (c.cutTo >= 0) reply.resize(static_cast<std::size_t>(c.cutTo));
    EXPECT_EQ(
        describe(parseDnsReply(QByteArrayView(reply.data(), qsizetype(reply.size())), c.type)),
        c.expected);
}

// The question of "node.test" ends at byte 12 + 11 + 4 = 27.
constexpr int kQuestionEnd = 27;

// An error code outweighs the records: codes 2 and 5 fail and 3 gives "empty", even with an
// address present. A type 1 record counts only with four data bytes; others are passed over. In
// the cut cases the owner name takes 2 bytes and the fixed fields 10, so 27 + 2 + 9 = 38 stops
// inside the fields and is truncated, while 27 + 2 + 10 + 3 = 42 loses only the last address byte
// and is "empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsReplies,
    ::testing::Values(
        ReplyCase{"A", 1, 0, {a("192.0.2.1")}, "ip:192.0.2.1"},
        ReplyCase{"Aaaa", 28, 0, {{28, dnsTestAddressBytes("2001:db8::1")}}, "ip:2001:db8::1"},
        ReplyCase{"ServerFailure", 1, 2, {a("192.0.2.1")}, "failed:dns_server_failure"},
        ReplyCase{"Refused", 1, 5, {}, "failed:dns_server_failure"},
        ReplyCase{"NameError", 1, 3, {a("192.0.2.1")}, "empty"},
        ReplyCase{"NoAnswers", 1, 0, {}, "empty"},
        ReplyCase{"ARecordOfSixBytesOnly",
                  1,
                  0,
                  {{1, std::string("\xC0\x00\x02\x01\x00\x00", 6)}},
                  "empty"},
        ReplyCase{"ARecordOfSixBytesSkipped",
                  1,
                  0,
                  {{1, std::string("\xC0\x00\x02\x01\x00\x00", 6)}, a("192.0.2.2")},
                  "ip:192.0.2.2"},
        ReplyCase{"CnameThenA",
                  1,
                  0,
                  {{5, std::string("\x03www\xC0\x0C", 6)},
                   {1, dnsTestAddressBytes("192.0.2.3"), std::string("\x03www\xC0\x0C", 6)}},
                  "ip:192.0.2.3"},
        ReplyCase{"OwnerNameInLabels",
                  1,
                  0,
                  {{1, dnsTestAddressBytes("192.0.2.4"), std::string("\x04node\x04test\x00", 11)}},
                  "ip:192.0.2.4"},
        ReplyCase{
            "AaaaAnswerToAnAQuery", 1, 0, {{28, dnsTestAddressBytes("2001:db8::1")}}, "empty"},
        ReplyCase{"ShorterThanTheHeader", 1, 0, {a("192.0.2.1")}, "failed:dns_reply_too_short", 11},
        ReplyCase{"FixedFieldsCutOff",
                  1,
                  0,
                  {a("192.0.2.1")},
                  "failed:dns_reply_truncated",
                  kQuestionEnd + 2 + 9},
        ReplyCase{"DataCutOff", 1, 0, {a("192.0.2.1")}, "empty", kQuestionEnd + 2 + 10 + 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vpn
