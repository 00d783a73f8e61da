/*
 * Checks how the client learns of a newer release, from the bare rules up to real requests. Tables
 * first pin the version comparison, then the manifest parser that builds on it and decides between
 * the website and a direct file address. Next, a container with a counting check shows when the
 * shared result is reused, rerun or dropped. Last, a fixture runs the provider with a real API
 * client against a local account service that also serves the manifest, so the error codes and the
 * headers sent can be seen. There the manifest has to be written before a check starts, and the
 * provider invalidated after each rewrite.
 */
#include "client/features/settings/providers/update_provider.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/core/website_link.h"
#include "client/shared/api/api_client.h"
#include "platform/async/run_task.h"
#include "platform/http/http_error.h"
#include "platform/providers/providers.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/coded_error_capture.h"

namespace zorv::settings {
namespace {

using testing::codeOf;
using testing::codeOfTask;

// Upper bound for driving one task to its end, so that a check that never settles cannot hang the
// run.
constexpr std::chrono::milliseconds kTestLimit{15000};
// The key looked up both under "latest" and under a release's "builds" in the manifest.
constexpr std::string_view kVariant = "macos-universal";
// The address a result falls back to whenever the manifest gives no usable file; kOrigin is what
// file addresses are built on. The hosts differ so that a test can tell which of the two was
// taken.
const QString kWebsite = QStringLiteral("https://go.example/go/zorv");
const QString kOrigin = QStringLiteral("https://update.example");

template <typename Case>
requires requires(const Case& c) {
    c.name;
}
// GoogleTest finds this overload through the case's namespace and prints the case name for a
// parameter instead of its raw bytes. The constraint keeps it to types that have a name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// ---- version comparison ------------------------------------------------------------------

struct CompareCase {
    const char* name;
    const char* a;
    const char* b;
    int sign;  // expected sign; ignored when an error is expected
    // The default must match what codeOf gives when nothing is thrown, because rows that succeed
    // are compared with it too.
    const char* error = "no_error";
};

class CompareVersionsTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionsTest, ComparesPartByPart) {
    const CompareCase& c = GetParam();
    int result = 0;
    EXPECT_EQ(codeOf([&] { result = compareVersions(c.a, c.b); }), c.error);
    // After an expected failure the result is still its initial 0, so its sign says nothing.
    if (std::string(c.error) != "no_error") return;
    // Reduces the result to -1, 0 or 1, as only its sign is part of the contract: a result of 8
    // gives 1 - 0 = 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
}

// Parts are compared as numbers from the left, with missing ones read as 0. For 1.4.10 against
// 1.4.2 the third parts decide, 10 over 2, where a text comparison would put 1.4.2 first. Reading
// is strict on either side: a part has to be made of digits alone, so a suffix, a sign, a space or
// an empty part fails the comparison instead of counting as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersionsTest,
    ::testing::Values(CompareCase{"LongerLastPartIsNewer", "1.4.10", "1.4.2", 1},
                      CompareCase{"OlderIsNegative", "1.4.2", "1.4.10", -1},
                      CompareCase{"TrailingZeroIsEqual", "1.4.2.0", "1.4.2", 0},
                      CompareCase{"MissingPartCountsAsZero", "1.2", "1.2.0", 0},
                      CompareCase{"PatchOlder", "1.4.1", "1.4.2", -1},
                      CompareCase{"NumbersNotText", "1.10", "1.9", 1},
                      CompareCase{"LongerNewer", "1.4.2.1", "1.4.2", 1},
                      CompareCase{"SuffixFails", "3-beta", "1.0", 0, "update_version_invalid"},
                      CompareCase{"SuffixOnRightFails", "1.0", "1.0-rc1", 0,
                                  "update_version_invalid"},
                      CompareCase{"EmptyFails", "", "1.0", 0, "update_version_invalid"},
                      CompareCase{"EmptyPartFails", "1..2", "1.2", 0, "update_version_invalid"},
                      CompareCase{"SignFails", "+1.0", "1.0", 0, "update_version_invalid"},
                      CompareCase{"SpaceFails", "1.0 ", "1.0", 0, "update_version_invalid"}));

