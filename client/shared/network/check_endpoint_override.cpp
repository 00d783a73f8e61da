/*
 * Reads a replacement set of check endpoints and turns an accepted set into the places to connect
 * to. Validation is all or nothing: the first failed test gives a code and no endpoints. The
 * process-wide accessor passes the environment through the same reader once and keeps the outcome,
 * so later changes to the environment have no effect.
 */
#include "client/shared/network/check_endpoint_override.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>

#include "platform/net/ip_address.h"

namespace zorv::vpn {

namespace {

bool isHttpsUrl(const std::string& text) {
    // Strict mode refuses malformed text, which the tolerant mode would try to repair.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && !url.hasFragment();
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters, 253 at most.
bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // A dot with no label before it is a leading or doubled dot: "a..b" is refused at its
            // second dot.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-';
        if (!allowed || ++label > 63) return false;
    }
    // The count is zero here when the name ends in a dot, so "a.b." is refused.
    return label > 0;
}

// "<IPv4 address>:<port>" into the two parts; false for anything else.
bool readDnsServer(const std::string& text, CheckEndpointOverride& values) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const auto address = net::IpAddress::parse(text.substr(0, colon));
    const std::string port = text.substr(colon + 1);
    // At most five digits keep the number at 99999 or less, so it cannot overflow an int before
    // the range test.
    if (!address || !address->isV4() || port.empty() || port.size() > 5) return false;
    int number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) return false;
    values.dnsServerAddress = address->toString();
    values.dnsServerPort = static_cast<std::uint16_t>(number);
    return true;
}

CheckEndpointOverrideRead rejected(const char* code) {
    CheckEndpointOverrideRead read;
    read.rejection = code;
    return read;
}

}  // namespace

CheckEndpointOverrideRead readCheckEndpointOverride(
    const std::function<std::string(const char*)>& lookup) {
    CheckEndpointOverride values;
    values.primaryUrl = lookup(kCheckPrimaryUrlEnv);
    values.fallbackUrl = lookup(kCheckFallbackUrlEnv);
    values.dnsName = lookup(kCheckDnsNameEnv);
    values.caFile = lookup(kCheckCaFileEnv);
    const std::string dnsServer = lookup(kCheckDnsServerEnv);
    // The CA file and the resolver count too: with just one of them set, the set is incomplete
    // rather than ignored.
    if (values.primaryUrl.empty() && values.fallbackUrl.empty() && values.dnsName.empty() &&
        values.caFile.empty() && dnsServer.empty()) {
        return {};
    }
    if (values.primaryUrl.empty() || values.fallbackUrl.empty()) {
        return rejected("check_override_incomplete");
    }
    if (!isHttpsUrl(values.primaryUrl) || !isHttpsUrl(values.fallbackUrl)) {
        return rejected("check_override_bad_url");
    }
    if (values.dnsName.empty()) {
        // The encoded form is ASCII, which isHostName requires. An IPv6 literal contains colons,
        // so a primary URL with such a host needs a DNS name of its own.
        values.dnsName =
            QUrl(QString::fromStdString(values.primaryUrl)).host(QUrl::FullyEncoded).toStdString();
    }
    if (!isHostName(values.dnsName)) return rejected("check_override_bad_dns_name");
    if (!dnsServer.empty() && !readDnsServer(dnsServer, values)) {
        return rejected("check_override_bad_dns_server");
    }
    if (!values.caFile.empty()) {
        const QFileInfo file(QString::fromStdString(values.caFile));
        if (!file.isFile() || !file.isReadable()) return rejected("check_override_bad_ca_file");
    }
    CheckEndpointOverrideRead read;
    read.endpoints = std::move(values);
    return read;
}

std::vector<CheckDestination> checkDestinations(const CheckEndpointOverride& endpoints) {
    std::vector<CheckDestination> list;
    const auto add = [&list](CheckDestination destination) {
        if (destination.host.empty() || destination.port == 0) return;
        for (const CheckDestination& known : list) {
            if (known == destination) return;
        }
        list.push_back(std::move(destination));
    };
    for (const std::string* text : {&endpoints.primaryUrl, &endpoints.fallbackUrl}) {
        const QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
        const int port = url.port(443);
        // The struct can be filled without the reader above, so the URLs are tested again. A bad
        // one is skipped and the rest still count.
        if (!url.isValid() || port < 1 || port > 65535) continue;
        CheckDestination destination;
        destination.host = url.host(QUrl::FullyEncoded).toStdString();
        destination.isAddress = net::IpAddress::parse(destination.host).has_value();
        destination.port = static_cast<std::uint16_t>(port);
        add(std::move(destination));
    }
    if (!endpoints.dnsServerAddress.empty()) {
        add({endpoints.dnsServerAddress, true, endpoints.dnsServerPort});
    }
    return list;
}

const std::optional<CheckEndpointOverride>& checkEndpointOverride() {
    // The initialiser of a function-local static runs once, with other threads waiting for it, and
    // the returned reference stays valid until the process exits.
    static const std::optional<CheckEndpointOverride> endpoints = [] {
        const CheckEndpointOverrideRead read = readCheckEndpointOverride(
            [](const char* name) { return qEnvironmentVariable(name).trimmed().toStdString(); });
        if (!read.rejection.empty()) {
            qDebug().noquote() << "[CheckEndpoints] override_rejected"
                               << QString::fromStdString(read.rejection);
        } else if (read.endpoints) {
            qDebug().noquote() << "[CheckEndpoints] overridden";
        }
        return read.endpoints;
    }();
    return endpoints;
}

}  // namespace zorv::vpn
