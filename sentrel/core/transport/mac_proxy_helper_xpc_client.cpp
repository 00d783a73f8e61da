/*
 * Sends requests to the helper over a packet socket, one at a time, and blocks the calling thread
 * until an events thread delivers the answer. request() gets a connection from connected(),
 * registers a PendingReply under a message id, sends, and waits; runEvents() polls the sockets and
 * handlePacket() completes the reply with that id. Each connection period has its own generation
 * text, so a late report about an ended period changes nothing. stateLock_ guards the connection,
 * its generation and the registered owner, watchLock_ guards the polled list, and owner callbacks
 * run with neither held.
 */
#include "core/transport/mac_proxy_helper_xpc_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/peer_requirement.h"
#include "core/transport/xpc/message.h"
#include "core/transport/xpc/seqpacket.h"
#include "core/uuid.h"

namespace sentrel {

namespace {

// Read in both directions by the two functions below; an enumerator without a row here would turn
// into empty text.
constexpr std::pair<MacProxyHelperFailureReason, std::string_view> kReasons[] = {
    {MacProxyHelperFailureReason::unavailable, "unavailable"},
    {MacProxyHelperFailureReason::requestTimeout, "request_timeout"},
    {MacProxyHelperFailureReason::invalidReply, "invalid_reply"},
    {MacProxyHelperFailureReason::connectionInterrupted, "connection_interrupted"},
    {MacProxyHelperFailureReason::connectionInvalid, "connection_invalid"},
    {MacProxyHelperFailureReason::transportError, "transport_error"},
    {MacProxyHelperFailureReason::upgradeRequired, "upgrade_required"},
};

// Codes without a branch of their own become transportError, so a helper that answers "invalid
// request" also ends the connection with that reason.
MacProxyHelperFailureReason reasonFor(const std::string& code) {
    if (code == codes::kHelperUpgradeRequired) return MacProxyHelperFailureReason::upgradeRequired;
    if (code == codes::kHelperInvalidReply) return MacProxyHelperFailureReason::invalidReply;
    if (code == codes::kHelperUnavailable) return MacProxyHelperFailureReason::unavailable;
    return MacProxyHelperFailureReason::transportError;
}

// Packs the code as an exception that the events thread can store and the waiting thread rethrows
// in result().
std::exception_ptr transportFailure(std::string_view code) {
    return std::make_exception_ptr(MacProxyHelperTransportError(std::string(code)));
}

// On Linux the first thread's id equals the process id.
bool onMainThread() { return gettid() == getpid(); }

}  // namespace

std::string_view rawValue(MacProxyHelperFailureReason reason) {
    for (const auto& [value, raw] : kReasons) {
        if (value == reason) return raw;
    }
    return {};
}

std::optional<MacProxyHelperFailureReason> failureReasonFromRawValue(std::string_view raw) {
    for (const auto& [value, text] : kReasons) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

// ---- failure observation ------------------------------------------------------------------

void MacProxyHelperFailureObservation::observe(const std::string& sessionId, const std::optional<std::string>& generation,
                                               MacProxyHelperFailureDetailCallback callback) {
    // Replaces an earlier registration without telling it. An absent generation means there is no
    // connection yet; connected() fills it in.
    sessionId_ = sessionId;
    generation_ = generation;
    callback_ = std::move(callback);
}

void MacProxyHelperFailureObservation::connected(const std::string& generation) {
    if (sessionId_ && !generation_) generation_ = generation;
}

std::function<void()> MacProxyHelperFailureObservation::failed(const std::string& generation,
                                                               MacProxyHelperFailureReason reason) {
    // The generation must match exactly, so a registration that was never bound to a connection is
    // not reported.
    if (!generation_ || *generation_ != generation || !sessionId_ || !callback_) return {};
    // Emptied before the report is handed out, so a second failure finds nothing to report. The
    // call is returned, not made, because the client holds its state lock here.
    auto callback = std::move(callback_);
    auto session = std::move(*sessionId_);
    sessionId_.reset();
    generation_.reset();
    callback_ = nullptr;
    return [callback = std::move(callback), session = std::move(session), reason] { callback(session, reason); };
}

void MacProxyHelperFailureObservation::clear(const std::optional<std::string>& sessionId) {
    // A named session clears only its own registration; no name clears whichever is there.
    if (sessionId && sessionId_ != sessionId) return;
    sessionId_.reset();
    generation_.reset();
    callback_ = nullptr;
}

// ---- one request's answer -----------------------------------------------------------------

struct MacProxyHelperXPCClient::PendingReply {
    // Starts at zero and is released once, by the first outcome, which may come before the request
    // begins to wait.
    xpc::Semaphore completed{0};
    std::mutex lock;
    bool stored = false;
    std::optional<MacProxyHelperReply> value;
    std::exception_ptr error;

    // Only the first outcome counts.
    void store(std::optional<MacProxyHelperReply> reply, std::exception_ptr failure) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stored) return;
            stored = true;
            value = std::move(reply);
            error = std::move(failure);
        }
        completed.release();
    }
    void fail(std::string_view code) { store(std::nullopt, transportFailure(code)); }

    // Meant to be read after `completed` was acquired. An outcome with neither a value nor an
    // error counts as an invalid reply.
    MacProxyHelperReply result() {
        std::lock_guard<std::mutex> guard(lock);
        if (value) return *value;
        if (error) std::rethrow_exception(error);
        failTransport(codes::kHelperInvalidReply);
    }
};

