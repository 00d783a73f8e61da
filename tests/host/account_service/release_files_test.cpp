// The release folder of the account service stand-in: which targets name a file, and which
// files are served (no symbolic link, nothing but regular files within the cap).
#include "host/account_service/release_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/account_service/account_service.h"

namespace zorv::host::account {
namespace {

using Path = std::optional<std::vector<std::string>>;

// Checks the step from request target to path segments, which needs no folder on disk. Accepted
// targets come back split at the slashes, without the leading one: /releases/1.4.10/Zorv.dmg gives
// three segments.
TEST(ReleasePathTest, OnlyPlainSegmentsNameAFile) {
    // An expected nullopt means the target names no file. /releases/1.4.10 is refused for lacking
    // a file name after the version, and a%2fb is refused rather than decoded into a further
    // slash.
    const struct {
        const char* target;
        Path expected;
    } cases[] = {
        {"/version.json", std::vector<std::string>{"version.json"}},
        {"/releases/1.4.10/Zorv.dmg", std::vector<std::string>{"releases", "1.4.10", "Zorv.dmg"}},
        {"/version.json?x=1", std::nullopt},
        {"/releases/1.4.10", std::nullopt},
        {"/releases/1.4.10/", std::nullopt},
        {"/releases/../version.json", std::nullopt},
        {"/releases/1.4.10/../../etc", std::nullopt},
        {"/releases/1.4.10/a%2fb", std::nullopt},
        {"/releases/./Zorv.dmg", std::nullopt},
        {"/releases/1.4.10/a\\b", std::nullopt},
        {"/releases/1.4.10/x.dmg#f", std::nullopt},
        {"/releases//Zorv.dmg", std::nullopt},
        {"/other/1/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(releasePathOf(c.target), c.expected) << c.target;
}

// Gives each test a fresh release folder and a second folder beside it, whose files serve as
// targets for links that lead out of the first.
class ReleaseFolderTest : public ::testing::Test {
protected:
    // The directories come first because opening a QFile for writing does not create missing
    // parents.
    ReleaseFolderTest() {
        QDir(root_.path()).mkpath("releases/1.0");
        QDir(outside_.path()).mkpath("inner");
        write(root_.filePath("version.json"), R"({"latest":{}})");
        write(root_.filePath("releases/1.0/app.dmg"), "bytes");
        write(outside_.filePath("secret.txt"), "secret");
        write(outside_.filePath("inner/app.dmg"), "outside");
    }
    // The ASSERT macros return from the enclosing function, so they need one that returns void; a
    // constructor cannot hold them directly.
    static void write(const QString& path, const char* text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    std::optional<std::string> read(std::vector<std::string> segments) {
        return readReleaseFile(root_.path().toStdString(), segments);
    }
    // QTemporaryDir deletes its directory when destroyed, so links, the FIFO and the large file go
    // with the fixture.
    QTemporaryDir root_;
    QTemporaryDir outside_;
};

TEST_F(ReleaseFolderTest, ServesRegularFilesAndRefusesLinksAndOthers) {
    EXPECT_EQ(read({"version.json"}), R"({"latest":{}})");
    EXPECT_EQ(read({"releases", "1.0", "app.dmg"}), "bytes");
    EXPECT_EQ(read({"releases", "1.0", "missing.dmg"}), std::nullopt);
    EXPECT_EQ(read({"releases", "1.0"}), std::nullopt) << "a directory is no file";
    // version.json does exist at that place, so the refusal comes from the dot-dot segment and not
    // from a missing file.
    EXPECT_EQ(read({"releases", "..", "version.json"}), std::nullopt);

    const std::string root = root_.path().toStdString();
    ASSERT_EQ(::symlink(outside_.filePath("secret.txt").toStdString().c_str(),
                        (root + "/releases/1.0/link.dmg").c_str()),
              0);
    EXPECT_EQ(read({"releases", "1.0", "link.dmg"}), std::nullopt) << "a linked file";
    // Here the link is a middle segment and the last one is a regular file, so checking only the
    // final segment for a link would let this through.
    ASSERT_EQ(::symlink(outside_.filePath("inner").toStdString().c_str(),
                        (root + "/releases/2.0").c_str()),
              0);
    EXPECT_EQ(read({"releases", "2.0", "app.dmg"}), std::nullopt) << "a linked folder";
    // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here; a
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((root + "/releases/1.0/pipe.dmg").c_str(), 0600), 0);
    EXPECT_EQ(read({"releases", "1.0", "pipe.dmg"}), std::nullopt) << "a FIFO, without hanging";

    QFile big(root_.filePath("releases/1.0/big.dmg"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte over the cap is the smallest size that must be refused. Resizing sets the length
    // without the test having to write that much data.
    ASSERT_TRUE(big.resize(static_cast<qint64>(kMaxReleaseFileBytes) + 1));
    big.close();
    EXPECT_EQ(read({"releases", "1.0", "big.dmg"}), std::nullopt) << "over the cap";
}

TEST_F(ReleaseFolderTest, ServiceAnswersFromItsFolderOnly) {
    AccountService service;
    const auto get = [&service](const char* target, const char* method = "GET") {
        return service.handle(ServiceRequest{method, target, std::nullopt, std::nullopt, "", {}});
    };
    // Must run before setReleaseDir, since it checks the reply of a service that has no folder
    // yet.
    EXPECT_EQ(get("/version.json").status, 404) << "no folder set";

    service.setReleaseDir(root_.path().toStdString());
    const ServiceReply manifest = get("/version.json");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.contentType, "application/json");
    EXPECT_EQ(manifest.body, R"({"latest":{}})");
    const ServiceReply file = get("/releases/1.0/app.dmg");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.contentType, "application/octet-stream");
    EXPECT_EQ(get("/releases/1.0/..").status, 404);
    // The same target answered 200 to GET, so the 405 depends on the method alone.
    EXPECT_EQ(get("/version.json", "POST").status, 405);

    // The third field carries the authorization value, while the last lists the header names as
    // received, in mixed case.
    service.handle(ServiceRequest{"GET", "/version.json", "Bearer t", std::nullopt, "",
                                  {"Host", "Authorization", "Accept"}});
    // The newest record is at the back, so this must directly follow the request it inspects. It
    // notes that authorization was present and keeps the header names in lower case and in their
    // order of arrival.
    const RecordedRequest last = service.requests().back();
    EXPECT_TRUE(last.hadAuthorization);
    EXPECT_EQ(last.headerNames, (std::vector<std::string>{"host", "authorization", "accept"}));
}

}  // namespace
}  // namespace zorv::host::account
