/*
 * Turns command-line arguments into a DemoOptions value and supplies the help text.
 * parseDemoOptions walks the list once, handles flags without a value itself and looks the others
 * up in the valueFlags table, whose setters write into the options. A refusal throws CodedError,
 * so the caller gets a complete result or none. Checks cover form and range; free text such as
 * addresses, paths and passwords is stored as given.
 */
#include "host/account_service/demo_options.h"

#include <charconv>
#include <functional>
#include <map>

#include "platform/async/coded_error.h"

namespace zorv::host::account {
namespace {

// Shared by all refusals here, so the code alone does not tell which option was wrong.
constexpr const char* kBadOption = "account_service_bad_option";
// Longest value any flag takes (a URL or a path).
constexpr std::size_t kMaxValueChars = 4096;

// Accepts a whole decimal number from lowest to 65535. from_chars skips no spaces and takes no
// plus sign, and the end check refuses leftovers: "8080" gives 8080, while "80x", " 80", "+80" and
// "70000" throw. Lowest is 0 where a free port may be asked for and 1 for the node ports.
int portValue(const std::string& text, int lowest) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < lowest || value > 65535)
        throw CodedError(kBadOption);
    return value;
}

using Setter = std::function<void(DemoOptions&, const std::string&)>;

// Built on the first call and then shared. The parser relies on getting the same map each time, as
// it compares an iterator from one call with end() from another.
const std::map<std::string, Setter, std::less<>>& valueFlags() {
    static const std::map<std::string, Setter, std::less<>> flags{
        {"--bind", [](DemoOptions& o, const std::string& v) { o.bindAddress = v; }},
        {"--port", [](DemoOptions& o, const std::string& v) { o.port = portValue(v, 0); }},
        {"--ca-file", [](DemoOptions& o, const std::string& v) { o.caFile = v; }},
        {"--email", [](DemoOptions& o, const std::string& v) { o.email = v; }},
        {"--password", [](DemoOptions& o, const std::string& v) { o.password = v; }},
        {"--variant",
         [](DemoOptions& o, const std::string& v) {
             const auto variant = parseVariant(v);
             // An empty result stops parsing; the default variant is not used in its place.
             if (!variant) throw CodedError(kBadOption);
             o.variant = *variant;
         }},
        {"--login-refusal",
         [](DemoOptions& o, const std::string& v) {
             const auto refusal = parseRefusal(v);
             if (!refusal) throw CodedError(kBadOption);
             o.loginRefusal = *refusal;
         }},
        {"--assigned-endpoint",
         [](DemoOptions& o, const std::string& v) { o.accountFaults.assignedApiEndpoint = v; }},
        {"--server-error",
         [](DemoOptions& o, const std::string& v) {
             // Borrows the port parser for its lower bound, then caps the result: 503 passes, 499
             // throws inside portValue and 600 on the next line. AccountServiceServer::setFaults
             // accepts the same range.
             const int status = portValue(v, 500);
             if (status > 599) throw CodedError(kBadOption);
             o.endpointFaults.serverErrorStatus = status;
         }},
        {"--silent",
         [](DemoOptions& o, const std::string& v) {
             using Silence = EndpointFaults::Silence;
             // Only these two words are accepted; for no silence the flag is left out.
             if (v == "before-handshake") {
                 o.endpointFaults.silence = Silence::BeforeHandshake;
             } else if (v == "after-request") {
                 o.endpointFaults.silence = Silence::AfterRequest;
             } else {
                 throw CodedError(kBadOption);
             }
         }},
        {"--release-dir", [](DemoOptions& o, const std::string& v) { o.releaseDir = v; }},
        {"--node-host", [](DemoOptions& o, const std::string& v) { o.nodes.host = v; }},
        {"--ss-port",
         [](DemoOptions& o, const std::string& v) { o.nodes.shadowsocksPort = portValue(v, 1); }},
        {"--ss-method",
         [](DemoOptions& o, const std::string& v) { o.nodes.shadowsocksMethod = v; }},
        {"--ss-password",
         [](DemoOptions& o, const std::string& v) { o.nodes.shadowsocksPassword = v; }},
        {"--vmess-port",
         [](DemoOptions& o, const std::string& v) { o.nodes.vmessPort = portValue(v, 1); }},
        {"--vmess-uuid", [](DemoOptions& o, const std::string& v) { o.nodes.vmessUuid = v; }},
        {"--vless-port",
         [](DemoOptions& o, const std::string& v) { o.nodes.vlessPort = portValue(v, 1); }},
        {"--vless-uuid", [](DemoOptions& o, const std::string& v) { o.nodes.vlessUuid = v; }},
        {"--trojan-port",
         [](DemoOptions& o, const std::string& v) { o.nodes.trojanPort = portValue(v, 1); }},
        {"--trojan-password",
         [](DemoOptions& o, const std::string& v) { o.nodes.trojanPassword = v; }},
        {"--trojan-sni",
         [](DemoOptions& o, const std::string& v) { o.nodes.trojanServerName = v; }},
    };
    return flags;
}

}  // namespace

