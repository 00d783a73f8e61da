/*
 * Builds the one DNS question the diagnostic probes ask and judges whether a reply fully answers
 * it. Both entry points cut the caller's id to its low 16 bits, so the same id must be passed to
 * both for the transaction check to match. The judgement runs through `assess`, which walks the
 * reply front to back with a bounds-checked reader and stops at the first failing check, so the
 * order of checks decides which cause is reported. Read faults travel as an exception and are
 * turned into a verdict at the public function, which lets no exception out.
 */
#include "client/features/vpn/probes/tun_diagnostic_matrix_probe.h"

#include <optional>
#include <set>
#include <vector>

namespace zorv::vpn {

namespace {

constexpr std::uint16_t kQueryFlags = 0x0100;  // RD only
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kMaxAnswers = 256;
// Limits the authority and additional counts added together, not each section alone.
constexpr std::uint32_t kMaxOtherRecords = 256;
constexpr int kMaxNameSteps = 127;  // labels and pointers of one name
// With the closing zero byte this gives the 255-byte limit DNS sets for a name on the wire.
constexpr int kMaxNameTotal = 254;  // sum of (label length + 1)
constexpr int kMaxAliasPasses = 16;

// Any read fault of the assessment; it becomes "dns_response_invalid".
struct ReadFault {};

// A reply being read: bounds-checked access to its bytes.
class Message {
public:
    explicit Message(QByteArrayView bytes) : bytes_(bytes) {}

    qsizetype size() const { return bytes_.size(); }

    std::uint8_t byte(qsizetype offset) const {
        if (offset < 0 || offset >= bytes_.size()) throw ReadFault{};
        return static_cast<std::uint8_t>(bytes_[offset]);
    }

    // Reads in network byte order, high byte first; either byte lying outside the message raises
    // ReadFault.
    std::uint16_t u16(qsizetype offset) const {
        return static_cast<std::uint16_t>((byte(offset) << 8) | byte(offset + 1));
    }

