/*
 * Scripted outcomes stand in for the system's name resolution and interface listing. A test
 * registers an outcome per host and address family; lookup() logs the call, picks that outcome and
 * returns it as a task. Hanging lookups park their completers in a shared list until release()
 * settles them together. Scripts are not used up, so a repeated lookup meets the same outcome.
 */
#include "net_fakes.h"

#include "platform/net/socket_error.h"

namespace zorv::testing {

void FakeSystemResolver::answer(const std::string& host, net::AddressFamily family,
                                std::vector<net::IpAddress> addresses) {
    scripts_[{host, family}] = Script{std::move(addresses), {}, false};
}

void FakeSystemResolver::fail(const std::string& host, net::AddressFamily family,
                              std::string code) {
    scripts_[{host, family}] = Script{{}, std::move(code), false};
}

void FakeSystemResolver::hang(const std::string& host, net::AddressFamily family) {
    scripts_[{host, family}] = Script{{}, {}, true};
}

void FakeSystemResolver::release(std::vector<net::IpAddress> addresses) {
    // Taken out first, so a lookup that starts to hang while these complete waits for the next
    // release().
    auto waiting = std::move(hanging_);
    hanging_.clear();
    for (auto& done : waiting) {
        if (addresses.empty()) {
            done.completeError(net::ResolveError("name_not_found", 0));
        } else {
            done.complete(addresses);
        }
    }
}

QCoro::Task<std::vector<net::IpAddress>> FakeSystemResolver::lookup(std::string host,
                                                                    net::AddressFamily family) {
    calls_.push_back(Call{host, family});
    async::Completer<std::vector<net::IpAddress>> done;
    auto it = scripts_.find({host, family});
    if (it == scripts_.end()) {
        done.completeError(net::ResolveError("name_not_found", 0));
    } else if (it->second.hang) {
        // This copy must share its state with done: release() completes the copy, while the caller
        // waits on done's future.
        hanging_.push_back(done);
    } else if (!it->second.errorCode.empty()) {
        done.completeError(net::ResolveError(it->second.errorCode, 0));
    } else {
        done.complete(it->second.addresses);
    }
    return async::toTask(done.future());
}

std::vector<net::NetworkInterface> FakeInterfaceSource::list(const net::InterfaceFilter& filter) {
    // A set failure outlasts setInterfaces() and wins over the listing.
    if (failure_) throw net::SocketError("interface_list_failed", *failure_);
    return net::applyInterfaceFilter(interfaces_, filter);
}

}  // namespace zorv::testing