// ---- one connection period ----------------------------------------------------------------

struct MacProxyHelperXPCClient::Connection {
    Connection(int fd, std::string generation) : fd(fd), generation(std::move(generation)) {}
    // The descriptor closes only when the last holder lets go, so the events thread can't poll or
    // read a number that was meanwhile reused.
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The message id under which the answer will come, or none when the connection already
    // ended (the caller then hears "unavailable", as from a broken connection).
    std::optional<std::uint64_t> add(const std::shared_ptr<PendingReply>& reply) {
        // Checked under the lock that end() takes, so a request is either in the map end() empties
        // or refused here; none is left waiting unseen.
        std::lock_guard<std::mutex> guard(lock);
        if (ended) return std::nullopt;
        const auto id = nextId++;
        pending[id] = reply;
        return id;
    }
    // Removal decides who finishes a request: whoever gets the pointer completes or abandons it,
    // and a later caller gets null.
    std::shared_ptr<PendingReply> take(std::uint64_t id) {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = pending.find(id);
        if (it == pending.end()) return nullptr;
        auto reply = it->second;
        pending.erase(it);
        return reply;
    }
    // Every waiting request hears "unavailable"; later ones too.
    void end() {
        std::map<std::uint64_t, std::shared_ptr<PendingReply>> waiting;
        {
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
            // Moved out first so that the replies are failed, and their own locks taken, without
            // holding this one.
            waiting.swap(pending);
        }
        for (auto& [id, reply] : waiting) reply->fail(codes::kHelperUnavailable);
    }

    const int fd;  // -1: the service could not be reached (the connection is invalid)
    const std::string generation;
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    bool ended = false;
    // Ids are not reused within a connection, so an answer that comes after its request gave up
    // can't match a later request.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<PendingReply>> pending;
};

// ---- the client ---------------------------------------------------------------------------

MacProxyHelperXPCClient::MacProxyHelperXPCClient() : MacProxyHelperXPCClient(Options{}) {}

MacProxyHelperXPCClient::MacProxyHelperXPCClient(Options options)
    : options_(std::move(options)), generation_(randomUuidText()) {
    if (options_.socketPath.empty()) options_.socketPath = xpc::defaultServiceSocketPath();
    if (!options_.now) options_.now = systemUptime;
    if (options_.helperSha256) {
        // Folded to lower case because the digest is compared as text: "AB12" becomes "ab12".
        for (auto& c : *options_.helperSha256) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // Created before the thread starts, since runEvents() polls it from its first round.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    events_ = std::thread([this] { runEvents(); });
}

MacProxyHelperXPCClient::~MacProxyHelperXPCClient() {
    // Set before the wake-up is written; the other way round the thread could drain the wake-up,
    // still see false and poll without end.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    // Joined before the connection is torn down, so no event handling overlaps the steps below.
    if (events_.joinable()) events_.join();
    std::shared_ptr<Connection> taken;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        taken = std::move(connection_);
        failureObservation_.clear(std::nullopt);
    }
    if (taken) cancel(taken);
    // Closed last because cancel() still writes to it.
    if (wake_ >= 0) ::close(wake_);
}

MacProxyHelperXPCClient& MacProxyHelperXPCClient::shared() {
    // Never destroyed: it serves until the process ends, also from threads still running then.
    static MacProxyHelperXPCClient* const instance = new MacProxyHelperXPCClient();
    return *instance;
}

