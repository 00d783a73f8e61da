// The VPN core's own check (`v2ray -test`) of the generated routing rule files: every routing
// name the configuration documents use resolves from them, a name they do not hold and a
// missing file are refused; and the LAN-only document passes the same check.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_test_peers.h"
#include "client/features/vpn/config/lan_proxy_config.h"

namespace zorv::vpn {
namespace {

// Upper bound of one `v2ray -test` run (it reads the files and exits); a hang fails the case.
constexpr int kCoreCheckLimitMs = 30000;

// Outcome of one `v2ray -test` run. ok becomes true only for a normal exit with code 0; output
// then holds what the core printed, or a short reason when the run gave no verdict.
struct CoreCheck {
    bool ok = false;
    std::string output;
};

// Takes the directory of the generated files from the environment. An unset variable gives an
// empty string, which SetUp turns into a failure, so a run without the files cannot pass
// unnoticed.
QString generatedRuleDir() {
    const char* dir = std::getenv("ZORV_RULE_FILES_DIR");
    return dir ? QString::fromUtf8(dir) : QString();
}

// Writes the document to a temporary file, points the core at assetDir for its rule files and
// blocks until the check ends. A refusal by the core and a failed set-up both come back with ok
// false, so callers look at output to tell them apart.
CoreCheck checkWithCore(const std::string& document, const QString& assetDir) {
    // Declared ahead of the process, so the directory and the document in it are removed only
    // after the process object is gone.
    QTemporaryDir work;
    if (!work.isValid()) return {false, "no temporary directory"};
    const QString path = work.filePath("config.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(document.data(), static_cast<qint64>(document.size())) !=
            static_cast<qint64>(document.size())) {
        return {false, "cannot write the document"};
    }
    // QFile buffers writes, and the byte count compared above may only mean that the bytes reached
    // the buffer. Closing flushes them, so that the core reads the whole document.
    file.close();

    QProcess core;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Starts from the inherited environment and replaces just this variable, so a value set on the
    // machine cannot supply other rule files.
    environment.insert("V2RAY_LOCATION_ASSET", assetDir);
    core.setProcessEnvironment(environment);
    // Both streams land in one text, so a case can look for a message without knowing which stream
    // the core prints it on.
    core.setProcessChannelMode(QProcess::MergedChannels);
    core.start(QStandardPaths::findExecutable("v2ray"), {"-test", "-config", path});
    if (!core.waitForFinished(kCoreCheckLimitMs)) {
        // The second wait lets the killed process be collected before its object is destroyed.
        core.kill();
        core.waitForFinished();
        return {false, "v2ray did not finish"};
    }
    const std::string output = core.readAll().toStdString();
    // The exit code means something only after a normal exit, so a crash counts as a failed check
    // whatever code is reported.
    return {core.exitStatus() == QProcess::NormalExit && core.exitCode() == 0, output};
}

// A proxy-shape document whose routing uses each of `domains` and `ips` in a rule of its own.
std::string routingDocument(const std::vector<std::string>& domains,
                            const std::vector<std::string>& ips) {
    std::string rules;
    // Appends one rule, with a comma unless it is the first. For example ("domain", "geosite:cn",
    // "direct") adds {"type":"field","outboundTag":"direct","domain":["geosite:cn"]}. The name
    // goes in without escaping, so it must hold no quote or backslash.
    auto add = [&rules](const std::string& key, const std::string& name, const char* outbound) {
        rules += std::string(rules.empty() ? "" : ",") + R"({"type":"field","outboundTag":")" +
                 outbound + R"(",")" + key + R"(":[")" + name + R"("]})";
    };
    // The outbound chosen for a rule only has to be a tag that the document below defines, because
    // the check reads the rules and sends no traffic.
    for (const std::string& name : domains) add("domain", name, "direct");
    for (const std::string& name : ips) add("ip", name, "block");
    return R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
           R"("inbounds":[{"listen":"127.0.0.1","port":2080,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in"}],)"
           R"("outbounds":[{"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.1","port":8388,"method":"aes-256-gcm","password":"pw"}]}},)"
           R"({"protocol":"freedom","tag":"direct","settings":{}},{"protocol":"blackhole","tag":"block"}],)"
           R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[)" +
           rules + "]}}";
}

// Guards what the cases share: both rule files, an installed core and an empty directory. A fatal
// assertion in SetUp keeps the test body from running, so a missing prerequisite is reported as
// itself and not as a routing failure.
class RuleFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ruleDir_ = generatedRuleDir();
        ASSERT_FALSE(ruleDir_.isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
        ASSERT_TRUE(QFile::exists(QDir(ruleDir_).filePath("geosite.dat")));
        ASSERT_TRUE(QFile::exists(QDir(ruleDir_).filePath("geoip.dat")));
        ASSERT_FALSE(QStandardPaths::findExecutable("v2ray").isEmpty()) << "v2ray is not installed";
        ASSERT_TRUE(emptyDir_.isValid());
    }

    QString ruleDir_;
    // Serves as an asset directory without rule files, for the cases that expect the core to miss
    // them. It must stay empty.
    QTemporaryDir emptyDir_;
};

