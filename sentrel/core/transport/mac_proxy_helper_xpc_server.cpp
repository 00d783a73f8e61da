#include "core/transport/mac_proxy_helper_xpc_server.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/xpc/seqpacket.h"
#include "core/uuid.h"

namespace sentrel {
namespace {

std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The socket's directory: created when missing; only one that root alone may change is used,
// since whoever can write it could put another service in the helper's place.
bool prepareDirectory(const std::string& directory) {
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0) {
        if (errno != ENOENT) return false;
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (lstat(directory.c_str(), &status) != 0) return false;
        if (S_ISDIR(status.st_mode) && status.st_uid == 0 && chmod(directory.c_str(), 0755) != 0) return false;
        if (lstat(directory.c_str(), &status) != 0) return false;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & 022) == 0;
}

std::size_t descriptorsInUse() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count > 0 ? count - 1 : 0;  // not the directory's own descriptor
}

// How long the listener rests when the process has no descriptor left to take a connection.
constexpr std::chrono::milliseconds kListenerPause{100};

}  // namespace

struct MacProxyHelperXPCServer::Connection {
    using Clock = std::chrono::steady_clock;

    Connection(int fd, MacProxyHelperPeer peer, VerifiedPeer verified, PeerRequirement requirement)
        : fd(fd), peer(std::move(peer)), verified(verified), requirement(std::move(requirement)) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues an answer; true when the output was empty, so nobody is sending it yet. After
    // cancel() an answer is dropped; the descriptor stays open until the last holder lets go,
    // so nothing is ever sent to a reused descriptor number.
    bool push(std::string packet) {
        std::lock_guard<std::mutex> guard(lock);
        if (cancelled.load()) return false;
        output.push_back(Answer{std::move(packet), Clock::now()});
        return output.size() == 1;
    }
    void cancel() {
        {
            std::lock_guard<std::mutex> guard(lock);
            cancelled.store(true);
            output.clear();
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    struct Answer {
        std::string packet;
        Clock::time_point ready;
    };

    const int fd;
    const MacProxyHelperPeer peer;
    const VerifiedPeer verified;
    const PeerRequirement requirement;
    std::atomic<bool> cancelled{false};

    // Shared by the request thread, which adds answers, and the event thread, which sends them.
    std::mutex lock;
    std::deque<Answer> output;
    // Requests taken that are not yet answered in full.
    std::size_t queued = 0;

    // Event thread only: the events the descriptor is watched for, when the caller last sent a
    // request or took its last answer, and since when its last packet was not a whole message.
    std::uint32_t interest = EPOLLIN;
    Clock::time_point lastActivity = Clock::now();
    std::optional<Clock::time_point> partialSince;
};

MacProxyHelperXPCServer::MacProxyHelperXPCServer(std::shared_ptr<MacProxyHelperService> engine)
    : MacProxyHelperXPCServer(std::move(engine), Options{}) {}

MacProxyHelperXPCServer::MacProxyHelperXPCServer(std::shared_ptr<MacProxyHelperService> engine, Options options)
    : engine_(std::move(engine)),
      socketPath_(options.socketPath.empty() ? xpc::defaultServiceSocketPath() : options.socketPath),
      requirementFile_(options.requirementFile.empty() ? std::string(kDefaultRequirementFile)
                                                       : options.requirementFile),
      options_(std::move(options)) {}

MacProxyHelperXPCServer::ConnectionBudget MacProxyHelperXPCServer::connectionBudget(std::size_t softLimit,
                                                                                    std::size_t inUse,
                                                                                    const Options& options) {
    const std::size_t kept = inUse + options.descriptorReserve;
    const std::size_t room = softLimit > kept ? softLimit - kept : 0;
    ConnectionBudget budget;
    budget.total = std::min(options.maxConnections, room / kDescriptorsPerConnection);
    // However a caller's limit is set, another caller always finds room.
    const std::size_t half = budget.total > 1 ? budget.total / 2 : budget.total;
    budget.perCaller = std::min(options.maxConnectionsPerCaller, half);
    return budget;
}

MacProxyHelperXPCServer::~MacProxyHelperXPCServer() { stop(); }

void MacProxyHelperXPCServer::start() {
    if (geteuid() != 0) failTransport(codes::kHelperRootRequired);
    if (listener_ >= 0) return;

    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) failTransport(codes::kHelperStartFailed);
    // The caller requirement is installed before anything is published: a service that could
    // not check its callers must not be reachable at all.
    if (!PeerRequirement::install(MacProxyHelperProduct::clientRequirement(), requirementFile_, digests_)) {
        ::close(listener);
        failTransport(codes::kHelperIdentityUnverified);
    }

    sockaddr_un address{};
    const auto fail = [&] {
        ::close(listener);
        failTransport(codes::kHelperStartFailed);
    };
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) fail();
    if (!prepareDirectory(parentDirectory(socketPath_))) fail();
    struct stat existing {};
    if (lstat(socketPath_.c_str(), &existing) == 0) {
        // Left behind by an earlier run; anything but a socket is not ours to remove.
        if (!S_ISSOCK(existing.st_mode) || unlink(socketPath_.c_str()) != 0) fail();
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail();
    struct stat bound {};
    if (lstat(socketPath_.c_str(), &bound) != 0) fail();
    socketDevice_ = bound.st_dev;
    socketInode_ = bound.st_ino;
    // Any local user may connect; the caller check decides who is served.
    if (chmod(socketPath_.c_str(), 0666) != 0 || listen(listener, 64) != 0) {
        unlink(socketPath_.c_str());
        fail();
    }

    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.fd = listener;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_;
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &listen) != 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        epoll_ = wake_ = -1;
        unlink(socketPath_.c_str());
        fail();
    }
    listener_ = listener;
    stopping_ = false;
    rlimit limit{};
    const std::size_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                 ? static_cast<std::size_t>(limit.rlim_cur)
                                 : std::size_t{1} << 20;
    budget_ = connectionBudget(soft, descriptorsInUse(), options_);
    requests_ = std::make_unique<xpc::FairQueue>("com.velmarshnetworks.proxy-helper.requests");
    events_ = std::thread([this] { runEvents(); });
}

