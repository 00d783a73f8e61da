// The demo program's command line: each switch lands in its option, and a bad one is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/account_service/demo_options.h"
#include "platform/async/coded_error.h"

namespace zorv::host::account {
namespace {

// Checks parseDemoOptions from both sides: a table of accepted command lines and a list of refused
// ones. A table row pairs its flags with a predicate over the resulting DemoOptions, and one
// parameterized test parses the flags and asks the predicate. The refused lines run in a loop that
// expects a CodedError with one shared code. Both tests put a program name before the flags, and
// no state passes between cases.
struct OptionCase {
    const char* name;
    std::vector<std::string> flags;
    std::function<bool(const DemoOptions&)> holds;
};

// googletest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct, which has no stream operator, would appear as a dump of its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoOptionFlags : public ::testing::TestWithParam<OptionCase> {};

TEST_P(DemoOptionFlags, SetTheirOption) {
    const auto& c = GetParam();
    std::vector<std::string> arguments{"zorv-account-service"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());

    const DemoOptions options = parseDemoOptions(arguments);

    EXPECT_TRUE(c.holds(options));
}

using Silence = EndpointFaults::Silence;

// The last argument turns the row's name into the test's suffix, as in
// Table/DemoOptionFlags.SetTheirOption/server_error. Names must therefore be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DemoOptionFlags,
    ::testing::Values(
        OptionCase{"defaults",
                   {},
                   [](const DemoOptions& o) {
                       // With no flags at all, the port is 0, no CA file is set and the fault
                       // switches checked here are off.
                       return o.bindAddress == "127.0.0.1" && o.port == 0 && o.caFile.empty() &&
                              o.variant == AccountVariant::Active &&
                              !o.accountFaults.refuseEveryPassword &&
                              o.endpointFaults.silence == Silence::None &&
                              !o.endpointFaults.serverErrorStatus;
                   }},
        OptionCase{
            "credentials",
            {"--email", "e@x.test", "--password", "p w"},
            [](const DemoOptions& o) { return o.email == "e@x.test" && o.password == "p w"; }},
        OptionCase{"variant",
                   {"--variant", "out-of-data"},
                   [](const DemoOptions& o) { return o.variant == AccountVariant::OutOfData; }},
        OptionCase{
            "refusal",
            {"--login-refusal", "refund-locked"},
            [](const DemoOptions& o) { return o.loginRefusal == LoginRefusal::RefundLocked; }},
        OptionCase{"account_switches",
                   {"--refuse-passwords", "--reject-tokens", "--assigned-endpoint", "https://h:1"},
                   [](const DemoOptions& o) {
                       return o.accountFaults.refuseEveryPassword &&
                              o.accountFaults.rejectEveryToken &&
                              o.accountFaults.assignedApiEndpoint == "https://h:1";
                   }},
        OptionCase{"server_error",
                   {"--server-error", "502"},
                   [](const DemoOptions& o) { return o.endpointFaults.serverErrorStatus == 502; }},
        OptionCase{
            "silent",
            {"--silent", "after-request"},
            [](const DemoOptions& o) { return o.endpointFaults.silence == Silence::AfterRequest; }},
        OptionCase{"nodes",
                   {"--node-host", "::1", "--trojan-port", "2443", "--vless-uuid", "u-1"},
                   [](const DemoOptions& o) {
                       return o.nodes.host == "::1" && o.nodes.trojanPort == 2443 &&
                              o.nodes.vlessUuid == "u-1";
                   }},
        OptionCase{"release_dir",
                   {"--release-dir", "/srv/releases"},
                   [](const DemoOptions& o) { return o.releaseDir == "/srv/releases"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoOptionFlags, RefuseUnknownFlagsMissingAndMalformedValues) {
    // Numbers fail by range as well as by form: 70000 exceeds the 16-bit port limit of 65535, and
    // 12a has a trailing letter. A --ss-port of 0 is refused although the default of port is 0.
    // 404 and 600 lie on either side of the 5xx range, from which the table above accepts 502.
    const std::vector<std::vector<std::string>> bad{
        {"--nope"},
        {"--port"},
        {"--port", "70000"},
        {"--port", "12a"},
        {"--ss-port", "0"},
        {"--server-error", "404"},
        {"--server-error", "600"},
        {"--variant", "gold"},
        {"--silent", "sometimes"},
        {"--email", ""},
    };
    for (const auto& flags : bad) {
        std::vector<std::string> arguments{"zorv-account-service"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        // Names the flag in a failure message; rows that share a flag, such as the three for
        // --port, share this text too.
        SCOPED_TRACE(flags.front());
        try {
            parseDemoOptions(arguments);
            // Reached only when nothing was thrown. The failure is non-fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const CodedError& e) {
            EXPECT_EQ(e.code(), "account_service_bad_option");
        }
    }
}

}  // namespace
}  // namespace zorv::host::account