TEST_F(RuleFilesTest, CoreResolvesEveryRoutingNameFromTheGeneratedFiles) {
    // The geosite entries need the site file, while the domain entries are plain suffix matches
    // that need no file. The same split holds below between the geoip entries and the literal
    // address ranges.
    const std::vector<std::string> sites = {"geosite:private", "geosite:cn",
                                            "geosite:google",  "geosite:geolocation-cn",
                                            "domain:cn",       "domain:local"};
    const std::vector<std::string> ips = {"geoip:private", "geoip:cn", "224.0.0.0/4", "ff00::/8"};
    struct Case {
        const char* name;
        std::vector<std::string> domains;
        std::vector<std::string> ips;
        // Chooses emptyDir_ over ruleDir_ as the place where the core looks for rule files.
        bool useEmptyDir;
        bool ok;
        // Text the output must contain. It ties each refusal to its expected cause, so a document
        // refused for another reason still fails the case.
        const char* outputHas;
    };
    const std::vector<Case> cases = {
        {"every name the documents use", sites, ips, false, true, "Configuration OK"},
        {"names in mixed case",
         {"geosite:GeoLocation-CN", "geosite:Google"},
         {"geoip:CN"},
         false,
         true,
         "Configuration OK"},
        {"site list missing from the files",
         {"geosite:not-a-list"},
         {},
         false,
         false,
         "list not found"},
        {"address list missing from the files",
         {},
         {"geoip:not-a-list"},
         false,
         false,
         "country not found"},
        {"no site file", {"geosite:private"}, {}, true, false, "geosite.dat"},
        {"no address file", {}, {"geoip:private"}, true, false, "geoip.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreCheck check = checkWithCore(routingDocument(c.domains, c.ips),
                                              c.useEmptyDir ? emptyDir_.path() : ruleDir_);
        EXPECT_EQ(check.ok, c.ok) << check.output;
        EXPECT_NE(check.output.find(c.outputHas), std::string::npos) << check.output;
    }
}

