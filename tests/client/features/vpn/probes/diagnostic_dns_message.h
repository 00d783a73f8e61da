#pragma once

// Builds DNS replies byte by byte for the diagnostic DNS tests: names as plain labels (or raw
// bytes where a case needs a malformed one), records of any type and class, counts that may
// be set apart from the records actually written.
#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::vpn::testing {

inline void put16(QByteArray& out, std::uint16_t value) {
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xFF));
}

inline void put32(QByteArray& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// "a.example" as wire labels with the closing zero byte.
inline QByteArray wireName(std::string_view name) {
    QByteArray out;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.append(static_cast<char>(label.size()));
        out.append(label.data(), static_cast<qsizetype>(label.size()));
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.append('\0');
    return out;
}

// A compression pointer to `offset`.
inline QByteArray pointerTo(std::uint16_t offset) {
    QByteArray out;
    out.append(static_cast<char>(0xC0 | (offset >> 8)));
    out.append(static_cast<char>(offset & 0xFF));
    return out;
}

struct DnsRecord {
    QByteArray owner;  // wire form
    std::uint16_t type = 1;
    std::uint16_t rclass = 1;
    QByteArray data;
    std::optional<std::uint16_t> rdLength;  // set apart from data.size()

    static DnsRecord a(std::string_view owner, std::uint32_t address = 0x5DB8D822) {
        DnsRecord r{wireName(owner), 1, 1, {}, std::nullopt};
        put32(r.data, address);
        return r;
    }
    static DnsRecord aaaa(std::string_view owner) {
        return DnsRecord{wireName(owner), 28, 1, QByteArray(16, '\x01'), std::nullopt};
    }
    static DnsRecord cname(std::string_view owner, std::string_view target) {
        return DnsRecord{wireName(owner), 5, 1, wireName(target), std::nullopt};
    }
};

struct DnsReply {
    std::uint16_t id = 0x4242;
    std::uint16_t flags = 0x8180;  // QR, RD, RA; RCODE 0
    QByteArray questionName = wireName("example.com");
    std::uint16_t qtype = 1;
    std::uint16_t qclass = 1;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authority;
    std::vector<DnsRecord> additional;
    std::optional<std::uint16_t> questionCount;
    std::optional<std::uint16_t> answerCount;
    std::optional<std::uint16_t> authorityCount;
    std::optional<std::uint16_t> additionalCount;

    QByteArray bytes() const {
        QByteArray out;
        put16(out, id);
        put16(out, flags);
        put16(out, questionCount.value_or(1));
        put16(out, answerCount.value_or(static_cast<std::uint16_t>(answers.size())));
        put16(out, authorityCount.value_or(static_cast<std::uint16_t>(authority.size())));
        put16(out, additionalCount.value_or(static_cast<std::uint16_t>(additional.size())));
        out.append(questionName);
        put16(out, qtype);
        put16(out, qclass);
        for (const auto* section : {&answers, &authority, &additional}) {
            for (const auto& r : *section) {
                out.append(r.owner);
                put16(out, r.type);
                put16(out, r.rclass);
                put32(out, 300);
                put16(out, r.rdLength.value_or(static_cast<std::uint16_t>(r.data.size())));
                out.append(r.data);
            }
        }
        return out;
    }
};

}  // namespace zorv::vpn::testing