MacProxyHelperReply MacProxyHelperXPCClient::request(const std::string& action,
                                                     const std::optional<std::string>& sessionId, double timeout) {
    // Refused before anything else, since the waits below would stall the main thread.
    if (onMainThread()) failTransport(codes::kHelperWorkerRequired);
    const MacProxyHelperRequest request(action, sessionId);
    // The finite check also rejects NaN, which would pass `timeout <= 0`.
    if (!request.isValid() || !std::isfinite(timeout) || timeout <= 0) failTransport(codes::kHelperInvalidRequest);

    const double start = options_.now();
    const std::string payload = MacProxyHelperWire::encode(request);
    // Waiting at the gate, sending and waiting for the answer all draw on this one budget. A
    // timeout of 60 is cut to 30; after 4 seconds at the gate, 26 are left for the rest.
    const double budget = std::min(timeout, kMaxTimeout);
    const auto remaining = [&] { return std::max(0.0, budget - (options_.now() - start)); };

    if (!requestGate_.acquireFor(remaining())) failTransport(codes::kHelperTimeout);
    // Declared only after the gate was acquired, so a timeout at the gate releases nothing, while
    // every later return or throw does.
    struct GateRelease {
        xpc::Semaphore& gate;
        ~GateRelease() { gate.release(); }
    } release{requestGate_};

    if (remaining() <= 0) failTransport(codes::kHelperTimeout);
    // The generation is taken together with the connection, so a failure below names this period
    // even if another thread has ended it by then.
    const auto [connection, generation] = connected();
    // connected() stores an unreachable service as a connection too, which binds a waiting
    // registration so that its owner hears of this failure. Dropping it here lets the next request
    // try to connect again.
    if (connection->fd < 0) {
        // The service is not there: the connection is invalid from the start.
        invalidate(generation, MacProxyHelperFailureReason::connectionInvalid);
        failTransport(codes::kHelperUnavailable);
    }
    if (remaining() <= 0) failTransport(codes::kHelperTimeout);

    // Shared because the events thread may still hold it after this request has given up.
    auto pending = std::make_shared<PendingReply>();
    xpc::Message message;
    message.flags = xpc::kWantsReply;
    message.setData("payload", payload);
    // Registered before sending, because the answer can arrive on the events thread before
    // sendPacket() returns.
    const auto id = connection->add(pending);
    if (!id) {
        // Stored as an outcome, not thrown, so that it passes through the same wait and
        // invalidation below.
        pending->fail(codes::kHelperUnavailable);
    } else {
        message.id = *id;
        if (!xpc::sendPacket(connection->fd, xpc::encode(message), remaining())) {
            // A send that ran out of time fails only this request and keeps the connection; any
            // other send failure is stored and ends the connection below.
            if (remaining() <= 0) {
                connection->take(*id);
                failTransport(codes::kHelperTimeout);
            }
            // Null means the events side already took this reply and supplies its outcome.
            if (auto taken = connection->take(*id)) taken->fail(codes::kHelperUnavailable);
        }
    }

    if (!pending->completed.acquireFor(remaining())) {
        // A slow answer is not the helper going away: the connection, which owns the lease on
        // the helper's side, stays, and the answer is dropped when it comes.
        if (id) connection->take(*id);
        failTransport(codes::kHelperTimeout);
    }
    // Failures stored in the reply end the connection and reach the owner. The timeouts above are
    // thrown outside this block and do neither.
    try {
        return pending->result();
    } catch (const MacProxyHelperTransportError& error) {
        invalidate(generation, reasonFor(error.code()));
        throw;
    } catch (...) {
        invalidate(generation, MacProxyHelperFailureReason::transportError);
        throw;
    }
}

std::pair<std::shared_ptr<MacProxyHelperXPCClient::Connection>, std::string> MacProxyHelperXPCClient::connected() {
    // Held through connecting and checking, so observeOwner() either runs before and is bound by
    // connected() below, or runs after and sees the new generation.
    std::lock_guard<std::mutex> guard(stateLock_);
    if (connection_) return {connection_, generation_};
    const int fd = xpc::connectService(options_.socketPath);
    // Nothing has been stored yet: the generation stays as it was, the owner is not told, and the
    // next request connects afresh.
    if (fd >= 0 && !helperIdentityVerified(fd)) {
        ::close(fd);
        failTransport(codes::kHelperIdentityUnverified);
    }
    auto connection = std::make_shared<Connection>(fd, randomUuidText());
    connection_ = connection;
    generation_ = connection->generation;
    failureObservation_.connected(generation_);
    if (fd >= 0) watch(connection);
    return {connection, generation_};
}

