#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::vpn {

// A resolver file bigger than this is not read (it is outside input).
inline constexpr std::int64_t kMaxResolvConfBytes = 64 * 1024;

// The private IPv4 "nameserver" entries of a resolv.conf file, in file order; empty when the
// file cannot be read, is not a regular file or is too big.
std::vector<std::string> captureLanDns(const QString& resolvConfPath);
// The same from the file's text: the first word after "nameserver" on each line that starts with
// it (after blanks), kept when it is a private IPv4 address.
std::vector<std::string> lanDnsServersFromText(QByteArrayView content);
// 10/8, 172.16/12 or 192.168/16 as a strict dotted quad (no leading zeros, which some readers
// take as octal); everything else (IPv6 included) is false.
bool isPrivateV4(std::string_view text);

}  // namespace zorv::vpn
