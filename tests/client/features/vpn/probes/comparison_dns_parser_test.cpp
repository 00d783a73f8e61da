// The comparison probe's DNS question builder and strict answer parser: tables of well-formed,
// truncated, looping, oversized and mismatched replies, and mutated replies that may only ever
// raise the parser's format error.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"

namespace zorv::vpn {
namespace {

// Two bytes, high one first, as DNS sends its numbers: 0x1234 becomes 12 34. Bits above the lowest
// 16 are dropped.
std::string u16(int v) {
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// A name in wire form from dotted text ("" is the root).
std::string wireName(const std::string& dotted) {
    // Each label is written as a length byte and its text, and a zero byte ends the name:
    // check.example.test becomes 6 + 8 + 5 + 1 = 20 bytes, the 20 used for the cut points in the
    // replies table. Label lengths and characters are not checked, so the tables can build names
    // that the parser has to refuse.
    std::string out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        auto dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + std::string(1, '\0');
}

// The length of the data is not a field: reply() derives it from data, so a record with an odd
// size is still framed correctly. The owner has to be in wire form already, either a full name or
// a pointer.
struct Rr {
    std::string owner;  // wire form
    int type = 1;
    int klass = 1;
    std::string data;
};

Rr a(const std::string& owner, int b0, int b1, int b2, int b3) {
    return Rr{owner, 1, 1, std::string{char(b0), char(b1), char(b2), char(b3)}};
}
Rr cname(const std::string& owner, const std::string& target) {
    return Rr{owner, 5, 1, target};
}

constexpr int kId = 0x1234;
const std::string kHost = "check.example.test";
// The two top bits mark a pointer and the other 14 hold an offset: 0xC00C points at byte 12, right
// after the fixed 12-byte header. This holds only while the question comes first in the message.
const std::string kQ = std::string("\xC0\x0C", 2);  // pointer to the question's name

// A reply: header, the question (host, A, IN) and the three sections.
std::string reply(const std::vector<Rr>& answers, const std::vector<Rr>& authority = {},
                  const std::vector<Rr>& additional = {}, int flags = 0x8180, int id = kId,
                  const std::string& question = wireName(kHost) + u16(1) + u16(1),
                  int questions = 1) {
    // The record counts come from the vectors, while the question count is a parameter of its own,
    // so a case can announce two questions and send one. The default flags 0x8180 say response,
    // recursion desired and recursion available, with response code 0.
    std::string out = u16(id) + u16(flags) + u16(questions) + u16(int(answers.size())) +
                      u16(int(authority.size())) + u16(int(additional.size())) + question;
    for (const auto* section : {&answers, &authority, &additional}) {
        for (const auto& r : *section) {
            // The four bytes are a time to live of 60 seconds; the explicit length is needed
            // because the literal starts with a zero byte.
            out += r.owner + u16(r.type) + u16(r.klass) + std::string("\0\0\0\x3c", 4) +
                   u16(int(r.data.size())) + r.data;
        }
    }
    return out;
}

// "1.2.3.4,5.6.7.8" for a result, the failure's code otherwise.
std::string parse(const std::string& message, const std::string& host = kHost, int id = kId) {
    // Only the format error is turned into text. Another exception leaves this function and fails
    // the calling test. The ok: prefix keeps a well-formed reply without addresses apart from a
    // failure.
    try {
        const auto list =
            parseComparisonDnsAnswers(QByteArrayView(message.data(), qsizetype(message.size())),
                                      host, id);
        std::string out = "ok:";
        for (std::size_t i = 0; i < list.size(); ++i) {
            out += (i ? "," : "") + list[i].toString();
        }
        return out;
    } catch (const ProbeFormatError& e) {
        return e.code();
    }
}

std::string chain(int links, bool addressOnLast, bool loopBack = false) {
    // host -> n1 -> n2 ... -> n<links>
    std::vector<Rr> records;
    // links counts the aliases, so the chain has one name more: 15 links make 16 names with the
    // host and are accepted, 16 links make 17 and are refused.
    std::string from = wireName(kHost);
    for (int i = 1; i <= links; ++i) {
        const std::string to = wireName("n" + std::to_string(i) + ".example.test");
        records.push_back(cname(from, to));
        from = to;
    }
    if (loopBack) records.push_back(cname(from, wireName(kHost)));
    if (addressOnLast) records.push_back(a(from, 100, 128, 0, 9));
    return reply(records);
}

TEST(ComparisonDnsParser, RepliesTable) {
    std::string longReply = reply({a(kQ, 100, 128, 0, 1)});
    longReply.resize(16385, '\0');
    std::string selfPointer = reply({});
    // A name whose pointer targets the pointer itself (offset 12).
    selfPointer = u16(kId) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(0) +
                  std::string("\xC0\x0C", 2) + u16(1) + u16(1);
    // The pointer 0xC012 targets byte 18: 12 bytes of header, 2 of pointer, 2 of type and 2 of
    // class. That is where the additional record begins, so its owner name also serves as the
    // question's name.
    const std::string forwardQuestion =
        u16(kId) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(1) + std::string("\xC0\x12", 2) +
        u16(1) + u16(1);
    // The additional record's owner holds the question's name, pointed at from before it.
    const std::string forward = forwardQuestion + wireName(kHost) + u16(16) + u16(1) +
                                std::string("\0\0\0\x3c", 4) + u16(0);
    // Encoded, 65 one-letter labels take 65 * 2 + 1 = 131 bytes, well below the length limit, so
    // the number of labels alone causes the refusal.
    std::string sixtyFiveLabels;
    for (int i = 0; i < 65; ++i) sixtyFiveLabels += "a.";
    sixtyFiveLabels.pop_back();
    // Each label has the permitted 63 bytes, but together they take 4 * 64 + 1 = 257, so the total
    // length causes the refusal.
    const std::string longLabels = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(63, 'd');

    struct Case {
        const char* name;
        // Among the flag words, 0x0100 lacks the response bit, 0x8980 has an opcode other than 0,
        // 0x8380 sets the truncation bit and 0x8183 carries response code 3.
        std::string message;
        std::string expected;
    };
    // Where a reply is cut, the sum counts the bytes kept: 12 of header, 20 of name and 4 of type
    // and class, then the record. Six more bytes end after the record's pointer, type and class,
    // inside its ten fixed bytes. Thirteen more keep the pointer, all ten fixed bytes and one of
    // the four data bytes, so the failure moves to the data.
    const std::vector<Case> cases = {
        {"one address", reply({a(kQ, 100, 128, 0, 1)}), "ok:100.128.0.1"},
        {"two addresses in order", reply({a(kQ, 9, 9, 9, 9), a(kQ, 8, 8, 4, 4)}),
         "ok:9.9.9.9,8.8.4.4"},
        {"no answers", reply({}), "ok:"},
        {"shorter than a header", reply({}).substr(0, 11), "dns_size"},
        {"longer than 16384", longReply, "dns_size"},
        {"other identifier", reply({}, {}, {}, 0x8180, kId + 1), "dns_header"},
        {"not a response", reply({}, {}, {}, 0x0100), "dns_header"},
        {"opcode set", reply({}, {}, {}, 0x8980), "dns_header"},
        {"truncated flag", reply({}, {}, {}, 0x8380), "dns_header"},
        {"name error", reply({}, {}, {}, 0x8183), "dns_header"},
        {"two questions", reply({}, {}, {}, 0x8180, kId, wireName(kHost) + u16(1) + u16(1), 2),
         "dns_header"},
        {"129 answers", reply(std::vector<Rr>(129, a(kQ, 1, 1, 1, 1))), "dns_header"},
        {"other question name",
         reply({}, {}, {}, 0x8180, kId, wireName("other.example.test") + u16(1) + u16(1)),
         "dns_question"},
        {"question for AAAA", reply({}, {}, {}, 0x8180, kId, wireName(kHost) + u16(28) + u16(1)),
         "dns_question"},
        {"question cut before its class", reply({}).substr(0, 12 + wireName(kHost).size() + 2),
         "dns_bounds"},
        {"record cut inside its fixed fields", reply({a(kQ, 1, 1, 1, 1)}).substr(0, 12 + 20 + 4 + 6),
         "dns_bounds"},
        {"record data past the end", reply({a(kQ, 1, 1, 1, 1)}).substr(0, 12 + 20 + 4 + 13),
         "dns_rdata"},
        {"sixteen-byte A", reply({Rr{kQ, 1, 1, std::string(16, '\1')}}), "dns_a"},
        {"AAAA answer skipped", reply({Rr{kQ, 28, 1, std::string(16, '\1')}}), "ok:"},
        {"A of another class skipped", reply({Rr{kQ, 1, 3, std::string(7, '\1')}}), "ok:"},
        {"A in additional skipped", reply({}, {}, {a(kQ, 1, 2, 3, 4)}), "ok:"},
        {"trailing byte", reply({a(kQ, 1, 1, 1, 1)}) + std::string(1, '\0'), "dns_trailing"},
        {"two aliases for one owner",
         reply({cname(kQ, wireName("x.example.test")), cname(kQ, wireName("y.example.test"))}),
         "dns_cname"},
        {"alias to the root", reply({cname(kQ, std::string(1, '\0'))}), "dns_cname"},
        {"alias shorter than its data", reply({cname(kQ, wireName("x.example.test") + "z")}),
         "dns_cname"},
        {"own addresses beat the alias",
         reply({cname(kQ, wireName("x.example.test")), a(wireName("x.example.test"), 2, 2, 2, 2),
                a(kQ, 3, 3, 3, 3)}),
         "ok:3.3.3.3"},
        {"alias's addresses",
         reply({cname(kQ, wireName("x.example.test")), a(wireName("x.example.test"), 2, 2, 2, 2)}),
         "ok:2.2.2.2"},
        {"chain ending without records", chain(3, false), "ok:"},
        {"sixteen names", chain(15, true), "ok:100.128.0.9"},
        {"seventeen names", chain(16, true), "dns_cname_depth"},
        {"alias back to the host", chain(2, false, true), "dns_cname_loop"},
        {"upper-case owner matches", reply({a(wireName("CHECK.Example.TEST"), 4, 4, 4, 4)}),
         "ok:4.4.4.4"},
        {"forward pointer", forward, "ok:"},
        {"pointer past the end", reply({a(std::string("\xC0\xFF", 2), 1, 1, 1, 1)}),
         "dns_pointer"},
        {"pointer cut off", reply({}) + std::string("\xC0", 1), "dns_trailing"},
        {"pointer to itself", selfPointer, "dns_name"},
        {"label byte 0x40", reply({a(std::string("\x40", 1) + std::string(64, 'a') + '\0', 1, 1,
                                     1, 1)}),
         "dns_label"},
        {"label with a star", reply({a(wireName("a*b.example.test"), 1, 1, 1, 1)}), "dns_label"},
        {"label byte above 0x7F", reply({a(wireName("a\xE9.example.test"), 1, 1, 1, 1)}),
         "invalid_ascii"},
        {"label past the end", reply({}) + std::string("\x05" "ab", 3), "dns_trailing"},
        {"65 labels", reply({a(wireName(sixtyFiveLabels), 1, 1, 1, 1)}), "dns_name"},
        {"labels over 254 bytes", reply({a(wireName(longLabels), 1, 1, 1, 1)}), "dns_label"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.message), c.expected) << c.name;
    }
    // The owner's records past the header are read only when the counts say so.
    EXPECT_EQ(parse(reply({}) + "\x05", kHost), "dns_trailing");
}

TEST(ComparisonDnsParser, CutPointerAndLabelInsideARecord) {
    // Counted records whose owner name is cut: a pointer's second byte, a label's bytes.
    const std::string base = u16(kId) + u16(0x8180) + u16(1) + u16(1) + u16(0) + u16(0) +
                             wireName(kHost) + u16(1) + u16(1);
    // The answer count in the header is 1, so the parser reads these bytes as a record. The
    // replies table adds the same bytes under a count of 0 and gets dns_trailing.
    EXPECT_EQ(parse(base + std::string("\xC0", 1)), "dns_pointer");
    EXPECT_EQ(parse(base + std::string("\x05" "ab", 3)), "dns_label");
    EXPECT_EQ(parse(base), "dns_name");
}

TEST(ComparisonDnsParser, MutatedRepliesOnlyEverRaiseTheFormatError) {
    const std::vector<std::string> seeds = {
        reply({a(kQ, 100, 128, 0, 1), cname(wireName("x.example.test"), kQ)}),
        chain(4, true),
        reply({a(kQ, 1, 1, 1, 1)}, {Rr{kQ, 2, 1, wireName("ns.example.test")}},
              {a(wireName("ns.example.test"), 1, 2, 3, 4)}),
    };
    // The fixed seed repeats the same sequence of numbers on each run, so the round in a failure
    // message can be run again.
    std::mt19937 random(23);
    int parsed = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string message = seeds[std::size_t(round) % seeds.size()];
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 3) {
                case 0:
                    message[random() % message.size()] = char(random() & 0xFF);
                    break;
                case 1:
                    // The new length runs from 0 to the current size. An emptied message gets one
                    // byte back, because the next edit would otherwise take a remainder by zero.
                    message.resize(random() % (message.size() + 1));
                    if (message.empty()) message = "x";
                    break;
                default:
                    message.insert(random() % message.size(), 1, char(random() & 0xFF));
                    break;
            }
        }
        try {
            parseComparisonDnsAnswers(QByteArrayView(message.data(), qsizetype(message.size())),
                                      kHost, kId);
            ++parsed;
        } catch (const ProbeFormatError&) {
        } catch (...) {
            FAIL() << "a failure other than the format error, round " << round;
        }
    }
    // Without this a parser that refused everything would pass.
    EXPECT_GT(parsed, 0);
}

