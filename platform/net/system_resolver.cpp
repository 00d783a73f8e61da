/*
 * Runs the blocking getaddrinfo call on Qt's global thread pool and brings the outcome back to the
 * application's thread. The worker builds a plain result value, either addresses or failure
 * numbers, and a queued call there turns it into a completion or an exception. Names that fail the
 * first check never reach the pool.
 */
#include "platform/net/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <variant>

#include "platform/async/completer.h"
#include "platform/net/socket_error.h"

namespace zorv::net {

namespace {

// Longest host name a lookup accepts.
constexpr std::size_t kMaxHostNameChars = 253;

struct LookupFailure {
    std::string code;
    int lookupCode;
    std::optional<int> osError;
};
using LookupResult = std::variant<std::vector<IpAddress>, LookupFailure>;

// Runs on the worker thread: touches nothing but its arguments.
LookupResult blockingLookup(const std::string& host, AddressFamily family) {
    addrinfo hints{};
    hints.ai_family = family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
    // Naming one socket type keeps getaddrinfo from listing the same address again for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // errno has a meaning here just for EAI_SYSTEM, and is read before another call can change
        // it.
        const std::optional<int> os = rc == EAI_SYSTEM ? std::optional<int>(errno) : std::nullopt;
        const bool notFound = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
        return LookupFailure{notFound ? "name_not_found" : "resolve_failed", rc, os};
    }
    std::vector<IpAddress> out;
    for (addrinfo* it = list; it && out.size() < kMaxResolvedAddresses; it = it->ai_next) {
        auto address = SocketAddress::fromSockaddr(it->ai_addr);
        // Skipped and repeated entries do not count towards the limit, because the loop tests the
        // size of the output.
        if (!address || address->ip.family() != family) continue;
        if (std::find(out.begin(), out.end(), address->ip) == out.end()) out.push_back(address->ip);
    }
    ::freeaddrinfo(list);
    // Keeps the promise that a successful lookup is never empty.
    if (out.empty()) return LookupFailure{"name_not_found", EAI_NONAME, std::nullopt};
    return out;
}

class ThreadedSystemResolver final : public SystemResolver {
public:
    QCoro::Task<std::vector<IpAddress>> lookup(std::string host, AddressFamily family) override {
        async::Completer<std::vector<IpAddress>> done;
        // 253 characters pass and 254 do not. A NUL would cut the name short at c_str(), so that
        // another host would be looked up.
        if (host.empty() || host.size() > kMaxHostNameChars ||
            host.find('\0') != std::string::npos) {
            done.completeError(SocketError("invalid_host_name"));
            return async::toTask(done.future());
        }
        // The queued call runs on the application's thread. The application outlives the
        // worker: its destructor waits for the global pool.
        QObject* context = QCoreApplication::instance();
        auto future = done.future();
        // Everything is captured by value, since the worker may still run after the caller has
        // gone.
        QThreadPool::globalInstance()->start([host = std::move(host), family, done, context]() {
            LookupResult result = blockingLookup(host, family);
            // The completer is completed inside the queued call, so waiting code resumes on the
            // application's thread and not on the worker.
            QMetaObject::invokeMethod(
                context,
                [done, result = std::move(result)]() mutable {
                    if (auto* list = std::get_if<std::vector<IpAddress>>(&result)) {
                        done.complete(std::move(*list));
                    } else {
                        auto& f = std::get<LookupFailure>(result);
                        done.completeError(ResolveError(f.code, f.lookupCode, f.osError));
                    }
                },
                Qt::QueuedConnection);
        });
        return async::toTask(future);
    }
};

}  // namespace

std::shared_ptr<SystemResolver> SystemResolver::create() {
    return std::make_shared<ThreadedSystemResolver>();
}

}  // namespace zorv::net
