// zorv-account-service: the account service stand-in as a program, for the demo. Prints its
// base URL, the CA file to trust and the demo account's sign-in once, then serves until
// SIGINT or SIGTERM.
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "host/account_service/account_service.h"
#include "host/account_service/account_service_server.h"
#include "host/account_service/demo_options.h"
#include "host/account_service/service_certificates.h"
#include "platform/async/coded_error.h"

namespace {

using namespace zorv::host::account;

// Write end for the signal handler, read end for the event loop. Both stay -1 until main() opens
// the pipe, which it does before installing the handlers.
int stopPipe[2] = {-1, -1};

// Runs in signal context, so it does nothing beyond write(), which is async-signal-safe; quitting
// Qt is left to the notifier in main(). A full pipe loses the byte harmlessly, because unread
// bytes already wake the loop.
void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(stopPipe[1], &byte, 1);
}

// Blocks until the event loop ends. The temporary directory, service and server are locals, so
// they outlive exec() and are torn down in reverse order after it.
int serve(const DemoOptions& options) {
    // The CA certificate goes into a private directory removed on exit, unless a path was given.
    QTemporaryDir scratch(QDir::tempPath() + "/zorv-account-service-XXXXXX");
    if (!scratch.isValid()) throw zorv::CodedError("account_service_ca_write_failed");
    const std::string caFile =
        options.caFile.empty() ? scratch.filePath("ca.pem").toStdString() : options.caFile;

    const ServiceCertificates certificates;
    certificates.writeCaFile(caFile);

    auto service = std::make_shared<AccountService>();
    service->setFaults(options.accountFaults);
    if (!options.releaseDir.empty()) service->setReleaseDir(options.releaseDir);
    AccountRecord account =
        makeAccount(options.email, options.variant, std::chrono::system_clock::now(),
                    loopbackShareLinks(options.nodes));
    account.loginRefusal = options.loginRefusal;
    service->addAccount(std::move(account), options.password);

    AccountServiceServer server(service, certificates, options.bindAddress, options.port);
    server.setFaults(options.endpointFaults);

    std::printf("zorv-account-service ready\n");
    // The URLs are asked of the server, not built from the options, whose port defaults to 0.
    std::printf("base_url=%s\n", server.baseUrl().c_str());
    std::printf("localhost_url=%s\n", server.localhostUrl().c_str());
    std::printf("ca_file=%s\n", caFile.c_str());
    std::printf("demo_email=%s\n", options.email.c_str());
    std::printf("demo_password=%s\n", options.password.c_str());
    // Output to a pipe is fully buffered and exec() blocks next, so without this flush a waiting
    // script would not see the lines.
    std::fflush(stdout);

    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    DemoOptions options;
    try {
        options = parseDemoOptions(std::vector<std::string>(argv, argv + argc));
    } catch (const zorv::CodedError& e) {
        const bool help = e.code() == "account_service_help";
        // Help goes to stdout with exit code 0. Every other CodedError from parsing is reported
        // under the one fixed code, with exit code 2.
        std::fprintf(help ? stdout : stderr, "%s%s",
                     help ? "" : "error: account_service_bad_option\n", demoUsage().c_str());
        return help ? 0 : 2;
    }

    // O_NONBLOCK lets the drain loop below end on an empty pipe and keeps the handler from
    // blocking on a full one.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // Several signals may have left several bytes; all are drained before the single quit.
        while (::read(stopPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    // A signal that lands while serve() is still setting up leaves its byte in the pipe, and the
    // notifier fires once exec() runs.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    try {
        return serve(options);
    } catch (const zorv::CodedError& e) {
        std::fprintf(stderr, "error: %s\n", e.code().c_str());
        return 1;
    }
}
