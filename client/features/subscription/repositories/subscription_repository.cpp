#include "client/features/subscription/repositories/subscription_repository.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "client/features/subscription/repositories/subscription_parser.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"

namespace zorv::subscription {

namespace sl = share_link;

namespace {

// A run of fewer lines costs more in starting a thread than it saves.
constexpr std::size_t kLinesPerRun = 1024;
constexpr std::size_t kMaxRuns = 8;
// Likewise for decoding a body: groups of four base64 characters a thread must have at least.
constexpr std::size_t kGroupsPerPiece = 16 * 1024;

constexpr std::string_view kShadowsocksScheme = "ss://";
constexpr std::string_view kVmessScheme = "vmess://";
constexpr std::string_view kVlessScheme = "vless://";
constexpr std::string_view kTrojanScheme = "trojan://";

// The cores this process may run on: its affinity mask where the system keeps one (a container
// or taskset may allow fewer than the machine has, and more threads than cores only cost), else
// the machine's count.
std::size_t usableCores() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    }
#endif
    return std::max(1U, std::thread::hardware_concurrency());
}

// Calls work(0) to work(count - 1) side by side, work(0) on this thread and each other on a
// thread of its own (on this one as well when no thread can be had), and returns once all have
// returned; the first failure is then thrown again.
void sideBySide(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::future<void>> others;
    others.reserve(count);
    std::size_t started = 1;
    for (; started < count; ++started) {
        try {
            others.push_back(std::async(std::launch::async, work, started));
        } catch (const std::system_error&) {
            break;
        }
    }
    // Every call is waited for before a failure of one leaves this function.
    std::exception_ptr failure;
    const auto call = [&](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    if (count > 0) call(0);
    for (std::size_t i = started; i < count; ++i) call(i);
    for (auto& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// The bytes of a body that is base64 (read as if padded first), not yet checked for UTF-8. The
// whole groups of a long body are decoded in pieces side by side.
std::optional<std::string> decodeBody(std::string_view text) {
    const auto padded = sl::splitPaddedBase64(text);
    if (!padded) return std::nullopt;
    const std::size_t groups = padded->data.size() / 4;
    std::optional<std::string> last = sl::decodeBase64Data(padded->data.substr(groups * 4), padded->padding);
    if (!last) return std::nullopt;
    std::string bytes(groups * 3 + last->size(), '\0');
    std::copy(last->begin(), last->end(), bytes.begin() + static_cast<std::ptrdiff_t>(groups * 3));

    const std::size_t cores = usableCores();
    const std::size_t pieces = std::max<std::size_t>(1, std::min({groups / kGroupsPerPiece, cores, kMaxRuns}));
    const std::size_t perPiece = (groups + pieces - 1) / pieces;
    std::atomic<bool> refused{false};
    sideBySide(pieces, [&](std::size_t i) {
        const std::size_t first = std::min(groups, i * perPiece);
        const std::size_t end = std::min(groups, first + perPiece);
        if (!sl::decodeBase64Groups(padded->data.substr(first * 4, (end - first) * 4), bytes.data() + first * 3)) {
            refused = true;
        }
    });
    if (refused) return std::nullopt;
    return bytes;
}

// Line feeds plus one. memchr jumps over a whole link at a time where a byte loop would not.
std::size_t lineCount(std::string_view text) {
    std::size_t lines = 1;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(found) + 1;
    }
    return lines;
}

std::string hostPortLabel(const std::string& address, std::int64_t port) {
    return address + ":" + std::to_string(port);
}

// A vmess member that may be of any JSON kind and counts only when its text form is an
// integer: a JSON integer, or a text holding one. A decimal (8443.0) never is.
std::int64_t integerMember(const json::Value& object, std::string_view key, std::int64_t fallback) {
    const json::Value* value = json::find(object, key);
    if (value == nullptr) return fallback;
    std::optional<std::int64_t> parsed;
    if (value->is_string()) {
        parsed = sl::parseInteger(value->get_ref<const std::string&>());
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
        parsed = value->get<std::int64_t>();
    } else if (value->is_number_unsigned()) {
        parsed = sl::parseInteger(std::to_string(value->get<std::uint64_t>()));
    }
    return parsed.value_or(fallback);
}

// The value of the last parameter named `name`, moved out of the link: each name is asked for
// once, and the link is dropped afterwards.
std::optional<std::string> paramOf(sl::ShareUri& uri, std::string_view name) {
    for (auto it = uri.query.rbegin(); it != uri.query.rend(); ++it) {
        if (it->first == name) return std::move(it->second);
    }
    return std::nullopt;
}

}  // namespace

NodeList SubscriptionRepository::parse(std::string_view body) {
    // Base64 of the whole list when the trimmed body decodes, padded, as strict base64 of
    // UTF-8; else the body as received.
    if (const std::optional<std::string> decoded = decodeBody(sl::trimSpace(body))) {
        if (NodeList nodes = parseText(*decoded, true)) return nodes;
    }
    return parseText(body, false);
}

NodeList SubscriptionRepository::parseText(std::string_view text, bool decoded) {
    // A long list is read in runs of whole lines side by side, and the runs' nodes are joined in
    // line order: the links do not depend on one another, and a list of thousands would
    // otherwise hold the caller for as many link readings in a row.
    const std::vector<std::string_view> runs = splitIntoRuns(text);
    std::vector<std::shared_ptr<std::vector<ProxyNode>>> blocks(runs.size());
    // A decoded body counts only when it is UTF-8 as a whole. Each run begins just after a line
    // feed, which no multi-byte character contains, so the whole is valid exactly when every run
    // is, and each run is checked by the thread that reads it.
    std::atomic<bool> notUtf8{false};
    sideBySide(runs.size(), [&](std::size_t i) {
        if (decoded && !sl::isValidUtf8Text(runs[i])) {
            notUtf8 = true;
            return;
        }
        // Node texts must be UTF-8; a line that is not cannot be read. A line cut from a checked
        // body at a line feed and trimmed by whole characters stays valid.
        blocks[i] = parseRun(runs[i], !decoded);
    });
    if (notUtf8) return nullptr;

    std::size_t count = 0;
    for (const auto& block : blocks) count += block->size();
    std::vector<ProxyNodePtr> nodes;
    nodes.reserve(count);
    for (const auto& block : blocks) {
        for (const ProxyNode& node : *block) nodes.emplace_back(block, &node);
    }
    return std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
}

std::vector<std::string_view> SubscriptionRepository::splitIntoRuns(std::string_view text) {
    const std::size_t lines = lineCount(text);
    const std::size_t cores = usableCores();
    const std::size_t wanted = std::min({lines / kLinesPerRun, cores, kMaxRuns});
    std::vector<std::string_view> runs;
    runs.reserve(std::max<std::size_t>(wanted, 1));
    // Runs of about the same size in bytes, each ending just after a line feed (the last at
    // the end of the text).
    const std::size_t target = wanted > 1 ? text.size() / wanted : text.size();
    while (runs.size() + 1 < wanted && text.size() > target) {
        const std::size_t newline = text.find('\n', target);
        if (newline == std::string_view::npos) break;
        runs.push_back(text.substr(0, newline + 1));
        text.remove_prefix(newline + 1);
    }
    runs.push_back(text);
    return runs;
}

std::shared_ptr<std::vector<ProxyNode>> SubscriptionRepository::parseRun(std::string_view text,
                                                                        bool checkLines) {
    // The nodes of one run live in one block that each node's pointer shares: a body of
    // thousands of links then costs an allocation per run instead of one per node, and freeing
    // the list frees the blocks. A node kept after its list is dropped keeps its block.
    const std::size_t lines = lineCount(text);
    auto block = std::make_shared<std::vector<ProxyNode>>();
    block->reserve(lines);
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view piece = sl::trimSpace(text.substr(0, newline));
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (piece.empty() || (checkLines && !sl::isValidUtf8Text(piece))) continue;
        // Never beyond the reserved size: the nodes must not move once pointed at.
        if (auto fields = parseLine(piece)) block->emplace_back(std::move(*fields));
    }
    return block;
}

