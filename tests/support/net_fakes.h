#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/completer.h"
#include "platform/net/network_interfaces.h"
#include "platform/net/system_resolver.h"

namespace zorv::testing {

// A scripted system resolver. Unscripted names fail with name_not_found. A name scripted as
// hanging waits until release() answers it, like a lookup stuck in the system.
class FakeSystemResolver final : public net::SystemResolver {
public:
    struct Call {
        std::string host;
        net::AddressFamily family;
    };

    void answer(const std::string& host, net::AddressFamily family,
                std::vector<net::IpAddress> addresses);
    void fail(const std::string& host, net::AddressFamily family, std::string code);
    void hang(const std::string& host, net::AddressFamily family);
    // Completes every hanging lookup with the addresses (an empty list: name_not_found).
    void release(std::vector<net::IpAddress> addresses);

    QCoro::Task<std::vector<net::IpAddress>> lookup(std::string host,
                                                    net::AddressFamily family) override;
    const std::vector<Call>& calls() const { return calls_; }

private:
    using Key = std::pair<std::string, net::AddressFamily>;
    struct Script {
        std::vector<net::IpAddress> addresses;
        std::string errorCode;
        bool hang = false;
    };
    std::map<Key, Script> scripts_;
    std::vector<async::Completer<std::vector<net::IpAddress>>> hanging_;
    std::vector<Call> calls_;
};

// A fixed interface listing, or a failing one.
class FakeInterfaceSource final : public net::NetworkInterfaceSource {
public:
    explicit FakeInterfaceSource(std::vector<net::NetworkInterface> interfaces = {})
        : interfaces_(std::move(interfaces)) {}

    void setInterfaces(std::vector<net::NetworkInterface> interfaces) {
        interfaces_ = std::move(interfaces);
    }
    // Makes list() fail with interface_list_failed and this errno.
    void failWith(int osError) { failure_ = osError; }

    std::vector<net::NetworkInterface> list(const net::InterfaceFilter& filter = {}) override;

private:
    std::vector<net::NetworkInterface> interfaces_;
    std::optional<int> failure_;
};

}  // namespace zorv::testing
