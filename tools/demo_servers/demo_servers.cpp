/*
 * Builds the set in dependency order: share links are computed first, then the in-process page,
 * check and DNS servers come up, then four external programs are launched one at a time from
 * generated JSON files. A program counts as started once its port accepts connections. The same
 * index selects a server's entry in servers_, processes_, arguments_ and logPaths_, and kill,
 * restart and firstEnded depend on that. The share links are matched to the programs by position
 * too, so the order of the plans matters.
 */
#include "tools/demo_servers/demo_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace zorv::demo {
namespace {

using Json = nlohmann::ordered_json;
using host::account::LoopbackNodes;

// Configuration files hold the servers' credentials: owner-only.
void writePrivateFile(const std::string& path, const std::string& content) {
    // Truncation lets a later run in the same work directory replace the configuration of an
    // earlier one.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // write may take fewer bytes than asked, so the loop goes on from `done` until the whole text
    // is out. Empty content skips the loop and leaves an empty file.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Saved before close, which may set errno itself and hide the reason for the failure.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!ok) throw DemoServerError("cannot write " + path + ": " + std::strerror(error));
}

// The check comes before the narrowing cast: 65536 would otherwise become 0 and 65537 would become
// 1.
std::uint16_t portOf(int port, const char* protocol) {
    if (port < 1 || port > 65535)
        throw DemoServerError(std::string("the ") + protocol + " node's port is out of range");
    return static_cast<std::uint16_t>(port);
}

std::string shadowsocksConfig(const LoopbackNodes& n) {
    return Json{{"server", n.host},
                {"server_port", n.shadowsocksPort},
                {"password", n.shadowsocksPassword},
                {"method", n.shadowsocksMethod},
                {"mode", "tcp_only"},
                {"timeout", 60}}
        .dump(2);
}

// A v2ray server with one inbound and a direct outbound.
std::string v2rayConfig(const std::string& host, int port, const std::string& protocol,
                        const Json& settings) {
    Json inbound{{"listen", host},
                 {"port", port},
                 {"protocol", protocol},
                 {"settings", settings},
                 {"streamSettings", {{"network", "tcp"}}}};
    Json config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", Json::array({inbound})},
        {"outbounds", Json::array({{{"protocol", "freedom"}, {"settings", Json::object()}}})}};
    return config.dump(2);
}

std::string vmessConfig(const LoopbackNodes& n) {
    // Json::array makes "clients" a list holding one object. A plain brace list of key and value
    // pairs would turn into a JSON object instead.
    return v2rayConfig(n.host, n.vmessPort, "vmess",
                       {{"clients", Json::array({{{"id", n.vmessUuid}, {"alterId", 0}}})}});
}

std::string vlessConfig(const LoopbackNodes& n) {
    return v2rayConfig(n.host, n.vlessPort, "vless",
                       {{"clients", Json::array({{{"id", n.vlessUuid}}})}, {"decryption", "none"}});
}

// A trojan server hands whatever is not trojan traffic to its "remote" (here the page server),
// which it insists on having.
std::string trojanConfig(const LoopbackNodes& n, const DemoServerOptions& o,
                         std::uint16_t fallbackPort) {
    // The fallback port is the page server's, which is chosen at run time, so this text can be
    // built only after the page server exists.
    return Json{{"run_type", "server"},
                {"local_addr", n.host},
                {"local_port", n.trojanPort},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", fallbackPort},
                {"password", Json::array({n.trojanPassword})},
                {"log_level", 2},
                {"ssl",
                 {{"cert", o.certificateFile},
                  {"key", o.keyFile},
                  {"key_password", ""},
                  {"alpn", Json::array({"http/1.1"})},
                  {"reuse_session", true},
                  {"session_ticket", false}}},
                {"tcp", {{"no_delay", true}, {"keep_alive", true}, {"fast_open", false}}}}
        .dump(2);
}

}  // namespace