DemoOptions parseDemoOptions(const std::vector<std::string>& arguments) {
    DemoOptions options;
    // Index 0 is skipped as the program name, so a list with nothing more gives the defaults.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        // Help leaves by exception too, told apart by its code. Arguments are handled in order, so
        // a bad option ahead of "--help" is reported instead.
        if (flag == "--help" || flag == "-h") throw CodedError("account_service_help");
        if (flag == "--refuse-passwords") {
            options.accountFaults.refuseEveryPassword = true;
            continue;
        }
        if (flag == "--reject-tokens") {
            options.accountFaults.rejectEveryToken = true;
            continue;
        }
        const auto setter = valueFlags().find(flag);
        // A value flag needs an argument after it: in a list of two, "--port" at index 1 fails
        // because 1 + 1 >= 2.
        if (setter == valueFlags().end() || i + 1 >= arguments.size()) throw CodedError(kBadOption);
        // Steps onto the value, so the loop's own increment lands on the next flag. The argument
        // is taken as a value even if it starts with dashes.
        const std::string& value = arguments[++i];
        if (value.empty() || value.size() > kMaxValueChars) throw CodedError(kBadOption);
        // A repeated flag overwrites the earlier value.
        setter->second(options, value);
    }
    return options;
}

std::string demoUsage() {
    // Kept by hand apart from the valueFlags table, so a flag added or changed there needs the
    // same change here.
    return "Usage: zorv-account-service [options]\n"
           "A local HTTPS stand-in of the account service, for the demo and for tests.\n"
           "  --bind ADDRESS            IP literal to listen on (127.0.0.1)\n"
           "  --port N                  port (0: a free one)\n"
           "  --ca-file PATH            where to write the CA certificate to trust\n"
           "  --email TEXT --password TEXT   the demo account's sign-in (demo values)\n"
           "  --variant active|out-of-data|expired|disabled\n"
           "  --login-refusal none|account-disabled|refund-locked|email-not-verified\n"
           "  --refuse-passwords        every sign-in answers WRONG_PASSWORD\n"
           "  --reject-tokens           every bearer call answers 401\n"
           "  --assigned-endpoint URL   sent as assignedApiEndpoint by /users\n"
           "  --server-error STATUS     every request answers this 5xx status\n"
           "  --silent before-handshake|after-request   accept and never answer\n"
           "  --release-dir PATH        serve PATH/version.json and PATH/releases/<v>/<file>\n"
           "  --node-host HOST --ss-port N --vmess-port N --vless-port N --trojan-port N\n"
           "  --ss-method M --ss-password P --vmess-uuid U --vless-uuid U\n"
           "  --trojan-password P --trojan-sni NAME   the loopback test nodes\n";
}

}  // namespace zorv::host::account
