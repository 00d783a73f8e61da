#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/account_service/account_record.h"
#include "host/account_service/account_service.h"
#include "host/account_service/account_service_server.h"
#include "host/account_service/share_links.h"

namespace zorv::host::account {

// Everything the demo executable can be told on its command line. The e-mail and password are
// demo-only values; they are printed once in the start banner and nowhere else.
struct DemoOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 0;
    std::string caFile;  // empty: a file in a fresh private temporary directory
    std::string email = "demo@zorv.test";
    std::string password = "zorv-demo-password";
    AccountVariant variant = AccountVariant::Active;
    LoginRefusal loginRefusal = LoginRefusal::None;
    AccountFaults accountFaults;
    EndpointFaults endpointFaults;
    LoopbackNodes nodes;
    // The folder served as "/version.json" and "/releases/..." (empty: those answer 404).
    std::string releaseDir;
};

// Reads the command line (argv[0] is the program). Fails with CodedError
// "account_service_bad_option" for an unknown flag, a missing or malformed value; `--help`
// fails with "account_service_help" after the usage text was printed by the caller.
DemoOptions parseDemoOptions(const std::vector<std::string>& arguments);

// The usage text.
std::string demoUsage();

}  // namespace zorv::host::account