// `options` is taken by value, so the `nodes` reference below stays valid for the whole call,
// whatever the caller does with its own copy.
std::unique_ptr<DemoServerSet> DemoServerSet::start(DemoServerOptions options) {
    const LoopbackNodes& nodes = options.nodes;
    if (options.workDir.empty()) throw DemoServerError("the demo servers need a work directory");
    // Thrown before anything starts when a node's values cannot make a link.
    const std::vector<std::string> links = host::account::loopbackShareLinks(nodes);

    // From here on the set owns what has been started: an exception below runs its destructor,
    // which stops the programs launched so far. Plain `new` is used because make_unique cannot
    // reach the private constructor.
    std::unique_ptr<DemoServerSet> set(new DemoServerSet());
    set->host_ = nodes.host;
    set->startLimit_ = options.startLimit;
    // Created before the plans, since the trojan configuration needs the port the page server has
    // been given.
    set->page_ = std::make_unique<PageServer>(kPagePath, kPageBody);
    set->check_ = std::make_unique<CheckServer>(options.certificateFile, options.keyFile);
    set->dns_ = std::make_unique<DnsServer>(kCheckDnsName);

    struct Plan {
        const char* protocol;
        int port;
        std::string program;
        std::string config;
    };
    // Entry i is paired with links[i] below, so these rows must stay in the order in which
    // loopbackShareLinks returns its links. Swapping two rows would give servers each other's
    // links.
    const Plan plans[] = {
        {"shadowsocks", nodes.shadowsocksPort, kShadowsocksServer, shadowsocksConfig(nodes)},
        {"vmess", nodes.vmessPort, kV2ray, vmessConfig(nodes)},
        {"vless", nodes.vlessPort, kV2ray, vlessConfig(nodes)},
        {"trojan", nodes.trojanPort, kTrojanServer,
         trojanConfig(nodes, options, set->page_->port())},
    };
    for (std::size_t i = 0; i < std::size(plans); ++i) {
        const Plan& plan = plans[i];
        const std::uint16_t port = portOf(plan.port, plan.protocol);
        // A listener already there would pass the readiness check while our server fails.
        if (acceptsConnections(nodes.host, port)) {
            throw DemoServerError(std::string("the ") + plan.protocol + " demo server's port " +
                                  nodes.host + ":" + std::to_string(port) +
                                  " is already taken (another demo server run?)");
        }
        const std::string base = options.workDir + "/" + plan.protocol;
        writePrivateFile(base + ".json", plan.config);
        std::vector<std::string> arguments{plan.program};
        // plan.program is a std::string, so this compares the text of the paths and not pointers.
        // v2ray takes its file with "-config", the other two programs with "-c".
        if (plan.program == kV2ray) {
            arguments.insert(arguments.end(), {"-config", base + ".json"});
        } else {
            arguments.insert(arguments.end(), {"-c", base + ".json"});
        }
        // Stored in the set before the wait, so a server that never accepts is still stopped when
        // the wait throws. The arguments and the log path are kept for restart().
        set->processes_.push_back(std::make_unique<ServerProcess>(arguments, base + ".log"));
        set->arguments_.push_back(arguments);
        set->logPaths_.push_back(base + ".log");
        waitUntilAccepting(*set->processes_.back(),
                           std::string("the ") + plan.protocol + " demo server", nodes.host, port,
                           options.startLimit);
        // Added last, so servers_ lists only programs that have accepted a connection. After each
        // full round the four vectors have equal length again.
        set->servers_.push_back(DemoServer{plan.protocol, port, links[i]});
    }
    return set;
}

DemoServerSet::~DemoServerSet() {
    // Servers first: they may hold connections to the page.
    processes_.clear();
    page_.reset();
    check_.reset();
    dns_.reset();
}

// Looks in start order, so when several have ended the earliest in the list is named: with vmess
// and trojan both gone, the answer is "vmess".
std::string DemoServerSet::firstEnded() {
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        if (!processes_[i]->running()) return servers_[i].protocol;
    }
    return {};
}

// The match is exact and case-sensitive. The index is valid for processes_, arguments_ and
// logPaths_ as well as servers_.
std::size_t DemoServerSet::indexOf(const std::string& protocol) const {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (servers_[i].protocol == protocol) return i;
    }
    throw DemoServerError("no demo server of protocol \"" + protocol + "\"");
}

// The ended process keeps its slot, so firstEnded() goes on reporting this protocol until
// restart() replaces it. A program that has already ended gets no signal, as its process id may by
// then belong to another process.
void DemoServerSet::kill(const std::string& protocol) {
    ServerProcess& process = *processes_[indexOf(protocol)];
    if (!process.running()) return;
    ::kill(process.pid(), SIGKILL);
    // The kill is delivered at once; the reap follows it.
    while (process.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The configuration file is not written again, so the work directory must still hold the one from
// start(). Port and share link stay as they were, which keeps links handed out earlier valid.
void DemoServerSet::restart(const std::string& protocol) {
    const std::size_t i = indexOf(protocol);
    if (processes_[i]->running()) return;
    // If the wait below throws, the new process stays in this slot and the set still owns it.
    processes_[i] = std::make_unique<ServerProcess>(arguments_[i], logPaths_[i]);
    waitUntilAccepting(*processes_[i], "the " + protocol + " demo server", host_, servers_[i].port,
                       startLimit_);
}

}  // namespace zorv::demo
