#pragma once

#include <string>
#include <vector>

namespace zorv::host::account {

// The loopback test nodes the demo subscription points at: one server per protocol, with the
// credentials those servers are started with. Demo-only values.
struct LoopbackNodes {
    std::string host = "127.0.0.1";
    int shadowsocksPort = 18388;
    std::string shadowsocksMethod = "chacha20-ietf-poly1305";
    std::string shadowsocksPassword = "zorv-demo-ss";
    int vmessPort = 18443;
    std::string vmessUuid = "6f1c3c5e-7d3a-4a8e-9a52-0d6e8c1b2f40";
    int vlessPort = 18444;
    std::string vlessUuid = "2b7e9d14-5c61-4f0a-8d3e-7a9c0b1e6f25";
    int trojanPort = 18445;
    std::string trojanPassword = "zorv-demo-trojan";
    std::string trojanServerName = "localhost";
};

// One share link per node, in this order: "ss://", "vmess://", "vless://", "trojan://". Fails
// with CodedError "account_service_invalid_node" when the host, the vless id or the trojan
// password holds a character that a link would have to escape.
std::vector<std::string> loopbackShareLinks(const LoopbackNodes& nodes);

// The subscription text the service serves: base64 (standard alphabet, padded) of the links
// joined by line feeds.
std::string subscriptionPayload(const std::vector<std::string>& links);

// Non-empty and only letters, digits and "-._~".
bool isUnreservedText(const std::string& text);

// Standard base64 with padding, and the URL-safe alphabet without padding.
std::string base64(const std::string& bytes);
std::string base64UrlNoPadding(const std::string& bytes);

}  // namespace zorv::host::account
