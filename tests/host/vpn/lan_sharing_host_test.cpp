// LAN sharing on the development host: which interface addresses are offered, the listener run
// by the real core on 127.0.0.1:12080 (password or not, revoked, ended with its VPN session),
// the refusals of a start, and the methods through the bridge's channel.
// Holds the fixed LAN port 12080.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/native_channel_router.h"
#include "host/vpn/core_process.h"
#include "host/vpn/lan_sharing_host.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/platform_exception.h"
#include "tests/support/net_test_peers.h"
#include "vpn_host_test_support.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;
using channels::Value;
using testing::pumpUntil;
using ::zorv::testing::ScopedFd;

constexpr char kPassword[] = "K7M2P9QX";
// The fixture's owner and startArguments share this token, so a start matches the running session
// unless a test changes one side.
constexpr char kToken[] = "host-token-1";

// Loopback interfaces are left out of the real offers, so the tests hand this one to the host
// themselves. The fields are id, name, address, prefix length, network id and host addresses, and
// startArguments copies them so that both sides agree.
LanInterfaceOffer loopbackOffer() {
    return {"lo-test", "lo-test", "127.0.0.1", 8, "127.0.0.0/8", {"127.0.0.1"}};
}

// A LAN-only document on 127.0.0.1:12080 whose traffic leaves directly (the app's own document
// would send it to the VPN server and drop loopback destinations).
std::string lanDocument(bool withPassword, const std::string& listen = "127.0.0.1",
                        int port = 12080) {
    // This choice decides which SOCKS method the listener answers with: 0x02 for "password", 0x00
    // for "noauth". fetchThroughLan compares the answer with what it asked for.
    Value settings = {{"udp", false}, {"auth", withPassword ? "password" : "noauth"}};
    if (withPassword)
        settings["accounts"] = Value::array({Value{{"user", "zorv"}, {"pass", kPassword}}});
    Value inbound = {{"listen", listen},  {"port", port},     {"protocol", "socks"},
                     {"settings", settings}, {"tag", "lan-in"}, {"sniffing", {{"enabled", false}}}};
    // The document has no routing rules, so traffic takes the first outbound, the direct one. The
    // refusal test replaces that entry by its index 0, so its place in the array matters.
    Value document = {
        {"log", {{"loglevel", "none"}, {"access", "none"}, {"error", "none"}, {"dnsLog", false}}},
        {"inbounds", Value::array({inbound})},
        {"outbounds", Value::array({Value{{"protocol", "freedom"}, {"tag", "proxy"}},
                                    Value{{"protocol", "blackhole"}, {"tag", "block"}}})}};
    return document.dump();
}

// Builds a start the host accepts as it stands: session, listener document and token agree with
// the fixture's offer and owner. The port stands both in the session and in the document, and the
// host checks each of them. Refusal tests spoil one part at a time.
Value startArguments(const std::string& sessionId, bool withPassword = true) {
    const LanInterfaceOffer offer = loopbackOffer();
    Value session = {{"id", sessionId},         {"interfaceId", offer.id},
                     {"address", offer.address}, {"prefixLength", offer.prefixLength},
                     {"networkId", offer.networkId}, {"port", 12080}};
    return {{"session", session},
            {"configJson", lanDocument(withPassword)},
            {"configWithoutLanJson", testing::directProxyDocument()},
            {"hostToken", kToken}};
}

// --------------------------------------------------------------- blocking peers on loopback

