#include "core/lease/loopback_listener_owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/lease/mac_proxy_endpoint.h"

namespace sentrel {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The fields are views into the line, so they are valid only while the table text lives.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Demands exactly the given number of digits, so a short or overlong column is refused. The
// callers ask for at most 8 digits, which cannot overflow the 64-bit value.
std::optional<std::uint64_t> parseHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so the value never passes max or wraps. With max 4294967295
        // and 429496729 read so far, a further 5 is accepted, while a 6 gives the bound 429496728
        // and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The kernel prints each 32-bit word of an address as the hexadecimal of its in-memory value,
// so copying the parsed word back in host order restores the network-order bytes.
bool parseAddress(std::string_view hex, bool ipv6, std::array<std::uint8_t, 16>& out) {
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        const auto word = parseHex(hex.substr(w * 8, 8), 8);
        if (!word) return false;
        const auto value = static_cast<std::uint32_t>(*word);
        // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F
        // 00 00 01, that is 127.0.0.1. An IPv4 address fills only the first four bytes of the
        // array.
        std::memcpy(out.data() + w * 4, &value, 4);
    }
    return true;
}

std::optional<ProcNetTcpRow> parseRow(std::string_view line, bool ipv6) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    const auto fields = splitFields(line);
    if (fields.size() < 10) return std::nullopt;
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ProcNetTcpRow row;
    row.ipv6 = ipv6;
    if (!parseAddress(local.substr(0, colon), ipv6, row.localAddress)) return std::nullopt;
    // Unlike the address, the port is printed as a plain number and needs no byte swap: "1F90" is
    // 8080. Four digits fit the 16-bit field, so the cast below loses nothing.
    const auto port = parseHex(local.substr(colon + 1), 4);
    const auto state = parseHex(fields[3], 2);
    const auto uid = parseDecimal(fields[7], 0xFFFFFFFFu);
    const auto inode = parseDecimal(fields[9], UINT64_MAX);
    if (!port || !state || !uid || !inode) return std::nullopt;
    row.localPort = static_cast<std::uint16_t>(*port);
    row.state = static_cast<unsigned>(*state);
    row.uid = static_cast<std::uint32_t>(*uid);
    row.inode = *inode;
    return row;
}

}  // namespace

// One malformed row rejects the whole table, because skipping it could hide a listener of another
// user. The first line must be the heading, which shows that the text has the expected layout;
// text without any line gives an empty table.
std::optional<std::vector<ProcNetTcpRow>> parseProcNetTcp(std::string_view text, bool ipv6) {
    std::vector<ProcNetTcpRow> rows;
    bool heading = true;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (heading) {
            const auto fields = splitFields(line);
            if (fields.empty() || fields[0] != "sl") return std::nullopt;
            heading = false;
            continue;
        }
        if (splitFields(line).empty()) continue;
        auto row = parseRow(line, ipv6);
        if (!row) return std::nullopt;
        rows.push_back(*row);
    }
    return rows;
}

std::optional<std::string> readProcNetTable(const char* path, int* openError, std::size_t limit) {
    if (openError != nullptr) *openError = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Set only when the open fails. A read error or an oversized table leaves it 0, so the
        // caller cannot mistake either for a missing table.
        if (openError != nullptr) *openError = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The text never grows past the limit, so the subtraction cannot wrap. A table of exactly
        // the limit is accepted; one more byte refuses it rather than returning a cut-off table.
        if (n < 0 || static_cast<std::size_t>(n) > limit - text.size()) {
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

bool reachableAtLoopbackV4(const ProcNetTcpRow& row) {
    if (row.state != kTcpStateListen) return false;
    const auto& a = row.localAddress;
    const bool v4Loopback = a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
    const bool v4Any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    if (!row.ipv6) return v4Loopback || v4Any;
    // Both IPv6 forms accepted below, "::" and the IPv4-mapped "::ffff:a.b.c.d", begin with ten
    // zero bytes.
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    if (a[10] == 0 && a[11] == 0) {
        // "::" (any); "::1" and the other IPv4-compatible forms are not reachable over IPv4.
        for (int i = 12; i < 16; ++i) {
            if (a[i] != 0) return false;
        }
        return true;
    }
    if (a[10] != 0xFF || a[11] != 0xFF) return false;
    const bool mappedLoopback = a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1;
    const bool mappedAny = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    return mappedLoopback || mappedAny;
}

bool loopbackListenersOwnedBy(std::uint32_t uid, const std::set<std::uint16_t>& ports,
                              std::string_view tcpText, std::string_view tcp6Text) {
    // An empty set would equal the empty result at the end and pass with no listener at all. Port
    // 0 is never a real listening port.
    if (ports.empty() || ports.count(0) != 0) return false;
    const auto tcp = parseProcNetTcp(tcpText, false);
    const auto tcp6 = parseProcNetTcp(tcp6Text, true);
    if (!tcp || !tcp6) return false;
    std::set<std::uint16_t> listening;
    for (const auto* table : {&*tcp, &*tcp6}) {
        for (const auto& row : *table) {
            if (ports.count(row.localPort) == 0 || !reachableAtLoopbackV4(row)) continue;
            // A single foreign listener decides the answer, even when the wanted user also listens
            // on that port through another address or table, since a connection might reach either
            // socket.
            if (row.uid != uid) return false;
            listening.insert(row.localPort);
        }
    }
    // Only wanted ports were inserted, so equality means that each has a listener: with 8080 and
    // 8081 wanted and only 8080 listening, the answer is false.
    return listening == ports;
}

bool loopbackListenersOwnedBy(std::uint32_t uid, const std::set<std::uint16_t>& ports) {
    const auto tcp = readProcNetTable("/proc/net/tcp");
    if (!tcp) return false;
    int tcp6Error = 0;
    auto tcp6 = readProcNetTable("/proc/net/tcp6", &tcp6Error);
    if (!tcp6) {
        // A kernel without IPv6 has no table, and then no IPv6 listener either.
        if (tcp6Error != ENOENT) return false;
        tcp6 = std::string();
    }
    return loopbackListenersOwnedBy(uid, ports, *tcp, *tcp6);
}

// Both the SOCKS and the HTTP port must be listening under this user; one alone is not enough.
bool loopbackProxyListenersOwnedBy(std::uint32_t uid) {
    return loopbackListenersOwnedBy(uid, {static_cast<std::uint16_t>(kOwnedSocksPort),
                                          static_cast<std::uint16_t>(kOwnedHttpPort)});
}

}  // namespace sentrel
