#pragma once
// Who listens on the loopback proxy ports. Pointing every user's system proxy at 127.0.0.1:2080
// and :2081 hands their traffic to whoever holds those ports, so the helper only does it while
// every listener reachable there belongs to the expected user.
//
// The kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) are the source: one row per
// socket with its local address, state, owning uid and inode.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel {

// One row of a kernel TCP socket table.
struct ProcNetTcpRow {
    bool ipv6 = false;
    // The local address in network byte order: 4 bytes for IPv4, 16 for IPv6.
    std::array<std::uint8_t, 16> localAddress{};
    std::uint16_t localPort = 0;
    // The kernel's TCP state number (10 = LISTEN).
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

inline constexpr unsigned kTcpStateListen = 0x0A;

// Parses the whole text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (`ipv6` true): a
// heading line, then one row per socket. Nothing when any row does not parse: a caller that
// decides about safety must not act on half a table.
std::optional<std::vector<ProcNetTcpRow>> parseProcNetTcp(std::string_view text, bool ipv6);

// A table file read whole, at most `limit` bytes; nothing when it cannot be read or is larger.
// `openError` receives the errno of a failed open (0 otherwise).
inline constexpr std::size_t kProcNetTableLimit = std::size_t{64} << 20;
std::optional<std::string> readProcNetTable(const char* path, int* openError = nullptr,
                                            std::size_t limit = kProcNetTableLimit);

// True when a connection to 127.0.0.1 on this row's port would reach this listener: a LISTEN
// socket bound to 127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0. A "::" socket may
// be IPv6-only, which the table does not show; it counts all the same (the cautious side).
bool reachableAtLoopbackV4(const ProcNetTcpRow& row);

// True only when each port in `ports` has at least one listener reachable at 127.0.0.1 and every
// listener reachable there on any of those ports belongs to `uid`. An empty port set, or a table
// that does not parse, answers false. `tcp6Text` may be empty (no IPv6 in the kernel).
bool loopbackListenersOwnedBy(std::uint32_t uid, const std::set<std::uint16_t>& ports,
                              std::string_view tcpText, std::string_view tcp6Text);

// The same test on the live tables of this process's network namespace. A missing
// /proc/net/tcp6 counts as an empty table; any other reading problem answers false.
bool loopbackListenersOwnedBy(std::uint32_t uid, const std::set<std::uint16_t>& ports);

// The test for the owned proxy ports, SOCKS 2080 and HTTP 2081.
bool loopbackProxyListenersOwnedBy(std::uint32_t uid);

}  // namespace sentrel
