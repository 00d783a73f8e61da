/*
 * Runs a separate core that offers a SOCKS listener on one private LAN address for as long as the
 * VPN session that owns it lasts. start() checks the whole request against the current owner, the
 * offered interfaces and the document, and throws before anything changes; an accepted request
 * becomes current_ and is launched from the event loop. All endings (failure, exit, revoke,
 * replacement, owner gone) meet in endListener(), which stores the report, answers a waiting start
 * and stops the core. Because every listener uses the same port, a new core is launched only when
 * stoppingCores_ is back to zero.
 */
#include "host/vpn/lan_sharing_host.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <set>

#include "core/uuid.h"
#include "host/vpn/core_document.h"
#include "host/vpn/core_process.h"
#include "host/vpn/run_directory.h"
#include "host/vpn/vpn_host_codes.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_parse.h"
#include "platform/net/ipv4_mapped.h"

namespace zorv::host {

namespace {

using channels::Value;

// Far above any LAN-only document (a few kilobytes).
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
// The app's session ids are 32 base64url characters; anything much longer is not one.
constexpr std::size_t kMaxSessionIdLength = 128;

// Throws out of the check that calls it, so code after a refused test can rely on the test having
// held.
[[noreturn]] void refuse(const char* code) {
    std::fprintf(stderr, "[LanHost] start_refused %s\n", code);
    throw CodedError(code);
}

// The smallest prefix of the private range `address` lies in; nothing outside them.
std::optional<int> privateRangePrefix(const net::IpAddress& address) {
    if (!address.isV4()) return std::nullopt;
    const auto& b = address.bytes();
    if (b[0] == 10) return 8;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 12;
    if (b[0] == 192 && b[1] == 168) return 16;
    return std::nullopt;
}

std::string networkOf(const net::IpAddress& address, int prefix) {
    const auto& b = address.bytes();
    std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    value &= mask;
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
           std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff) + "/" +
           std::to_string(prefix);
}

// The returned reference points into map and lives only as long as it does. A missing key refuses
// the whole request.
const Value& member(const Value& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) refuse(lan_codes::kInvalidArguments);
    return *it;
}

std::string text(const Value& map, const char* key) {
    const Value& value = member(map, key);
    if (!value.is_string()) refuse(lan_codes::kInvalidArguments);
    return value.get<std::string>();
}

std::int64_t integer(const Value& map, const char* key) {
    const Value& value = member(map, key);
    // A number written with a fraction, such as 12080.0, is a float to the JSON library and is
    // refused too.
    if (!value.is_number_integer()) refuse(lan_codes::kInvalidArguments);
    return value.get<std::int64_t>();
}

