// The demo program as a user starts it: it prints where it listens, which CA to trust and the
// demo sign-in, serves that sign-in, and goes (taking its CA directory along) on SIGTERM.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <map>
#include <string>

#include "platform/async/run_task.h"
#include "platform/http/http_client.h"
#include "platform/json/json_parse.h"

namespace zorv::host::account {
namespace {

// Hard limits of the waits on the child process; nothing here measures how long it took.
constexpr int kProcessLimitMs = 20000;
constexpr std::chrono::milliseconds kTestLimit{15000};
constexpr const char* kBannerKeys[] = {"base_url", "localhost_url", "ca_file", "demo_email",
                                       "demo_password"};

// Reads "key=value" lines until the last banner line has come (or the limit passed).
std::map<std::string, std::string> readBanner(QProcess& process) {
    std::map<std::string, std::string> banner;
    while (!banner.contains("demo_password")) {
        if (!process.canReadLine() && !process.waitForReadyRead(kProcessLimitMs)) break;
        while (process.canReadLine()) {
            const std::string line = process.readLine().trimmed().toStdString();
            const auto equals = line.find('=');
            if (equals != std::string::npos)
                banner[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return banner;
}

TEST(AccountServiceDemo, PrintsItsBannerServesTheDemoSignInAndCleansUpOnSigterm) {
    QProcess process;
    process.setProgram(ZORV_ACCOUNT_SERVICE_PATH);
    process.setArguments(
        {"--email", "proc@zorv.test", "--password", "proc-pass", "--variant", "expired"});
    process.start();
    ASSERT_TRUE(process.waitForStarted(kProcessLimitMs));

    const auto banner = readBanner(process);
    for (const char* key : kBannerKeys) EXPECT_TRUE(banner.contains(key)) << key;
    ASSERT_TRUE(banner.contains("demo_password"));
    EXPECT_EQ(banner.at("demo_email"), "proc@zorv.test");
    EXPECT_EQ(banner.at("demo_password"), "proc-pass");
    EXPECT_TRUE(banner.at("base_url").starts_with("https://127.0.0.1:"));
    const QString caFile = QString::fromStdString(banner.at("ca_file"));
    ASSERT_TRUE(QFileInfo::exists(caFile));

    http::HttpClientOptions options;
    options.trustedCaFile = banner.at("ca_file");
    auto client = http::createHttpClient(options);
    auto request = http::HttpRequest::post(banner.at("localhost_url") + "/users/login");
    request.setJsonBody(nlohmann::ordered_json{{"email", "proc@zorv.test"},
                                               {"password", "proc-pass"},
                                               {"client", nlohmann::ordered_json::object()}});
    const auto reply = async::runTask(client->send(request), kTestLimit);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto user = json::parse(reply.body, 1 << 20)["user"];
    const auto expires = QDateTime::fromString(
        QString::fromStdString(user["expireDate"].get<std::string>()), Qt::ISODateWithMs);
    EXPECT_LT(expires, QDateTime::currentDateTimeUtc());  // --variant reached the account
    client->close();

    process.terminate();
    ASSERT_TRUE(process.waitForFinished(kProcessLimitMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(caFile));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(caFile).path()));
    // The demo sign-in appears once, in the banner, and the program says nothing else.
    EXPECT_EQ(process.readAllStandardError().toStdString(), "");
}

TEST(AccountServiceDemo, RefusesABadFlagWithItsUsage) {
    QProcess process;
    process.start(ZORV_ACCOUNT_SERVICE_PATH, {"--silent", "maybe"});
    ASSERT_TRUE(process.waitForFinished(kProcessLimitMs));
    EXPECT_EQ(process.exitCode(), 2);
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_TRUE(err.starts_with("error: account_service_bad_option\n")) << err;
    EXPECT_NE(err.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace zorv::host::account
