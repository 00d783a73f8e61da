// The privileged proxy-lease helper. Started by the service manager as root; recovers any lease
// an earlier run left behind before it serves a single request, then serves its callers on the
// helper's socket and retries pending clean-up every 5 seconds until it is asked to stop.
//
// SIGTERM, SIGINT and SIGHUP stop it politely: it takes no more requests, restores and releases
// the lease it holds (within the restoration's own time limit), and exits with status 0 when no
// lease is left recorded, 1 when the journal still holds one for the next start. A second such
// signal while it stops ends it at once (status 1); the next start recovers from the journal.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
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
// The descriptor limit the helper asks for (the hard limit caps it).
constexpr rlim_t kWantedDescriptors = 8192;
constexpr int kExitStopped = 0;
constexpr int kExitLeaseLeft = 1;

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

bool count(const std::string& text, std::size_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    out = static_cast<std::size_t>(std::stoul(text));
    return out > 0;
}

// Seconds, possibly with a fraction, above 0 and at most a day.
bool milliseconds(const std::string& text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !(seconds > 0) || seconds > 86400) {
        return false;
    }
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    return out.count() > 0;
}

// More connections than the usual soft limit of 1,024 descriptors carries; the server keeps its
// own reserve below whatever limit is in force.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

int waitForStopSignal(const sigset_t& signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0) return signal;
    }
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
        } else if (option == "--max-connections") {
            if (!count(value, settings.server.maxConnections)) return std::nullopt;
        } else if (option == "--max-connections-per-caller") {
            if (!count(value, settings.server.maxConnectionsPerCaller)) return std::nullopt;
        } else if (option == "--idle-timeout") {
            if (!milliseconds(value, settings.server.idleTimeout)) return std::nullopt;
        } else if (option == "--partial-frame-timeout") {
            if (!milliseconds(value, settings.server.partialFrameTimeout)) return std::nullopt;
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
    // Only the main thread takes the stop signals; every thread started from here inherits the
    // mask, and a signal that comes during start-up waits until the service runs.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

    (void)waitForStopSignal(signals);
    const auto asked = std::chrono::steady_clock::now();
    std::thread([signals] {
        (void)waitForStopSignal(signals);
        _exit(kExitLeaseLeft);  // asked twice: the journal on disk is what the next start recovers
    }).detach();
    // An acquisition still applying stops at its next step; no request is taken any more, and no
    // connection's end is reported: the lease is given back here, whoever owns it.
    engine->beginShutdown();
    server->stop();
    // The whole stop stays within one restoration's time, whatever was running when it began.
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const bool released =
        engine->shutdown(std::max(0.0, sentrel::MacProxyHelperEngine::kRestoreTimeout - spent));
    _exit(released ? kExitStopped : kExitLeaseLeft);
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
    raiseDescriptorLimit();
    run(*settings);
}
