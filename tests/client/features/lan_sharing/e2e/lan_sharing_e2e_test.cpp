// LAN sharing end to end: the app's container connected in proxy mode over the whole VPN world
// (the real host side, core, proxy-lease helper and node servers on loopback), the real
// LAN-sharing controller turning the host's listener on for a veth interface this test makes,
// and a client in a network namespace of its own (the other end of the veth pair) fetching
// pages through that listener with curl: a public page comes through; the host's own
// addresses, private ranges, local and single-label names, and clients from outside the shared
// subnet get nothing. Holds the fixed ports 2080, 2081 and 12080.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/lan_sharing/allow_lan_notifier.h"
#include "client/features/lan_sharing/lan_sharing_bridge.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/config/lan_proxy_config.h"
#include "platform/channels/host_messenger.h"
#include "platform/json/json_write.h"
#include "tests/support/vpn_world_fixture.h"

namespace zorv::lan {
namespace {

using namespace std::chrono_literals;
using ::zorv::testing::runUntilDone;
using ::zorv::testing::VpnWorldFixture;
using ::zorv::testing::waitUntil;

// Bounded waits for conditions (never timing checks).
constexpr auto kTaskLimit = 90s;
constexpr auto kPublishedLimit = 60s;
constexpr auto kListenerLimit = 60s;
constexpr auto kCommandLimit = 20s;
constexpr auto kFetchLimit = 45s;

// curl's exit codes: the SOCKS5 proxy refused the handshake, and nothing accepted the
// connection.
constexpr int kCurlProxyRefused = 97;
constexpr int kCurlCouldNotConnect = 7;

// The shared network: this namespace's end of the veth pair is the interface the listener is
// offered on, the client's end lives in the namespace the test makes.
constexpr const char* kHostAddress = "10.231.77.1";
constexpr const char* kClientAddress = "10.231.77.2";
constexpr int kPrefixLength = 24;

// Where the page is served. The LAN document refuses private, loopback and this host's own
// interface addresses as destinations, so a page a LAN client may reach has to look public: a
// documentation address on this namespace's loopback interface. Loopback interfaces are neither
// offered nor listed among the host's addresses, and nothing on it ever leaves the machine.
constexpr const char* kPageAddress = "198.51.100.80";
constexpr const char* kPagePath = "/lan-page";
constexpr const char* kPageBody = "zorv lan page: this text came through the LAN listener\n";

// Places a LAN client must not reach, each serving the same page so that only the LAN rules can
// keep it away: a public-looking address of this host's own (on the shared interface, next to
// its LAN address, so it is among the host's addresses but in no reserved range), and a private
// address on the loopback interface (so it is no host address, only a private one).
constexpr const char* kHostPublicAddress = "203.0.113.77";
constexpr const char* kPrivatePageAddress = "10.231.99.80";
// A second address of the client, outside the shared subnet; this namespace routes it back over
// the veth pair.
constexpr const char* kOutsideClientAddress = "10.231.78.2";

struct CommandResult {
    bool finished = false;
    int exitCode = -1;
    std::string output;
    std::string errors;

    bool ok() const { return finished && exitCode == 0; }
    std::string describe() const {
        if (!finished) return "did not finish: " + errors;
        return "exit " + std::to_string(exitCode) + ", stderr: " + errors;
    }
};

QString findProgram(const QString& name) {
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"),
                                                      QStringLiteral("/sbin"),
                                                      QStringLiteral("/usr/bin")});
    }
    return found;
}

// Runs `program` and pumps the event loop until it ends, so that servers of this process (the
// page server) keep answering meanwhile.
CommandResult runCommand(const QString& program, const QStringList& arguments,
                         std::chrono::milliseconds limit = kCommandLimit) {
    CommandResult result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        result.errors = process.errorString().toStdString();
        return result;
    }
    const bool ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
        result.errors = "still running after the limit";
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput().toStdString();
    result.errors = process.readAllStandardError().toStdString();
    return result;
}

// Whether something accepts TCP connections on address:port (a refused connect answers at once
// on a local address).
bool accepts(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0;
    ::close(fd);
    return connected;
}