// ---- manifest reading --------------------------------------------------------------------

struct ManifestCase {
    const char* name;
    const char* body;
    // Not looked at in rows that name an error, which is why those pass empty braces.
    UpdateInfo expected;
    const char* error = "no_error";
};

UpdateInfo expectedInfo(bool hasUpdate, const char* version, const QString& url) {
    return UpdateInfo{hasUpdate, QString::fromLatin1(version), url};
}

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, ReadsTheBuildKindsRelease) {
    const ManifestCase& c = GetParam();
    UpdateInfo result;
    EXPECT_EQ(codeOf([&] {
                  // The arguments after the body are the installed version, the fallback address,
                  // the origin for files and the build kind. Every row is thus judged against an
                  // installed 1.4.2.
                  result = parseUpdateManifest(c.body, "1.4.2", kWebsite, kOrigin, kVariant);
              }),
              c.error);
    if (std::string(c.error) != "no_error") return;
    EXPECT_EQ(result.hasUpdate, c.expected.hasUpdate);
    EXPECT_EQ(result.latestVersion, c.expected.latestVersion);
    EXPECT_EQ(result.downloadUrl, c.expected.downloadUrl);
}

// The layout of a file address: origin, "releases", version, file name. It is built from kOrigin
// during static initialisation, so it has to stay below that constant in this file.
const QString kFileUrl = kOrigin + "/releases/1.4.10/Zorv-1.4.10.dmg";

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestTest,
    ::testing::Values(
        ManifestCase{"NoEntryForTheBuildKind", R"({"latest":{"windows":"9.0"}})", UpdateInfo{}},
        ManifestCase{"NullEntryCountsAsNone", R"({"latest":{"macos-universal":null}})",
                     UpdateInfo{}},
        ManifestCase{"LatestMissing", R"({"releases":[]})", {}, "update_manifest_invalid"},
        ManifestCase{"LatestNotAnObject", R"({"latest":"1.5"})", {}, "update_manifest_invalid"},
        ManifestCase{"EntryNotText", R"({"latest":{"macos-universal":2}})", {},
                     "update_manifest_invalid"},
        ManifestCase{"BodyNotJson", "<html>", {}, "update_manifest_malformed"},
        ManifestCase{"BodyNotAnObject", "[]", {}, "update_manifest_malformed"},
        ManifestCase{"VersionNotNumeric", R"({"latest":{"macos-universal":"3-beta"}})", {},
                     "update_version_invalid"},
        ManifestCase{"SameVersionLonger", R"({"latest":{"macos-universal":"1.4.2.0"}})",
                     expectedInfo(false, "1.4.2.0", kWebsite)},
        ManifestCase{"OlderVersion", R"({"latest":{"macos-universal":"1.4.1"}})",
                     expectedInfo(false, "1.4.1", kWebsite)},
        ManifestCase{"UpToDateNeverReadsReleases",
                     R"({"latest":{"macos-universal":"1.4.2"},"releases":[1]})",
                     expectedInfo(false, "1.4.2", kWebsite)},
        ManifestCase{"UpdateWithoutReleases", R"({"latest":{"macos-universal":"1.4.10"}})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"UpdateWithoutItsRelease",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.9","builds":{"macos-universal":
                                      {"file":"old.dmg"}}}]})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"ReleaseWithoutTheBuild",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{"windows":{"file":"x.exe"}}}]})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"ReleaseWithoutBuilds",
                     R"({"latest":{"macos-universal":"1.4.10"},"releases":[{"version":"1.4.10"}]})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"BuildWithoutFile",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{"macos-universal":{}}}]})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"FileNamed",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{"macos-universal":
                                      {"file":"Zorv-1.4.10.dmg"}}}]})",
                     expectedInfo(true, "1.4.10", kFileUrl)},
        ManifestCase{"OnlyTheFirstDuplicateCounts",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{}},
                                     {"version":"1.4.10","builds":{"macos-universal":
                                      {"file":"Zorv-1.4.10.dmg"}}}]})",
                     expectedInfo(true, "1.4.10", kWebsite)},
        ManifestCase{"FirstDuplicateWithFileWins",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{"macos-universal":
                                      {"file":"Zorv-1.4.10.dmg"}}},
                                     {"version":"1.4.10","builds":{"macos-universal":
                                      {"file":"other.dmg"}}}]})",
                     expectedInfo(true, "1.4.10", kFileUrl)},
        ManifestCase{"ReleaseNotAnObject",
                     R"({"latest":{"macos-universal":"1.4.10"},"releases":["1.4.10"]})", {},
                     "update_manifest_invalid"},
        ManifestCase{"ReleasesNotAList",
                     R"({"latest":{"macos-universal":"1.4.10"},"releases":{}})", {},
                     "update_manifest_invalid"},
        ManifestCase{"FileNotText",
                     R"({"latest":{"macos-universal":"1.4.10"},
                         "releases":[{"version":"1.4.10","builds":{"macos-universal":
                                      {"file":7}}}]})",
                     {}, "update_manifest_invalid"}));

