#pragma once
// One helper installation in a scratch directory: journal directory, network configuration
// stand-in with a few services, service socket and the client requirement that admits the
// command-line client. Starts the real helper program and asks it through the real client.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/network_config_fixture.h"
#include "support/scratch_dir.h"

namespace sentrel::test {

class HelperWorld {
public:
    HelperWorld();
    ~HelperWorld();

    const std::string& root() const { return scratch_.path(); }
    std::string journalDir() const { return scratch_ / "journal"; }
    std::string journalFile() const { return journalDir() + "/proxy-helper-lease-v1.json"; }
    std::string configDir() const { return scratch_ / "network"; }
    std::string socketPath() const { return scratch_ / "run/service.sock"; }
    std::string requirementFile() const { return scratch_ / "client-requirement.json"; }
    NetworkConfigFixture& network() { return *network_; }

    // Three services: Wi-Fi (primary, enabled, an HTTP proxy of its own, SOCKS switched off,
    // an exceptions list), Ethernet (enabled, no proxy values) and a disabled VPN service.
    void addStandardServices();
    // The stored services with their raw proxy dictionaries, key order ignored.
    nlohmann::json storedServices() const;

    std::vector<std::string> helperCommand() const;
    // What the helper is started as: the program (the one built by default), a launcher put in
    // front of it (for example a resource-limit wrapper) and options added after the world's own.
    void setHelperProgram(std::string program) { helperProgram_ = std::move(program); }
    void setHelperLauncher(std::vector<std::string> launcher) { helperLauncher_ = std::move(launcher); }
    void setHelperOptions(std::vector<std::string> options) { helperOptions_ = std::move(options); }
    // Starts the helper and waits until its socket is published (false when it ended first).
    bool startHelper();
    ChildProgram* helper() { return helper_.get(); }
    // SIGTERM and wait; the result of the run.
    ProgramResult stopHelper();

    // Runs the command-line client with these arguments (after the socket options).
    ProgramResult ctl(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) const;
    std::vector<std::string> ctlCommand(const std::vector<std::string>& args) const;
    // The "status" object of a status request; empty when there was no answer.
    nlohmann::json status() const;

    bool journalExists() const;
    // Files in the journal directory other than the lock file.
    std::vector<std::string> journalDirectoryEntries() const;
    // The journal's lock can be taken (no helper holds it).
    bool lockIsFree() const;

private:
    TrustedScratchDir scratch_;
    std::unique_ptr<NetworkConfigFixture> network_;
    std::unique_ptr<ChildProgram> helper_;
    std::string helperProgram_ = SENTREL_BINARY;
    std::vector<std::string> helperLauncher_;
    std::vector<std::string> helperOptions_;
};

}  // namespace sentrel::test