TEST(ComparisonDnsQuestion, BuildsAnAQueryWithOnlyRecursionDesired) {
    // The mixed-case host has to come out in lower case. The identifier 0xBEEF has its top bit
    // set, which covers the upper half of the 16-bit range.
    const QByteArray q = comparisonDnsQuestion("Check.Example.TEST", 0xBEEF);
    const std::string expected = u16(0xBEEF) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) +
                                 wireName("check.example.test") + u16(1) + u16(1);
    EXPECT_EQ(q.toStdString(), expected);
    // The parser accepts its own question echoed back.
    std::string echoed = expected;
    echoed[2] = char(0x81);
    echoed[3] = char(0x80);
    EXPECT_EQ(parse(echoed, kHost, 0xBEEF), "ok:");
}

TEST(ComparisonDnsQuestion, LimitsTable) {
    const std::string label63 = std::string(63, 'a');
    // Three labels of 63 and one of 61 with three dots give 63 * 3 + 61 + 3 = 253 characters, the
    // longest host taken; the next one has one more.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string host254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    ASSERT_EQ(host253.size(), 253u);
    struct Case {
        std::string host;
        // Wider than the 16 bits sent, so that -1 and 65536 can be tried just outside the range of
        // 0 to 65535.
        std::int64_t id;
        bool ok;
    };
    const std::vector<Case> cases = {
        {host253, 1, true},       {host254, 1, false},          {label63 + ".test", 0, true},
        {std::string(64, 'a') + ".test", 0, false},             {"a.test", -1, false},
        {"a.test", 65536, false}, {"a.test", 65535, true},      {"a..test", 1, false},
        {"a.test.", 1, false},    {"", 1, false},               {"a b.test", 1, false},
        {"under_score-ok.test", 7, true},
    };
    for (const auto& c : cases) {
        bool ok = true;
        try {
            comparisonDnsQuestion(c.host, c.id);
        } catch (const ProbeFormatError& e) {
            EXPECT_EQ(e.code(), "dns_question");
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.host.substr(0, 20) << " id " << c.id;
    }
}

}  // namespace
}  // namespace zorv::vpn
