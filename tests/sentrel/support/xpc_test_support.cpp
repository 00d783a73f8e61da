/*
 * Gives the transport tests both ends of a conversation over a local packet socket. On the service
 * side, one double logs calls under a mutex and signals them through a single condition variable,
 * so a test can block requests and wait for calls made on other threads; another is a listener the
 * test steps through by accept, receive and send. On the caller side are a client that sends raw
 * bytes and one that floods from its own thread. Time-outs and ended connections come back as
 * values, not exceptions. The free functions build requirement files, request messages and reply
 * JSON.
 */
#include "support/xpc_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/transport/xpc/seqpacket.h"
#include "support/scratch_dir.h"

namespace sentrel::xpctest {

// ---- FakeHelperService --------------------------------------------------------------------

MacProxyHelperReply FakeHelperService::handle(const std::string& action, const std::optional<std::string>& sessionId,
                                              const MacProxyHelperPeer& peer) {
    // Recorded before the wait, so waitForCalls() sees a request that is still held. record()
    // takes lock_ itself, so it must run before this function locks the mutex.
    record(Call{"handle", action, sessionId, peer});
    std::unique_lock<std::mutex> guard(lock_);
    // No time limit applies: after holdRequests() a test must call releaseRequests(), or this
    // thread never answers. reasonCode_ is read after the wait, so a held request gets the text
    // set in the meantime.
    changed_.wait(guard, [this] { return !held_; });
    MacProxyHelperReply reply;
    reply.status.state = "idle";
    reply.status.reasonCode = reasonCode_;
    return reply;
}

void FakeHelperService::markConnectionClosed(const MacProxyHelperPeer& peer) { record(Call{"mark", "", std::nullopt, peer}); }

MacProxyHelperReply FakeHelperService::connectionClosed(const MacProxyHelperPeer& peer) {
    record(Call{"closed", "", std::nullopt, peer});
    MacProxyHelperReply reply;
    reply.status.state = "idle";
    return reply;
}

void FakeHelperService::record(Call call) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
    }
    // Held handle() calls and waitForCalls() sleep on the same condition variable with different
    // predicates, so waking just one could wake the wrong one.
    changed_.notify_all();
}

std::vector<FakeHelperService::Call> FakeHelperService::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::size_t FakeHelperService::count(const std::string& kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.kind == kind ? 1 : 0;
    return n;
}

bool FakeHelperService::waitForCalls(std::size_t count) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
}

void FakeHelperService::holdRequests() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
}

void FakeHelperService::releaseRequests() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = false;
    }
    changed_.notify_all();
}

void FakeHelperService::setReasonCode(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    reasonCode_ = std::move(text);
}

// ---- files --------------------------------------------------------------------------------

