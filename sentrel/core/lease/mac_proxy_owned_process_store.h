#pragma once
// The process store of the in-process lease mode: establishes and re-checks the identity of
// the VPN core process the lease controller owns. A process identity is its number, its start
// time, its user, its executable (symbolic links resolved) and its argument vector; a process
// counts as the owned core only when it runs as the caller's own real user and was started as
// the recorded executable with the arguments "run", "-c" and the recorded configuration path.
//
// The store holds no state: every answer is read from the process table at the time of the
// call, so any thread may use it, several at once. Races with a process that ends or whose
// number is reused are met by reading twice (see each operation).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_lease_records.h"
#include "core/lease/mac_proxy_stores.h"

namespace sentrel {

class MacProxyOwnedProcessStore : public MacProxyProcessStore {
public:
    // The record of the running process `pid` when it is the expected core; otherwise
    // "mac_proxy_process_identity_unverified".
    MacProxyProcessRecord capture(std::int32_t pid, const std::string& executablePath,
                                  const std::string& configPath) override;
    // User and start time decide; the path and the arguments are not read again.
    MacProxyProcessMatch match(const MacProxyProcessRecord& record) override;
    // Sends only while the record still names the running process.
    bool signal(const MacProxyProcessRecord& record, std::int32_t signalNumber) override;
    // Every running process of this user started as the launch record's core; fails
    // ("mac_proxy_process_identity_unverified") rather than answer a partial list.
    std::vector<MacProxyProcessRecord> find(const MacProxyLaunchRecord& launch) override;

    // True when the process listens over TCP on 127.0.0.1 on exactly the given ports (every
    // one of them) and is the same process before and after the sockets were read. Never
    // fails: every reading problem answers false.
    bool ownsListeningSockets(std::int32_t pid, const std::set<std::uint16_t>& ports) const;

private:
    struct Identity {
        std::string path;
        std::uint64_t seconds = 0;
        std::uint64_t micros = 0;
        bool zombie = false;
    };
    struct StartTime {
        std::uint64_t seconds = 0;
        std::uint64_t micros = 0;
    };
    enum class ArgumentMatch { matches, differs, unreadable };

    static std::optional<Identity> identity(std::int32_t pid);
    static ArgumentMatch argumentsMatch(std::int32_t pid, const std::string& config);
    static std::optional<StartTime> unreadableCandidate(std::int32_t pid,
                                                        const std::string& executablePath);
};

}  // namespace sentrel