void MacProxyHelperXPCServer::stop() {
    if (events_.joinable()) {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
        events_.join();
    }
    if (requests_) requests_->stop();
    for (auto& [id, connection] : connections_) connection->cancel();
    connections_.clear();
    watched_.clear();
    perCaller_.clear();
    nextDeadline_.reset();
    listenerPausedUntil_.reset();
    {
        std::lock_guard<std::mutex> guard(answeredLock_);
        answered_.clear();
    }
    closeListener();
}

void MacProxyHelperXPCServer::closeListener() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        struct stat status {};
        if (lstat(socketPath_.c_str(), &status) == 0 && status.st_dev == socketDevice_ &&
            status.st_ino == socketInode_) {
            unlink(socketPath_.c_str());
        }
    }
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    epoll_ = wake_ = -1;
}

void MacProxyHelperXPCServer::runEvents() {
    epoll_event ready[32];
    while (!stopping_) {
        const int count = epoll_wait(epoll_, ready, 32, nextTimeoutMs());
        if (count < 0 && errno != EINTR) return;
        for (int i = 0; i < count && !stopping_; ++i) {
            const int fd = ready[i].data.fd;
            const std::uint32_t events = ready[i].events;
            if (fd == wake_) {
                std::uint64_t drained = 0;
                [[maybe_unused]] const auto n = read(wake_, &drained, sizeof drained);
            } else if (fd == listener_) {
                accept();
            } else if (const auto it = watched_.find(fd); it != watched_.end()) {
                const auto connection = it->second;
                if ((events & EPOLLOUT) != 0) flush(connection);
                if ((connection->interest & EPOLLIN) != 0) {
                    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readFrom(connection);
                } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
                    // Not reading it for now, and the caller is gone: nobody is left to answer.
                    connectionFailed(connection);
                }
            }
        }
        if (stopping_) return;
        flushAnswered();
        if (nextDeadline_ && Connection::Clock::now() >= *nextDeadline_) sweep();
    }
}

