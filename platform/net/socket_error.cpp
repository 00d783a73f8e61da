/*
 * Passes the code up to CodedError and stores the numbers of a failed socket call or name lookup.
 */
#include "platform/net/socket_error.h"

namespace zorv::net {

SocketError::SocketError(std::string code, std::optional<int> osError)
    : CodedError(std::move(code)), osError_(osError) {}

ResolveError::ResolveError(std::string code, int lookupCode, std::optional<int> osError)
    : SocketError(std::move(code), osError), lookupCode_(lookupCode) {}

}  // namespace zorv::net