// A veth pair between this namespace and a named namespace of the test's own, plus the page
// address on this namespace's loopback interface. Everything is removed when it ends, and
// whatever a crashed run of the same name left behind is removed before it starts.
class LanLab {
public:
    LanLab()
        : ip_(findProgram(QStringLiteral("ip"))),
          namespace_(QStringLiteral("zorv-lan-%1").arg(::getpid())),
          hostEnd_(QStringLiteral("zlan%1a").arg(::getpid())),
          clientEnd_(QStringLiteral("zlan%1b").arg(::getpid())) {}
    ~LanLab() {
        if (attempted_) removeAll();
    }
    LanLab(const LanLab&) = delete;
    LanLab& operator=(const LanLab&) = delete;

    // Why this machine cannot host the lab (none when it can).
    std::optional<std::string> unusableBecause() const {
        if (::geteuid() != 0) return "network namespaces need root";
        if (ip_.isEmpty()) return "iproute2's `ip` is not installed";
        const CommandResult list = runCommand(ip_, {QStringLiteral("netns"), QStringLiteral("list")});
        if (!list.ok()) return "`ip netns` is not usable here: " + list.describe();
        return std::nullopt;
    }

    // Creates the namespace and the pair; the failing step when something did not work.
    std::optional<std::string> create() {
        attempted_ = true;
        removeAll();
        const QString hostCidr = QStringLiteral("%1/%2").arg(kHostAddress).arg(kPrefixLength);
        const QString clientCidr = QStringLiteral("%1/%2").arg(kClientAddress).arg(kPrefixLength);
        const QString pageCidr = QStringLiteral("%1/32").arg(kPageAddress);
        const QString hostPublicCidr = QStringLiteral("%1/32").arg(kHostPublicAddress);
        const QString privateCidr = QStringLiteral("%1/32").arg(kPrivatePageAddress);
        const QString outsideCidr = QStringLiteral("%1/32").arg(kOutsideClientAddress);
        const std::vector<QStringList> steps = {
            {"netns", "add", namespace_},
            {"link", "add", hostEnd_, "type", "veth", "peer", "name", clientEnd_},
            {"link", "set", clientEnd_, "netns", namespace_},
            {"addr", "add", hostCidr, "dev", hostEnd_},
            {"addr", "add", hostPublicCidr, "dev", hostEnd_},
            {"link", "set", hostEnd_, "up"},
            {"route", "add", outsideCidr, "dev", hostEnd_},
            {"-n", namespace_, "addr", "add", clientCidr, "dev", clientEnd_},
            {"-n", namespace_, "addr", "add", outsideCidr, "dev", clientEnd_},
            {"-n", namespace_, "link", "set", clientEnd_, "up"},
            {"-n", namespace_, "link", "set", "lo", "up"},
            {"addr", "add", pageCidr, "dev", "lo"},
            {"addr", "add", privateCidr, "dev", "lo"},
        };
        for (const QStringList& step : steps) {
            const CommandResult result = runCommand(ip_, step);
            if (!result.ok()) {
                return "ip " + step.join(QLatin1Char(' ')).toStdString() + ": " + result.describe();
            }
        }
        return std::nullopt;
    }

    // Runs `program` inside the client's namespace.
    CommandResult runInside(const QString& program, const QStringList& arguments,
                            std::chrono::milliseconds limit) const {
        QStringList all{QStringLiteral("netns"), QStringLiteral("exec"), namespace_, program};
        all << arguments;
        return runCommand(ip_, all, limit);
    }

private:
    void removeAll() {
        if (ip_.isEmpty()) return;
        // Deleting one end of a veth pair deletes both, with the addresses and the route on
        // it; deleting the namespace deletes the end inside it. Each step may find nothing to
        // remove.
        (void)runCommand(ip_, {"link", "del", hostEnd_});
        (void)runCommand(ip_, {"netns", "del", namespace_});
        for (const char* address : {kPageAddress, kPrivatePageAddress}) {
            (void)runCommand(ip_,
                             {"addr", "del", QStringLiteral("%1/32").arg(address), "dev", "lo"});
        }
    }

    QString ip_;
    QString namespace_;
    QString hostEnd_;
    QString clientEnd_;
    bool attempted_ = false;
};