std::optional<ProxyNode::Fields> SubscriptionRepository::parseLine(std::string_view line) {
    // Initialised straight from the reader's result: the fields are not moved on the way.
    std::optional<ProxyNode::Fields> node =
        line.starts_with(kShadowsocksScheme) ? parseShadowsocks(line.substr(kShadowsocksScheme.size()))
        : line.starts_with(kVmessScheme)     ? parseVmess(line.substr(kVmessScheme.size()))
        : line.starts_with(kVlessScheme)     ? parseVless(line)
        : line.starts_with(kTrojanScheme)    ? parseTrojan(line)
                                             : std::nullopt;
    // The address becomes the node's key, the core's server field and a DNS question; a
    // control byte (a NUL above all) in it would mean different hosts to each of them.
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; };
    if (node && std::any_of(node->address.begin(), node->address.end(), isControl)) {
        return std::nullopt;
    }
    return node;
}

std::optional<std::pair<std::string, std::int64_t>> SubscriptionRepository::parseHostPort(
    std::string_view text) {
    std::string_view host;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    const auto port = sl::parseInteger(portText);
    if (!port) return std::nullopt;
    return std::pair{std::string(host), *port};
}

bool SubscriptionRepository::isFlagSet(const json::Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    if (value.is_number_float()) return value.get<double>() == 1.0;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text == "1" || text == "true";
    }
    return false;
}

