#pragma once

#include <optional>
#include <string>

#include "platform/async/coded_error.h"

namespace zorv::net {

// A failure of the socket layer: a fixed code and, when the operating system reported one,
// its error number (errno; 111 is a refused connection on Linux). Codes of this layer:
//   connect_failed, connect_cancelled, socket_failed, bind_failed, read_failed, write_failed,
//   shutdown_failed, socket_error (an error the socket reported by itself), closed (the stream
//   or socket was closed or destroyed while the operation waited, or before it started),
//   end_of_stream (the peer's data ended before an exact read was complete),
//   send_failed, receive_failed, receive_pending, read_pending, write_pending,
//   unsupported_address_family, datagram_too_large, invalid_argument, interface_list_failed,
//   invalid_host_name, name_not_found, resolve_failed.
// Time limits of this layer throw zorv::async::TimeoutError (code "timeout") instead.
class SocketError : public CodedError {
public:
    explicit SocketError(std::string code, std::optional<int> osError = std::nullopt);

    // The errno of the failing call, when there was one.
    const std::optional<int>& osError() const noexcept { return osError_; }

private:
    std::optional<int> osError_;
};

// A failed system name lookup: code name_not_found or resolve_failed, with getaddrinfo's
// result code (EAI_*) and, for EAI_SYSTEM, the errno as osError.
class ResolveError : public SocketError {
public:
    ResolveError(std::string code, int lookupCode, std::optional<int> osError = std::nullopt);

    int lookupCode() const noexcept { return lookupCode_; }

private:
    int lookupCode_;
};

}  // namespace zorv::net