// A plain HTTP server with one page on one address (kPageAddress unless told); counts the
// requests it answered.
class PageServer {
public:
    bool listen(const char* address = kPageAddress) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { acceptAll(); });
        return server_.listen(QHostAddress(QString::fromLatin1(address)), 0);
    }
    std::uint16_t port() const { return server_.serverPort(); }
    int requests() const { return requests_; }
    QString url() const { return url(server_.serverAddress().toString()); }
    // The page under another name for this server's address.
    QString url(const QString& host) const {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(kPagePath);
    }

private:
    void acceptAll() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto head = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                head->append(socket->readAll());
                if (!head->contains("\r\n\r\n")) return;
                ++requests_;
                const QByteArray target = QByteArray("GET ") + kPagePath + " ";
                const QByteArray body = head->startsWith(target) ? QByteArray(kPageBody) : "";
                const QByteArray status = body.isEmpty() ? "404 Not Found" : "200 OK";
                socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\n" +
                              "Content-Length: " + QByteArray::number(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        }
    }

    QTcpServer server_;
    int requests_ = 0;
};

bool isConnected(const vpn::VpnStatus& status) {
    return status.state == vpn::VpnState::connected;
}
bool isDisconnected(const vpn::VpnStatus& status) {
    return status.state == vpn::VpnState::disconnected;
}

std::string describe(const AllowLanState& state) {
    std::string text = "ready=" + std::to_string(state.ready) +
                       " busy=" + std::to_string(state.busy) + " native=" + state.native.state;
    if (state.native.reason) text += " reason=" + *state.native.reason;
    if (state.error) text += " error=" + *state.error;
    text += " networks:";
    for (const auto& network : state.networks) text += " " + network.key();
    return text;
}

// This machine's own name when it has no dot and resolves to a loopback IPv4 address (as
// /etc/hosts usually makes it): a single-label name that would lead to a page on loopback if the
// LAN rules let it through. None otherwise.
std::optional<QString> dotlessLoopbackName() {
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty() || name.contains(QLatin1Char('.'))) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.toLatin1().constData(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    bool loopback = false;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        loopback = loopback || ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    ::freeaddrinfo(found);
    return loopback ? std::optional<QString>(name) : std::nullopt;
}

class LanSharingE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = lab_.unusableBecause()) GTEST_SKIP() << *why;
        curl_ = findProgram(QStringLiteral("curl"));
        if (curl_.isEmpty()) GTEST_SKIP() << "curl is not installed";
        const auto failed = lab_.create();
        ASSERT_FALSE(failed) << *failed;
        ASSERT_TRUE(page_.listen()) << "no page server on " << kPageAddress;

        // The LAN bridge talks to the world's host like the app's VPN bridge does. The
        // container is built inside start(), the bridge only when the controller first asks.
        auto messenger = std::make_shared<channels::BinaryMessenger*>(nullptr);
        std::vector<providers::Override> extra;
        extra.push_back(lanSharingBridgeProvider.overrideWith(
            [messenger](providers::Ref&) -> std::shared_ptr<LanSharingBridge> {
                return std::make_shared<MethodChannelLanSharingBridge>(**messenger);
            }));
        world_ = VpnWorldFixture::start(std::move(extra));
        *messenger = &world_->appMessenger();

        const auto refused = world_->signIn();
        ASSERT_FALSE(refused) << *refused;
        const auto catalog = world_->loadCatalog();
        ASSERT_TRUE(catalog.nodes);
    }

    void TearDown() override {
        if (lan_) lan_->closePage();
        lan_.reset();
        world_.reset();
    }

    // curl inside the client's namespace through the LAN listener; `credentials` is
    // "user:password" or empty for none. The destination travels as a name or an address, as
    // written in `url` (socks5h: curl resolves nothing itself), from `source` when given.
    CommandResult fetchThroughListener(const std::string& credentials) {
        return fetchThroughListener(credentials, page_.url());
    }
    CommandResult fetchThroughListener(const std::string& credentials, const QString& url,
                                       const char* source = nullptr) {
        QString proxy = QStringLiteral("socks5h://");
        if (!credentials.empty()) proxy += QString::fromStdString(credentials) + QLatin1Char('@');
        proxy += QStringLiteral("%1:%2").arg(kHostAddress).arg(vpn::kLanProxyPort);
        QStringList arguments = {"-q", "--silent",   "--show-error", "--fail",  "--connect-timeout",
                                 "10", "--max-time", "30",           "--proxy", proxy};
        if (source) arguments << "--interface" << QString::fromLatin1(source);
        arguments << url;
        return lab_.runInside(curl_, arguments, kFetchLimit);
    }

    // Connected in proxy mode the user's way: the node chosen, then the power button.
    void connectInProxyMode() {
        const auto node = world_->catalogNode(subscription::ProxyProtocol::vmess);
        ASSERT_TRUE(node);
        world_->select(node);
        world_->waitOutToggleDebounce();
        controller_ = world_->controller();
        runUntilDone(controller_->toggle(), kTaskLimit);
        ASSERT_TRUE(world_->waitForPublished(isConnected, kPublishedLimit))
            << (world_->published() ? json::writeCompact(world_->published()->toMap()) : "none");
    }

    // The settings page lists the veth interface; sharing goes on for it, with a password or
    // without, and the host's listener confirms it.
    void shareTheVethInterface(bool authentication) {
        world_->container().read(allowLanProvider);
        lan_ = world_->container().notifier(allowLanProvider);
        runUntilDone(lan_->openPage(), kTaskLimit);
        std::optional<LanInterface> shared;
        for (const auto& network : lan_->state().networks) {
            if (network.address() == kHostAddress) shared = network;
        }
        ASSERT_TRUE(shared) << describe(lan_->state());
        EXPECT_EQ(shared->prefixLength(), kPrefixLength);
        runUntilDone(lan_->configure(authentication, true, shared), kTaskLimit);
        ASSERT_TRUE(waitUntil([&] { return lan_->state().listening(); }, kListenerLimit))
            << describe(lan_->state());
    }

    LanLab lab_;
    QString curl_;
    PageServer page_;
    std::unique_ptr<VpnWorldFixture> world_;
    std::shared_ptr<vpn::VpnNotifier> controller_;
    std::shared_ptr<AllowLanNotifier> lan_;
};

