#include "client/features/vpn/session/lan_dns_capture.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <array>
#include <optional>
#include <utility>

namespace zorv::vpn {

namespace {

// One dotted-quad part: 1 to 3 decimal digits, no leading zero unless the part is "0", at most
// 255. Leading zeros are refused because some readers take them as octal ("010" is 8 there), so
// such a text does not name one address for certain.
std::optional<int> parseV4Part(std::string_view part) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    int value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

std::optional<std::array<int, 4>> parseV4(std::string_view text) {
    std::array<int, 4> bytes{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t dot = text.find('.', start);
        const bool last = i + 1 == bytes.size();
        // Exactly three dots: the last part runs to the end, the others end at a dot.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::size_t end = last ? text.size() : dot;
        const std::optional<int> part = parseV4Part(text.substr(start, end - start));
        if (!part) return std::nullopt;
        bytes[i] = *part;
        start = end + 1;
    }
    return bytes;
}

}  // namespace

bool isPrivateV4(std::string_view text) {
    const auto bytes = parseV4(text);
    if (!bytes) return false;
    const int a = (*bytes)[0];
    const int b = (*bytes)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::vector<std::string> lanDnsServersFromText(QByteArrayView content) {
    static const QRegularExpression kNameserver(QStringLiteral("^\\s*nameserver\\s+(\\S+)"));
    std::vector<std::string> servers;
    for (const QByteArray& line : content.toByteArray().split('\n')) {
        const QRegularExpressionMatch match = kNameserver.match(QString::fromUtf8(line));
        if (!match.hasMatch()) continue;
        std::string value = match.captured(1).toStdString();
        if (isPrivateV4(value)) servers.push_back(std::move(value));
    }
    return servers;
}

std::vector<std::string> captureLanDns(const QString& resolvConfPath) {
    // Only a regular file: a pipe or device at that path would block or never end.
    const QFileInfo info(resolvConfPath);
    if (!info.isFile() || info.size() > kMaxResolvConfBytes) return {};
    QFile file(resolvConfPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // One byte past the bound tells a file that grew after the size check.
    const QByteArray content = file.read(kMaxResolvConfBytes + 1);
    if (file.error() != QFileDevice::NoError || content.size() > kMaxResolvConfBytes) return {};

    return lanDnsServersFromText(content);
}

}  // namespace zorv::vpn
