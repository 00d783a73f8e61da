#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testing {

class TestConnection;
class TlsTestServer;

// One resource record of a scripted reply.
struct DnsTestRecord {
    int type = 1;
    std::string data;  // the record data as it goes on the wire
    // Owner name in wire form; by default a pointer to the question's name.
    std::string name = std::string("\xC0\x0C", 2);
};

// A reply to `query`: its identifier and question copied, the response bit and the given
// response code set, and `answers` as the answer section (TTL 60, class IN).
std::string dnsTestReply(std::string_view query, int rcode,
                         const std::vector<DnsTestRecord>& answers);
// `message` behind its two-byte length, most significant byte first.
std::string dnsTestFrame(std::string_view message);
// Network-order bytes of an IPv4 or IPv6 literal (throws for anything else).
std::string dnsTestAddressBytes(const std::string& literal);

// What the server does with each query it reads.
struct DnsTcpScript {
    enum class Action {
        Answer,              // sends the reply shaped by the fields below
        Silent,              // reads the query and never answers; waits for the client to go
        CloseWithoutAnswer,  // closes the connection right after reading the query
    };
    Action action = Action::CloseWithoutAnswer;
    int rcode = 0;
    std::vector<DnsTestRecord> answers;
    // Sends the framed reply in pieces of these sizes (and the rest in one more piece), with a
    // short pause between pieces so that they arrive apart.
    std::vector<std::size_t> chunkSizes;
    // Sends only this many bytes of the framed reply, then ends its side of the stream.
    std::optional<std::size_t> cutAfterBytes;
    // Sent right after a complete framed reply.
    std::string trailingBytes;

    static DnsTcpScript answer(int rcode, std::vector<DnsTestRecord> answers = {});
    static DnsTcpScript ofAction(Action action);
};

// A loopback DNS-over-TCP server on a free port (its own threads). It reads one framed query
// per connection, records it and answers as scripted; after a reply it keeps the connection
// open until the client leaves, so a client must stop at the announced length.
class DnsTcpTestServer {
public:
    explicit DnsTcpTestServer(std::string bindAddress = "127.0.0.1");
    ~DnsTcpTestServer();
    DnsTcpTestServer(const DnsTcpTestServer&) = delete;
    DnsTcpTestServer& operator=(const DnsTcpTestServer&) = delete;

    std::uint16_t port() const;
    void setScript(DnsTcpScript script);

    // Each query message as read, without its length prefix, in arrival order.
    std::vector<std::string> queries() const;
    std::size_t queryCount() const;
    // TCP connections accepted so far.
    int connectionCount() const;

private:
    void serve(TestConnection& connection);

    mutable std::mutex mutex_;
    DnsTcpScript script_;
    std::vector<std::string> queries_;
    std::unique_ptr<TlsTestServer> server_;  // last: stopped and joined first
};

}  // namespace zorv::testing