std::optional<ProxyNode::Fields> SubscriptionRepository::parseShadowsocks(std::string_view rest) {
    std::string label;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto decoded = sl::percentDecode(rest.substr(hash + 1), false);
        if (!decoded) return std::nullopt;
        label = std::move(*decoded);
        rest = rest.substr(0, hash);
    }

    std::string credentials;
    std::string hostPortText;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        // SIP002: base64 of "method:password", then the server in clear.
        auto decoded = sl::decodePaddedBase64Text(rest.substr(0, at));
        if (!decoded) return std::nullopt;
        credentials = std::move(*decoded);
        hostPortText = std::string(rest.substr(at + 1));
    } else {
        // Legacy: base64 of "method:password@host:port".
        auto decoded = sl::decodePaddedBase64Text(rest);
        if (!decoded) return std::nullopt;
        const auto at2 = decoded->rfind('@');
        if (at2 == std::string::npos) return std::nullopt;
        credentials = decoded->substr(0, at2);
        hostPortText = decoded->substr(at2 + 1);
    }

    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto hostPort = parseHostPort(hostPortText);
    if (!hostPort) return std::nullopt;

    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::shadowsocks;
    f.address = std::move(hostPort->first);
    f.port = hostPort->second;
    f.label = label.empty() ? hostPortLabel(f.address, f.port) : std::move(label);
    f.method = credentials.substr(0, colon);
    f.password = credentials.substr(colon + 1);
    return f;
}