TEST_F(LanSharingE2eTest, AClientOnTheSharedNetworkNeedsThePasswordAndLosesAccessWithTheSession) {
    ASSERT_NO_FATAL_FAILURE(connectInProxyMode());
    // Sharing goes on for the veth interface with a password.
    ASSERT_NO_FATAL_FAILURE(shareTheVethInterface(true));
    const auto session = lan_->state().session;
    ASSERT_TRUE(session && session->credentials);
    const std::string user = session->credentials->username();
    const std::string password = session->credentials->password();

    // With the password the page comes through the listener, the tunnel and the node.
    const CommandResult allowed = fetchThroughListener(user + ":" + password);
    EXPECT_TRUE(allowed.ok()) << allowed.describe();
    EXPECT_EQ(allowed.output, kPageBody);
    EXPECT_EQ(page_.requests(), 1);

    // Without credentials, or with a wrong password, nothing reaches the page.
    const CommandResult anonymous = fetchThroughListener("");
    EXPECT_TRUE(anonymous.finished) << anonymous.describe();
    EXPECT_EQ(anonymous.exitCode, kCurlProxyRefused) << anonymous.describe();
    EXPECT_EQ(anonymous.output, "");
    const std::string wrong = password == "ZZZZZZZZ" ? "YYYYYYYY" : "ZZZZZZZZ";
    const CommandResult guessed = fetchThroughListener(user + ":" + wrong);
    EXPECT_TRUE(guessed.finished) << guessed.describe();
    EXPECT_EQ(guessed.exitCode, kCurlProxyRefused) << guessed.describe();
    EXPECT_EQ(guessed.output, "");
    EXPECT_EQ(page_.requests(), 1);

    // The VPN session ends: the host stops the listener with it and says why.
    runUntilDone(controller_->disconnect(), kTaskLimit);
    ASSERT_TRUE(world_->waitForPublished(isDisconnected, kPublishedLimit));
    MethodChannelLanSharingBridge host(world_->appMessenger());
    LanNativeStatus status;
    ASSERT_TRUE(waitUntil(
        [&] {
            status = runUntilDone(host.getStatus(), kTaskLimit);
            return status.state != kLanStateListening;
        },
        kListenerLimit));
    EXPECT_EQ(status.state, kLanStateOff);
    EXPECT_TRUE(status.revoked);
    EXPECT_EQ(status.reason, std::optional<std::string>("ownerDisconnected"));
    EXPECT_EQ(status.sessionId, std::optional<std::string>(session->id));
    // The listener's core may take a moment to go away after the status says off.
    EXPECT_TRUE(waitUntil([] { return !accepts(kHostAddress, vpn::kLanProxyPort); },
                          kListenerLimit));

    const CommandResult afterwards = fetchThroughListener(user + ":" + password);
    EXPECT_TRUE(afterwards.finished) << afterwards.describe();
    EXPECT_EQ(afterwards.exitCode, kCurlCouldNotConnect) << afterwards.describe();
    EXPECT_EQ(afterwards.output, "");
    EXPECT_EQ(page_.requests(), 1);
}