// Root ownership is always required. The program path is compared only when one is configured, and
// the digest only along with a path.
bool MacProxyHelperXPCClient::helperIdentityVerified(int fd) const {
    const auto credentials = xpc::peerCredentials(fd);
    if (!credentials || credentials->uid != 0) return false;
    if (!options_.helperExecutable) return true;
    const auto startTime = processStartTime(credentials->pid);
    const auto path = processExecutablePath(credentials->pid);
    if (!startTime || !path || *path != *options_.helperExecutable) return false;
    if (options_.helperSha256) {
        ExecutableDigestCache digests;
        const auto digest = processExecutableDigest(credentials->pid, digests);
        if (!digest || *digest != *options_.helperSha256) return false;
    }
    // An unchanged start time shows that the path and digest were read from one process, not from
    // a later one that got the same process id.
    const auto after = processStartTime(credentials->pid);
    return after && *after == *startTime;
}

// Only state changes happen under the lock; the owner's callback runs after it is released, so it
// may call back into this client without deadlock.
void MacProxyHelperXPCClient::invalidate(const std::string& generation, MacProxyHelperFailureReason reason) {
    std::shared_ptr<Connection> taken;
    std::function<void()> report;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (generation != generation_) return;  // a stale report about an earlier connection
        taken = std::move(connection_);
        report = failureObservation_.failed(generation, reason);
        connection_.reset();
        // Renewed at once so that one break is reported once. When a connection closes during a
        // request, the events thread and the request both come here, and the first decides the
        // reason.
        generation_ = randomUuidText();
    }
    if (taken) cancel(taken);
    if (report) report();
}

void MacProxyHelperXPCClient::invalidate() {
    std::shared_ptr<Connection> taken;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // A request still waiting on this connection hears "unavailable", and its own invalidation
        // then meets a newer generation and does nothing.
        taken = std::move(connection_);
        connection_.reset();
        generation_ = randomUuidText();
        failureObservation_.clear(std::nullopt);
    }
    if (taken) cancel(taken);
}

void MacProxyHelperXPCClient::observeOwner(const std::string& sessionId, MacProxyHelperFailureCallback onFailure) {
    observeOwner(sessionId, MacProxyHelperFailureDetailCallback(
                                [onFailure = std::move(onFailure)](const std::string& session, MacProxyHelperFailureReason) {
                                    // The wrapper is never empty itself, so an empty callback has
                                    // to be caught here.
                                    if (onFailure) onFailure(session);
                                }));
}

void MacProxyHelperXPCClient::observeOwner(const std::string& sessionId,
                                           MacProxyHelperFailureDetailCallback onFailureDetail) {
    std::lock_guard<std::mutex> guard(stateLock_);
    failureObservation_.observe(sessionId, connection_ ? std::optional<std::string>(generation_) : std::nullopt,
                                std::move(onFailureDetail));
}

void MacProxyHelperXPCClient::clearOwner(const std::string& sessionId) {
    std::lock_guard<std::mutex> guard(stateLock_);
    failureObservation_.clear(sessionId);
}