std::string selfExecutable() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string sha256OfFile(const std::string& path) {
    const std::string content = test::readFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An unreadable file reads as empty text and still yields a valid 64-digit digest, so a wrong
    // path shows up as a mismatch, not as an error.
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void writeRequirementFile(const std::string& path, const std::vector<AllowedExecutable>& executables,
                          const std::optional<std::vector<unsigned>>& uids, unsigned mode, const std::string& identifier,
                          const std::string& team) {
    nlohmann::json json;
    json["identifier"] = identifier;
    json["team"] = team;
    // Set before the loop so that an empty list is written as [] instead of leaving the key out.
    json["executables"] = nlohmann::json::array();
    for (const auto& executable : executables) {
        json["executables"].push_back({{"path", executable.path}, {"sha256", executable.sha256}});
    }
    if (uids) json["uids"] = *uids;
    test::writeFile(path, json.dump(), mode);
}

// ---- raw client ---------------------------------------------------------------------------

namespace {

RawPacket receiveFrom(int fd, double seconds) {
    RawPacket packet;
    pollfd waiting{fd, POLLIN, 0};
    // Whole milliseconds: 0.25 s becomes 250. poll ignores a negative descriptor, so receiving on
    // a closed client waits the full time and reports timedOut, not closed; a failed poll counts
    // as a time-out too.
    const int ready = poll(&waiting, 1, static_cast<int>(seconds * 1000));
    if (ready <= 0) {
        packet.timedOut = true;
        return packet;
    }
    // On a packet socket one recv takes one whole packet, and whatever exceeds this 1 MiB buffer
    // is dropped. A reset and an end of file both count as closed.
    std::string buffer(1 << 20, '\0');
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
        packet.closed = true;
        return packet;
    }
    buffer.resize(static_cast<std::size_t>(n));
    packet.bytes = std::move(buffer);
    return packet;
}

bool sendTo(int fd, const std::string& packet) {
    // MSG_NOSIGNAL makes a send to a peer that has gone return an error; the default SIGPIPE would
    // end the test process.
    return fd >= 0 && send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

}  // namespace

RawServiceClient::RawServiceClient(const std::string& socketPath) : fd_(xpc::connectService(socketPath)) {}

RawServiceClient::~RawServiceClient() { close(); }

bool RawServiceClient::sendRaw(const std::string& packet) { return sendTo(fd_, packet); }

RawPacket RawServiceClient::receive(double seconds) { return receiveFrom(fd_, seconds); }

void RawServiceClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int RawServiceClient::takeDescriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// ---- stalling client ----------------------------------------------------------------------

StallingClient::StallingClient(std::string socketPath) : path_(std::move(socketPath)) {
    thread_ = std::thread([this] { run(-1); });
}

StallingClient::StallingClient(int connectedFd) {
    thread_ = std::thread([this, connectedFd] { run(connectedFd); });
}

StallingClient::~StallingClient() { stop(); }

// The flag must be set before the join, which waits for run() to notice it. joinable() is false
// after the first call, so the destructor may call this again.
void StallingClient::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void StallingClient::run(int fd) {
    if (fd >= 0) {
        if (flood(fd)) ++ended_;
        ::close(fd);
        return;
    }
    while (!stopping_) {
        fd = xpc::connectService(path_);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (flood(fd)) ++ended_;
        ::close(fd);
    }
}

// True when the service ended the connection, false when told to stop.
bool StallingClient::flood(int fd) {
    const std::string packet = xpc::encode(requestMessage(1, R"({"version":1,"action":"status"})"));
    while (!stopping_) {
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN; a blocking send would neither set
        // heldBack_ nor look at stopping_ again until the service read something.
        const ssize_t n = ::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(packet.size())) {
            ++sent_;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The service reads no more for now; wait for room without reading anything.
            heldBack_ = true;
            pollfd waiting{fd, POLLOUT, 0};
            // Hang-up and error are reported even though only POLLOUT is asked for. The 50 ms
            // limit bounds how long stop() waits here.
            if (poll(&waiting, 1, 50) > 0 && (waiting.revents & (POLLHUP | POLLERR)) != 0) return true;
            continue;
        }
        return true;
    }
    return false;
}

xpc::Message requestMessage(std::uint64_t id, const std::string& payload, bool wantsReply) {
    xpc::Message message;
    message.id = id;
    message.flags = wantsReply ? xpc::kWantsReply : 0;
    message.setData("payload", payload);
    return message;
}

// ---- scripted service ---------------------------------------------------------------------

ScriptedService::ScriptedService(const std::string& socketPath) : path_(socketPath) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    unlink(socketPath.c_str());
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

ScriptedService::~ScriptedService() {
    closeConnection();
    if (listener_ >= 0) ::close(listener_);
    unlink(path_.c_str());
}

bool ScriptedService::accept(double seconds) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // The old connection is dropped only once the new one is there, so a time-out above leaves the
    // current one usable.
    closeConnection();
    connection_ = fd;
    ++accepted_;
    return true;
}

std::optional<xpc::Message> ScriptedService::receive(double seconds) {
    const auto packet = receiveFrom(connection_, seconds);
    if (packet.closed || packet.timedOut) return std::nullopt;
    return xpc::decode(packet.bytes);
}

bool ScriptedService::sendRaw(const std::string& packet) { return sendTo(connection_, packet); }

void ScriptedService::closeConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
}

// ---- replies ------------------------------------------------------------------------------

std::string replyJson(std::int64_t version, std::int64_t helperVersion, bool success,
                      const std::optional<std::string>& errorCode, const std::string& reasonCode) {
    nlohmann::ordered_json status = {{"state", "idle"}, {"cleanupPending", false}, {"entries", nlohmann::json::array()}};
    if (!reasonCode.empty()) status["reasonCode"] = reasonCode;
    nlohmann::ordered_json reply = {{"version", version}, {"helperVersion", helperVersion}, {"success", success}};
    if (errorCode) reply["errorCode"] = *errorCode;
    reply["status"] = status;
    return reply.dump();
}

std::string replyJsonOfSize(std::size_t size) {
    // With one x the reply is 125 bytes, so a size of 1000 needs 1000 - 125 + 1 = 876 of them. The
    // size must be at least 125: at 124 the text is empty and its key disappears, and further down
    // the unsigned subtraction wraps.
    const std::size_t base = replyJson(1, 4, true, std::nullopt, "x").size();
    return replyJson(1, 4, true, std::nullopt, std::string(size - base + 1, 'x'));
}

// Only the transport error is turned into a code; any other exception reaches the test.
std::string transportCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MacProxyHelperTransportError& error) {
        return error.code();
    }
    return "ok";
}

}  // namespace sentrel::xpctest