// Damaged files are read, not merely found: a truncated list is refused.
TEST_F(RuleFilesTest, CoreRefusesTruncatedFiles) {
    // Damages one file per round and leaves the other whole, so each file is shown to be read in
    // its own right.
    for (const char* name : {"geosite.dat", "geoip.dat"}) {
        SCOPED_TRACE(name);
        QTemporaryDir damaged;
        ASSERT_TRUE(damaged.isValid());
        // Works on copies, because the generated files are shared with the other tests. The
        // directory is new in each round, as QFile::copy does not overwrite an existing file.
        for (const char* other : {"geosite.dat", "geoip.dat"}) {
            ASSERT_TRUE(QFile::copy(QDir(ruleDir_).filePath(other), damaged.filePath(other)));
        }
        QFile file(damaged.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Cutting three bytes leaves a file that exists and is nearly complete, so a mere
        // existence check would not notice it.
        ASSERT_TRUE(file.resize(file.size() - 3));
        file.close();
        const CoreCheck check =
            checkWithCore(routingDocument({"geosite:private"}, {"geoip:private"}), damaged.path());
        EXPECT_FALSE(check.ok) << check.output;
    }
}

// --- routing through the core with the generated files ---

// Bounds of the routing check: the core's start-up and one routed connection.
constexpr auto kCoreStartLimit = std::chrono::seconds(15);
// Applies to each single poll, not to the connection as a whole; every wait that makes progress
// starts a new period.
constexpr int kRoutedConnectionLimitMs = 10000;

using ::zorv::testing::ScopedFd;
using ::zorv::testing::loopbackAddress;

// Returns a connected blocking socket that the caller must close, or -1. It serves both the
// start-up probes and the SOCKS client, and a failed attempt leaves no descriptor open.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Makes one send and treats a short write as failure, which suits the few bytes sent here.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would end
// the test process.
bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Gathers exactly count bytes across as many reads as it takes. On a timeout, an error or an early
// end it returns false, and out may hold a part.
bool readExactly(int fd, std::size_t count, std::string& out) {
    out.clear();
    char buffer[256];
    while (out.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kRoutedConnectionLimitMs) != 1) return false;
        // Never asks for more than is still missing, so bytes that follow stay in the socket for
        // the next reader.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// direct means the greeting arrived, blocked that the stream ended before the target was reached,
// and broken covers failed handshakes, timeouts and streams cut after the target accepted.
enum class Route { direct, blocked, broken };

const std::string kGreeting = "hello from the target";

// Opens a SOCKS5 connection through `socksPort` to `host` (a name or an IPv4 literal) at the
// port of `target`, and tells whether it reached the target (which then greets it) or the
// core closed it (the block outbound).
Route routeOf(int socksPort, const std::string& host, int targetListener, int targetPort) {
    ScopedFd client(connectLoopback(socksPort));
    std::string reply;
    // SOCKS5 method negotiation: version 5, one method offered, no authentication; the answer must
    // be 05 00. The explicit lengths are needed because the literals contain zero bytes, where a
    // plain C string would end.
    if (client.get() < 0 || !sendAll(client.get(), std::string("\x05\x01\x00", 3)) ||
        !readExactly(client.get(), 2, reply) || reply != std::string("\x05\x00", 2)) {
        return Route::broken;
    }
    // Version 5, command CONNECT and a reserved zero; the address type, address and port follow.
    std::string request("\x05\x01\x00", 3);
    in_addr v4{};
    // A literal IPv4 address goes as type 1 with its four bytes in network order, as inet_pton
    // stores them. Rules on "ip" then see an address and not a name.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&v4), 4);
    } else {
        // Type 3 carries a name behind a single length byte, so the host may have at most 255
        // characters; "printer.lan" is sent with length 11.
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    // The port goes high byte first: 8443 is sent as 20 FB in hexadecimal.
    request += static_cast<char>(targetPort >> 8);
    request += static_cast<char>(targetPort & 0xFF);
    if (!sendAll(client.get(), request)) return Route::broken;
    // The reply to CONNECT may come before or after the outbound opens; what decides is
    // whether the target's greeting arrives or the core ends the stream.
    pollfd entries[2] = {{targetListener, POLLIN, 0}, {client.get(), POLLIN, 0}};
    // Holds the target's end open until the function returns, and by being empty records that no
    // connection has reached the target yet.
    std::optional<ScopedFd> accepted;
    std::string seen;
    char buffer[64];
    for (;;) {
        if (::poll(entries, 2, kRoutedConnectionLimitMs) <= 0) return Route::broken;
        // The listener is handled before the client in each round, so a connection that arrived
        // together with the end of the stream is still counted as reaching the target.
        if (entries[0].revents & POLLIN) {
            accepted.emplace(::accept4(targetListener, nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted->get() < 0 || !sendAll(accepted->get(), kGreeting)) return Route::broken;
            // poll skips entries with a negative descriptor, so later rounds watch only the
            // client.
            entries[0].fd = -1;  // one connection per case
        }
        if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return accepted ? Route::broken : Route::blocked;
            // The core's reply to CONNECT comes before the greeting on the same stream, so only
            // the tail is compared. With a 10-byte reply and the 21-byte greeting, the comparison
            // starts at offset 10.
            seen.append(buffer, static_cast<std::size_t>(n));
            if (seen.size() >= kGreeting.size() &&
                seen.compare(seen.size() - kGreeting.size(), kGreeting.size(), kGreeting) == 0) {
                return Route::direct;
            }
        }
    }
}

// One core with a SOCKS inbound per rule: a connection through inbound i meets only rule i,
// which sends what it matches to the block outbound; everything else goes out directly, to
// the local target whatever the name (the direct outbound redirects there, so no name is
// ever resolved).
TEST_F(RuleFilesTest, CoreRoutesByTheGeneratedLists) {
    struct Case {
        const char* key;
        const char* name;
        const char* host;
        Route route;
    };
    // Hits stand beside near misses: "notgoogle.com" and "google.com.example" contain a listed
    // name but are not under it. "example.cn" is expected in geosite:cn yet not in
    // geosite:geolocation-cn, which tells the two lists apart.
    const std::vector<Case> cases = {
        {"ip", "geoip:private", "127.0.0.1", Route::blocked},
        {"ip", "geoip:cn", "127.0.0.1", Route::direct},
        {"domain", "geosite:private", "localhost", Route::blocked},
        {"domain", "geosite:private", "printer.lan", Route::blocked},
        {"domain", "geosite:google", "localhost", Route::direct},
        {"domain", "geosite:google", "www.google.com", Route::blocked},
        {"domain", "geosite:google", "maps.googleapis.com", Route::blocked},
        {"domain", "geosite:google", "google.com.example", Route::direct},
        {"domain", "geosite:google", "notgoogle.com", Route::direct},
        {"domain", "geosite:cn", "example.cn", Route::blocked},
        {"domain", "geosite:cn", "www.baidu.com", Route::blocked},
        {"domain", "geosite:geolocation-cn", "www.baidu.com", Route::blocked},
        {"domain", "geosite:geolocation-cn", "example.cn", Route::direct},
        {"domain", "geosite:private", "example.com", Route::direct},
    };

    const int targetPort = zorv::testing::unusedTcpPort();
    ScopedFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in targetAddress = loopbackAddress(targetPort);
    ASSERT_EQ(::bind(target.get(), reinterpret_cast<const sockaddr*>(&targetAddress),
                     sizeof targetAddress),
              0);
    // Listening starts before the core does, so a routed connection can complete in the backlog
    // while routeOf is still waiting in poll.
    ASSERT_EQ(::listen(target.get(), 8), 0);

    std::vector<int> ports;
    std::string inbounds;
    std::string rules;
    // Index i ties everything together: case i, ports[i], the tag "in" plus i, and the one rule
    // limited to that tag.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int port = zorv::testing::unusedTcpPort();
        // Nothing holds a returned port yet, so the helper could return the same one again; two
        // inbounds on one port would keep the core from serving both.
        while (port == targetPort || std::find(ports.begin(), ports.end(), port) != ports.end()) {
            port = zorv::testing::unusedTcpPort();
        }
        ports.push_back(port);
        const std::string tag = "in" + std::to_string(i);
        inbounds += std::string(i == 0 ? "" : ",") + R"({"listen":"127.0.0.1","port":)" +
                    std::to_string(port) +
                    R"(,"protocol":"socks","settings":{"udp":false},"tag":")" + tag + R"("})";
        rules += std::string(i == 0 ? "" : ",") + R"({"type":"field","inboundTag":[")" + tag +
                 R"("],")" + cases[i].key + R"(":[")" + cases[i].name +
                 R"("],"outboundTag":"block"})";
    }
    // The direct outbound comes first because the core sends whatever no rule matches to the first
    // outbound. "AsIs" makes the router match names as given, without looking up their addresses.
    const std::string document =
        R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds +
        R"(],"outbounds":[{"protocol":"freedom","tag":"direct","settings":{"redirect":"127.0.0.1:)" +
        std::to_string(targetPort) +
        R"("}},{"protocol":"blackhole","tag":"block"}],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[)" +
        rules + "]}}";

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QFile file(work.filePath("config.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(document.data(), static_cast<qint64>(document.size())),
              static_cast<qint64>(document.size()));
    file.close();
    QProcess core;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("V2RAY_LOCATION_ASSET", ruleDir_);
    core.setProcessEnvironment(environment);
    core.setProcessChannelMode(QProcess::MergedChannels);
    core.start(QStandardPaths::findExecutable("v2ray"), {"-config", file.fileName()});
    ASSERT_TRUE(core.waitForStarted());
    // Stops the core on every way out of the test, including a failed assertion. Being declared
    // after the process, it runs before the process object is destroyed; it asks politely first
    // and kills after five seconds.
    struct Stop {
        QProcess& process;
        ~Stop() {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    } stop{core};

    const auto deadline = std::chrono::steady_clock::now() + kCoreStartLimit;
    bool listening = false;
    // Every inbound must accept before the cases run: the core opens them one by one.
    while (!listening && std::chrono::steady_clock::now() < deadline &&
           core.state() == QProcess::Running) {
        // A successful connect proves that the port is bound. The probe is dropped without sending
        // a byte, and all_of stops at the first port that refuses.
        listening = std::all_of(ports.begin(), ports.end(), [](int port) {
            ScopedFd probe(connectLoopback(port));
            return probe.get() >= 0;
        });
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the core exits early or the deadline passes, its own output explains the failure.
    ASSERT_TRUE(listening) << core.readAll().toStdString();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].name) + " " + cases[i].host);
        EXPECT_EQ(routeOf(ports[i], cases[i].host, target.get(), targetPort), cases[i].route);
    }
}

// The LAN-only document, with and without a password, derived from a proxy-shape document
// that routes by the rule files, passes the core's check.
TEST_F(RuleFilesTest, CoreAcceptsTheLanOnlyDocument) {
    // The base names one list from each file, so the derivation starts from a document that has
    // rules depending on both.
    const std::string base = routingDocument({"geosite:google"}, {"geoip:private"});
    for (const bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword ? "password" : "no password");
        // Left empty in the second round, which stands for a proxy without a password.
        std::optional<LanProxyCredentials> credentials;
        if (withPassword) credentials.emplace("s3cr:t!~");
        const LanProxyConfig config("192.168.1.20", {"fe80::1", "::ffff:192.168.1.20"}, credentials,
                                    "en0", "Wi-Fi", 24);
        const CoreCheck check = checkWithCore(buildLanOnlyConfig(base, config), ruleDir_);
        EXPECT_TRUE(check.ok) << check.output;
    }
}

}  // namespace
}  // namespace zorv::vpn