std::optional<ProxyNode::Fields> SubscriptionRepository::parseVmess(std::string_view rest) {
    const auto text = sl::decodePaddedBase64Text(rest);
    if (!text) return std::nullopt;
    // Almost every vmess document is one flat object of plain strings and integers: read those
    // directly, and everything else through the full JSON reader.
    if (const auto members = sl::readFlatJsonObject(*text)) return vmessFromMembers(*members);
    try {
        const json::Value doc = json::parse(*text, text->size());
        if (!doc.is_object()) return std::nullopt;
        ProxyNode::Fields f;
        f.protocol = ProxyProtocol::vmess;
        f.address = json::optionalString(doc, "add").value_or(std::string());
        f.port = integerMember(doc, "port", 443);
        const auto label = json::optionalString(doc, "ps");
        f.label = label ? *label : hostPortLabel(f.address, f.port);
        f.network = json::optionalString(doc, "net").value_or("tcp");
        f.tls = json::optionalString(doc, "tls") == "tls";
        f.uuid = json::optionalString(doc, "id");
        f.alterId = integerMember(doc, "aid", 0);
        f.path = json::optionalString(doc, "path");
        f.host = json::optionalString(doc, "host");
        f.sni = json::optionalString(doc, "sni");
        f.fingerprint = json::optionalString(doc, "fp");
        f.alpn = json::optionalString(doc, "alpn");
        f.v6Ip = json::optionalString(doc, "v6_ip");
        const json::Value* overage = json::find(doc, "overage_only");
        f.overageOnly = overage != nullptr && isFlagSet(*overage);
        return f;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

std::optional<ProxyNode::Fields> SubscriptionRepository::vmessFromMembers(
    const std::vector<sl::FlatJsonMember>& members) {
    using Kind = sl::FlatJsonMember::Kind;
    const auto member = [&](std::string_view key) -> const sl::FlatJsonMember* {
        for (const auto& candidate : members) {
            if (candidate.key == key) return &candidate;
        }
        return nullptr;
    };
    // As the full reader's optional text: absent or null is none, any kind but text refuses
    // the whole node.
    bool wrongKind = false;
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* found = member(key);
        if (found == nullptr || found->kind == Kind::null) return std::nullopt;
        if (found->kind != Kind::string) {
            wrongKind = true;
            return std::nullopt;
        }
        return std::string(found->text);
    };
    // As integerMember: a text or an integer holding a 64-bit integer, else the fallback.
    const auto integer = [&](std::string_view key, std::int64_t fallback) {
        const auto* found = member(key);
        if (found == nullptr || (found->kind != Kind::string && found->kind != Kind::integer)) return fallback;
        return sl::parseInteger(found->text).value_or(fallback);
    };

    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::vmess;
    f.address = text("add").value_or(std::string());
    f.port = integer("port", 443);
    auto label = text("ps");
    f.label = label ? std::move(*label) : hostPortLabel(f.address, f.port);
    f.network = text("net").value_or("tcp");
    f.tls = text("tls") == "tls";
    f.uuid = text("id");
    f.alterId = integer("aid", 0);
    f.path = text("path");
    f.host = text("host");
    f.sni = text("sni");
    f.fingerprint = text("fp");
    f.alpn = text("alpn");
    f.v6Ip = text("v6_ip");
    if (const auto* overage = member("overage_only")) {
        // As isFlagSet: true, the integer 1, or the texts "1" and "true".
        f.overageOnly = (overage->kind == Kind::boolean && overage->text == "true") ||
                        (overage->kind == Kind::integer && overage->text == "1") ||
                        (overage->kind == Kind::string && (overage->text == "1" || overage->text == "true"));
    }
    if (wrongKind) return std::nullopt;
    return f;
}

std::optional<ProxyNode::Fields> SubscriptionRepository::parseVless(std::string_view link) {
    auto uri = sl::parseShareUri(link);
    if (!uri) return std::nullopt;
    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::vless;
    f.uuid = std::move(uri->userInfo);
    f.address = std::move(uri->host);
    f.port = uri->port.value_or(0);
    f.label = uri->fragment.empty() ? hostPortLabel(f.address, f.port) : std::move(uri->fragment);
    const auto security = paramOf(*uri, "security");
    f.tls = security == "tls" || security == "reality";
    f.reality = security == "reality";
    f.network = paramOf(*uri, "type").value_or("tcp");
    f.path = paramOf(*uri, "path");
    if (!f.path) f.path = paramOf(*uri, "serviceName");
    f.host = paramOf(*uri, "host");
    f.flow = paramOf(*uri, "flow");
    f.sni = paramOf(*uri, "sni");
    f.fingerprint = paramOf(*uri, "fp");
    f.alpn = paramOf(*uri, "alpn");
    f.realityPublicKey = paramOf(*uri, "pbk");
    f.realityShortId = paramOf(*uri, "sid");
    f.v6Ip = paramOf(*uri, "v6_ip");
    const auto overage = paramOf(*uri, "overage_only");
    f.overageOnly = overage && isFlagSet(json::Value(*overage));
    return f;
}

std::optional<ProxyNode::Fields> SubscriptionRepository::parseTrojan(std::string_view link) {
    auto uri = sl::parseShareUri(link);
    if (!uri) return std::nullopt;
    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::trojan;
    f.password = std::move(uri->userInfo);
    f.address = std::move(uri->host);
    f.port = uri->port.value_or(0);
    f.label = uri->fragment.empty() ? hostPortLabel(f.address, f.port) : std::move(uri->fragment);
    f.tls = true;
    f.network = paramOf(*uri, "type").value_or("tcp");
    f.path = paramOf(*uri, "path");
    f.host = paramOf(*uri, "host");
    f.sni = paramOf(*uri, "sni");
    f.fingerprint = paramOf(*uri, "fp");
    f.alpn = paramOf(*uri, "alpn");
    f.v6Ip = paramOf(*uri, "v6_ip");
    return f;
}

}  // namespace zorv::subscription