TEST_F(LanSharingE2eTest, WithoutAPasswordASubnetClientReachesPublicPagesOnly) {
    // Places the LAN rules must keep a client from, each with a page a plain connection would
    // reach (the node's server runs on this machine and connects anywhere here).
    PageServer ownLanAddress;
    ASSERT_TRUE(ownLanAddress.listen(kHostAddress));
    PageServer ownPublicAddress;
    ASSERT_TRUE(ownPublicAddress.listen(kHostPublicAddress));
    PageServer privateAddress;
    ASSERT_TRUE(privateAddress.listen(kPrivatePageAddress));
    PageServer loopback;
    ASSERT_TRUE(loopback.listen("127.0.0.1"));
    // A single-label name that leads to the loopback page when resolved: this machine's own
    // name where it is one, else a name that resolves nowhere (refused all the same).
    const QString dotless = dotlessLoopbackName().value_or(QStringLiteral("zorvlanpage"));
    struct Refused {
        const char* what;
        QString url;
        const PageServer* server;
    };
    const std::vector<Refused> refused = {
        {"the host's address on the shared network", ownLanAddress.url(), &ownLanAddress},
        {"another address of the host, in no reserved range", ownPublicAddress.url(),
         &ownPublicAddress},
        {"a private address", privateAddress.url(), &privateAddress},
        {"a loopback address", loopback.url(), &loopback},
        {"a local name", loopback.url(QStringLiteral("localhost")), &loopback},
        {"a single-label name", loopback.url(dotless), &loopback},
    };

    ASSERT_NO_FATAL_FAILURE(connectInProxyMode());
    ASSERT_NO_FATAL_FAILURE(shareTheVethInterface(false));
    const auto session = lan_->state().session;
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->credentials);

    // Without credentials a client of the shared subnet gets the public page.
    const CommandResult allowed = fetchThroughListener("");
    EXPECT_TRUE(allowed.ok()) << allowed.describe();
    EXPECT_EQ(allowed.output, kPageBody);
    EXPECT_EQ(page_.requests(), 1);

    // Through the same listener, none of the places above is reached.
    for (const Refused& place : refused) {
        SCOPED_TRACE(std::string(place.what) + ": " + place.url.toStdString());
        const CommandResult result = fetchThroughListener("", place.url);
        EXPECT_TRUE(result.finished) << result.describe();
        EXPECT_NE(result.exitCode, 0) << result.describe();
        EXPECT_EQ(result.output, "");
    }
    for (const Refused& place : refused) {
        EXPECT_EQ(place.server->requests(), 0) << place.what;
    }

    // A client whose address lies outside the shared subnet gets nothing, not even the public
    // page; the same client from inside the subnet still does.
    const CommandResult outside = fetchThroughListener("", page_.url(), kOutsideClientAddress);
    EXPECT_TRUE(outside.finished) << outside.describe();
    EXPECT_NE(outside.exitCode, 0) << outside.describe();
    EXPECT_EQ(outside.output, "");
    EXPECT_EQ(page_.requests(), 1);
    const CommandResult again = fetchThroughListener("", page_.url(), kClientAddress);
    EXPECT_TRUE(again.ok()) << again.describe();
    EXPECT_EQ(again.output, kPageBody);
    EXPECT_EQ(page_.requests(), 2);
}

}  // namespace
}  // namespace zorv::lan
