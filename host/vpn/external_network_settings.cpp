#include "host/vpn/external_network_settings.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

namespace zorv::host {
namespace {

// The stand-in's preferences are a few kilobytes; anything far larger is not ours to parse.
constexpr qint64 kMaxPreferencesBytes = 1 << 20;

constexpr const char* kEnableKeys[] = {"HTTPEnable", "HTTPSEnable", "SOCKSEnable",
                                       "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"};

// Accepts true and nonzero integers such as 1. A string "1", a null or a fraction counts as off.
bool truthy(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
    return false;
}

bool serviceEnabled(const nlohmann::json& service) {
    const auto it = service.find("enabled");
    // Read as the stand-in itself reads it: no flag is enabled, only a boolean counts.
    return it == service.end() || (it->is_boolean() && it->get<bool>());
}

}  // namespace

bool hasExternalProxySettings(const QString& systemConfigurationDir) {
    // An empty path would make QDir look in the current directory.
    if (systemConfigurationDir.isEmpty()) return false;
    QFile file(QDir(systemConfigurationDir).filePath(QStringLiteral("preferences.json")));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPreferencesBytes) return false;
    // Bounded again, since the file may grow after its size was checked.
    const QByteArray bytes = file.read(kMaxPreferencesBytes + 1);
    // With exceptions off, a parse error yields a discarded value, which the is_object() test
    // below turns away.
    const auto document = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                                /*allow_exceptions=*/false);
    if (!document.is_object()) return false;
    const auto services = document.find("services");
    if (services == document.end() || !services->is_array()) return false;
    for (const auto& service : *services) {
        if (!service.is_object() || !serviceEnabled(service)) continue;
        const auto proxies = service.find("proxies");
        if (proxies == service.end() || !proxies->is_object()) continue;
        for (const char* key : kEnableKeys) {
            const auto flag = proxies->find(key);
            if (flag != proxies->end() && truthy(*flag)) return true;
        }
    }
    return false;
}

}  // namespace zorv::host
