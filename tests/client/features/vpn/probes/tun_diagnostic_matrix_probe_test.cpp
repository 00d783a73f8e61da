// The diagnostic DNS query and the strict reply assessment: the query's bytes, a table of
// well-formed, truncated, looping, oversized and mismatched replies, and mutated replies that
// must always give a cause of the closed set.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_diagnostic_matrix_probe.h"
#include "tests/client/features/vpn/probes/diagnostic_dns_message.h"

namespace zorv::vpn {
namespace {

using testing::DnsRecord;
using testing::DnsReply;
using testing::pointerTo;
using testing::wireName;

// Cases that build a reply with the DnsReply helper leave the identifier at its default, so that
// default has to equal this value. Changing one without the other turns those rows into
// dns_transaction_mismatch. Both bytes are equal, so byte order is left to the query test, which
// uses 0x1234.
constexpr std::uint16_t kId = 0x4242;

// Takes ints so that values above 0x7F, such as 0x99, can be listed without a narrowing error;
// each int becomes one byte. Appending char by char also keeps zero bytes, which a C string
// literal would end at.
QByteArray bytesOf(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

TEST(DiagnosticDnsQueryTest, IsTheFixedQuestionWithRecursionDesired) {
    const QByteArray query = diagnosticDnsQuery(0x1234);
    // Twelve header bytes, high byte first: identifier 0x1234, flags 0x0100 with just the
    // recursion-desired bit set, one question, and zero for the three record counts.
    QByteArray expected = bytesOf({0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    expected.append(wireName(diagnosticProbeName));
    // Question type 1 (A) followed by class 1 (IN), two bytes each.
    expected.append(bytesOf({0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(query, expected);
    // The identifier is cut to 16 bits: 0x11234 & 0xFFFF is 0x1234, so the whole query must be
    // identical. The next two checks cover both ends of the range, where zero still has to fill
    // two bytes.
    EXPECT_EQ(diagnosticDnsQuery(0x11234), query);
    EXPECT_EQ(diagnosticDnsQuery(0).left(2), bytesOf({0, 0}));
    EXPECT_EQ(diagnosticDnsQuery(0xFFFF).left(2), bytesOf({0xFF, 0xFF}));
}

TEST(DiagnosticDnsQueryTest, ProbeNameIsTwoLowerCaseLabels) {
    const std::string name(diagnosticProbeName);
    const auto dot = name.find('.');
    // Has to stop the test here: with npos, `dot + 1` would wrap to 0 and the second search would
    // start over from the front.
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(name.find('.', dot + 1), std::string::npos);
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '.') << name;
}

// One row of the table. `cause` also decides the expected isValid(), which is true for
// dns_complete_answer alone, and `count` stays 0 for rows with another cause.
struct AssessmentCase {
    std::string name;
    QByteArray reply;
    std::string cause;
    std::int64_t count = 0;
};

// The well-formed baseline: one A record for the name in the default question. Cases change one
// property of it, so that the expected cause can be traced to that property.
DnsReply withA() {
    DnsReply r;
    r.answers = {DnsRecord::a("example.com")};
    return r;
}

// An alias chain example.com -> n1 -> ... -> n<links> and an A record for its end; `reverse`
// lists the links last-first, so each alias pass adds one name.
DnsReply aliasChain(int links, bool reverse) {
    DnsReply r;
    std::vector<DnsRecord> chain;
    std::string from = "example.com";
    for (int i = 1; i <= links; ++i) {
        const std::string to = "n" + std::to_string(i) + ".example.net";
        chain.push_back(DnsRecord::cname(from, to));
        from = to;
    }
    if (reverse) std::reverse(chain.begin(), chain.end());
    r.answers = chain;
    // After the loop `from` holds the last alias target, for example n2.example.net with two
    // links, so the address belongs to the end of the chain. It is appended after the reversal and
    // therefore stays last in both orders.
    r.answers.push_back(DnsRecord::a(from));
    return r;
}

// Joins `count` labels of `length` letters with dots and no closing dot. On the wire each label
// takes one length byte plus its text, so the name needs count * (length + 1) octets before the
// closing zero byte.
std::string labels(int count, int length) {
    std::string name;
    for (int i = 0; i < count; ++i) {
        if (i) name += '.';
        name += std::string(static_cast<std::size_t>(length), 'a');
    }
    return name;
}

std::vector<AssessmentCase> assessmentCases() {
    std::vector<AssessmentCase> cases;
    auto add = [&cases](std::string name, QByteArray reply, std::string cause,
                        std::int64_t count = 0) {
        cases.push_back(AssessmentCase{std::move(name), std::move(reply), std::move(cause), count});
    };
    // Length, identifier, flags, counts.
    add("empty", {}, "dns_response_invalid");
    // A DNS header has 12 bytes, so 11 cannot hold one.
    add("eleven_bytes", withA().bytes().left(11), "dns_response_invalid");
    // The identifier is wrong too, yet the expected cause is dns_response_invalid: the length test
    // comes before the identifier comparison.
    add("eleven_bytes_other_id", bytesOf({0x99, 0x99, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0}),
        "dns_response_invalid");
    {
        QByteArray big = withA().bytes();
        // Pads the reply to exactly 16385 bytes, one more than the limit in the case name.
        big.append(QByteArray(16385 - big.size(), '\0'));
        add("over_16384_bytes", big, "dns_response_invalid");
    }
    // The identifier matches, but flags 0x0100 leave the response bit clear, which makes this a
    // query and not a reply.
    add("query_flags_only", bytesOf({0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}),
        "dns_response_invalid");
    {
        // Everything after the identifier is nonsense, so the mismatch cause shows that the
        // identifier is compared before the flags and counts are judged. A parser that read on
        // first would report dns_response_invalid.
        QByteArray garbage = bytesOf({0x12, 0x34});
        garbage.append(QByteArray(30, '\xEE'));
        add("other_id_garbage", garbage, "dns_transaction_mismatch");
    }
    {
        DnsReply r = withA();
        r.flags = 0x8980;  // opcode 1
        add("opcode_not_query", r.bytes(), "dns_response_invalid");
    }
    {
        DnsReply r = withA();
        r.questionCount = 2;
        add("two_questions", r.bytes(), "dns_response_invalid");
    }
    {
        DnsReply r;
        // The limit for answers is 256, and the records are identical on purpose: each one counts,
        // giving 256. One more makes the whole reply invalid; the list is not cut down to the
        // limit.
        for (int i = 0; i < 256; ++i) r.answers.push_back(DnsRecord::a("example.com"));
        add("256_answers", r.bytes(), "dns_complete_answer", 256);
        r.answers.push_back(DnsRecord::a("example.com"));
        add("257_answers", r.bytes(), "dns_response_invalid");
    }
    {
        DnsReply r = withA();
        // Authority and additional records share one limit: 128 + 128 = 256 passes and one more
        // fails. The answer is not part of that sum, since the accepted reply holds 257 records in
        // total.
        for (int i = 0; i < 128; ++i) r.authority.push_back(DnsRecord::a("ns.example.net"));
        for (int i = 0; i < 128; ++i) r.additional.push_back(DnsRecord::a("ns.example.net"));
        add("256_other_records", r.bytes(), "dns_complete_answer", 1);
        r.additional.push_back(DnsRecord::a("ns.example.net"));
        add("257_other_records", r.bytes(), "dns_response_invalid");
    }
    // The echoed question.
    {
        DnsReply r = withA();
        r.questionName = wireName("example.org");
        add("other_question_name", r.bytes(), "dns_question_mismatch");
        r = withA();
        // Type 28 is AAAA. The reply is well formed but answers another question, hence a mismatch
        // and not an invalid reply.
        r.qtype = 28;
        add("question_for_aaaa", r.bytes(), "dns_question_mismatch");
        r = withA();
        r.qclass = 3;
        add("question_class_ch", r.bytes(), "dns_question_mismatch");
        r = withA();
        // DNS names compare without regard to case, so both the echoed question and the answer's
        // owner may use other capitals than the query did.
        r.questionName = wireName("EXAMPLE.Com");
        r.answers = {DnsRecord::a("Example.COM")};
        add("capitals_match", r.bytes(), "dns_complete_answer", 1);
        r = withA();
        // The question name starts right after the header at offset 12, so this pointer refers to
        // itself. Following it blindly would not end; the reply has to be refused as invalid
        // before any name comparison.
        r.questionName = pointerTo(12);
        add("question_points_at_itself", r.bytes(), "dns_response_invalid");
        // 12 header bytes, 13 for example.com on the wire (1 + 7 + 1 + 3 + 1) and 2 for the type:
        // the reply ends at byte 27, just before the class.
        QByteArray cut = withA().bytes().left(12 + 13 + 2);
        add("question_cut_in_qclass", cut, "dns_response_invalid");
    }
    // Truncation and response codes.
    {
        DnsReply r = withA();
        // 0x8380 is the ordinary 0x8180 plus the truncation bit 0x0200. Truncation wins over the
        // usable A record, because more records may have been cut off.
        r.flags = 0x8380;
        add("truncated_with_a_records", r.bytes(), "dns_truncated");
        r = DnsReply{};
        // The low four bits of the flags are the response code, here 3; 0x818F below gives the
        // largest value, 15.
        r.flags = 0x8183;
        add("rcode_3", r.bytes(), "dns_rcode_3");
        // One stray byte turns dns_rcode_3 into dns_response_invalid, so the message must be
        // consumed to its exact end before its response code is reported.
        QByteArray appended = r.bytes();
        appended.append('\0');
        add("rcode_3_with_a_byte_more", appended, "dns_response_invalid");
        r.flags = 0x818F;
        add("rcode_15", r.bytes(), "dns_rcode_15");
    }
    // Records.
    {
        DnsReply r;
        // Duplicates are counted one by one, not merged, hence 2.
        r.answers = {DnsRecord::a("example.com"), DnsRecord::a("example.com")};
        add("two_identical_a", r.bytes(), "dns_complete_answer", 2);
        // A sound record for a name that is neither the question nor an alias of it leaves the
        // reply well formed but without a usable address.
        r.answers = {DnsRecord::a("other.example.net")};
        add("a_for_unrelated_name", r.bytes(), "dns_no_usable_a");
        r.answers = {};
        add("no_answer", r.bytes(), "dns_no_usable_a");
        r.answers = {DnsRecord::aaaa("example.com")};
        add("aaaa_only", r.bytes(), "dns_no_usable_a");
        r.answers = {DnsRecord::aaaa("example.com"), DnsRecord::a("example.com")};
        add("aaaa_accepted_not_counted", r.bytes(), "dns_complete_answer", 1);
        // An AAAA record does not count towards the result, but its data still has to be 16 bytes
        // long. With 4 bytes it spoils the whole reply, including the good A record next to it.
        auto shortAaaa = DnsRecord::aaaa("example.com");
        shortAaaa.data = QByteArray(4, '\x01');
        r.answers = {shortAaaa, DnsRecord::a("example.com")};
        add("aaaa_with_4_bytes", r.bytes(), "dns_response_invalid");
        auto longA = DnsRecord::a("example.com");
        longA.data.append('\0');
        r.answers = {longA};
        add("a_with_5_bytes", r.bytes(), "dns_response_invalid");
        // Class 3 in the answer section makes the reply invalid, while the same record in the
        // authority section below is accepted: outside the answers the class is not held against a
        // record.
        auto chaos = DnsRecord::a("example.com");
        chaos.rclass = 3;
        r.answers = {chaos};
        add("answer_class_ch", r.bytes(), "dns_response_invalid");
        r = withA();
        r.authority = {chaos};
        add("authority_class_ch_only_validated", r.bytes(), "dns_complete_answer", 1);
        r = withA();
        r.additional = {DnsRecord::a("example.com")};
        add("additional_a_not_counted", r.bytes(), "dns_complete_answer", 1);
        auto overrun = DnsRecord::a("example.com");
        // Announces 200 bytes of data where the reply ends after 4, so the length field must be
        // checked against the remaining bytes before the data is read.
        overrun.rdLength = 200;
        r = DnsReply{};
        r.answers = {overrun};
        add("data_past_the_end", r.bytes(), "dns_response_invalid");
        r = DnsReply{};
        // The header announces one answer while the list stays empty, so the parser reaches the
        // end of the reply where the record should start.
        r.answerCount = 1;
        add("announced_answer_missing", r.bytes(), "dns_response_invalid");
        QByteArray cutFixed = withA().bytes();
        // After its owner an A record has 2 bytes of type, 2 of class, 4 of lifetime, 2 of length
        // and 4 of data. Removing 10 leaves type and class and cuts the rest.
        cutFixed.chop(10);
        add("fixed_fields_cut", cutFixed, "dns_response_invalid");
        QByteArray trailing = withA().bytes();
        trailing.append('\0');
        add("byte_left_over", trailing, "dns_response_invalid");
    }
    // Aliases.
    {
        DnsReply r;
        r.answers = {DnsRecord::cname("example.com", "a.example.net"),
                     DnsRecord::cname("a.example.net", "b.example.net"),
                     DnsRecord::a("b.example.net")};
        add("alias_chain_in_order", r.bytes(), "dns_complete_answer", 1);
        // The A record now comes before the aliases that lead to it. A single walk through the
        // answers would miss it, so aliases have to be gathered before addresses are matched.
        std::reverse(r.answers.begin(), r.answers.end());
        add("alias_chain_reversed", r.bytes(), "dns_complete_answer", 1);
        // Listed last-first, 16 links need 16 passes, which is the most allowed; with 17 the end
        // of the chain is not reached and the address counts as unrelated. The limit is on passes,
        // not links: 40 links in order resolve, because each alias finds its owner already known.
        add("alias_chain_16_links_reversed", aliasChain(16, true).bytes(), "dns_complete_answer",
            1);
        add("alias_chain_17_links_reversed", aliasChain(17, true).bytes(), "dns_no_usable_a");
        add("alias_chain_40_links_in_order", aliasChain(40, false).bytes(), "dns_complete_answer",
            1);
        // The two aliases point at each other. Once example.com and a.example.net are both known
        // the loop adds no further name, and the A record for the second is counted once.
        r.answers = {DnsRecord::cname("a.example.net", "example.com"),
                     DnsRecord::cname("example.com", "a.example.net"),
                     DnsRecord::a("a.example.net")};
        add("alias_loop_is_harmless", r.bytes(), "dns_complete_answer", 1);
        auto loose = DnsRecord::cname("example.com", "a.example.net");
        // The alias target is followed by a spare byte inside the record's data. The name must
        // fill the data exactly, so the reply is refused even though the target has an A record.
        loose.data.append('\0');
        r.answers = {loose, DnsRecord::a("a.example.net")};
        add("alias_name_short_of_its_data", r.bytes(), "dns_response_invalid");
        auto chaosAlias = DnsRecord::cname("example.com", "a.example.net");
        chaosAlias.rclass = 3;
        r = withA();
        r.additional = {chaosAlias};
        add("alias_of_any_class_outside_answers", r.bytes(), "dns_complete_answer", 1);
    }
    // Names: compression, labels, bounds.
    {
        DnsReply r;
        DnsRecord compressed = DnsRecord::a("example.com");
        // Offset 12 is the question name, so the two-byte owner expands to example.com, the usual
        // form of compression.
        compressed.owner = pointerTo(12);
        r.answers = {compressed};
        add("owner_points_back_at_question", r.bytes(), "dns_complete_answer", 1);
        DnsRecord partly = DnsRecord::a("example.com");
        // Offset 20 is 12 plus the 8 bytes of the "example" label, where "com" begins, so the
        // owner expands to example.com. The length byte is a literal of its own because
        // "\x07example" would take the following e as another hex digit.
        partly.owner = QByteArray("\x07") + "example" + pointerTo(12 + 8);
        r.answers = {partly};
        add("label_then_pointer", r.bytes(), "dns_complete_answer", 1);
        // The answer's owner begins right after the question, at offset 29.
        DnsRecord self = DnsRecord::a("example.com");
        // 29 is 12 header bytes, 13 of name and 4 of type and class. The owner there points at its
        // own first byte.
        self.owner = pointerTo(29);
        r.answers = {self};
        add("pointer_to_itself", r.bytes(), "dns_response_invalid");
        DnsRecord forward = DnsRecord::a("example.com");
        // Offset 40 lies beyond the owner at 29. Pointers may lead only backwards, which also
        // guarantees that following them ends.
        forward.owner = pointerTo(40);
        r.answers = {forward};
        add("pointer_forward", r.bytes(), "dns_response_invalid");
        DnsRecord chained = DnsRecord::a("example.com");
        // The second owner points back at the first answer's owner, so targets are not limited to
        // the question; both records count.
        chained.owner = pointerTo(29);
        r.answers = {DnsRecord::a("example.com"), chained};
        add("pointer_to_earlier_owner", r.bytes(), "dns_complete_answer", 2);
        QByteArray cut = DnsReply{}.bytes();
        // Byte 7 is the low byte of the answer count. One answer is announced, and the appended
        // 0xC0 is the first half of a pointer whose second byte does not exist.
        cut[7] = 1;
        cut.append(bytesOf({0xC0}));
        add("pointer_cut_at_the_end", cut, "dns_response_invalid");
        DnsRecord reserved = DnsRecord::a("example.com");
        // The top two bits of 0x40 are 01, which is neither a plain length (00) nor a pointer
        // (11).
        reserved.owner = bytesOf({0x40, 0x00});
        r.answers = {reserved};
        add("reserved_label_type", r.bytes(), "dns_response_invalid");
        r.answers = {DnsRecord::a("a b.example.com")};
        add("label_with_space", r.bytes(), "dns_response_invalid");
        r.answers = {DnsRecord::a("\xC3\xA9t\xC3\xA9.example.com")};
        add("label_above_ascii", r.bytes(), "dns_response_invalid");
        // Here dns_no_usable_a means the characters were accepted: the reply parsed, and the name
        // merely is not the one asked for. The size cases below use the same contrast with
        // dns_response_invalid.
        r.answers = {DnsRecord::a("a_b-c.example.com")};
        add("label_with_underscore_and_hyphen", r.bytes(), "dns_no_usable_a");
        // 127 labels of 2 octets make 254, or 255 with the closing zero byte, the longest name DNS
        // allows. One label more makes 256 and fails.
        r.answers = {DnsRecord::a(labels(127, 1))};
        add("127_labels", r.bytes(), "dns_no_usable_a");
        r.answers = {DnsRecord::a(labels(128, 1))};
        add("128_labels", r.bytes(), "dns_response_invalid");
        // The same limit reached with long labels: 3 * 64 + 62 = 254 octets. Four labels of 63
        // letters give 4 * 64 = 256 and are refused.
        r.answers = {DnsRecord::a(labels(3, 63) + "." + std::string(61, 'a'))};
        add("254_name_octets", r.bytes(), "dns_no_usable_a");
        r.answers = {DnsRecord::a(labels(4, 63))};
        add("256_name_octets", r.bytes(), "dns_response_invalid");
    }
    return cases;
}

TEST(DiagnosticDnsAssessmentTest, TableOfReplies) {
    // The checks are EXPECTs and the trace carries the row's name, so one wrong row does not hide
    // the rows after it.
    for (const auto& c : assessmentCases()) {
        SCOPED_TRACE(c.name);
        const auto verdict = assessDiagnosticDnsResponse(c.reply, kId);
        EXPECT_EQ(verdict.cause, c.cause);
        EXPECT_EQ(verdict.count, c.count);
        EXPECT_EQ(verdict.isValid(), c.cause == "dns_complete_answer");
    }
}

TEST(DiagnosticDnsAssessmentTest, OnlyTheLowSixteenBitsOfTheIdentifierCount) {
    const QByteArray reply = withA().bytes();
    // 0x14242 has the same low 16 bits as kId and is accepted; 0x4243 differs in the last bit and
    // is not.
    EXPECT_TRUE(assessDiagnosticDnsResponse(reply, 0x14242).isValid());
    EXPECT_EQ(assessDiagnosticDnsResponse(reply, 0x4243).cause, "dns_transaction_mismatch");
}

// Every prefix and many byte mutations of well-formed replies: the verdict is always one of
// the closed set, never an exception.
TEST(DiagnosticDnsAssessmentTest, MutatedRepliesAlwaysGiveAKnownCause) {
    std::set<std::string> known = {"dns_response_invalid",  "dns_transaction_mismatch",
                                   "dns_question_mismatch", "dns_truncated",
                                   "dns_no_usable_a",       "dns_complete_answer"};
    // Response code 0 means no error, so there is no dns_rcode_0 in the set.
    for (int rcode = 1; rcode <= 15; ++rcode) known.insert("dns_rcode_" + std::to_string(rcode));

    std::vector<QByteArray> seeds;
    for (const auto& c : assessmentCases()) {
        // Each prefix of a seed is assessed from its start, so the work grows with the square of
        // its size. The limit keeps out the bulky record-count and oversize replies.
        if (c.reply.size() <= 2048) seeds.push_back(c.reply);
    }
    // A fixed seed, and plain remainders in place of library distributions, whose results may
    // differ between standard libraries, make a failure repeatable.
    std::mt19937 random(23);
    for (const auto& seed : seeds) {
        // Both ends are included: the empty reply and the unshortened seed.
        for (qsizetype length = 0; length <= seed.size(); ++length) {
            const auto verdict = assessDiagnosticDnsResponse(seed.left(length), kId);
            ASSERT_TRUE(known.count(verdict.cause)) << verdict.cause;
        }
        // The empty seed is skipped because `random() % mutated.size()` would divide by zero.
        for (int round = 0; round < 200 && !seed.isEmpty(); ++round) {
            QByteArray mutated = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const auto at = static_cast<qsizetype>(random() % mutated.size());
                // Keep the identifier now and then, so that mutations reach past step 2.
                if (at < 2 && round % 2 == 0) continue;
                // The new byte may equal the old one, and two edits may hit the same place, so a
                // round can leave the seed unchanged. That does no harm, as no particular cause is
                // expected here.
                mutated[at] = static_cast<char>(random() % 256);
            }
            const auto verdict = assessDiagnosticDnsResponse(mutated, kId);
            ASSERT_TRUE(known.count(verdict.cause)) << verdict.cause;
            // A mutation can leave a reply complete, with whatever count it then holds; with any
            // other cause the count must be 0.
            if (verdict.cause != "dns_complete_answer") {
                EXPECT_EQ(verdict.count, 0);
            }
        }
    }
}

}  // namespace
}  // namespace zorv::vpn
