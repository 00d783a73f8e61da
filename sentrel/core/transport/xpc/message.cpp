/*
 * Turns messages into packets and back. encode() writes a fixed header and then the entries in key
 * order. decode() takes the header from decodeHeader(), walks the entries with a bounds-checked
 * Reader and accepts the packet only if they end exactly at its last byte. A failed read anywhere
 * gives no message at all, never a partial one.
 */
#include "core/transport/xpc/message.h"

#include <cstring>

namespace sentrel::xpc {
namespace {

constexpr char kMagic[4] = {'S', 'X', 'P', 'C'};
constexpr std::uint8_t kVersion = 1;

// Shifting makes the byte order independent of the host: 0x0102 in two bytes is written as 02 01.
// Only the low bytes are kept, so the width must fit the value.
void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool integer(int bytes, std::uint64_t& value) {
        // Compares with what is left instead of adding to offset_, so a huge length cannot wrap
        // around. offset_ never passes the end, which keeps the subtraction valid.
        if (data_.size() - offset_ < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            // Without the step through unsigned char, a byte of 0x80 or more could be
            // sign-extended and set all the higher bits of the result.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[offset_ + i])) << (8 * i);
        }
        offset_ += bytes;
        return true;
    }
    bool bytes(std::size_t count, std::string_view& value) {
        if (data_.size() - offset_ < count) return false;
        // The view borrows the packet's memory; decode() copies it into strings before it returns.
        value = data_.substr(offset_, count);
        offset_ += count;
        return true;
    }
    bool atEnd() const { return offset_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t offset_ = 0;
};

}  // namespace

const std::string* Message::data(const std::string& key) const {
    const auto it = entries.find(key);
    // The pointer leads into the map entry, so it must not be used after that entry is erased or
    // the message destroyed.
    return it != entries.end() && it->second.type == ValueType::data ? &it->second.bytes : nullptr;
}

const std::string* Message::string(const std::string& key) const {
    const auto it = entries.find(key);
    return it != entries.end() && it->second.type == ValueType::string ? &it->second.bytes : nullptr;
}

void Message::setData(const std::string& key, std::string bytes) {
    entries[key] = Value{ValueType::data, std::move(bytes)};
}

void Message::setString(const std::string& key, std::string text) {
    entries[key] = Value{ValueType::string, std::move(text)};
}

Message Message::reply() const {
    Message answer;
    answer.id = id;
    // Replaces the flags instead of adding to them, so an answer does not itself ask for an
    // answer.
    answer.flags = kIsReply;
    return answer;
}

std::string encode(const Message& message) {
    std::string out(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(message.flags));
    putLE(out, 0, 2);
    putLE(out, message.id, 8);
    putLE(out, message.entries.size(), 4);
    for (const auto& [key, value] : message.entries) {
        // An entry costs 7 bytes plus its key and value: key "k" with value "ab" takes 10, which
        // makes a packet of 30 bytes with the 20 before the entries.
        out.push_back(static_cast<char>(value.type));
        putLE(out, key.size(), 2);
        out += key;
        putLE(out, value.bytes.size(), 4);
        out += value.bytes;
    }
    return out;
}

std::optional<Header> decodeHeader(std::string_view packet) {
    // The size test comes first, so that memcmp has four bytes to read.
    if (packet.size() < kHeaderSize || std::memcmp(packet.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    Reader reader(packet.substr(4));
    std::uint64_t version = 0, flags = 0, reserved = 0, id = 0;
    if (!reader.integer(1, version) || !reader.integer(1, flags) || !reader.integer(2, reserved) ||
        !reader.integer(8, id)) {
        return std::nullopt;
    }
    // Unknown flag bits are refused: 0x03 passes, 0x04 does not.
    if (version != kVersion || reserved != 0 || (flags & ~std::uint64_t{kWantsReply | kIsReply}) != 0) {
        return std::nullopt;
    }
    return Header{id, static_cast<std::uint8_t>(flags)};
}

std::optional<Message> decode(std::string_view packet) {
    const auto header = decodeHeader(packet);
    if (!header) return std::nullopt;
    Message message;
    message.id = header->id;
    message.flags = header->flags;
    Reader reader(packet.substr(kHeaderSize));
    std::uint64_t count = 0;
    if (!reader.integer(4, count)) return std::nullopt;
    // The count only bounds the loop and reserves no memory, so a count larger than the packet
    // holds fails at the first read past the end.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t type = 0, keyLength = 0, valueLength = 0;
        std::string_view key, value;
        if (!reader.integer(1, type) || !reader.integer(2, keyLength) || !reader.bytes(keyLength, key) ||
            !reader.integer(4, valueLength) || !reader.bytes(valueLength, value)) {
            return std::nullopt;
        }
        // Checked before the cast below, so a Value holds only the two named types.
        if (type != static_cast<std::uint64_t>(ValueType::data) && type != static_cast<std::uint64_t>(ValueType::string)) {
            return std::nullopt;
        }
        const auto [it, inserted] =
            message.entries.emplace(std::string(key), Value{static_cast<ValueType>(type), std::string(value)});
        if (!inserted) return std::nullopt;  // one value per key
    }
    if (!reader.atEnd()) return std::nullopt;
    return message;
}

}  // namespace sentrel::xpc
