/*
 * Composes share links for four proxy protocols from one set of node settings and packs link lists
 * into a base64 payload. Each format guards special characters in its own way: Shadowsocks
 * credentials and the VMess JSON are base64-encoded, VLESS and Trojan user parts are checked up
 * front, and labels are percent-encoded. All checks run before the first link is built, so the
 * caller gets the full list or an exception.
 */
#include "host/account_service/share_links.h"

#include <openssl/evp.h>

#include "platform/async/coded_error.h"
#include "platform/json/json_error.h"
#include "platform/json/json_write.h"

namespace zorv::host::account {
namespace {

// Spelled out as ranges, so the locale cannot change which characters count as letters.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Labels travel in the link's fragment, percent-encoded.
std::string percentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps the table index in 0 to 15. A space (0x20) gives "%20".
    for (const unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 443 give
// "[::1]:443".
std::string hostPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool isUnreservedText(const std::string& text) {
    // Empty text is refused because it would leave a link without its user part.
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        if (!isUnreserved(c)) return false;
    }
    return true;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock()
    // appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64UrlNoPadding(const std::string& bytes) {
    // Four bytes encode to eight characters ending in "==", which leaves six here.
    std::string out = base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::vector<std::string> loopbackShareLinks(const LoopbackNodes& n) {
    // Readers take the user part of vless and trojan links as it stands (no percent decoding),
    // so those values must need no escaping.
    bool hostOk = !n.host.empty();
    // The colon is allowed for IPv6 hosts only in the sense that hostPort() then adds brackets; a
    // "/", "@" or "#" would break the link's structure.
    for (const unsigned char c : n.host) hostOk = hostOk && (isUnreserved(c) || c == ':');
    if (!hostOk || !isUnreservedText(n.vlessUuid) || !isUnreservedText(n.trojanPassword))
        throw CodedError("account_service_invalid_node");
    std::vector<std::string> links;
    // Method and password are encoded together, so neither has to pass the unreserved-character
    // check.
    links.push_back("ss://" +
                    base64UrlNoPadding(n.shadowsocksMethod + ":" + n.shadowsocksPassword) + "@" +
                    hostPort(n.host, n.shadowsocksPort) + "#" + percentEncode("Demo Shadowsocks"));

    json::Value vmess = json::Value::object();
    vmess["v"] = "2";
    vmess["ps"] = "Demo VMess";
    // The bare host goes in, without brackets, because the port has a field of its own.
    vmess["add"] = n.host;
    vmess["port"] = n.vmessPort;
    vmess["id"] = n.vmessUuid;
    vmess["aid"] = 0;
    vmess["net"] = "tcp";
    vmess["type"] = "none";
    vmess["tls"] = "";
    links.push_back("vmess://" + base64(json::writeCompact(vmess)));

    links.push_back("vless://" + n.vlessUuid + "@" + hostPort(n.host, n.vlessPort) +
                    "?encryption=none&security=none&type=tcp#" + percentEncode("Demo VLESS"));
    links.push_back("trojan://" + n.trojanPassword + "@" + hostPort(n.host, n.trojanPort) +
                    "?security=tls&type=tcp&sni=" + percentEncode(n.trojanServerName) + "#" +
                    percentEncode("Demo Trojan"));
    return links;
}

std::string subscriptionPayload(const std::vector<std::string>& links) {
    std::string text;
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Newlines separate the links and none follows the last; an empty list gives an empty
        // payload.
        if (i > 0) text.push_back('\n');
        text += links[i];
    }
    return base64(text);
}

}  // namespace zorv::host::account