    // Reads a possibly compressed name at `start`: the name in lower case and the offset where
    // reading continues.
    std::pair<std::string, qsizetype> name(qsizetype start) const {
        std::string result;
        std::set<qsizetype> visited;
        std::optional<qsizetype> firstPointer;
        int steps = 0;
        int total = 0;
        qsizetype at = start;
        while (true) {
            if (steps > kMaxNameSteps) throw ReadFault{};
            if (at < 0 || at >= size()) throw ReadFault{};
            // Backward pointers alone do not rule out a loop: a label at 12 followed by a pointer
            // at 14 back to 12 would read forward into 14 again. Meeting an offset twice ends the
            // read.
            if (!visited.insert(at).second) throw ReadFault{};
            const std::uint8_t length = byte(at);
            if (length == 0) {
                // After a jump, the caller must continue behind the first pointer's two bytes, not
                // where the jump led: a pointer at 29 to offset 12 continues at 31.
                const qsizetype next = firstPointer ? *firstPointer + 2 : at + 1;
                return {result, next};
            }
            if (length >= 0xC0) {
                if (at + 1 >= size()) throw ReadFault{};
                // The low 14 bits of the two bytes are the offset from the start of the message,
                // so C0 0C means 12.
                const qsizetype target = ((length & 0x3F) << 8) | byte(at + 1);
                if (target >= at) throw ReadFault{};
                if (!firstPointer) firstPointer = at;
                ++steps;
                at = target;
                continue;
            }
            // Lengths 0x40 to 0xBF are neither plain labels nor pointers; past this line a label
            // has at most 63 bytes.
            if (length >= 0x40) throw ReadFault{};
            if (at + 1 + length > size()) throw ReadFault{};
            total += length + 1;
            if (total > kMaxNameTotal) throw ReadFault{};
            std::string label;
            label.reserve(length);
            for (qsizetype i = at + 1; i <= at + length; ++i) {
                std::uint8_t c = byte(i);
                if (c >= 0x80) throw ReadFault{};
                if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
                // A dot inside a label is refused too, so the dots in the result can only be label
                // separators and two different names cannot compare equal.
                const bool allowed =
                    (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                if (!allowed) throw ReadFault{};
                label.push_back(static_cast<char>(c));
            }
            if (!result.empty()) result.push_back('.');
            result += label;
            ++steps;
            at += 1 + length;
        }
    }

private:
    QByteArrayView bytes_;
};

// One record of the answer section, reduced to what the alias and A-record steps need; `alias` is
// set for CNAME records only.
struct AnswerRecord {
    std::string owner;
    std::uint16_t type = 0;
    std::optional<std::string> alias;
};

DiagnosticDnsResponseAssessment verdict(std::string_view cause) {
    return DiagnosticDnsResponseAssessment{std::string(cause), 0};
}

// Runs the numbered checks and returns at the first that fails. May throw ReadFault from any read;
// the caller must catch it.
DiagnosticDnsResponseAssessment assess(QByteArrayView reply, std::uint16_t id) {
    // 1. Length.
    if (reply.size() < kDiagnosticDnsMinMessageBytes ||
        reply.size() > kDiagnosticDnsMaxMessageBytes) {
        return verdict("dns_response_invalid");
    }
    const Message message(reply);
    // 2. Transaction.
    if (message.u16(0) != id) return verdict("dns_transaction_mismatch");
    // 3. A standard response.
    const std::uint16_t flags = message.u16(2);
    // The mask covers the response bit and the four opcode bits: 0x8180 passes, while a query or
    // another opcode fails.
    if ((flags & 0xF800) != 0x8000) return verdict("dns_response_invalid");
    // 4. Counts.
    const std::uint16_t questions = message.u16(4);
    const std::uint16_t answers = message.u16(6);
    const std::uint32_t others =
        static_cast<std::uint32_t>(message.u16(8)) + static_cast<std::uint32_t>(message.u16(10));
    if (questions != 1 || answers > kMaxAnswers || others > kMaxOtherRecords) {
        return verdict("dns_response_invalid");
    }
    // 5. The echoed question.
    const auto [questionName, afterName] = message.name(12);
    const std::uint16_t qtype = message.u16(afterName);
    const std::uint16_t qclass = message.u16(afterName + 2);
    if (questionName != diagnosticProbeName || qtype != kTypeA || qclass != kClassIn) {
        return verdict("dns_question_mismatch");
    }
    // 6. Truncation.
    if ((flags & kFlagTruncated) != 0) return verdict("dns_truncated");
    // 7. Every record of the three sections.
    qsizetype at = afterName + 4;
    const std::uint32_t recordCount = static_cast<std::uint32_t>(answers) + others;
    std::vector<AnswerRecord> answerList;
    answerList.reserve(answers);
    for (std::uint32_t i = 0; i < recordCount; ++i) {
        const auto [owner, afterOwner] = message.name(at);
        // The fixed part after the owner is 10 bytes: type, class, a 4-byte TTL that is not looked
        // at, and the data length.
        if (afterOwner + 10 > message.size()) return verdict("dns_response_invalid");
        const std::uint16_t type = message.u16(afterOwner);
        const std::uint16_t rclass = message.u16(afterOwner + 2);
        const std::uint16_t rdLength = message.u16(afterOwner + 8);
        const qsizetype dataStart = afterOwner + 10;
        const qsizetype dataEnd = dataStart + rdLength;
        if (dataEnd > message.size()) return verdict("dns_response_invalid");
        if (rclass == kClassIn && type == kTypeA && rdLength != 4) {
            return verdict("dns_response_invalid");
        }
        if (rclass == kClassIn && type == kTypeAaaa && rdLength != 16) {
            return verdict("dns_response_invalid");
        }
        std::optional<std::string> alias;
        if (type == kTypeCname) {
            // The target may be compressed and point back out of the record, but its own bytes
            // must fill the data exactly.
            const auto [target, afterTarget] = message.name(dataStart);
            if (afterTarget != dataEnd) return verdict("dns_response_invalid");
            alias = target;
        }
        // Authority and additional records are checked for form and then dropped. They may have
        // another class, as an EDNS OPT record does, where that field holds a payload size.
        if (i < answers) {
            if (rclass != kClassIn) return verdict("dns_response_invalid");
            answerList.push_back(AnswerRecord{owner, type, std::move(alias)});
        }
        at = dataEnd;
    }
    // 8. Nothing left over.
    if (at != message.size()) return verdict("dns_response_invalid");
    // 9. Response code, only once the whole message is known to be well formed.
    const int rcode = flags & 0x000F;
    // For example, a well-formed reply for a name that does not exist ends here as "dns_rcode_3".
    if (rcode != 0) return verdict("dns_rcode_" + std::to_string(rcode));
    // 10. Aliases of the probe name.
    std::set<std::string> accepted{std::string(diagnosticProbeName)};
    // Records may come in any order. A chain listed in order is followed in one pass, while one
    // listed backwards gains one name per pass. Alias loops add no new name and so end the search.
    for (int pass = 0; pass < kMaxAliasPasses; ++pass) {
        bool added = false;
        for (const auto& record : answerList) {
            if (record.type != kTypeCname || !record.alias) continue;
            if (accepted.count(record.owner) == 0) continue;
            if (accepted.insert(*record.alias).second) added = true;
        }
        if (!added) break;
    }
    // 11. Usable A records.
    std::int64_t count = 0;
    // A records of unrelated owners do not count; duplicates of an accepted one are each counted.
    for (const auto& record : answerList) {
        if (record.type == kTypeA && accepted.count(record.owner) != 0) ++count;
    }
    if (count == 0) return verdict("dns_no_usable_a");
    return DiagnosticDnsResponseAssessment{"dns_complete_answer", count};
}

}  // namespace

// The result is 29 bytes for "example.com": 12 of header, 13 of name, 4 of type and class. A
// negative id is valid too: -1 is sent as 0xFFFF.
QByteArray diagnosticDnsQuery(std::int64_t id) {
    const auto low = static_cast<std::uint16_t>(static_cast<std::uint64_t>(id) & 0xFFFFu);
    QByteArray query;
    query.reserve(12 + static_cast<qsizetype>(diagnosticProbeName.size()) + 2 + 4);
    auto put16 = [&query](std::uint16_t value) {
        query.append(static_cast<char>(value >> 8));
        query.append(static_cast<char>(value & 0xFF));
    };
    put16(low);
    put16(kQueryFlags);
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    std::string_view rest = diagnosticProbeName;
    // Each label goes out behind its length byte, which takes the place of the dot: 7 "example", 3
    // "com". Without a further dot, `substr` takes the whole rest and the loop ends.
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        query.append(static_cast<char>(label.size()));
        query.append(label.data(), static_cast<qsizetype>(label.size()));
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    query.append('\0');
    put16(kTypeA);
    put16(kClassIn);
    return query;
}

DiagnosticDnsResponseAssessment assessDiagnosticDnsResponse(QByteArrayView reply,
                                                            std::int64_t id) noexcept {
    try {
        const auto low = static_cast<std::uint16_t>(static_cast<std::uint64_t>(id) & 0xFFFFu);
        return assess(reply, low);
    } catch (...) {
        // Building the verdict's string can itself throw, and an exception leaving a noexcept
        // function would terminate the program.
        try {
            return verdict("dns_response_invalid");
        } catch (...) {
            // Only an exhausted allocator gets here; an empty cause is still not valid.
            return DiagnosticDnsResponseAssessment{};
        }
    }
}

}  // namespace zorv::vpn
