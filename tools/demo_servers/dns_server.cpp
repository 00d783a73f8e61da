/*
 * Answers DNS questions over TCP from one background thread. Bytes gathered per connection by
 * serveMultiplexed are cut into length-prefixed messages, each is turned into a reply by the
 * stateless answer(), and the reply goes back with its own prefix. The thread runs from the
 * constructor until the destructor wakes the listener and joins it.
 */
#include "tools/demo_servers/dns_server.h"

#include <cctype>
#include <cstddef>
#include <utility>

namespace zorv::demo {

namespace {

constexpr std::size_t kHeaderBytes = 12;
// A connection that sends more than this without a whole message is closed.
constexpr std::size_t kMaxPendingBytes = 4 * 1024;

// Goes through unsigned char because a plain char may be signed: 0x80 would then become -128 and
// spoil the shifts and ORs that build 16-bit values.
int byteAt(const std::string& data, std::size_t i) {
    return static_cast<unsigned char>(data[i]);
}

// High byte first, as DNS expects: 300 goes out as 0x01 0x2C.
void push16(std::string& out, int value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

}  // namespace

std::string DnsServer::answer(const std::string& query, const std::string& name) {
    std::string reply;
    // Without a whole header there is nothing to reply to, so the result is empty and serve()
    // sends nothing.
    if (query.size() < kHeaderBytes) return reply;
    const int id = (byteAt(query, 0) << 8) | byteAt(query, 1);
    const int recursionDesired = byteAt(query, 2) & 0x01;
    // The question: labels up to the empty one, then its type and class.
    std::string asked;
    std::size_t at = kHeaderBytes;
    // Exactly one question is accepted; a count of 0 or 2 leads to the format error below.
    bool readable = ((byteAt(query, 4) << 8) | byteAt(query, 5)) == 1;
    while (readable) {
        if (at >= query.size()) {
            readable = false;
            break;
        }
        const std::size_t length = static_cast<unsigned char>(query[at]);
        ++at;
        if (length == 0) break;
        // The limit of 63 also turns away compression pointers, whose first byte is at least 0xC0.
        // The second test keeps the label inside the message.
        if (length > 63 || at + length > query.size()) {
            readable = false;
            break;
        }
        if (!asked.empty()) asked.push_back('.');
        // Only the asked name is lowercased, so `name` must be given in lower case to match.
        for (std::size_t i = 0; i < length; ++i)
            asked.push_back(
                static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + i]))));
        at += length;
    }
    readable = readable && at + 4 <= query.size();
    push16(reply, id);
    if (!readable) {
        push16(reply, 0x8000 | (recursionDesired << 8) | 0x0080 | 1);  // format error
        for (int i = 0; i < 4; ++i) push16(reply, 0);
        return reply;
    }
    const int type = (byteAt(query, at) << 8) | byteAt(query, at + 1);
    const bool known = asked == name;
    const bool address = known && type == 1;
    // With recursion desired, a known name gives 0x8180 and an unknown one 0x8183.
    push16(reply, 0x8000 | (recursionDesired << 8) | 0x0080 | (known ? 0 : 3));
    push16(reply, 1);
    push16(reply, address ? 1 : 0);
    push16(reply, 0);
    push16(reply, 0);
    // Echoes name, type and class. For "localhost" the name takes 11 bytes, so `at` is 23 and 15
    // bytes are copied.
    reply.append(query, kHeaderBytes, at + 4 - kHeaderBytes);
    if (address) {
        push16(reply, 0xC00C);  // the name of the question
        push16(reply, 1);       // A
        push16(reply, 1);       // IN
        push16(reply, 0);
        push16(reply, 60);  // TTL
        push16(reply, 4);
        reply.append("\x7f\x00\x00\x01", 4);
    }
    return reply;
}

DnsServer::DnsServer(std::string name) : name_(std::move(name)), listener_("dns server") {
    thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
    listener_.wake();
    thread_.join();
}

std::string DnsServer::address() const {
    return "127.0.0.1:" + std::to_string(listener_.port());
}

void DnsServer::serve() {
    serveMultiplexed(listener_, [this](int fd, std::string& data) {
        while (data.size() >= 2) {
            const std::size_t length =
                (static_cast<std::size_t>(byteAt(data, 0)) << 8) | byteAt(data, 1);
            // The rest of the message has yet to arrive; the bytes stay in `data` for the next
            // read.
            if (data.size() < 2 + length) break;
            const std::string reply = answer(data.substr(2, length), name_);
            data.erase(0, 2 + length);
            if (reply.empty()) continue;
            std::string framed;
            push16(framed, static_cast<int>(reply.size()));
            sendAll(fd, framed + reply);
        }
        return data.size() > kMaxPendingBytes;
    });
}

}  // namespace zorv::demo
