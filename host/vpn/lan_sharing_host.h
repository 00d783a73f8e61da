#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/vpn/proxy_session.h"
#include "platform/channels/value.h"
#include "platform/net/network_interfaces.h"

namespace zorv::host {

class RunDirectory;

// The one port a LAN listener ever uses.
inline constexpr quint16 kLanSharingPort = 12080;

// Codes of LAN sharing: refusals of "startLanSharing" (channel errors) and the "reason" words
// of "getLanStatus". The app acts on the reason words by name, so they are camel case.
namespace lan_codes {
// A method's argument is missing or of the wrong kind.
inline constexpr char kInvalidArguments[] = "lan_invalid_arguments";
// No VPN session is connected (or its connect carried no LAN host token).
inline constexpr char kHostUnavailable[] = "lanHostUnavailable";
// The token is not the one of the connected VPN session.
inline constexpr char kHostTokenMismatch[] = "lan_host_token_mismatch";
// The session names an interface (address, prefix, network) this host does not offer now.
inline constexpr char kInterfaceNotOffered[] = "lan_interface_not_offered";
// The session or the document names a port other than 12080.
inline constexpr char kInvalidPort[] = "lan_invalid_port";
// The document is not a LAN-only document for the session's address.
inline constexpr char kConfigInvalid[] = "lan_config_invalid";
// The listener's core could not start, or something else holds address:12080.
inline constexpr char kStartFailed[] = "listenerStartFailed";
// The listener did not accept within the start limit.
inline constexpr char kStartTimedOut[] = "listenerStartTimedOut";

// Reasons in the status.
inline constexpr char kSessionRevoked[] = "sessionRevoked";        // revoked by the app
inline constexpr char kOwnerDisconnected[] = "ownerDisconnected";  // the VPN session was stopped
inline constexpr char kCoreStopped[] = "coreStopped";              // the VPN core ended on its own
inline constexpr char kHostStopped[] = "hostStopped";  // the VPN session ended in a failure
inline constexpr char kListenerStopped[] = "listenerStopped";  // the listener's core ended
// capabilityReason: no interface can be offered.
inline constexpr char kNoInterface[] = "noVerifiedLanInterface";
}  // namespace lan_codes

// One interface address this host offers for LAN sharing.
struct LanInterfaceOffer {
    std::string id;    // the interface's system name
    std::string name;  // shown to the user: the same name
    std::string address;
    int prefixLength = 0;
    std::string networkId;  // the network the address lies in, "a.b.c.d/prefix"
    std::vector<std::string> hostAddresses;

    // {"id", "name", "address", "prefixLength", "networkId", "hostAddresses"}.
    channels::Value toMap() const;
};

// The offers in a listing: every IPv4 address in 10/8, 172.16/12 or 192.168/16 (with a
// prefix that fits its range) of an interface that is up and not loopback, ordered by
// interface name, then address. hostAddresses, the same on every offer, holds every address
// of the up, non-loopback interfaces except loopback and link-local ones (those are blocked
// by range anyway, and a scoped address is no plain literal).
std::vector<LanInterfaceOffer> offeredLanInterfaces(
    const std::vector<net::NetworkInterface>& interfaces);

// The native side of LAN sharing: a second core that runs the app's LAN-only document (a SOCKS
// listener on one offered interface address, port 12080) for as long as the VPN session it was
// derived from stays connected. At most one listener runs; a newer start replaces it.
//
// Status ("getLanStatus") as the app reads it: "supported" while some interface is offered
// (else "capabilityReason" = "noVerifiedLanInterface"), "firewall" "notApplicable" (this host
// opens no firewall), and for the last session:
//
//   situation                         state      revoked  reason              address, port
//   nothing started yet               off        false    -                   -
//   core starting                     starting   false    -                   yes
//   listener accepts                  listening  false    -                   yes
//   start failed                      error      false    listenerStart...    -
//   the listener's core ended         error      false    listenerStopped     -
//   revoked by the app                off        true     sessionRevoked      -
//   VPN session stopped or replaced   off        true     ownerDisconnected   -
//   VPN core ended on its own         off        false    coreStopped         -
//   VPN session ended by a failure    off        false    hostStopped         -
//
// Only a stopped VPN session counts as revoked by the owner ("ownerDisconnected"); after a
// failure the app keeps its choice and starts again with the next connection either way.
//
// Main thread only. Never logs the documents or the credentials in them: codes only, and the
// core's own output is not kept.
class LanSharingHost : public QObject {
    Q_OBJECT

public:
    using Owner = ProxySession::LanOwner;
    using InterfaceSource = std::function<std::vector<LanInterfaceOffer>()>;
    using OwnerSource = std::function<std::optional<Owner>()>;
    using StartDone = std::function<void(std::optional<std::string> failure)>;

    struct Options {
        QString v2ray = QStringLiteral("/usr/bin/v2ray");
        QString workDir;  // where each listener's document goes; empty: a private temporary one
        int readyLimitMs = 10000;
    };

    // The system's interfaces (getifaddrs) through offeredLanInterfaces.
    static InterfaceSource systemInterfaces();

    LanSharingHost(Options options, InterfaceSource interfaces, OwnerSource owner,
                   QObject* parent = nullptr);
    // A listener still running is killed here.
    ~LanSharingHost() override;
    LanSharingHost(const LanSharingHost&) = delete;
    LanSharingHost& operator=(const LanSharingHost&) = delete;

    channels::Value status() const;
    channels::Value interfaces() const;

    // "startLanSharing" {"session", "configJson", "configWithoutLanJson", "hostToken"}. Refuses
    // with a CodedError (lan_codes, or "core_unsupported_node") before anything starts;
    // otherwise `done` runs once the listener accepts (nothing) or with the code that ended
    // the start (a start failure, or the reason it was stopped before it came up).
    void start(const channels::Value& arguments, StartDone done);
    // "revokeLanSession": stops the listener of that session; any other id is a no-op.
    void revoke(const std::string& sessionId);
    // Every status of the VPN session: a listener whose owner is no longer the connected run
    // stops, with the reason read from that status.
    void vpnStatusChanged(const channels::Value& vpnStatus);

    // The running listener core's process id, 0 when none runs (for tests).
    qint64 corePid() const;

private:
    struct Listener;
    using ListenerPtr = std::shared_ptr<Listener>;
    struct Report {
        std::string state = "off";
        bool revoked = false;
        std::optional<std::string> sessionId;
        std::optional<std::string> reason;
        std::optional<std::string> address;
    };

    void launch(const ListenerPtr& listener);
    void onReady(const ListenerPtr& listener);
    void endListener(const ListenerPtr& listener, Report report);
    void onCoreStopped();
    QString workRoot();

    Options options_;
    InterfaceSource interfaces_;
    OwnerSource owner_;
    ListenerPtr current_;
    Report report_;
    int stoppingCores_ = 0;
    // Without a work directory the listeners go in one of the host's own under the temporary one.
    std::unique_ptr<RunDirectory> ownWorkRoot_;
};

}  // namespace zorv::host
