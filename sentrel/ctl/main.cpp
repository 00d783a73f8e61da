// sentrelctl: talks to the helper's service from a shell, one request per command.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/mac_proxy_helper_xpc_client.h"
#include "core/uuid.h"

namespace {

using sentrel::MacProxyHelperReply;
using sentrel::MacProxyHelperTransportError;
using sentrel::MacProxyHelperXPCClient;

constexpr int kExitSuccess = 0;
constexpr int kExitRefused = 1;
constexpr int kExitTransport = 2;
// The same value as EX_USAGE in sysexits.h.
constexpr int kExitUsage = 64;
// The usage text states this number too, so the two must change together.
constexpr double kDefaultTimeout = 10.0;

const char* const kUsage =
    "usage: sentrelctl [--socket PATH] [--helper-exe PATH] [--timeout S] COMMAND\n"
    "\n"
    "commands:\n"
    "  status                  show the helper's lease state\n"
    "  acquire [SESSION] [--hold]\n"
    "                          take the system proxy lease (a new session id is made and\n"
    "                          printed when none is given)\n"
    "  restore SESSION         put the recorded settings back\n"
    "  release SESSION         end the lease\n"
    "\n"
    "The helper ties a lease to the connection that acquired it and restores and releases it\n"
    "as soon as that connection ends. Without --hold, \"acquire\" ends right after the answer,\n"
    "so the helper restores and releases the lease again at once. With --hold the connection\n"
    "stays open and commands are read from standard input, one per line: status, restore,\n"
    "release, quit (end of input is quit).\n"
    "\n"
    "options:\n"
    "  --socket PATH           the service socket (default /run/sentrel/com.velmarshnetworks.Sentrel.sock)\n"
    "  --helper-exe PATH       accept only a helper running this program (it must run as root)\n"
    "  --timeout S             seconds to wait for each answer (default 10, at most 30)\n"
    "\n"
    "Each answer is printed as one line of JSON. Exit status: 0 the helper succeeded, 1 it\n"
    "refused (the reply's errorCode), 2 no answer (the transport error's code goes to\n"
    "standard error), 64 wrong usage.\n";

// What one request came to. transportCode stays empty when the helper answered, even with a
// refusal; hold and main compare it with the timeout code to decide whether to go on.
struct Outcome {
    int status = kExitSuccess;
    std::string transportCode;
};

// The client refuses the main thread, so every request runs on a worker.
Outcome run(MacProxyHelperXPCClient& client, const std::string& action, const std::optional<std::string>& session,
            double timeout) {
    // Written by the worker and read here only after join, so it needs no lock. The join also
    // keeps the locals captured by reference alive for as long as the worker uses them.
    Outcome outcome;
    std::thread worker([&] {
        try {
            const MacProxyHelperReply reply = client.request(action, session, timeout);
            // A refusal is printed here like a success, since it is an answer too; only the exit
            // status differs.
            std::cout << sentrel::toJson(reply).dump() << std::endl;
            outcome.status = reply.success ? kExitSuccess : kExitRefused;
        } catch (const MacProxyHelperTransportError& error) {
            outcome.status = kExitTransport;
            outcome.transportCode = error.code();
        } catch (const std::exception& error) {
            // Any other standard exception also counts as no answer. An exception that left the
            // thread's function would end the whole program through std::terminate.
            outcome.status = kExitTransport;
            outcome.transportCode = error.what();
        }
    });
    worker.join();
    if (!outcome.transportCode.empty()) std::cerr << outcome.transportCode << std::endl;
    return outcome;
}

// For wrong usage the text goes to standard error, which keeps standard output for answers; --help
// prints the same text to standard output and succeeds.
int usage() {
    std::cerr << kUsage;
    return kExitUsage;
}

// Commands of a held lease, until "quit" or the end of input.
int hold(MacProxyHelperXPCClient& client, const std::string& session, double timeout, int status) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        // For two spaces, "status" and a carriage return, first is 2 and last is 7, so six
        // characters are kept. A blank line gives npos, and substr would throw on that, hence the
        // test first.
        const std::string command = first == std::string::npos ? "" : line.substr(first, last - first + 1);
        if (command.empty()) continue;
        if (command == "quit") break;
        std::optional<std::string> argument;
        if (command == "restore" || command == "release") {
            // The session is the one given to acquire, not typed again. The whole line is
            // compared, so "release" followed by an id counts as an unknown command.
            argument = session;
        } else if (command != "status") {
            std::cerr << "unknown command: " << command << " (status, restore, release, quit)" << std::endl;
            continue;
        }
        const auto outcome = run(client, command, argument, timeout);
        // The last request decides the exit status: a success after a refusal gives 0. Blank lines
        // and unknown commands leave it unchanged.
        status = outcome.status;
        // A slow answer leaves the connection, and with it the lease, in place; any other
        // transport failure has ended the connection that owned the lease.
        if (outcome.status == kExitTransport && outcome.transportCode != sentrel::codes::kHelperTimeout) break;
    }
    // When no request was made, this is still the status of the acquire that came before.
    return status;
}

}  // namespace

