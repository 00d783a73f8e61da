#pragma once

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/net/ip_address.h"

namespace zorv::net {

// The most addresses one lookup hands back (the rest are dropped).
inline constexpr std::size_t kMaxResolvedAddresses = 32;

// The operating system's name lookup for one address family. A lookup cannot be cancelled: a
// caller that stops waiting (a time limit around the task) abandons it, and its late result
// is dropped without touching anything of the caller.
class SystemResolver {
public:
    virtual ~SystemResolver() = default;

    // Completes with the addresses of `host` in `family`, in the system's order, without
    // duplicates, never empty (an IP literal of that family gives itself). Fails with
    // ResolveError name_not_found (no address of that family) or resolve_failed (any other
    // lookup failure, with the EAI_* code and errno), or SocketError invalid_host_name (empty,
    // longer than 253 characters, or containing a NUL) at once.
    virtual QCoro::Task<std::vector<IpAddress>> lookup(std::string host, AddressFamily family) = 0;

    // The production resolver: getaddrinfo on a worker thread, the result posted back to the
    // event loop of the calling thread.
    static std::shared_ptr<SystemResolver> create();
};

}  // namespace zorv::net
