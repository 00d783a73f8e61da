// The privileged proxy-lease helper. Started by the service manager as root; recovers any lease
// an earlier run left behind before it serves a single request, then serves its callers on the
// helper's socket and retries pending clean-up every 5 seconds, for the life of the process.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/journal/mac_proxy_helper_file_journal.h"
#include "core/lease/loopback_listener_owners.h"
#include "core/lease/mac_proxy_helper_engine.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/settings/mac_proxy_system_settings.h"
#include "core/transport/mac_proxy_helper_xpc_server.h"
#include "core/transport/program_information.h"

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(5);

struct Settings {
    std::string journalDirectory{sentrel::MacProxyHelperProduct::journalDirectory};
    std::string systemConfiguration{sentrel::sysconfig::kDefaultDirectory};
    sentrel::MacProxyHelperXPCServer::Options server;
};

[[noreturn]] void exitWithCode(const std::string& code) {
    const std::string line = "Sentrel failed: " + code + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

// The settings come from the service manager's command line, never from the environment.
std::optional<Settings> parseSettings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (option == "--journal-dir") {
            settings.journalDirectory = value;
        } else if (option == "--system-configuration") {
            settings.systemConfiguration = value;
        } else if (option == "--socket") {
            settings.server.socketPath = value;
        } else if (option == "--client-requirement") {
            settings.server.requirementFile = value;
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

void notice(const std::string& text) {
    const std::string line = "Sentrel: " + text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

// A journal the helper cannot use must not stop it for good: every restart would fail the
// same way while the users' proxies keep pointing at a dead loopback port. The file is kept
// beside the journal for inspection, and the start-up scan then switches off any loopback
// proxy settings left behind.
std::shared_ptr<sentrel::MacProxyHelperFileJournal> openJournal(const std::string& directory) {
    try {
        return std::make_shared<sentrel::MacProxyHelperFileJournal>(directory);
    } catch (const sentrel::MacProxyHelperJournalRejected& rejected) {
        const auto code = sentrel::leaseCodeOr(rejected.cause(), std::string(sentrel::codes::kHelperStartFailed));
        const auto kept = sentrel::MacProxyHelperFileJournal::quarantine(directory);
        notice("lease journal refused (" + code + "), kept as " + kept.value_or("nothing"));
        return std::make_shared<sentrel::MacProxyHelperFileJournal>(directory);
    }
}

std::shared_ptr<sentrel::MacProxyHelperEngine> makeEngine(
    const std::shared_ptr<sentrel::MacProxySettingsStore>& settings,
    const std::shared_ptr<sentrel::MacProxyHelperFileJournal>& journal) {
    const auto build = [&] {
        return std::make_shared<sentrel::MacProxyHelperEngine>(settings, journal, sentrel::systemUptime,
                                                               sentrel::sleepFor,
                                                               sentrel::loopbackProxyListenersOwnedBy);
    };
    try {
        return build();
    } catch (const sentrel::MacProxyLeaseError& error) {
        if (error.code() != sentrel::codes::kHelperJournalInvalid && error.code() != sentrel::codes::kJournalInvalid) {
            throw;
        }
        const auto kept = journal->quarantineCurrent();
        notice("recorded lease refused (" + error.code() + "), kept as " + kept.value_or("nothing"));
        return build();
    }
}

[[noreturn]] void run(const Settings& settings) {
    std::shared_ptr<sentrel::MacProxyHelperEngine> engine;
    std::unique_ptr<sentrel::MacProxyHelperXPCServer> server;
    try {
        const auto journal = openJournal(settings.journalDirectory);
        const auto systemSettings =
            std::make_shared<sentrel::MacProxySystemSettings>(true, settings.systemConfiguration);
        engine = makeEngine(systemSettings, journal);
        // A failed recovery leaves the engine in its error state; the timer repeats it.
        (void)engine->recoverOnStartup();
        server = std::make_unique<sentrel::MacProxyHelperXPCServer>(engine, settings.server);
        server->start();
    } catch (...) {
        exitWithCode(sentrel::leaseCodeOr(std::current_exception(), std::string(sentrel::codes::kHelperStartFailed)));
    }

    std::thread retry([engine] {
        auto next = std::chrono::steady_clock::now() + kRetryInterval;
        for (;;) {
            std::this_thread::sleep_until(next);
            (void)engine->retryPendingCleanup();
            next += kRetryInterval;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now + kRetryInterval;
        }
    });
    retry.detach();
    // The listener's and the timer's threads do all the work from here on; the journal on disk
    // is what the next start recovers from when the service manager stops the process.
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    sentrel::programInformation();
    if (geteuid() != 0) {
        static const char kMessage[] = "Sentrel requires launchd root context.\n";
        (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
        return 77;
    }
    const auto settings = parseSettings(argc, argv);
    if (!settings) exitWithCode(std::string(sentrel::codes::kHelperStartFailed));
    run(*settings);
}
