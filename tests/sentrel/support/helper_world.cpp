/*
 * Sets up what a helper program needs in a scratch directory, then runs the helper and its
 * command-line client there. The constructor writes the network configuration and the client
 * requirement; startHelper() launches the helper with those paths and waits for its socket, over
 * which ctl() and status() then talk to it. The other checks look from outside, at the stored
 * services, the journal directory and the lock file.
 */
#include "support/helper_world.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace sentrel::test {

HelperWorld::HelperWorld() {
    std::filesystem::create_directories(scratch_ / "run");
    // create_directories() is subject to the umask, chmod() is not. Other users can pass through
    // the directory but not create entries in it.
    chmod((scratch_ / "run").c_str(), 0755);
    network_ = std::make_unique<NetworkConfigFixture>(configDir());
    // The hash is taken from the client binary as it is now, so a rebuilt client matches without
    // an edit here.
    nlohmann::ordered_json requirement = {
        {"identifier", "com.velmarshnetworks.pellaroApp"},
        {"team", "MWQ3R8XJN5"},
        {"executables", nlohmann::ordered_json::array({{{"path", SENTRELCTL_BINARY},
                                                        {"sha256", sha256OfFile(SENTRELCTL_BINARY)}}})}};
    writeFile(requirementFile(), requirement.dump(), 0644);
}

HelperWorld::~HelperWorld() {
    // Members are destroyed after this body, so the helper has ended before the files and fixtures
    // it uses go away.
    if (helper_) (void)stopHelper();
}

// The three services start out differently: HTTP on with a SOCKS address stored but switched off,
// no proxy keys at all, and a lone HTTPSEnable of 0. Disabled and missing entries thus both occur.
void HelperWorld::addStandardServices() {
    network_->addService("WIFI-0001", true, "en0",
                         nlohmann::ordered_json{{"HTTPEnable", 1},
                                                {"HTTPProxy", "10.0.0.2"},
                                                {"HTTPPort", 3128},
                                                {"SOCKSEnable", 0},
                                                {"SOCKSProxy", "socks.example"},
                                                {"SOCKSPort", 1080},
                                                {"ExceptionsList", {"*.local", "169.254/16"}}});
    network_->addService("ETH-0002", true, "en1", nlohmann::ordered_json::object());
    network_->addService("VPN-0003", false, "utun4", nlohmann::ordered_json{{"HTTPSEnable", 0}});
    network_->setPrimary("IPv4", "WIFI-0001", std::string("en0"));
}

nlohmann::json HelperWorld::storedServices() const {
    // Going through text gives a plain json value, whose comparison does not depend on key order.
    // at() throws if there are no services.
    return nlohmann::json::parse(network_->preferences().dump()).at("services");
}

std::vector<std::string> HelperWorld::helperCommand() const {
    // A launcher, if set, comes first and gets the helper as its argument. The first element must
    // be a path, since ChildProgram starts it without a PATH search.
    std::vector<std::string> command = helperLauncher_;
    for (const auto& part : {helperProgram_, std::string("--journal-dir"), journalDir(),
                             std::string("--system-configuration"), configDir(), std::string("--socket"), socketPath(),
                             std::string("--client-requirement"), requirementFile()}) {
        command.push_back(part);
    }
    command.insert(command.end(), helperOptions_.begin(), helperOptions_.end());
    return command;
}

bool HelperWorld::startHelper() {
    helper_ = std::make_unique<ChildProgram>(helperCommand());
    // Also stops waiting when the helper exits, so a failed start returns early; the second
    // running() tells the two cases apart. On false helper_ stays set, so stopHelper() can still
    // collect the output.
    return eventually([&] {
        struct stat status {};
        return (lstat(socketPath().c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) || !helper_->running();
    }) && helper_->running();
}

ProgramResult HelperWorld::stopHelper() {
    if (!helper_) return {};
    // SIGTERM lets the helper end by itself; after ten seconds wait() kills it and sets timedOut.
    // With helper_ reset, another call returns an empty result.
    helper_->kill(SIGTERM);
    auto result = helper_->wait(std::chrono::seconds(10));
    helper_.reset();
    return result;
}

std::vector<std::string> HelperWorld::ctlCommand(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {SENTRELCTL_BINARY, "--socket", socketPath(), "--helper-exe", helperProgram_};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

ProgramResult HelperWorld::ctl(const std::vector<std::string>& args, std::optional<uid_t> uid) const {
    if (!uid) return runProgram(ctlCommand(args));
    // Another user may not inspect a root process's executable; it relies on the helper
    // running as root behind a root-owned socket directory.
    std::vector<std::string> command = {SENTRELCTL_BINARY, "--socket", socketPath()};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(command, uid);
}

nlohmann::json HelperWorld::status() const {
    const auto result = ctl({"status"});
    try {
        return nlohmann::json::parse(result.out).at("status");
    } catch (const std::exception&) {
        // Output that is not JSON or has no "status" gives a null value, not an exception.
        return {};
    }
}

bool HelperWorld::journalExists() const {
    struct stat status {};
    // lstat() does not follow links, so even a dangling link counts as an existing journal.
    return lstat(journalFile().c_str(), &status) == 0;
}

std::vector<std::string> HelperWorld::journalDirectoryEntries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code overload a missing directory gives an empty list instead of throwing.
    // The order is whatever the file system returns, so sort before comparing several names.
    for (const auto& entry : std::filesystem::directory_iterator(journalDir(), ignored)) {
        const auto name = entry.path().filename().string();
        if (name != "proxy-helper.lock") names.push_back(name);
    }
    return names;
}

bool HelperWorld::lockIsFree() const {
    const int fd = open((journalDir() + "/proxy-helper.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // flock() locks belong to an open file, so one held through any other open makes this attempt
    // fail. If it succeeds, close() gives the lock back at once.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace sentrel::test