// A file name that is no plain path segment never reaches the address: the website stays.
class UnsafeFileTest : public ::testing::TestWithParam<const char*> {};

// A refused name does not hide the update: the version still counts as newer and only the address
// falls back.
TEST_P(UnsafeFileTest, KeepsTheWebsiteAddress) {
    // The parameter is pasted into the JSON text as it is, so backslashes in the table are JSON
    // escapes. The row "tab\\tname" puts a backslash and a t into the body, which the parser turns
    // into a real tab.
    const std::string body =
        std::string(R"({"latest":{"macos-universal":"1.4.10"},"releases":[{"version":"1.4.10",)"
                    R"("builds":{"macos-universal":{"file":")") +
        GetParam() + R"("}}}]})";
    const UpdateInfo result = parseUpdateManifest(body, "1.4.2", kWebsite, kOrigin, kVariant);
    EXPECT_TRUE(result.hasUpdate);
    EXPECT_EQ(result.downloadUrl, kWebsite);
}

// The rows cover what would change the meaning of an address: an empty or dot segment, slashes of
// both kinds, the start of a query or fragment, and a percent escape that decodes to a slash.
// Spaces, control characters and letters outside ASCII are refused as well.
INSTANTIATE_TEST_SUITE_P(Table, UnsafeFileTest,
                         ::testing::Values("", ".", "..", "../evil.dmg", "a/b.dmg", "a\\\\b.dmg",
                                           "x.dmg?y=1", "x.dmg#top", "a%2fb.dmg", "a b.dmg",
                                           "tab\\tname", "caf\u00e9.dmg", "new\\nline"));

// Only "." and ".." as whole names are refused; "..dmg" merely begins with dots and passes.
TEST(PathSegmentTest, PlainNamesPass) {
    for (const char* good : {"Zorv-1.4.10.dmg", "1.4.10", "a_b~c+d=e", "..dmg"}) {
        EXPECT_TRUE(isSafePathSegment(QString::fromUtf8(good))) << good;
    }
}

// ---- the provider's life -------------------------------------------------------------------

// Counts the checks run; each settles at once with the no-update value.
struct CountingChecks {
    int runs = 0;
    // A static coroutine that takes a pointer, so the counter has to outlive each task. The task
    // starts running when it is called, which lets the test read the count straight after a watch.
    static QCoro::Task<UpdateInfo> run(CountingChecks* self) {
        ++self->runs;
        co_return UpdateInfo{};
    }
};