// Collects options and plain words in one pass, so options may stand before or after the command.
// Word counts are checked per command before its request is sent.
int main(int argc, char** argv) {
    MacProxyHelperXPCClient::Options options;
    double timeout = kDefaultTimeout;
    bool holdLease = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read it
        // again as a word. It takes whatever comes next, even text that starts with a hyphen, and
        // gives nothing when the option is last.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--socket") {
            const auto path = value();
            if (!path) return usage();
            options.socketPath = *path;
        } else if (argument == "--helper-exe") {
            const auto path = value();
            if (!path) return usage();
            options.helperExecutable = *path;
        } else if (argument == "--timeout") {
            const auto text = value();
            if (!text) return usage();
            char* end = nullptr;
            timeout = std::strtod(text->c_str(), &end);
            // An unmoved end means no number was read, as with "abc" or empty text; a character
            // left over refuses "10s". strtod also accepts "inf" and "nan", which isfinite turns
            // away.
            if (end == text->c_str() || *end != '\0' || !std::isfinite(timeout) || timeout <= 0) return usage();
        } else if (argument == "--hold") {
            holdLease = true;
        } else if (argument == "-h" || argument == "--help") {
            // Acts as soon as it is reached, so a wrong option earlier on the line has already
            // ended in a usage error.
            std::cout << kUsage;
            return kExitSuccess;
        } else if (!argument.empty() && argument[0] == '-') {
            return usage();
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) return usage();
    const std::string action = words[0];
    // Holding means keeping open the connection that acquired a lease, so it has no meaning for
    // the other commands.
    if (holdLease && action != "acquire") return usage();

    // One client serves the acquire and is then passed to hold, so held commands go through the
    // client that asked for the lease.
    MacProxyHelperXPCClient client(options);
    if (action == "status") {
        if (words.size() != 1) return usage();
        return run(client, action, std::nullopt, timeout).status;
    }
    if (action == "restore" || action == "release") {
        if (words.size() != 2) return usage();
        return run(client, action, words[1], timeout).status;
    }
    // The other known commands have returned by now, so an unknown command ends here without a
    // request.
    if (action != "acquire" || words.size() > 2) return usage();
    std::string session;
    if (words.size() == 2) {
        session = words[1];
    } else {
        session = sentrel::randomUuidText();
        // Printed before the request, so the id is known even when no answer comes. Standard
        // output then starts with this line, ahead of the JSON.
        std::cout << "session " << session << std::endl;
    }
    const auto acquired = run(client, action, session, timeout);
    // A slow answer keeps the connection, and the lease may still become active: go on holding.
    const bool connectionLost = acquired.status == kExitTransport && acquired.transportCode != sentrel::codes::kHelperTimeout;
    // A refusal is not a lost connection: with --hold, commands are still read after it, and the
    // exit status stays 1 if no request follows.
    if (!holdLease || connectionLost) return acquired.status;
    return hold(client, session, timeout, acquired.status);
}
