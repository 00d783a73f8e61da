#pragma once

// Peers for the proxy probes' tests: a scripted peer on the far end of a connected socket
// pair, a scripted loopback listener, and real proxies (v2ray, microsocks) started on free
// loopback ports.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/net/tcp_socket.h"

namespace zorv::testing {

// One step of a scripted peer, run with blocking I/O on the peer's own thread.
struct PeerStep {
    enum class Kind { readRequest, readBytes, write, pause, closeWrite, awaitClose };
    Kind kind;
    std::string bytes;
    std::size_t count = 0;
    std::chrono::milliseconds delay{0};

    // Reads until a blank line (CR LF CR LF) has arrived.
    static PeerStep readRequest() { return {Kind::readRequest}; }
    static PeerStep read(std::size_t count) { return {Kind::readBytes, {}, count}; }
    static PeerStep write(std::string bytes) { return {Kind::write, std::move(bytes)}; }
    static PeerStep pause(std::chrono::milliseconds delay) {
        return {Kind::pause, {}, 0, delay};
    }
    // Ends the peer's sending side (the other end reads the end of data).
    static PeerStep closeWrite() { return {Kind::closeWrite}; }
    // Reads and drops everything until the other end closes.
    static PeerStep awaitClose() { return {Kind::awaitClose}; }
};

// A connected socket pair: the near end as a TcpSocket for the code under test, the far end
// driven by a script on its own thread.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<PeerStep> steps);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::unique_ptr<net::TcpSocket> takeClient() { return std::move(client_); }
    // Everything the peer read so far.
    std::string received() const;
    // Whether an awaitClose step saw the other end close.
    bool sawClose() const;
    // Whether every step ran.
    bool scriptDone() const;

private:
    void runScript(std::vector<PeerStep> steps);

    std::unique_ptr<net::TcpSocket> client_;
    int peerFd_ = -1;
    mutable std::mutex mutex_;
    std::string received_;
    bool sawClose_ = false;
    bool done_ = false;
    std::thread thread_;
};

// A loopback TCP listener on a free port whose every connection runs the same script.
class ScriptedListener {
public:
    explicit ScriptedListener(std::vector<PeerStep> steps);
    ~ScriptedListener();
    ScriptedListener(const ScriptedListener&) = delete;
    ScriptedListener& operator=(const ScriptedListener&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const;

private:
    std::vector<PeerStep> steps_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    int connections_ = 0;
    bool stopping_ = false;
    std::thread acceptThread_;
};

// A child process started from argv, ended (SIGTERM, then SIGKILL) when destroyed.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // False once the process has ended (it is then reaped).
    bool running();

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until a loopback port accepts connections; gives up at once when `process`
// (if given) has ended, e.g. because another program took the port first.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                     PeerProcess* process = nullptr);

// v2ray with a SOCKS5 inbound (no authentication) and an HTTP inbound on free loopback ports,
// going out directly.
class V2rayProxies {
public:
    V2rayProxies();
    ~V2rayProxies();

    std::uint16_t socksPort() const { return socksPort_; }
    std::uint16_t httpPort() const { return httpPort_; }
    bool ready() const { return ready_; }

private:
    std::string dir_;
    std::uint16_t socksPort_ = 0;
    std::uint16_t httpPort_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool ready_ = false;
};

// microsocks on a free loopback port; with a user and password it refuses clients that offer
// no authentication.
class Microsocks {
public:
    explicit Microsocks(std::string user = {}, std::string password = {});

    std::uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool ready_ = false;
};

}  // namespace zorv::testing