bool validSessionId(const std::string& id) {
    if (id.empty() || id.size() > kMaxSessionIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// The session map as the app sends it.
struct SessionRequest {
    std::string id;
    std::string interfaceId;
    std::string address;
    std::int64_t prefixLength = 0;
    std::string networkId;
    std::int64_t port = 0;
};

SessionRequest readSession(const Value& arguments) {
    const Value& map = member(arguments, "session");
    if (!map.is_object()) refuse(lan_codes::kInvalidArguments);
    SessionRequest session;
    session.id = text(map, "id");
    session.interfaceId = text(map, "interfaceId");
    // The listener binds, and the status names, the plain IPv4 form of a mapped address.
    session.address = net::withoutIpv4Mapping(text(map, "address"));
    session.prefixLength = integer(map, "prefixLength");
    session.networkId = text(map, "networkId");
    session.port = integer(map, "port");
    if (!validSessionId(session.id)) refuse(lan_codes::kInvalidArguments);
    return session;
}

// The LAN-only document: one SOCKS inbound on the session's address and port 12080, and
// outbounds the core can run. Routing and credentials are the app's; they pass unchanged.
void checkDocument(const std::string& document, const std::string& address) {
    Value root;
    try {
        root = json::parse(document, kMaxDocumentBytes);
    } catch (const json::JsonError&) {
        refuse(lan_codes::kConfigInvalid);
    }
    if (!root.is_object()) refuse(lan_codes::kConfigInvalid);
    const auto inbounds = root.find("inbounds");
    const auto outbounds = root.find("outbounds");
    // Exactly one inbound, because a second one would open a listener that none of the checks
    // below looks at.
    if (inbounds == root.end() || !inbounds->is_array() || inbounds->size() != 1 ||
        outbounds == root.end() || !outbounds->is_array() || outbounds->empty())
        refuse(lan_codes::kConfigInvalid);
    const Value& inbound = inbounds->front();
    // value() throws on anything but an object, hence the order. A missing key falls back to null,
    // which equals neither "socks" nor the address and is refused as well.
    if (!inbound.is_object() || inbound.value("protocol", Value()) != "socks" ||
        inbound.value("listen", Value()) != address)
        refuse(lan_codes::kConfigInvalid);
    const auto port = inbound.find("port");
    if (port == inbound.end() || !port->is_number_integer()) refuse(lan_codes::kConfigInvalid);
    // An integer port other than the fixed one gets its own code, while a missing or non-integer
    // port counts as a broken document.
    if (port->get<std::int64_t>() != kLanSharingPort) refuse(lan_codes::kInvalidPort);
    for (const Value& outbound : *outbounds) {
        if (!outbound.is_object()) refuse(lan_codes::kConfigInvalid);
        try {
            checkRunnableOutbound(outbound);
        } catch (const CodedError& refused) {
            // Whatever the outbound check objected to, the app sees this one code.
            refuse(vpn_codes::kUnsupportedNode);
        }
    }
}

bool writePrivateFile(const QString& path, const std::string& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Done while the file is still empty, so that the owner-only mode comes before the credentials
    // in the content.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const qint64 size = static_cast<qint64>(content.size());
    const bool written = file.write(content.data(), size) == size;
    file.close();
    // close() flushes buffered data, so a full disk may show only in the error state after it,
    // even though write() took every byte.
    return written && file.error() == QFileDevice::NoError;
}

}  // namespace

// ------------------------------------------------------------------------------ interfaces

Value LanInterfaceOffer::toMap() const {
    Value map = Value::object();
    map["id"] = id;
    map["name"] = name;
    map["address"] = address;
    map["prefixLength"] = prefixLength;
    map["networkId"] = networkId;
    map["hostAddresses"] = hostAddresses;
    return map;
}

// Works in two passes. The first gathers the host's addresses over all running interfaces, IPv6
// and public ones included; the second picks the private IPv4 addresses that can be offered and
// gives each of them that complete list.
std::vector<LanInterfaceOffer> offeredLanInterfaces(
    const std::vector<net::NetworkInterface>& interfaces) {
    std::vector<std::string> hostAddresses;
    std::set<std::string> seen;
    for (const auto& interface : interfaces) {
        if (!interface.up || interface.loopback) continue;
        for (const auto& entry : interface.addresses) {
            const net::IpAddress plain = net::withoutIpv4Mapping(entry.address);
            if (plain.isLoopback() || plain.isLinkLocal()) continue;
            std::string address = plain.toString();
            // The set only filters duplicates; the vector keeps the order in which the addresses
            // were found.
            if (seen.insert(address).second) hostAddresses.push_back(std::move(address));
        }
    }

    struct Candidate {
        LanInterfaceOffer offer;
        std::uint32_t order = 0;
    };
    std::vector<Candidate> candidates;
    for (const auto& interface : interfaces) {
        if (!interface.up || interface.loopback || interface.name.empty()) continue;
        for (const auto& entry : interface.addresses) {
            const net::IpAddress address = net::withoutIpv4Mapping(entry.address);
            // A mapped address's prefix counts the 96 bits of the mapping too.
            const int prefix = entry.prefixLength - (address == entry.address ? 0 : 96);
            const auto smallest = privateRangePrefix(address);
            if (!smallest || prefix < *smallest || prefix > 32) continue;
            Candidate candidate;
            candidate.offer.id = interface.name;
            candidate.offer.name = interface.name;
            candidate.offer.address = address.toString();
            candidate.offer.prefixLength = prefix;
            candidate.offer.networkId = networkOf(address, prefix);
            candidate.offer.hostAddresses = hostAddresses;
            const auto& b = address.bytes();
            candidate.order = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
            candidates.push_back(std::move(candidate));
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         // Name, then address, then prefix: the offers keep their order however
                         // the system lists its interfaces.
                         if (a.offer.id != b.offer.id) return a.offer.id < b.offer.id;
                         if (a.order != b.order) return a.order < b.order;
                         return a.offer.prefixLength < b.offer.prefixLength;
                     });
    std::vector<LanInterfaceOffer> offers;
    offers.reserve(candidates.size());
    for (auto& candidate : candidates) offers.push_back(std::move(candidate.offer));
    return offers;
}

LanSharingHost::InterfaceSource LanSharingHost::systemInterfaces() {
    // The source is held by a shared_ptr because std::function needs a callable that can be
    // copied; all copies use the same source.
    return [source = std::shared_ptr<net::NetworkInterfaceSource>(
                net::NetworkInterfaceSource::create())]() -> std::vector<LanInterfaceOffer> {
        try {
            return offeredLanInterfaces(source->list());
        } catch (const std::exception&) {
            // A failed listing is treated like a host without interfaces: status() then reports
            // sharing as unsupported and start() refuses the request.
            std::fprintf(stderr, "[LanHost] interface_list_failed\n");
            return {};
        }
    };
}

// ------------------------------------------------------------------------------ the host

struct LanSharingHost::Listener {
    std::string sessionId;
    std::string address;
    // The owner as it was at the start. Comparing it with owner_() later tells whether that VPN
    // session is still the one running.
    Owner owner;
    // Holds the text only until launch() has written it to the run directory.
    std::string document;
    // The core's document and files, removed once the core is stopped.
    std::shared_ptr<RunDirectory> dir;
    CoreProcess* core = nullptr;  // a child of the host; deleted once stopped
    StartDone done;               // the start's reply, until it is given
    bool ready = false;
    // Set once and never cleared. Calls that were already queued for this listener test it and do
    // nothing.
    bool ended = false;
};

LanSharingHost::LanSharingHost(Options options, InterfaceSource interfaces, OwnerSource owner,
                               QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      interfaces_(std::move(interfaces)),
      owner_(std::move(owner)) {}

LanSharingHost::~LanSharingHost() {
    // A start still waiting for its reply answers nothing (the reply itself reports that it was
    // dropped).
    if (current_) {
        current_->done = nullptr;
        current_->ended = true;
    }
    // The cores go first, then their files: a listener's document names its credentials.
    for (CoreProcess* core : findChildren<CoreProcess*>(Qt::FindDirectChildrenOnly)) delete core;
    if (current_) {
        current_->core = nullptr;
        current_->dir.reset();
    }
    ownWorkRoot_.reset();
}

Value LanSharingHost::status() const {
    // Asked anew on each call, so support follows interfaces that come and go.
    const bool supported = !interfaces_().empty();
    Value map = Value::object();
    map["supported"] = supported;
    map["revoked"] = report_.revoked;
    map["state"] = report_.state;
    map["firewall"] = "notApplicable";
    if (report_.sessionId) map["sessionId"] = *report_.sessionId;
    if (report_.reason) map["reason"] = *report_.reason;
    if (!supported) map["capabilityReason"] = lan_codes::kNoInterface;
    // Only a start sets the address in the report, so address and port are shown while starting or
    // listening and disappear with the report of any ending.
    if (report_.address) {
        map["address"] = *report_.address;
        map["port"] = kLanSharingPort;
    }
    return map;
}

Value LanSharingHost::interfaces() const {
    Value list = Value::array();
    for (const auto& offer : interfaces_()) list.push_back(offer.toMap());
    return list;
}

qint64 LanSharingHost::corePid() const {
    return current_ && current_->core ? current_->core->pid() : 0;
}

// A refusal is thrown from inside the call and done is then never used. Once all checks have
// passed, done is kept and gets one reply later: nothing for success, or the code that ended the
// listener.
void LanSharingHost::start(const Value& arguments, StartDone done) {
    if (!arguments.is_object()) refuse(lan_codes::kInvalidArguments);
    const SessionRequest session = readSession(arguments);
    std::string document = text(arguments, "configJson");
    // The running document without LAN sharing: this host's VPN core keeps its own copy, so
    // it is only checked for its kind.
    (void)text(arguments, "configWithoutLanJson");
    const std::string hostToken = text(arguments, "hostToken");

    const std::optional<Owner> owner = owner_();
    if (!owner) refuse(lan_codes::kHostUnavailable);
    if (hostToken != owner->hostToken) refuse(lan_codes::kHostTokenMismatch);
    if (session.port != kLanSharingPort) refuse(lan_codes::kInvalidPort);
    const auto offers = interfaces_();
    // All four values must match one current offer. If the network changed after the app read the
    // list, say from prefix 24 to 16, the request is refused.
    const bool offered = std::any_of(offers.begin(), offers.end(), [&](const auto& offer) {
        return offer.id == session.interfaceId && offer.address == session.address &&
               offer.prefixLength == session.prefixLength && offer.networkId == session.networkId;
    });
    if (!offered) refuse(lan_codes::kInterfaceNotOffered);
    // The last check, placed before the running listener is touched, so a refused request leaves
    // that listener as it was.
    checkDocument(document, session.address);

    // A newer start replaces whatever runs, whichever session it belongs to.
    if (current_) {
        Report replaced;
        replaced.revoked = true;
        replaced.sessionId = current_->sessionId;
        replaced.reason = lan_codes::kSessionRevoked;
        // This report is soon overwritten by the "starting" one below, but its reason still
        // answers the old listener's start if that was waiting. It also adds to stoppingCores_
        // when the old core needs time to end.
        endListener(current_, std::move(replaced));
    }
    auto listener = std::make_shared<Listener>();
    listener->sessionId = session.id;
    listener->address = session.address;
    listener->owner = *owner;
    listener->document = std::move(document);
    listener->done = std::move(done);
    current_ = listener;
    // A fresh report clears the reason and the revoked mark left by the listener before.
    report_ = Report{};
    report_.state = "starting";
    report_.sessionId = session.id;
    report_.address = session.address;
    std::fprintf(stderr, "[LanHost] starting\n");
    // The new listener starts once no earlier core holds the port; never inside the call.
    if (stoppingCores_ == 0) {
        // With a core still stopping nothing is queued here; onCoreStopped() launches current_
        // when the last one is gone.
        QTimer::singleShot(0, this, [this, listener] { launch(listener); });
    }
}

void LanSharingHost::launch(const ListenerPtr& listener) {
    // Time passes between queueing and this call, so the listener may have been ended or replaced.
    // One that already has a core is not given a second.
    if (listener->ended || listener->core || listener != current_) return;
    // For failures before a core exists. endListener() then has nothing to stop and releases the
    // run directory when it returns.
    const auto fail = [this, &listener](const char* code) {
        std::fprintf(stderr, "[LanHost] start_failed %s\n", code);
        Report failed;
        failed.state = "error";
        failed.sessionId = listener->sessionId;
        failed.reason = code;
        endListener(listener, std::move(failed));
    };
    const QString root = workRoot();
    if (!root.isEmpty() && QDir().mkpath(root)) {
        listener->dir = RunDirectory::create(QDir(root).filePath(
            QLatin1String(kLanRunPrefix) + QString::fromStdString(sentrel::randomUuidText())));
    }
    const QString dir = listener->dir ? listener->dir->path() : QString();
    const QString documentPath = QDir(dir).filePath(QStringLiteral("config.json"));
    // Without a run directory nothing is written, since documentPath would not lie inside one of
    // ours.
    const bool written = listener->dir && writePrivateFile(documentPath, listener->document);
    // Only the core's own copy of the credentials stays, for as long as it runs.
    listener->document.clear();
    listener->document.shrink_to_fit();
    // Tested only after the text was cleared, so the credentials leave memory on failure too.
    if (!written) return fail(lan_codes::kStartFailed);
    const QString address = QString::fromStdString(listener->address);
    // Someone else on the port would make the readiness check lie.
    if (CoreProcess::portAccepts(address, kLanSharingPort)) return fail(lan_codes::kStartFailed);

    CoreProcess::Options core;
    core.program = options_.v2ray;
    core.arguments = {QStringLiteral("-config"), documentPath};
    core.workingDirectory = dir;
    core.environment = QProcessEnvironment::systemEnvironment();
    // V2Ray looks for its asset files in the directory named here, which is the run directory and
    // not a shared location.
    core.environment.insert(QStringLiteral("V2RAY_LOCATION_ASSET"), dir);
    core.listenerPorts = {kLanSharingPort};
    core.listenerAddress = address;
    core.readyLimitMs = options_.readyLimitMs;
    CoreProcess::Callbacks callbacks;
    // The callbacks keep the listener alive through its shared pointer, while the listener holds
    // only a plain pointer to the core. No ownership cycle arises, and stop() releases the
    // callbacks.
    callbacks.ready = [this, listener] { onReady(listener); };
    callbacks.failed = [this, listener](const char* code) {
        // Compared as text, not by pointer. A missing program and an early exit both become
        // kStartFailed.
        const char* mapped = std::string_view(code) == vpn_codes::kStartTimeout
                                 ? lan_codes::kStartTimedOut
                                 : lan_codes::kStartFailed;
        std::fprintf(stderr, "[LanHost] start_failed %s\n", mapped);
        Report failed;
        failed.state = "error";
        failed.sessionId = listener->sessionId;
        failed.reason = mapped;
        // A core that missed the time limit is still running at this point; endListener() stops
        // it.
        endListener(listener, std::move(failed));
    };
    callbacks.exited = [this, listener] {
        std::fprintf(stderr, "[LanHost] listener_exited\n");
        Report exited;
        exited.state = "error";
        exited.sessionId = listener->sessionId;
        exited.reason = lan_codes::kListenerStopped;
        endListener(listener, std::move(exited));
    };
    listener->core = new CoreProcess(std::move(core), std::move(callbacks), this);
    listener->core->start();
}

void LanSharingHost::onReady(const ListenerPtr& listener) {
    if (listener->ended) return;
    // The VPN session may have ended while the core came up.
    if (owner_() != std::optional<Owner>(listener->owner)) {
        Report gone;
        gone.revoked = true;
        gone.sessionId = listener->sessionId;
        gone.reason = lan_codes::kOwnerDisconnected;
        endListener(listener, std::move(gone));
        return;
    }
    listener->ready = true;
    // A listener that has not ended is still current_, so report_ is its own and already holds its
    // session and address from start().
    report_.state = "listening";
    std::fprintf(stderr, "[LanHost] listening\n");
    // Emptied before the call, so the reply cannot be given again by an ending that follows, even
    // one caused by the reply itself.
    if (auto done = std::exchange(listener->done, nullptr)) done(std::nullopt);
}

void LanSharingHost::revoke(const std::string& sessionId) {
    // A late revoke for a replaced session carries another id and leaves the newer listener alone.
    if (!current_ || current_->sessionId != sessionId) return;
    Report revoked;
    revoked.revoked = true;
    revoked.sessionId = sessionId;
    revoked.reason = lan_codes::kSessionRevoked;
    endListener(current_, std::move(revoked));
}

void LanSharingHost::vpnStatusChanged(const Value& vpnStatus) {
    // The owner decides whether the listener ends, not the status: updates within the same session
    // change nothing here.
    if (!current_ || owner_() == std::optional<Owner>(current_->owner)) return;
    Report gone;
    gone.sessionId = current_->sessionId;
    const auto code = vpnStatus.find("reasonCode");
    // The status only explains the ending. Reason kCoreExited becomes kCoreStopped, any other
    // non-empty reason becomes kHostStopped, and a status without one counts as the owner having
    // disconnected, marked as revoked.
    if (code != vpnStatus.end() && code->is_string() && !code->get<std::string>().empty()) {
        gone.reason = code->get<std::string>() == vpn_codes::kCoreExited
                          ? lan_codes::kCoreStopped
                          : lan_codes::kHostStopped;
    } else {
        gone.revoked = true;
        gone.reason = lan_codes::kOwnerDisconnected;
    }
    endListener(current_, std::move(gone));
}

void LanSharingHost::endListener(const ListenerPtr& which, Report report) {
    // A copy: `which` may be current_ itself, which is dropped below.
    const ListenerPtr listener = which;
    // The first ending wins; later ones change neither the report nor the reply.
    if (listener->ended) return;
    listener->ended = true;
    listener->document.clear();
    // Copied out first, because report is moved from below while the code is still needed for the
    // reply.
    const std::string code = report.reason.value_or(lan_codes::kStartFailed);
    if (listener == current_) {
        std::fprintf(stderr, "[LanHost] stopped %s\n", code.c_str());
        report_ = std::move(report);
        current_.reset();
    }
    // Answered at once, without waiting for the core's stop grace. Empty if the start was already
    // answered.
    if (auto done = std::exchange(listener->done, nullptr)) done(code);
    // Handed to the stop callback below so that the files stay until the core using them has been
    // reaped.
    std::shared_ptr<RunDirectory> dir = std::move(listener->dir);
    CoreProcess* core = std::exchange(listener->core, nullptr);
    if (!core) return;
    // Counted before stop(), which runs its callback inside the call when the core has already
    // ended; the decrement in onCoreStopped() must find this core counted.
    ++stoppingCores_;
    core->stop([this, core, dir]() mutable {
        // The callback runs from within the core's own finishStop(), so the object cannot be
        // deleted on the spot.
        core->deleteLater();
        dir.reset();
        onCoreStopped();
    });
}

void LanSharingHost::onCoreStopped() {
    // With two cores stopping, the first callback brings the count from 2 to 1 and returns; the
    // second reaches 0 and launches whatever is current then, which is the newest start.
    if (--stoppingCores_ > 0 || !current_) return;
    const ListenerPtr next = current_;
    QTimer::singleShot(0, this, [this, next] { launch(next); });
}

// A configured directory wins. Otherwise one temporary root is made on first use and kept for
// later launches; if that fails the result is empty, launch() reports a failed start, and the next
// launch tries again.
QString LanSharingHost::workRoot() {
    if (!options_.workDir.isEmpty()) return options_.workDir;
    if (!ownWorkRoot_)
        ownWorkRoot_ = RunDirectory::createUnique(QDir::tempPath(), QLatin1String(kLanTempPrefix));
    return ownWorkRoot_ ? ownWorkRoot_->path() : QString();
}

}  // namespace zorv::host