TEST(UpdateWatchTest, ResultLivesWhileWatchedAndIsCheckedAfreshAfterwards) {
    // Declared ahead of the container, whose override refers to it, and so destroyed after it.
    CountingChecks checks;
    providers::ProviderContainer container({updateProvider.overrideWith(
        [&checks](providers::Ref) { return CountingChecks::run(&checks); })});
    std::vector<UpdateWatch::Value> seen;
    {
        UpdateWatch first(container, [&seen](const UpdateWatch::Value& v) { seen.push_back(v); });
        EXPECT_EQ(checks.runs, 1) << "the first watch starts a check";
        // The first watch reports a value during construction, before any event has been
        // processed.
        ASSERT_FALSE(seen.empty());
        UpdateWatch second(container, {});
        EXPECT_EQ(checks.runs, 1) << "a second watch shares the result";
        // Closing one of two watches must not drop the result, which the count after the next line
        // confirms.
        second.close();
        async::runTask(container.future(updateProvider), kTestLimit);
        EXPECT_EQ(checks.runs, 1) << "one watch left: the result stays";
        ASSERT_TRUE(seen.back().hasValue());

        // Because a watch is still open, the new check starts inside this call and does not wait
        // for the next read.
        container.invalidate(updateProvider);
        EXPECT_EQ(checks.runs, 2) << "invalidating a watched result checks again at once";
    }
    // Both watches ended with the block above, so this one finds no result to share and starts the
    // third check.
    UpdateWatch again(container, {});
    EXPECT_EQ(checks.runs, 3) << "nobody watched: the result was discarded";
}

// ---- against the account service stand-in --------------------------------------------------

api::ApiClientDependencies clientFor(testing::AccountServiceFixture& service) {
    // The endpoints and the HTTP client both get the fixture's CA file, because its certificate is
    // not one the system store would know. The recorder is a plain default one.
    api::ApiClientDependencies deps;
    deps.endpoints = {service.baseUrl(), "https://v6.zorv.test", service.caFile()};
    http::HttpClientOptions options;
    options.trustedCaFile = service.caFile();
    deps.http = http::createHttpClient(options);
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    return deps;
}

// One local server plays both the account service and the update server. A test writes the
// manifest into the release folder, makes a container and runs a check, then may inspect the
// requests the server recorded.
class UpdateServiceTest : public ::testing::Test {
protected:
    UpdateServiceTest() : client_(clientFor(service_)) {
        service_.service().setReleaseDir(releases_.path().toStdString());
        QDir(releases_.path()).mkpath("releases/1.4.10");
    }

    // The file is closed when the function returns, so the manifest is complete on disk before a
    // check can ask for it. Truncating keeps the tail of a longer earlier manifest from surviving.
    void writeManifest(const char* json) {
        QFile file(releases_.filePath("version.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    // The container holds a bare pointer to client_, so it must not outlive the fixture; the tests
    // keep it in a local variable. The build kind is not overridden, and the tests rely on it
    // being macos-universal.
    std::unique_ptr<providers::ProviderContainer> makeContainer() {
        return std::make_unique<providers::ProviderContainer>(std::vector<providers::Override>{
            api::apiClientProvider.overrideWithValue(&client_),
            updateServerProvider.overrideWithValue(QString::fromStdString(service_.baseUrl())),
            updateAccountPlatformProvider.overrideWithValue(QStringLiteral("zorvvpn")),
            packageInfoProvider.overrideWithValue(sys::AppVersion{"1.4.2", "57"})});
    }

    UpdateInfo check(providers::ProviderContainer& container) {
        return async::runTask(container.future(updateProvider), kTestLimit);
    }

    std::vector<host::account::RecordedRequest> manifestRequests() {
        std::vector<host::account::RecordedRequest> found;
        for (const auto& r : service_.service().requests()) {
            if (r.path == "/version.json") found.push_back(r);
        }
        return found;
    }

    // The client is built from the service's address and CA file, so the service has to be
    // declared before it.
    testing::AccountServiceFixture service_;
    QTemporaryDir releases_;
    api::ApiClient client_;
};

TEST_F(UpdateServiceTest, SeesUpToDateAndAnUpdateWithItsFile) {
    const QString website = core::getWebsiteUrl(QStringLiteral("zorvvpn"));
    writeManifest(R"({"latest":{"macos-universal":"1.4.2"}})");
    auto container = makeContainer();
    EXPECT_EQ(check(*container), expectedInfo(false, "1.4.2", website));

    writeManifest(R"({"latest":{"macos-universal":"1.4.10"},"releases":[{"version":"1.4.10",
                      "builds":{"macos-universal":{"file":"Zorv-1.4.10.dmg"}}}]})");
    // The file on disk changed, but the container cannot know that; without this the earlier
    // result could be served again.
    container->invalidate(updateProvider);
    const UpdateInfo update = check(*container);
    EXPECT_TRUE(update.hasUpdate);
    EXPECT_EQ(update.latestVersion, "1.4.10");
    EXPECT_EQ(update.downloadUrl,
              QString::fromStdString(service_.baseUrl()) + "/releases/1.4.10/Zorv-1.4.10.dmg");
}

