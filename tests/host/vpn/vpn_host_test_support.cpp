/*
 * Sets up a helper in a scratch world, gives tests a view of the settings it changes, and builds
 * the documents they connect with. The list of admitted programs is written on construction, start
 * then waits until the helper answers, and hostOptions points a host at the same socket and
 * settings directory. The remaining functions observe from outside, through files, /proc and the
 * ports, so their answers do not depend on what the host reports.
 */
#include "vpn_host_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "client/features/vpn/config/vpn_config_builder.h"
#include "host/vpn/core_process.h"
#include "platform/json/json_write.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "tests/support/net_test_peers.h"

namespace zorv::host::testing {

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the caller.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// readlink does not end the text with a zero, so the string is built from the returned length. A
// failure gives an empty path.
std::string ownExecutable() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// A program is admitted by path and by hash, taken from the file as it is now; one rebuilt later
// would no longer match. This test's own executable is on the list because the host runs inside
// it.
HelperInstallation::HelperInstallation(const std::vector<std::string>& programs) {
    world_.addStandardServices();
    nlohmann::ordered_json admitted = nlohmann::ordered_json::array();
    std::vector<std::string> paths = programs;
    paths.push_back(ownExecutable());
    paths.push_back(SENTRELCTL_BINARY);
    for (const auto& path : paths) {
        admitted.push_back({{"path", path}, {"sha256", sentrel::test::sha256OfFile(path)}});
    }
    nlohmann::ordered_json requirement = {{"identifier", "com.velmarshnetworks.pellaroApp"},
                                          {"team", "MWQ3R8XJN5"},
                                          {"executables", admitted}};
    sentrel::test::writeFile(world_.requirementFile(), requirement.dump(), 0644);
}

// A started process is not yet listening, so this waits for a status that holds a state. If the
// start itself fails, there is no wait.
bool HelperInstallation::start() {
    return world_.startHelper() &&
           sentrel::test::eventually([&] { return world_.status().contains("state"); });
}

// SIGKILL leaves the helper no chance to tidy up, and the wait makes sure it is gone before its
// socket is removed. With no helper running, only the socket is removed.
void HelperInstallation::crash() {
    if (auto* helper = world_.helper()) {
        helper->kill(SIGKILL);
        (void)helper->wait();
    }
    // A dead helper leaves its socket behind; the next start publishes a new one.
    ::unlink(world_.socketPath().c_str());
}

VpnHostOptions HelperInstallation::hostOptions() const {
    VpnHostOptions options;
    options.helperSocket = world_.socketPath();
    options.helperExecutable = std::string(SENTREL_BINARY);
    options.systemConfigurationDir = QString::fromStdString(world_.configDir());
    return options;
}

// Stored and live settings are joined with a marker between them, so one comparison covers both
// and content that moved from one file to the other still shows.
std::string HelperInstallation::settingsBytes() const {
    return readWhole(world_.configDir() + "/preferences.json") + "\n--- live ---\n" +
           readWhole(world_.configDir() + "/dynamic.json");
}

// Each enabled service must have all three proxies on and set to the loopback listeners; disabled
// ones are skipped. With no enabled service the answer is false, not true for want of a mismatch.
// HTTPS shares port 2081 with HTTP, as the HTTP listener serves both.
bool HelperInstallation::pointsAtListeners() const {
    const nlohmann::json services = world_.storedServices();
    bool anyEnabled = false;
    for (const auto& service : services) {
        if (!service.value("enabled", false)) continue;
        anyEnabled = true;
        const auto proxies = service.value("proxies", nlohmann::json::object());
        for (const auto& [protocol, port] :
             {std::pair{"HTTP", 2081}, {"HTTPS", 2081}, {"SOCKS", 2080}}) {
            const std::string name = protocol;
            if (proxies.value(name + "Enable", 0) != 1 ||
                proxies.value(name + "Proxy", "") != "127.0.0.1" ||
                proxies.value(name + "Port", 0) != port)
                return false;
        }
    }
    return anyEnabled;
}

nlohmann::json HelperInstallation::helperStatus() const {
    return world_.status();
}

// Sends traffic straight out, so it needs no server. The socks listener lists the "quic" and
// "fakedns" sniffers, which prepareCoreDocument takes out.
std::string directProxyDocument() {
    return R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
           R"("inbounds":[)"
           R"({"listen":"127.0.0.1","port":2080,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},)"
           R"("tag":"socks-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}},)"
           R"({"listen":"127.0.0.1","port":2081,"protocol":"http","tag":"http-in",)"
           R"("sniffing":{"enabled":true,"destOverride":["http","tls"]}}],)"
           R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";
}

QString ruleFilesDir() {
    return qEnvironmentVariable("ZORV_RULE_FILES_DIR");
}

// Free means that neither port accepts a connection.
bool listenersFree() {
    return !CoreProcess::loopbackPortAccepts(2080) && !CoreProcess::loopbackPortAccepts(2081);
}

// A zombie counts as gone: it runs no more, though its entry stays until the parent collects it.
// The last ')' is sought because a program's name may hold one itself. In "412 (v2ray) Z 1" it is
// at index 10 and the state at 12.
bool processGone(qint64 pid) {
    if (pid <= 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // "pid (name) S ...": the state follows the last ')'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool pumpUntil(const std::function<bool()>& done, int limitSeconds) {
    return ::zorv::testing::pumpUntil(done, std::chrono::seconds(limitSeconds));
}

// The result points into the log and is not a copy; it is null when no entry from the given index
// on has the state.
const channels::Value* StatusLog::find(const std::string& state, std::size_t from) const {
    for (std::size_t i = from; i < statuses.size(); ++i) {
        if (statuses[i].value("state", "") == state) return &statuses[i];
    }
    return nullptr;
}

// Only repeats in a row are merged: a, a, b, a gives a, b, a, so a return to an earlier phase
// stays visible.
std::vector<std::string> StatusLog::phases() const {
    std::vector<std::string> seen;
    for (const auto& status : statuses) {
        const std::string phase = status.value("phase", "");
        if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    }
    return seen;
}

std::string tunnelOnlyDocument(const subscription::ProxyNode& node, bool tunShape) {
    vpn::VpnConfigOptions options;
    options.proxyMode = !tunShape;
    options.macosTunMode = tunShape;
    json::Value document =
        json::Value::parse(vpn::VpnConfigBuilder{}.build(node, vpn::GeoRegion::global, options));
    json::Value& rules = document["routing"]["rules"];
    // The loop header does not advance: erase already returns the next rule, and stepping again
    // would skip it.
    for (auto rule = rules.begin(); rule != rules.end();) {
        const auto ips = rule->find("ip");
        // A rule that lists private addresses among others is removed whole. Without it the
        // loopback page is routed like other traffic.
        const bool toPrivate = ips != rule->end() &&
                               std::find(ips->begin(), ips->end(), "geoip:private") != ips->end();
        rule = toPrivate ? rules.erase(rule) : rule + 1;
    }
    return json::writeCompact(document);
}

}  // namespace zorv::host::testing
