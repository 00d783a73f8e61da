/*
 * Answers DNS queries over TCP as a script tells it, with serve() run by the underlying test
 * server for a connection. It reads one length-prefixed query, records it, copies the current
 * script, and then closes, stays silent or sends a reply from dnsTestReply() framed by
 * dnsTestFrame(), which may be cut, extended or split. The script and the recorded queries are
 * shared with the test under mutex_, so the script can be replaced while the server runs.
 */
#include "dns_tcp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tls_test_server.h"

namespace zorv::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint32_t kTtlSeconds = 60;
constexpr int kClassIn = 1;
// Pause between pieces of a reply sent in chunks (lets each piece arrive on its own).
constexpr auto kChunkPause = 30ms;

// Network byte order: 300 is 0x012c, appended as 0x01 and 0x2c. Bits above the low 16 are dropped.
void appendUint16(std::string& out, std::size_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void appendUint32(std::string& out, std::uint32_t value) {
    appendUint16(out, value >> 16);
    appendUint16(out, value & 0xFFFF);
}

// Offset just past the question of `query` (its name and the type and class).
std::size_t questionEnd(std::string_view query) {
    std::size_t offset = kHeaderBytes;
    while (offset < query.size() && query[offset] != '\0') {
        // A label is a length byte and that many characters: for "localhost" the offset goes from
        // 12 to 22, where the zero byte ends the name.
        offset += 1 + static_cast<std::uint8_t>(query[offset]);
    }
    // Steps over the zero byte, the type and the class, giving 27 for "localhost". A query that
    // ends early is clamped to its size.
    return std::min(offset + 1 + 4, query.size());
}

}  // namespace

std::string dnsTestReply(std::string_view query, int rcode,
                         const std::vector<DnsTestRecord>& answers) {
    // A shorter query lacks a full header, and the question copied below would start past its end.
    if (query.size() < kHeaderBytes) throw std::invalid_argument("dns_test_query_too_short");
    std::string out(query.substr(0, 2));                 // identifier
    out += static_cast<char>(0x80 | (query[2] & 0x01));  // response, recursion desired kept
    // The code has only the low four bits: 3 gives 0x83, and a value above 15 loses its higher
    // bits.
    out += static_cast<char>(0x80 | (rcode & 0x0F));     // recursion available, rcode
    // Counts of questions, answers, authority and additional records. One question is echoed,
    // whatever count the query itself states.
    appendUint16(out, 1);
    appendUint16(out, answers.size());
    appendUint16(out, 0);
    appendUint16(out, 0);
    out += query.substr(kHeaderBytes, questionEnd(query) - kHeaderBytes);
    for (const auto& record : answers) {
        // Name and data are appended as raw bytes, so they must already be in DNS wire form; a
        // dotted name would not parse as labels.
        out += record.name;
        appendUint16(out, static_cast<std::size_t>(record.type));
        appendUint16(out, kClassIn);
        appendUint32(out, kTtlSeconds);
        appendUint16(out, record.data.size());
        out += record.data;
    }
    return out;
}

std::string dnsTestFrame(std::string_view message) {
    std::string out;
    appendUint16(out, message.size());
    out += message;
    return out;
}

std::string dnsTestAddressBytes(const std::string& literal) {
    in_addr v4{};
    if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    throw std::invalid_argument("dns_test_bad_address");
}

DnsTcpScript DnsTcpScript::answer(int rcode, std::vector<DnsTestRecord> answers) {
    DnsTcpScript script;
    script.action = Action::Answer;
    script.rcode = rcode;
    script.answers = std::move(answers);
    return script;
}

DnsTcpScript DnsTcpScript::ofAction(Action action) {
    DnsTcpScript script;
    script.action = action;
    return script;
}

DnsTcpTestServer::DnsTcpTestServer(std::string bindAddress) {
    TestServerOptions options;
    options.bindAddress = std::move(bindAddress);
    server_ = std::make_unique<TlsTestServer>(
        options, [this](TestConnection& connection) { serve(connection); });
}

DnsTcpTestServer::~DnsTcpTestServer() {
    // The handler uses the mutex, the script and the query list through this, so the server goes
    // first, while they still exist.
    server_.reset();
}

std::uint16_t DnsTcpTestServer::port() const {
    return server_->port();
}

void DnsTcpTestServer::setScript(DnsTcpScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::string> DnsTcpTestServer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::size_t DnsTcpTestServer::queryCount() const {
    std::lock_guard lock(mutex_);
    return queries_.size();
}

int DnsTcpTestServer::connectionCount() const {
    return server_->acceptedCount();
}

void DnsTcpTestServer::serve(TestConnection& connection) {
    // Without TCP_NODELAY the kernel could hold back small writes and merge them, and the scripted
    // chunks would not travel separately.
    const int one = 1;
    ::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string prefix = connection.readExactly(2);
    if (prefix.size() < 2) return;
    // The bytes 0x01 0x2c give 300. Going through uint8_t matters because a signed char of 0x80 or
    // more would widen to a huge value.
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(prefix[0])) << 8) |
        static_cast<std::uint8_t>(prefix[1]);
    const std::string query = connection.readExactly(length);
    if (query.size() < length) return;
    DnsTcpScript script;
    {
        // The lock covers only the record and the copy, not the network work. A later setScript()
        // therefore leaves this reply unchanged, and a slow client does not block the test's own
        // calls.
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
        script = script_;
    }
    switch (script.action) {
        case DnsTcpScript::Action::CloseWithoutAnswer:
            return;
        case DnsTcpScript::Action::Silent:
            connection.drain();
            return;
        case DnsTcpScript::Action::Answer:
            break;
    }
    std::string frame = dnsTestFrame(dnsTestReply(query, script.rcode, script.answers));
    // The cut counts from the start of the frame, length prefix included, so 1 splits the prefix
    // itself. A cut reply gets no trailing bytes.
    if (script.cutAfterBytes) {
        frame.resize(std::min(*script.cutAfterBytes, frame.size()));
    } else {
        frame += script.trailingBytes;
    }
    std::size_t offset = 0;
    // Sizes 1 and 5 send one byte, then five, and the write after the loop sends the remainder.
    // With no sizes the whole frame goes out in that one write.
    for (const std::size_t size : script.chunkSizes) {
        if (offset >= frame.size()) break;
        const std::size_t piece = std::min(size, frame.size() - offset);
        if (!connection.write(std::string_view(frame).substr(offset, piece))) return;
        offset += piece;
        std::this_thread::sleep_for(kChunkPause);
    }
    if (offset < frame.size() && !connection.write(std::string_view(frame).substr(offset))) return;
    // Closing the sending side shows the client the end of the data, so it meets a truncated reply
    // and not merely a slow one.
    if (script.cutAfterBytes) connection.shutdownWrite();
    connection.drain();
}

}  // namespace zorv::testing