TEST_F(UpdateServiceTest, BadManifestOrNoneLeavesTheErrorState) {
    // The body is valid JSON, but "latest" is a list, so it fails as invalid and not as malformed.
    writeManifest(R"({"latest":["1.4.10"]})");
    auto container = makeContainer();
    EXPECT_EQ(codeOfTask(container->future(updateProvider), kTestLimit),
              "update_manifest_invalid");
    // The failure is also kept as the provider's state, where the rows of the settings list can
    // read it, and not only thrown to whoever awaits the future.
    EXPECT_TRUE(container->read(updateProvider).hasError());

    QFile::remove(releases_.filePath("version.json"));
    container->invalidate(updateProvider);
    EXPECT_EQ(codeOfTask(container->future(updateProvider), kTestLimit), "bad_response")
        << "404 from the server";
}

TEST_F(UpdateServiceTest, AccountTokenNeverReachesTheUpdateServer) {
    writeManifest(R"({"latest":{"macos-universal":"1.4.2"}})");
    api::ApiRequest login;
    login.method = "POST";
    login.path = "/users/login";
    login.body = nlohmann::ordered_json{{"email", service_.email()},
                                        {"password", service_.password()},
                                        {"client", {{"os", "linux"}}}};
    const api::ApiReply signedIn = async::runTask(client_.send(std::move(login)), kTestLimit);
    ASSERT_TRUE(signedIn.json.has_value());
    // From here on the client holds a real token, without which the missing header further down
    // would prove nothing.
    client_.setToken(QString::fromStdString(signedIn.json->at("token").get<std::string>()));

    auto container = makeContainer();
    // The result is of no interest here; only the request it leaves on the server is.
    check(*container);
    // The same client still signs its account requests.
    api::ApiRequest user;
    user.path = "/users";
    async::runTask(client_.send(std::move(user)), kTestLimit);

    const auto manifests = manifestRequests();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_FALSE(manifests.front().hadAuthorization);
    const auto& names = manifests.front().headerNames;
    // Looks at the recorded header names as well as the flag, so that even an authorization header
    // with an empty value would be noticed.
    EXPECT_EQ(std::count(names.begin(), names.end(), "authorization"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "accept"), 1) << "JSON headers kept";
    const auto requests = service_.service().requests();
    ASSERT_FALSE(requests.empty());
    // The account request came last and carries the token, which shows that the client still held
    // it while the manifest was fetched without it.
    EXPECT_EQ(requests.back().path, "/users");
    EXPECT_TRUE(requests.back().hadAuthorization);
}

TEST(ApiClientWithoutTokenTest, RefusesAnythingButHttps) {
    api::ApiClient client;
    // The three addresses fail for different reasons: plain HTTP, no scheme at all, and HTTPS with
    // an empty host.
    for (const char* url : {"http://update.example/version.json", "update.example/version.json",
                            "https:///version.json"}) {
        EXPECT_EQ(codeOfTask(client.getWithoutToken(url), kTestLimit), "invalid_request") << url;
    }
}

}  // namespace
}  // namespace zorv::settings