void MacProxyHelperXPCClient::cancel(const std::shared_ptr<Connection>& connection) {
    // Set before the shutdown, so that the events thread, woken by it, finds the flag and reports
    // nothing. The descriptor is shut down, not closed, as that thread may be polling it; the
    // wake-up makes it drop its reference.
    connection->cancelled.store(true);
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    connection->end();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void MacProxyHelperXPCClient::watch(const std::shared_ptr<Connection>& connection) {
    {
        // Taken while connected() holds stateLock_, so the order is stateLock_, then watchLock_.
        // Code holding watchLock_ must not ask for stateLock_.
        std::lock_guard<std::mutex> guard(watchLock_);
        watched_.push_back(connection);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void MacProxyHelperXPCClient::runEvents() {
    std::string buffer;
    while (!stopping_) {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard<std::mutex> guard(watchLock_);
            // A cancelled connection's own end reports nothing: it meets a newer generation.
            watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                          [](const auto& connection) { return connection->cancelled.load(); }),
                           watched_.end());
            // Copied so that polling and handling run without the lock; the copies also keep the
            // descriptors open for this round.
            connections = watched_;
        }
        std::vector<pollfd> fds;
        // Slot 0 is the wake-up, so connection i sits at fds[i + 1]; two connections give three
        // entries.
        fds.push_back(pollfd{wake_, POLLIN, 0});
        for (const auto& connection : connections) fds.push_back(pollfd{connection->fd, POLLIN, 0});
        // Waits without limit, so another thread that adds or cancels a connection, or stops the
        // client, must write to wake_.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            // One read resets the counter however many wake-ups were written; left unread, it
            // would make every poll return at once.
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto n = read(wake_, &drained, sizeof drained);
        }
        for (std::size_t i = 0; i < connections.size() && !stopping_; ++i) {
            // Hang-up and error bits arrive without being asked for, and receivePacket() then
            // tells which end it was.
            if (fds[i + 1].revents == 0) continue;
            const auto& connection = connections[i];
            // Looked at again because the connection may have been cancelled since the list was
            // copied.
            if (connection->cancelled.load()) continue;
            // Takes one packet per round; if more are queued, the next poll returns at once.
            const auto received = xpc::receivePacket(connection->fd, buffer);
            switch (received.status) {
                case xpc::ReceiveStatus::packet:
                    handlePacket(connection, buffer, received.length, received.truncated);
                    break;
                case xpc::ReceiveStatus::wouldBlock:
                    break;
                case xpc::ReceiveStatus::closed:
                    connectionEnded(connection, MacProxyHelperFailureReason::connectionInterrupted);
                    break;
                case xpc::ReceiveStatus::failed:
                    connectionEnded(connection, MacProxyHelperFailureReason::transportError);
                    break;
            }
        }
    }
}

void MacProxyHelperXPCClient::connectionEnded(const std::shared_ptr<Connection>& connection,
                                              MacProxyHelperFailureReason reason) {
    {
        // Released before invalidate() takes stateLock_, which keeps the lock order of watch().
        std::lock_guard<std::mutex> guard(watchLock_);
        watched_.erase(std::remove(watched_.begin(), watched_.end(), connection), watched_.end());
    }
    // Fails the waiting requests and refuses new ones before the owner is told.
    connection->end();
    invalidate(connection->generation, reason);
}

void MacProxyHelperXPCClient::handlePacket(const std::shared_ptr<Connection>& connection, const std::string& packet,
                                           std::size_t length, bool truncated) {
    const std::string_view view(packet.data(), std::min(length, packet.size()));
    const auto header = xpc::decodeHeader(view);
    if (!header || (header->flags & xpc::kIsReply) == 0) return;  // only answers are expected
    // Taken before the content is checked, so a bad answer fails its own request at once. Every
    // path from here must store an outcome, or the request waits until its time runs out.
    const auto pending = connection->take(header->id);
    if (!pending) return;  // abandoned after its time ran out, or never asked
    if (truncated) return pending->fail(codes::kHelperInvalidReply);
    const auto message = xpc::decode(view);
    if (!message) return pending->fail(codes::kHelperInvalidReply);
    if (const std::string* error = message->string("error")) {
        // Only this one code is passed on as sent; any other error text becomes "unavailable".
        return pending->fail(*error == codes::kHelperInvalidRequest ? codes::kHelperInvalidRequest
                                                                    : codes::kHelperUnavailable);
    }
    const std::string* payload = message->data("payload");
    // A payload of exactly 65536 bytes is accepted, one of 65537 is not.
    if (payload == nullptr || payload->empty() || payload->size() > MacProxyHelperProduct::maxPayloadBytes) {
        return pending->fail(codes::kHelperInvalidReply);
    }
    MacProxyHelperReply reply;
    try {
        reply = MacProxyHelperWire::decodeReply(*payload);
    } catch (const std::exception&) {
        // Also catches the JSON parser's errors; an exception leaving the events thread would end
        // the process.
        return pending->fail(codes::kHelperInvalidReply);
    }
    // Both numbers must match exactly, so with helper version 4 here a helper at 3 or at 5 is
    // refused alike.
    if (reply.version != MacProxyHelperProduct::protocolVersion ||
        reply.helperVersion != MacProxyHelperProduct::helperVersion) {
        return pending->fail(codes::kHelperUpgradeRequired);
    }
    // The reply's own success flag is not looked at: a refusal by the helper is returned as a
    // normal reply and the connection stays.
    pending->store(std::move(reply), nullptr);
}

}  // namespace sentrel