bool sendAll(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a peer that has closed into a false result; a SIGPIPE would end the whole
    // test program. The messages are short, so one blocking send is expected to take them whole,
    // and a partial send counts as a failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Returns fewer than `count` bytes when the peer closes, an error occurs or the receive wait runs
// out. Callers therefore check the size before they index into the result.
std::string receiveSome(int fd, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        // TCP keeps no message borders: a 10-byte reply may arrive as 4 and then 6 bytes, so each
        // call continues behind what is already there and asks only for the rest.
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A connected socket with a bounded receive wait.
bool connectTo(const ScopedFd& fd, int port) {
    // Ten seconds for each receive. A proxy that accepts the connection but stays silent then
    // makes recv fail, which ends receiveSome, instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in address = ::zorv::testing::loopbackAddress(port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// An HTTP server on loopback that answers each request with "lan-ok", on its own thread.
class TinyHttpServer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the backlog holds it until accept runs.
    TinyHttpServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = ::zorv::testing::loopbackAddress(0);
        socklen_t length = sizeof address;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_.get(), 8);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the accept that serve() is blocked in and makes it fail, which is the
    // thread's only way out. Without it the join would wait forever. The join also has to come
    // before the members go, since the thread uses the listener.
    ~TinyHttpServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Serves one client after the other. The answer does not depend on the request, so a test can
    // tell from "lan-ok" alone that the fetch got through the proxy.
    void serve() {
        for (;;) {
            const int client = ::accept(listener_.get(), nullptr, nullptr);
            if (client < 0) return;
            // Ends with the loop's round and closes the connection. The fetching side reads up to
            // the end of the stream, so a connection left open would make it wait for its receive
            // limit.
            ScopedFd guard(client);
            std::string request;
            char buffer[512];
            // Searches all the text gathered so far, not just the newest piece, because the blank
            // line that ends the request may be split between two receives.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            sendAll(client, "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nlan-ok");
        }
    }

    ScopedFd listener_;
    int port_ = 0;
    std::thread thread_;
};

// A SOCKS5 fetch through 127.0.0.1:12080 of http://127.0.0.1:<port>/; the body, or "" when the
// proxy refused.
std::string fetchThroughLan(int port, const std::optional<std::string>& password) {
    // Walks through the SOCKS5 exchange step by step: method, optional password, connect, then the
    // HTTP request. Every failed step returns an empty string, so a test sees that the fetch
    // failed but not at which step.
    const ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connectTo(fd, kLanSharingPort)) return {};
    // Only one method is offered. A client without a password therefore cannot get into a listener
    // that demands one: the answer names another method and the comparison below ends the fetch.
    const char method = password ? '\x02' : '\x00';
    if (!sendAll(fd.get(), std::string{'\x05', '\x01', method})) return {};
    const std::string chosen = receiveSome(fd.get(), 2);
    if (chosen.size() != 2 || chosen[1] != method) return {};
    if (password) {
        const std::string user = "zorv";
        // Version byte, then user and password, each behind a one-byte length. For "zorv" and an
        // 8-character password that is 1 + 1 + 4 + 1 + 8 = 15 bytes. A length above 255 would not
        // fit its byte.
        std::string auth{'\x01', static_cast<char>(user.size())};
        auth += user;
        auth += static_cast<char>(password->size());
        auth += *password;
        if (!sendAll(fd.get(), auth)) return {};
        // The second byte is the verdict, and zero means accepted. A wrong password ends the fetch
        // here, before any connect is asked for.
        const std::string verdict = receiveSome(fd.get(), 2);
        if (verdict.size() != 2 || verdict[1] != '\x00') return {};
    }
    // Version 5, command connect, a reserved zero, address type IPv4 and then 127.0.0.1. The list
    // of characters keeps the zero bytes, where a plain string literal would be cut at the first
    // one.
    std::string connect{'\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'};
    // The port goes out high byte first: 8080 is 0x1f90 and is sent as 0x1f, 0x90.
    connect += static_cast<char>((port >> 8) & 0xff);
    connect += static_cast<char>(port & 0xff);
    if (!sendAll(fd.get(), connect)) return {};
    // Four header bytes, four of an IPv4 address and two of a port make 10. A second byte other
    // than zero means the proxy did not connect.
    const std::string reply = receiveSome(fd.get(), 10);
    if (reply.size() != 10 || reply[1] != '\x00') return {};
    if (!sendAll(fd.get(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    // 4096 is an upper limit, far above the short answer. The read ends when the server closes the
    // connection.
    const std::string response = receiveSome(fd.get(), 4096);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// ------------------------------------------------------------------------------ offers

net::NetworkInterface interface(const std::string& name, bool up, bool loopback,
                                std::vector<std::pair<std::string, int>> addresses) {
    net::NetworkInterface result;
    result.name = name;
    result.up = up;
    result.running = up;
    result.loopback = loopback;
    // The parse result is dereferenced unchecked, so the listings may hold only valid address
    // texts.
    for (const auto& [text, prefix] : addresses)
        result.addresses.push_back({*net::IpAddress::parse(text), prefix});
    return result;
}

TEST(LanInterfaceOffersTest, OffersPrivateIpv4AddressesOfUpInterfacesInAStableOrder) {
    const std::vector<net::NetworkInterface> listing = {
        interface("wlan0", true, false, {{"192.168.1.20", 24}, {"fe80::1", 64}}),
        interface("lo", true, true, {{"127.0.0.1", 8}, {"::1", 128}}),
        interface("eth1", false, false, {{"10.9.0.2", 16}}),  // down
        interface("eth0", true, false,
                  {{"203.0.113.7", 24},     // public
                   {"172.20.5.9", 16},      // private
                   {"10.0.0.5", 8},         // private, sorts first on eth0
                   {"192.168.7.1", 12},     // prefix wider than its range
                   {"169.254.3.3", 16},     // link-local
                   {"100.64.0.1", 10},      // shared address space: not offered here
                   {"2001:db8::5", 64}}),   // IPv6
    };
    const auto offers = offeredLanInterfaces(listing);
    // Wider than the offers and in listing order: addresses that are not offered, such as the
    // public and IPv6 ones, still belong to the host. Loopback, link-local and the down
    // interface's addresses are missing.
    const std::vector<std::string> hostAddresses = {"192.168.1.20", "203.0.113.7", "172.20.5.9",
                                                    "10.0.0.5",     "192.168.7.1", "100.64.0.1",
                                                    "2001:db8::5"};
    struct Expected {
        const char* id;
        const char* address;
        int prefix;
        const char* network;
    };
    const std::vector<Expected> expected = {{"eth0", "10.0.0.5", 8, "10.0.0.0/8"},
                                            {"eth0", "172.20.5.9", 16, "172.20.0.0/16"},
                                            {"wlan0", "192.168.1.20", 24, "192.168.1.0/24"}};
    ASSERT_EQ(offers.size(), expected.size());
    for (std::size_t i = 0; i < offers.size(); ++i) {
        SCOPED_TRACE(expected[i].address);
        EXPECT_EQ(offers[i].id, expected[i].id);
        EXPECT_EQ(offers[i].name, expected[i].id);
        EXPECT_EQ(offers[i].address, expected[i].address);
        EXPECT_EQ(offers[i].prefixLength, expected[i].prefix);
        EXPECT_EQ(offers[i].networkId, expected[i].network);
        EXPECT_EQ(offers[i].hostAddresses, hostAddresses);
    }
    // Compares the text and not just the values, so the names and the order of the keys are pinned
    // too.
    EXPECT_EQ(offers[2].toMap().dump(),
              R"({"id":"wlan0","name":"wlan0","address":"192.168.1.20","prefixLength":24,)"
              R"("networkId":"192.168.1.0/24","hostAddresses":["192.168.1.20","203.0.113.7",)"
              R"("172.20.5.9","10.0.0.5","192.168.7.1","100.64.0.1","2001:db8::5"]})");
}

// An interface address reported in IPv4-mapped IPv6 form is the IPv4 address (its prefix counts
// the 96 mapping bits): offered, listed among the host's addresses and named by its network in
// dotted form, like the plain address of another interface.
TEST(LanInterfaceOffersTest, ReadsAnIpv4MappedAddressAsItsIpv4Address) {
    // Taking off the 96 mapping bits gives the IPv4 prefixes: 120 becomes 24, 98 becomes 2, 112
    // becomes 16 and 104 becomes 8.
    const std::vector<net::NetworkInterface> listing = {
        interface("eth0", true, false, {{"::ffff:192.168.1.20", 120}, {"::ffff:10.0.0.5", 98}}),
        interface("eth1", true, false, {{"::ffff:172.20.5.9", 112}, {"::ffff:127.0.0.2", 104}}),
    };
    const auto offers = offeredLanInterfaces(listing);
    std::vector<std::string> shown;
    for (const auto& offer : offers) {
        shown.push_back(offer.id + " " + offer.address + "/" + std::to_string(offer.prefixLength) +
                        " " + offer.networkId);
        EXPECT_EQ(offer.hostAddresses,
                  (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.20.5.9"}));
    }
    // 10.0.0.5 with 2 bits of prefix is wider than its range and not offered; the mapped
    // loopback address is not among the host's addresses.
    EXPECT_EQ(shown, (std::vector<std::string>{"eth0 192.168.1.20/24 192.168.1.0/24",
                                               "eth1 172.20.5.9/16 172.20.0.0/16"}));
}

// ------------------------------------------------------------------------------ the listener

class LanSharingHostTest : public ::testing::Test {
protected:
    // The port is fixed, so a foreign listener would answer the fetches in the host's place. The
    // host already exists at this point, and merely building it must not open the port.
    void SetUp() override {
        ASSERT_FALSE(CoreProcess::loopbackPortAccepts(kLanSharingPort))
            << "something else listens on 12080";
    }
    // The port is checked once, with no waiting, so destroying the host has to close the listener
    // before the destructor returns.
    void TearDown() override {
        host_.reset();
        EXPECT_FALSE(CoreProcess::loopbackPortAccepts(kLanSharingPort));
    }

    // Both functions read the fixture's members at the time of the call. A test can thus change
    // `offers_` or `owner_` after the host is built, and the host sees the new value the next time
    // it asks.
    std::unique_ptr<LanSharingHost> makeHost() {
        LanSharingHost::Options options;
        options.workDir = work_.path();
        return std::make_unique<LanSharingHost>(
            options, [this] { return offers_; }, [this] { return owner_; });
    }

    // Starts and waits for the start's answer; the failure code, "" on success.
    std::string startAndWait(const Value& arguments) {
        // The outer optional says whether an answer came, the inner one whether it was a failure.
        // A successful start calls back with nullopt, which leaves `answer` set with an empty
        // inside and is returned as "".
        std::optional<std::optional<std::string>> answer;
        try {
            host_->start(arguments, [&](std::optional<std::string> failure) { answer = failure; });
        } catch (const CodedError& refused) {
            // A start can be refused at once by an exception or fail later through the callback.
            // Both end as the same kind of code here, so tests need not know which way a refusal
            // took.
            return refused.code();
        }
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        return answer && *answer ? **answer : std::string();
    }

    // Pumps the event loop while it waits, because the listener may still be closing when the
    // status already says "off".
    bool portClosed() {
        return pumpUntil([] { return !CoreProcess::loopbackPortAccepts(kLanSharingPort); });
    }

    QTemporaryDir work_;
    std::vector<LanInterfaceOffer> offers_ = {loopbackOffer()};
    std::optional<LanSharingHost::Owner> owner_ = LanSharingHost::Owner{"RUN-1", kToken};
    // Declared last, since makeHost uses the members above; it is also destroyed first, while the
    // functions it holds can still reach them.
    std::unique_ptr<LanSharingHost> host_ = makeHost();
};

TEST_F(LanSharingHostTest, ListensWithThePasswordAndStopsWhenRevoked) {
    const Value idle = host_->status();
    EXPECT_EQ(idle.dump(),
              R"({"supported":true,"revoked":false,"state":"off","firewall":"notApplicable"})");

    TinyHttpServer web;
    ASSERT_EQ(startAndWait(startArguments("session-a")), "");
    EXPECT_EQ(host_->status().dump(),
              R"({"supported":true,"revoked":false,"state":"listening",)"
              R"("firewall":"notApplicable","sessionId":"session-a","address":"127.0.0.1",)"
              R"("port":12080})");
    EXPECT_EQ(fetchThroughLan(web.port(), std::string(kPassword)), "lan-ok");
    EXPECT_EQ(fetchThroughLan(web.port(), std::nullopt), "");
    // As long as the right password, so the refusal rests on its content and not on its length.
    EXPECT_EQ(fetchThroughLan(web.port(), std::string("WRONGPW1")), "");

    // Taken while the core still runs, so that its end can be checked after the revoke.
    const qint64 pid = host_->corePid();
    host_->revoke("someone-else");  // an unknown id changes nothing
    EXPECT_EQ(host_->status()["state"], "listening");
    host_->revoke("session-a");
    EXPECT_EQ(host_->status().dump(),
              R"({"supported":true,"revoked":true,"state":"off","firewall":"notApplicable",)"
              R"("sessionId":"session-a","reason":"sessionRevoked"})");
    EXPECT_TRUE(portClosed());
    EXPECT_TRUE(pumpUntil([&] { return testing::processGone(pid); }));
}

TEST_F(LanSharingHostTest, AHostThatGoesWhileListeningTakesTheListenersDocumentWithIt) {
    ASSERT_EQ(startAndWait(startArguments("session-gone")), "");
    // A running listener has one directory of its own below the work directory, with its document
    // inside.
    const QStringList listeners = QDir(work_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(listeners.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(work_.filePath(listeners[0] + "/config.json")));
    const qint64 pid = host_->corePid();

    host_.reset();
    // Nothing is pumped after the reset, so files and process must be gone when the destructor
    // returns. Hidden entries are listed as well, and joining the names lets a failure show what
    // was left behind.
    EXPECT_EQ(QDir(work_.path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                  .join(' ')
                  .toStdString(),
              "");
    EXPECT_TRUE(testing::processGone(pid));
}

TEST_F(LanSharingHostTest, WithoutAPasswordTheListenerIsOpen) {
    TinyHttpServer web;
    ASSERT_EQ(startAndWait(startArguments("session-open", false)), "");
    EXPECT_EQ(fetchThroughLan(web.port(), std::nullopt), "lan-ok");
}

// A session that names the offered address in IPv4-mapped form gets the listener on the IPv4
// address, and the status names that address as the app's record of the interface does.
TEST_F(LanSharingHostTest, AMappedSessionAddressListensOnItsIpv4Form) {
    TinyHttpServer web;
    Value arguments = startArguments("session-mapped", false);
    // Only the session's address changes; the document still listens on the plain form. The host
    // has to treat the two spellings as one address, or the start would be refused as not offered
    // or not matching.
    arguments["session"]["address"] = "::ffff:127.0.0.1";
    ASSERT_EQ(startAndWait(arguments), "");
    EXPECT_EQ(host_->status()["state"], "listening");
    EXPECT_EQ(host_->status()["address"], "127.0.0.1");
    EXPECT_EQ(fetchThroughLan(web.port(), std::nullopt), "lan-ok");
}

TEST_F(LanSharingHostTest, EndsWithItsVpnSessionAndSaysWhy) {
    struct Case {
        const char* name;
        Value vpnStatus;
        const char* reason;
        bool revoked;
    };
    // The same state can lead to different reasons: "disconnecting" alone counts as the owner's
    // wish and marks the session revoked, while with "core_exited" it is a failure and does not.
    // The third case gets its reason from an error state with a helper code.
    const std::vector<Case> cases = {
        {"disconnect", {{"state", "disconnecting"}}, "ownerDisconnected", true},
        {"core exit", {{"state", "disconnecting"}, {"reasonCode", "core_exited"}}, "coreStopped",
         false},
        {"helper lost", {{"state", "error"}, {"reasonCode", "mac_proxy_helper_unavailable"}},
         "hostStopped", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts the same session id again, so an ending, even one marked revoked, does
        // not bar a later start.
        owner_ = LanSharingHost::Owner{"RUN-1", kToken};
        ASSERT_EQ(startAndWait(startArguments("session-b")), "");
        host_->vpnStatusChanged(c.vpnStatus);  // still the same owner: nothing happens
        EXPECT_EQ(host_->status()["state"], "listening");

        // The status is the same as in the call before; only the missing owner makes the
        // difference. The status then supplies the reason, not the decision to stop.
        owner_.reset();
        host_->vpnStatusChanged(c.vpnStatus);
        const Value status = host_->status();
        EXPECT_EQ(status["state"], "off");
        EXPECT_EQ(status["sessionId"], "session-b");
        EXPECT_EQ(status["reason"], c.reason);
        EXPECT_EQ(status["revoked"], c.revoked);
        EXPECT_FALSE(status.contains("address"));
        EXPECT_TRUE(portClosed());
    }
}

TEST_F(LanSharingHostTest, ANewerConnectOfTheVpnEndsTheListenerToo) {
    ASSERT_EQ(startAndWait(startArguments("session-c")), "");
    // The VPN reports "connected", yet run and token belong to another session. The listener is
    // tied to the owner it started with, not to there being some VPN session.
    owner_ = LanSharingHost::Owner{"RUN-2", "host-token-2"};
    host_->vpnStatusChanged(Value{{"state", "connected"}});
    EXPECT_EQ(host_->status()["reason"], "ownerDisconnected");
    EXPECT_TRUE(portClosed());
}

TEST_F(LanSharingHostTest, RefusesBadStartsByCodeAndStartsNothing) {
    // Builds fresh arguments for each case, so one case's change cannot reach the next and every
    // refusal has a single cause.
    const auto changed = [](const std::function<void(Value&)>& change) {
        Value arguments = startArguments("session-d");
        change(arguments);
        return arguments;
    };
    struct Case {
        const char* name;
        Value arguments;
        bool withOwner;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"another host token", changed([](Value& a) { a["hostToken"] = "host-token-0"; }), true,
         "lan_host_token_mismatch"},
        {"no VPN session", startArguments("session-d"), false, "lanHostUnavailable"},
        {"an address not offered",
         changed([](Value& a) { a["session"]["address"] = "192.168.1.20"; }), true,
         "lan_interface_not_offered"},
        {"another network", changed([](Value& a) { a["session"]["networkId"] = "x"; }), true,
         "lan_interface_not_offered"},
        {"another port", changed([](Value& a) { a["session"]["port"] = 12081; }), true,
         "lan_invalid_port"},
        {"a document on another port",
         changed([](Value& a) { a["configJson"] = lanDocument(true, "127.0.0.1", 12081); }), true,
         "lan_invalid_port"},
        {"a document on another address",
         changed([](Value& a) { a["configJson"] = lanDocument(true, "0.0.0.0"); }), true,
         "lan_config_invalid"},
        {"a document that is no JSON", changed([](Value& a) { a["configJson"] = "{"; }), true,
         "lan_config_invalid"},
        {"an outbound the core cannot run",
         changed([](Value& a) {
             // Swaps the direct outbound for one the core cannot run and leaves the rest valid, so
             // the refusal gets its own code and not the one for a broken document.
             Value document = Value::parse(lanDocument(true));
             document["outbounds"][0] = {
                 {"protocol", "vless"}, {"tag", "proxy"}, {"streamSettings", {{"security", "reality"}}}};
             a["configJson"] = document.dump();
         }),
         true, "core_unsupported_node"},
        {"no running document", changed([](Value& a) { a.erase("configWithoutLanJson"); }), true,
         "lan_invalid_arguments"},
        {"a session id that is no id", changed([](Value& a) { a["session"]["id"] = "a b"; }),
         true, "lan_invalid_arguments"},
        {"a prefix as text", changed([](Value& a) { a["session"]["prefixLength"] = "8"; }), true,
         "lan_invalid_arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for every case, because the case without a VPN session would otherwise leave
        // the later ones without an owner.
        owner_ = c.withOwner ? std::optional(LanSharingHost::Owner{"RUN-1", kToken}) : std::nullopt;
        EXPECT_EQ(startAndWait(c.arguments), c.code);
        EXPECT_EQ(host_->status()["state"], "off");
        // All cases share one host, so a core left behind by one refusal would show here.
        EXPECT_EQ(host_->corePid(), 0);
    }
    // Nothing offered: sharing is not supported, and says why.
    offers_.clear();
    // The host asks for the offers again at each status, so clearing the list takes effect without
    // a new host.
    const Value status = host_->status();
    EXPECT_EQ(status["supported"], false);
    EXPECT_EQ(status["capabilityReason"], "noVerifiedLanInterface");
    // The last case left an owner in place, so the missing offer alone causes this refusal.
    EXPECT_EQ(startAndWait(startArguments("session-d")), "lan_interface_not_offered");
}

// ------------------------------------------------------------------------------ the channel

TEST(LanSharingBridgeTest, ServesTheLanMethodsOnTheBridgeChannel) {
    NativeChannelRouter router;
    VpnBridgeHost host{router, VpnHostOptions{},
                       [] { return std::vector<LanInterfaceOffer>{loopbackOffer()}; }};
    channels::HostMessenger app{router.messenger()};
    channels::MethodChannel channel(kVpnBridgeChannel, app);
    // Gives the failure code that reached the caller through the channel, or "" when the call
    // succeeded. Calls that take longer than the 10-second limit are not waited for.
    const auto codeOf = [&](const std::string& method, const Value& arguments) -> std::string {
        try {
            async::runTask(channel.invoke(method, arguments), 10s);
        } catch (const channels::PlatformException& failure) {
            return failure.code();
        }
        return {};
    };

    EXPECT_EQ(async::runTask(channel.invoke("getLanInterfaces"), 10s),
              Value::array({loopbackOffer().toMap()}));
    EXPECT_EQ(async::runTask(channel.invoke("getLanStatus"), 10s)["state"], "off");
    // No VPN session runs, so no token can match.
    EXPECT_EQ(codeOf("startLanSharing", startArguments("session-e")), "lanHostUnavailable");
    // An array where a map is expected is refused for its shape, before the missing VPN session
    // matters.
    EXPECT_EQ(codeOf("startLanSharing", Value::array()), "lan_invalid_arguments");
    // Revoking an unknown id succeeds and changes nothing, whereas a call that names no id at all
    // is refused.
    EXPECT_EQ(codeOf("revokeLanSession", Value{{"id", "unknown"}}), "");
    EXPECT_EQ(codeOf("revokeLanSession", Value::object()), "lan_invalid_arguments");
    EXPECT_FALSE(CoreProcess::loopbackPortAccepts(kLanSharingPort));
}

}  // namespace
}  // namespace zorv::host
