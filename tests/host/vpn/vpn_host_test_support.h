#pragma once

// What the host's VPN tests share: the real proxy-lease helper installed in a scratch
// directory with its system-proxy stand-in, a direct proxy-shape document, and checks on the
// fixed loopback listeners and the core's process.

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/features/subscription/models/proxy_node.h"
#include "host/vpn/vpn_host_options.h"
#include "platform/channels/value.h"
#include "support/helper_world.h"

namespace zorv::host::testing {

// The real `sentrel` on a scratch installation: three network services (two enabled), the
// stand-in directory, and a client requirement that admits this test program (plus `programs`).
class HelperInstallation {
public:
    explicit HelperInstallation(const std::vector<std::string>& programs = {});

    // Starts the helper; false when it did not come up.
    bool start();
    // Kills the helper at once (SIGKILL), as a crash would.
    void crash();

    // Host options that use this helper and stand-in.
    VpnHostOptions hostOptions() const;
    // The stand-in's files as they are now: the stored preferences and the live view.
    std::string settingsBytes() const;
    // Every enabled service's HTTP, HTTPS and SOCKS proxies point at 127.0.0.1:2081/2081/2080.
    bool pointsAtListeners() const;
    // The helper's own view ("state", "sessionId", ...), asked through its command-line client.
    nlohmann::json helperStatus() const;
    // Recorded lease in the helper's journal.
    bool journalExists() const { return world_.journalExists(); }

    sentrel::test::HelperWorld& world() { return world_; }

private:
    sentrel::test::HelperWorld world_;
};

// A proxy-shape document whose traffic leaves directly: SOCKS on 2080 and HTTP on 2081, with
// the sniffers the app's documents name.
std::string directProxyDocument();
// The app's document for `node` (proxy shape, or the macOS tun shape) without its rule that sends
// private addresses directly, so that a page on loopback reached through it crossed the tunnel.
std::string tunnelOnlyDocument(const subscription::ProxyNode& node, bool tunShape = false);
// The build tree's routing rule files (geosite.dat, geoip.dat).
QString ruleFilesDir();

// Nothing accepts on 127.0.0.1:2080 or 2081.
bool listenersFree();
// The process is gone (or a zombie nobody reaps yet).
bool processGone(qint64 pid);
// Runs the event loop until `done` holds (bounded; a condition, not a timing check).
bool pumpUntil(const std::function<bool()>& done, int limitSeconds = 30);

// The statuses a session published, in order.
struct StatusLog {
    std::vector<channels::Value> statuses;
    const channels::Value* last() const { return statuses.empty() ? nullptr : &statuses.back(); }
    // The first status from `from` on whose "state" is `state`; null when none.
    const channels::Value* find(const std::string& state, std::size_t from = 0) const;
    // The values of "phase", in order, without repeats.
    std::vector<std::string> phases() const;
};

}  // namespace zorv::host::testing
