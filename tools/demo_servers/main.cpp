// zorv-demo-servers: the loopback servers of the account service's demo subscription, for
// running the client by hand (scripts/run.sh starts it). Prints where everything is once all
// servers accept, then runs until SIGINT or SIGTERM, or until one of the servers ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_service/service_certificates.h"
#include "platform/async/coded_error.h"
#include "tools/demo_servers/demo_servers.h"

namespace {

using namespace zorv::demo;

constexpr const char* kUsage =
    "usage: zorv-demo-servers [--work-dir DIR] [--ca-file FILE]\n"
    "\n"
    "Starts on loopback the servers of the demo subscription that zorv-account-service serves\n"
    "(shadowsocks, vmess, vless, trojan with its default node values) and a plain HTTP page to\n"
    "fetch through them, then prints:\n"
    "  <protocol>=<address>:<port>   one line per server\n"
    "  page_url=http://127.0.0.1:<port>/zorv-page\n"
    "  check_primary_url=https://localhost:<port>/generate_204\n"
    "  check_fallback_url=https://127.0.0.1:<port>/cdn-cgi/trace\n"
    "  check_dns_name=localhost\n"
    "  check_dns_server=127.0.0.1:<port>\n"
    "                                the client's connection checks answered here (HTTPS, and\n"
    "                                DNS over TCP) for a machine without internet access\n"
    "                                (ZORV_CHECK_* in the client's environment)\n"
    "  ca_file=<file>                the CA of the trojan server's and the check server's\n"
    "                                certificate; the VPN core must trust it (e.g.\n"
    "                                SSL_CERT_FILE in its environment), and so must the checks\n"
    "                                (ZORV_CHECK_CA_FILE)\n"
    "and serves until SIGINT or SIGTERM, or until its parent or one of the servers ends.\n"
    "\n"
    "  --work-dir DIR   keep configuration files and logs in DIR (default: a private temporary\n"
    "                   directory, removed on exit)\n"
    "  --ca-file FILE   write the CA certificate to FILE (default: ca.pem in the work directory)\n";

// An empty field means the option was not given; run() then fills in the default.
struct Options {
    std::string workDir;
    std::string caFile;
};

// Nothing when the command line is wrong; exits after the usage for --help.
bool parse(int argc, char** argv, Options& options) {
    // Each option other than --help takes the next argument as its value, whatever it looks like:
    // "--work-dir --help" names a directory "--help". A flag in last place without a value is an
    // error, and a repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (flag == "--work-dir") {
            options.workDir = value;
        } else if (flag == "--ca-file") {
            options.caFile = value;
        } else {
            return false;
        }
    }
    return true;
}

// A short write counts as a failure, so a cut-off certificate or key is not passed on to the
// servers. When open fails, the && skips the write.
void writePrivateFile(const std::string& path, const std::string& pem) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok =
        fd >= 0 && write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    if (fd >= 0) close(fd);
    if (!ok) throw DemoServerError("cannot write " + path);
}

// Waits for a stop signal or a server's end; the servers are stopped by the caller.
int serve(DemoServerSet& set, const sigset_t& signals) {
    while (true) {
        int signal = 0;
        // sigwait needs these signals blocked, which main() does before calling run().
        if (sigwait(&signals, &signal) != 0) return 1;
        // SIGINT and SIGTERM are the requested ways to stop, so they give exit status 0.
        if (signal != SIGCHLD) return 0;
        // Several ended children may be merged into one SIGCHLD, so the signal only prompts a look
        // at the servers. If none of them has ended, the wait goes on.
        const std::string ended = set.firstEnded();
        if (!ended.empty()) {
            std::fprintf(stderr, "zorv-demo-servers: the %s server ended; stopping the others\n",
                         ended.c_str());
            return 1;
        }
    }
}

int run(const Options& given, const sigset_t& signals) {
    Options options = given;
    bool temporary = false;
    if (options.workDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to "/tmp". mkdtemp replaces the six X characters in
        // place, so `pattern` holds the real directory name afterwards, and the directory is
        // accessible to its owner only.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv-demo-servers-XXXXXX";
        if (!mkdtemp(pattern.data())) throw DemoServerError("cannot make a work directory");
        options.workDir = pattern;
        temporary = true;
    }
    // Removes only a directory made here, never one given with --work-dir. The error_code form
    // reports failure without throwing, so a failed removal does not replace the exception being
    // passed on below.
    const auto cleanUp = [&] {
        std::error_code ignored;
        if (temporary) std::filesystem::remove_all(options.workDir, ignored);
    };
    // `set` lives inside this block, so when an exception leaves it the servers are stopped before
    // the handler removes their directory.
    try {
        DemoServerOptions demo;
        // With a temporary work directory this default file disappears on exit; a file given with
        // --ca-file outside it stays.
        if (options.caFile.empty()) options.caFile = options.workDir + "/ca.pem";
        std::vector<std::string> extraNames;
        // The certificate covers "localhost" already, so a name is added only when the trojan node
        // uses a different one.
        if (demo.nodes.trojanServerName != "localhost")
            extraNames.push_back(demo.nodes.trojanServerName);
        const zorv::host::account::ServiceCertificates certificates(extraNames);
        certificates.writeCaFile(options.caFile);
        demo.workDir = options.workDir;
        demo.certificateFile = options.workDir + "/trojan-certificate.pem";
        demo.keyFile = options.workDir + "/trojan-key.pem";
        // Both files must be complete before start(), which hands their paths to the check server
        // and to the trojan program.
        writePrivateFile(demo.certificateFile, certificates.serverCertificatePem());
        writePrivateFile(demo.keyFile, certificates.serverKeyPem());

        const auto set = DemoServerSet::start(demo);
        // Reached only after start() has returned, so a script that reads this line can connect to
        // the servers straight away.
        std::printf("zorv-demo-servers ready\n");
        for (const DemoServer& server : set->servers())
            std::printf("%s=%s:%u\n", server.protocol.c_str(), demo.nodes.host.c_str(),
                        static_cast<unsigned>(server.port));
        std::printf("page_url=%s\n", set->pageUrl().c_str());
        std::printf("check_primary_url=%s\n", set->check().primaryUrl().c_str());
        std::printf("check_fallback_url=%s\n", set->check().fallbackUrl().c_str());
        std::printf("check_dns_name=%s\n", kCheckDnsName);
        std::printf("check_dns_server=%s\n", set->dns().address().c_str());
        std::printf("ca_file=%s\n", options.caFile.c_str());
        // Output to a pipe or file is buffered in blocks; without the flush a waiting script would
        // see nothing while the program sits in serve().
        std::fflush(stdout);
        const int status = serve(*set, signals);
        cleanUp();
        return status;
    } catch (...) {
        cleanUp();
        throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // A wrong command line gives status 2, which callers can tell from status 1 for a failure at
    // run time.
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "error: bad option\n%s", kUsage);
        return 2;
    }
    // A script that starts this program and is killed cannot stop it; its end does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Taken before any thread starts, so every thread leaves these signals to sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    // SIGCHLD is included because serve() learns of a server's end through it. If it were not
    // blocked, its default action would discard it and sigwait could miss it.
    for (const int signal : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        return run(options, signals);
    } catch (const DemoServerError& e) {
        std::fprintf(stderr, "zorv-demo-servers: %s\n", e.what());
    } catch (const zorv::CodedError& e) {
        // For these errors only the code is printed.
        std::fprintf(stderr, "zorv-demo-servers: %s\n", e.code().c_str());
    }
    // Both handlers end up here after printing their message.
    return 1;
}
