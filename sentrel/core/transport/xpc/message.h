#pragma once
// The messages of the helper's local service socket: a dictionary of keys to typed values (data
// or text) behind a small header that carries a message id and two flags. A request that wants
// an answer sets "wants reply"; its answer sets "is reply" and repeats the request's id, which
// is how the answer finds the request still waiting for it.
//
// Packet layout (all integers little-endian):
//   "SXPC" | version 1 (u8) | flags (u8) | 0 (u16) | id (u64) | entry count (u32) |
//   per entry: type (u8) | key length (u16) | key | value length (u32) | value

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::xpc {

enum class ValueType : std::uint8_t { data = 1, string = 2 };

struct Value {
    ValueType type = ValueType::data;
    std::string bytes;
};

inline constexpr std::uint8_t kWantsReply = 0x01;
inline constexpr std::uint8_t kIsReply = 0x02;
inline constexpr std::size_t kHeaderSize = 16;
// Room for the largest payload the protocol allows plus generous framing; a packet that does
// not fit is reported as truncated by the receiver.
inline constexpr std::size_t kReceiveBufferSize = 65536 + 4096;

struct Message {
    std::uint64_t id = 0;
    std::uint8_t flags = 0;
    std::map<std::string, Value> entries;

    bool wantsReply() const { return (flags & kWantsReply) != 0; }
    bool isReply() const { return (flags & kIsReply) != 0; }
    // The value under `key` when it has that type, else null.
    const std::string* data(const std::string& key) const;
    const std::string* string(const std::string& key) const;
    void setData(const std::string& key, std::string bytes);
    void setString(const std::string& key, std::string text);

    // An empty answer to this message (same id, "is reply").
    Message reply() const;
};

struct Header {
    std::uint64_t id = 0;
    std::uint8_t flags = 0;
};

std::string encode(const Message& message);
// The header alone: enough to answer a packet whose body is truncated or malformed.
std::optional<Header> decodeHeader(std::string_view packet);
// The whole packet; none when any part of the framing is wrong.
std::optional<Message> decode(std::string_view packet);

}  // namespace sentrel::xpc