// Until the next connection can become due; -1 when none can.
int MacProxyHelperXPCServer::nextTimeoutMs() {
    if (!nextDeadline_) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*nextDeadline_ - Connection::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void MacProxyHelperXPCServer::noteDeadline(Connection::Clock::time_point deadline) {
    if (!nextDeadline_ || deadline < *nextDeadline_) nextDeadline_ = deadline;
}

// A caller that has not taken an answer in time, that sent part of a message and nothing
// whole since, or that owns nothing and has been silent too long is not waited for any longer:
// its connection ends as if it had gone away, and whatever it owns is given back.
void MacProxyHelperXPCServer::sweep() {
    const auto now = Connection::Clock::now();
    nextDeadline_.reset();
    if (listenerPausedUntil_) {
        if (now >= *listenerPausedUntil_) {
            epoll_event listen{};
            listen.events = EPOLLIN;
            listen.data.fd = listener_;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &listen);
            listenerPausedUntil_.reset();
        } else {
            noteDeadline(*listenerPausedUntil_);
        }
    }
    std::vector<std::shared_ptr<Connection>> due;
    for (const auto& [id, connection] : connections_) {
        bool waiting = false;
        std::size_t queued = 0;
        Connection::Clock::time_point oldest;
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            waiting = !connection->output.empty();
            if (waiting) oldest = connection->output.front().ready;
            queued = connection->queued;
        }
        if (waiting) {
            const auto deadline = oldest + kReplySendTimeout;
            if (now >= deadline) {
                due.push_back(connection);
                continue;
            }
            noteDeadline(deadline);
        }
        if (connection->partialSince) {
            const auto deadline = *connection->partialSince + options_.partialFrameTimeout;
            if (now >= deadline) {
                due.push_back(connection);
                continue;
            }
            noteDeadline(deadline);
        }
        if (queued != 0 || waiting) continue;  // the answer's departure starts the idle time again
        if (engine_->ownsLease(connection->peer)) {
            noteDeadline(now + options_.idleTimeout);  // looked at again in case it gives the lease up
            continue;
        }
        const auto deadline = connection->lastActivity + options_.idleTimeout;
        if (now < deadline) {
            noteDeadline(deadline);
            continue;
        }
        // A request that has just come in is read first.
        char probe = 0;
        if (recv(connection->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            noteDeadline(now + options_.idleTimeout);
            continue;
        }
        due.push_back(connection);
    }
    for (const auto& connection : due) connectionFailed(connection);
}

void MacProxyHelperXPCServer::accept() {
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waiting callers stay queued; the listener rests instead of waking at once.
                epoll_event rest{};
                rest.data.fd = listener_;
                epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &rest);
                listenerPausedUntil_ = Connection::Clock::now() + kListenerPause;
                noteDeadline(*listenerPausedUntil_);
            }
            return;
        }
        // Over a limit: closed at once, before the caller check, and nothing else changes.
        const auto credentials = xpc::peerCredentials(fd);
        if (!credentials || connections_.size() >= budget_.total ||
            perCaller_[static_cast<std::uint32_t>(credentials->uid)] >= budget_.perCaller) {
            ::close(fd);
            continue;
        }
        // The requirement is read again for every caller, so a changed file applies to the next
        // connection; one that cannot be set (file gone or loosened) refuses the caller silently.
        auto requirement = PeerRequirement::install(MacProxyHelperProduct::clientRequirement(), requirementFile_, digests_);
        if (!requirement) {
            ::close(fd);
            continue;
        }
        const auto verified = requirement->admit(fd);
        if (!verified) {
            ::close(fd);
            continue;
        }
        MacProxyHelperPeer peer{static_cast<std::uint32_t>(verified->uid), verified->auditSession, randomUuidText()};
        auto connection = std::make_shared<Connection>(fd, peer, *verified, std::move(*requirement));
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = fd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch) != 0) continue;  // closed with `connection`
        connections_[peer.connectionID] = connection;
        watched_[fd] = connection;
        ++perCaller_[peer.uid];
        noteDeadline(connection->lastActivity + options_.idleTimeout);
    }
}

void MacProxyHelperXPCServer::readFrom(const std::shared_ptr<Connection>& connection) {
    std::string buffer;
    const auto received = xpc::receivePacket(connection->fd, buffer);
    switch (received.status) {
        case xpc::ReceiveStatus::packet:
            receive(connection, buffer, received.length, received.truncated);
            return;
        case xpc::ReceiveStatus::wouldBlock:
            return;
        case xpc::ReceiveStatus::closed:
        case xpc::ReceiveStatus::failed:
            connectionFailed(connection);
            return;
    }
}

void MacProxyHelperXPCServer::receive(const std::shared_ptr<Connection>& connection, const std::string& packet,
                                      std::size_t length, bool truncated) {
    if (connections_.count(connection->peer.connectionID) == 0) return;
    // A caller that no longer meets the requirement is handled like a sender the system would
    // not verify: none of its messages is delivered, and its connection ends.
    if (!connection->requirement.stillSatisfiedBy(connection->verified)) {
        connectionFailed(connection);
        return;
    }
    const std::string_view view(packet.data(), std::min(length, packet.size()));
    const auto header = xpc::decodeHeader(view);
    if (!header) {
        // Part of a message: the connection is lost unless a whole one follows in time.
        if (!connection->partialSince) {
            connection->partialSince = Connection::Clock::now();
            noteDeadline(*connection->partialSince + options_.partialFrameTimeout);
        }
        return;
    }
    connection->partialSince.reset();
    if ((header->flags & xpc::kIsReply) != 0 || (header->flags & xpc::kWantsReply) == 0) return;
    connection->lastActivity = Connection::Clock::now();

    // Taken until its answer is sent; at the bound no more of this caller's requests are read.
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        ++connection->queued;
    }
    updateInterest(connection);
    xpc::Message reply;
    reply.id = header->id;
    reply.flags = xpc::kIsReply;
    const auto refuse = [&] {
        reply.setString("error", std::string(codes::kHelperInvalidRequest));
        if (connection->push(xpc::encode(reply))) flush(connection);
    };
    if (truncated) return refuse();
    const auto message = xpc::decode(view);
    if (!message) return refuse();
    const std::string* payload = message->data("payload");
    if (payload == nullptr || payload->empty() || payload->size() > MacProxyHelperProduct::maxPayloadBytes) {
        return refuse();
    }
    MacProxyHelperRequest request;
    try {
        request = MacProxyHelperWire::decode(*payload);
    } catch (const std::exception&) {
        return refuse();
    }
    const auto& peer = connection->peer;
    requests_->async(std::to_string(peer.uid), peer.connectionID,
                     [this, engine = engine_, request, peer, reply, connection]() mutable {
        std::optional<std::string> encoded;
        try {
            const auto answer = engine->handle(request.action, request.sessionId, peer);
            encoded = MacProxyHelperWire::encodeReply(answer);
        } catch (const std::exception&) {
            encoded.reset();
        }
        if (encoded && encoded->size() <= MacProxyHelperProduct::maxPayloadBytes) {
            reply.setData("payload", std::move(*encoded));
        } else {
            reply.setString("error", std::string(codes::kHelperUnavailable));
        }
        answer(connection, reply);
    });
}

void MacProxyHelperXPCServer::answer(const std::shared_ptr<Connection>& connection, const xpc::Message& reply) {
    if (!connection->push(xpc::encode(reply))) return;
    {
        std::lock_guard<std::mutex> guard(answeredLock_);
        answered_.push_back(connection);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void MacProxyHelperXPCServer::flushAnswered() {
    std::vector<std::shared_ptr<Connection>> answered;
    {
        std::lock_guard<std::mutex> guard(answeredLock_);
        answered.swap(answered_);
    }
    for (const auto& connection : answered) flush(connection);
}

void MacProxyHelperXPCServer::flush(const std::shared_ptr<Connection>& connection) {
    if (connections_.count(connection->peer.connectionID) == 0) return;  // already ended
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        while (!connection->output.empty()) {
            const std::string& packet = connection->output.front().packet;
            const ssize_t n = ::send(connection->fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n != static_cast<ssize_t>(packet.size())) {
                failed = true;
                break;
            }
            connection->output.pop_front();
            --connection->queued;
            if (connection->output.empty()) {
                connection->lastActivity = Connection::Clock::now();
                noteDeadline(connection->lastActivity + options_.idleTimeout);
            }
        }
        if (!connection->output.empty()) noteDeadline(connection->output.front().ready + kReplySendTimeout);
    }
    if (failed) {
        connectionFailed(connection);
        return;
    }
    updateInterest(connection);
}

// Reads while the caller has room under the bound; waits for room to send while answers wait.
void MacProxyHelperXPCServer::updateInterest(const std::shared_ptr<Connection>& connection) {
    std::uint32_t wanted = 0;
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        if (connection->queued < kMaxQueuedPerConnection) wanted |= EPOLLIN;
        if (!connection->output.empty()) wanted |= EPOLLOUT;
    }
    if (wanted == connection->interest) return;
    epoll_event watch{};
    watch.events = wanted;
    watch.data.fd = connection->fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->fd, &watch) == 0) connection->interest = wanted;
}

void MacProxyHelperXPCServer::connectionFailed(const std::shared_ptr<Connection>& connection) {
    const auto it = connections_.find(connection->peer.connectionID);
    if (it == connections_.end()) return;  // already reported
    connections_.erase(it);
    if (const auto caller = perCaller_.find(connection->peer.uid); caller != perCaller_.end() && --caller->second == 0) {
        perCaller_.erase(caller);
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
    watched_.erase(connection->fd);
    connection->cancel();
    const auto peer = connection->peer;
    // Marked at once, so that an acquisition still applying for this connection sees the loss;
    // the restoration waits its turn behind the requests this connection sent earlier.
    try {
        engine_->markConnectionClosed(peer);
    } catch (const std::exception&) {
    }
    requests_->async(std::to_string(peer.uid), peer.connectionID, [engine = engine_, peer] {
        try {
            engine->connectionClosed(peer);
        } catch (const std::exception&) {
        }
    });
}

}  // namespace sentrel
