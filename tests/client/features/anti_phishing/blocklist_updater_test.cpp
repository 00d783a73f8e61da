#include "client/features/anti_phishing/blocklist_updater.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <chrono>
#include <string>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/http/http_error.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/https_test_server.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/test_ca.h"

namespace zorv::anti_phishing {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using Reply = testing::FakeNativeHost::Reply;

constexpr std::int64_t kHour = 3'600'000;

template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), 20s);
}

const char* nameOf(BlocklistUpdateResult result) {
    return memberName(result);
}
std::string nameOf(const std::optional<BlocklistUpdateResult>& result) {
    return result ? memberName(*result) : "skipped";
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
}

// A published allow list padded with trailing spaces to exactly `size` bytes.
std::string whitelistOfSize(std::size_t size, const char* domain = "example.com") {
    std::string text = std::string(R"({"format":"whitelist-v1","version":"2024-05-01",)") +
                       R"("generated_at":"2024-05-01T00:00:00Z","domains":[")" + domain +
                       R"("],"age_exempt_suffixes":[]})";
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

std::string manifestFor(const QByteArray& data, std::int64_t count, const char* version = "v1") {
    return R"({"version":")" + std::string(version) + R"(","count":)" + std::to_string(count) +
           R"(,"sha256":")" + sha256Hex(data).toStdString() + R"("})";
}

// The list host (the local HTTPS server with the test CA), a store in a temporary data
// directory, the scripted native host and in-memory preferences, on a manual wall clock.
class BlocklistUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path();
        dir_ = root_ + QStringLiteral("/guard");
        host_.on(vpn::kVpnBridgeChannel, kAntiPhishingReloadMethod, Reply::value(nullptr));
    }

    AntiPhishingStore store() const { return AntiPhishingStore(dir_, root_, clock_); }
    QString file(const char* name) const { return dir_ + QLatin1Char('/') + QLatin1String(name); }

    BlocklistFetch fetch() const {
        return makeBlocklistFetch({testing::testCertificates().caCertPath, clock_});
    }
    BlocklistUpdateContext context() const {
        return BlocklistUpdateContext{fetch(), QString::fromStdString(server_.url("")),
                                      antiPhishingChannelInvoker(host_), preferences_, clock_};
    }

    void serveWhitelist(const std::string& body) {
        server_.setRoute(kWhitelistPath, HttpTestRoute::respond(200, body));
    }
    void serveBlocklist(const QByteArray& data, const std::string& manifest) {
        server_.setRoute(kBlocklistManifestPath, HttpTestRoute::respond(200, manifest));
        server_.setRoute(kBlocklistDataPath, HttpTestRoute::respond(200, data.toStdString()));
    }
    std::size_t requestsTo(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) count += request.path == path ? 1 : 0;
        return count;
    }
    std::size_t reloads() const { return host_.callsTo(vpn::kVpnBridgeChannel).size(); }

    QTemporaryDir temp_;
    QString root_;
    QString dir_;
    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
    HttpsTestServer server_;
    mutable testing::FakeNativeHost host_{*clock_};
    std::shared_ptr<testing::MemoryPreferences> preferences_ =
        std::make_shared<testing::MemoryPreferences>();
};

TEST_F(BlocklistUpdaterTest, FetchAddsTheTimeAndAnswersOnlyStatus200) {
    server_.setRoute("/list", HttpTestRoute::respond(200, "body"));
    const QString url = QString::fromStdString(server_.url("/list"));
    EXPECT_EQ(run(fetch()(url, 100)), "body");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/list?t=" + std::to_string(clock_->wallNowMs()));

    for (int status : {304, 404, 500}) {
        server_.setRoute("/list", HttpTestRoute::respond(status, "nope"));
        try {
            run(fetch()(url, 100));
            ADD_FAILURE() << status;
        } catch (const BlocklistHttpError& error) {
            EXPECT_EQ(error.message(), "HTTP " + std::to_string(status));
            EXPECT_EQ(error.status(), status);
        }
    }
}

TEST_F(BlocklistUpdaterTest, FetchStopsAtItsByteCapBeforeAndWhileReading) {
    const QString url = QString::fromStdString(server_.url("/big"));
    for (bool chunked : {false, true}) {
        auto route = HttpTestRoute::respond(200, std::string(101, 'x'));
        route.chunked = chunked;
        server_.setRoute("/big", route);
        EXPECT_EQ(run(fetch()(url, 101)).size(), 101) << chunked;
        try {
            run(fetch()(url, 100));
            ADD_FAILURE() << chunked;
        } catch (const http::HttpError& error) {
            EXPECT_EQ(error.code(), "body_too_large") << chunked;
        }
    }
}

TEST_F(BlocklistUpdaterTest, WhitelistOfExactlyOneMebibyteIsAcceptedAndOneByteMoreFails) {
    serveWhitelist(whitelistOfSize(1'048'576));
    EXPECT_STREQ(nameOf(run(updatePublishedWhitelist(store(), context()))), "updated");
    EXPECT_EQ(readAll(file(kWhitelistFile)).size(), 1'048'576);
    // The same content again (another version date) is up to date.
    std::string again = whitelistOfSize(1'048'576);
    again.replace(again.find("2024-05-01"), 10, "2024-06-01");
    serveWhitelist(again);
    EXPECT_STREQ(nameOf(run(updatePublishedWhitelist(store(), context()))), "upToDate");

    serveWhitelist(whitelistOfSize(1'048'577, "other.example"));
    EXPECT_STREQ(nameOf(run(updatePublishedWhitelist(store(), context()))), "failed");
    serveWhitelist(R"({"format":"whitelist-v1"})");
    EXPECT_STREQ(nameOf(run(updatePublishedWhitelist(store(), context()))), "failed");
    server_.setRoute(kWhitelistPath, HttpTestRoute::respond(404, "gone"));
    EXPECT_STREQ(nameOf(run(updatePublishedWhitelist(store(), context()))), "failed");
    EXPECT_NE(readAll(file(kWhitelistFile)).indexOf("example.com"), -1);
}

TEST_F(BlocklistUpdaterTest, BlocklistMustHaveItsAnnouncedLengthAndDigest) {
    const QByteArray data(80, 'd');
    const struct {
        const char* what;
        QByteArray served;
        std::string manifest;
        const char* result;
        std::size_t dataRequests;
    } cases[] = {
        {"79 bytes for 10 entries", data.left(79), manifestFor(data, 10), "failed", 1},
        {"80 bytes with another digest", QByteArray(80, 'e'), manifestFor(data, 10), "failed", 1},
        {"more than announced, chunked", QByteArray(4096, 'd'), manifestFor(data, 10), "failed", 1},
        {"count above the cap", data, manifestFor(data, kMaxBlocklistCount + 1), "failed", 0},
        {"count near 2^63", data, manifestFor(data, 1'152'921'504'606'846'977), "failed", 0},
        {"upper-case digest", data,
         R"({"version":"v1","count":10,"sha256":")" + sha256Hex(data).toUpper().toStdString() +
             "\"}",
         "failed", 0},
        {"as announced", data, manifestFor(data, 10), "updated", 1},
        {"same digest again", QByteArray(), manifestFor(data, 10, "v2"), "upToDate", 0},
    };
    for (const auto& c : cases) {
        const std::size_t before = requestsTo(kBlocklistDataPath);
        server_.setRoute(kBlocklistManifestPath, HttpTestRoute::respond(200, c.manifest));
        auto route = HttpTestRoute::respond(200, c.served.toStdString());
        route.chunked = true;
        server_.setRoute(kBlocklistDataPath, route);
        EXPECT_STREQ(nameOf(run(updateBlocklist(store(), context()))), c.result) << c.what;
        EXPECT_EQ(requestsTo(kBlocklistDataPath) - before, c.dataRequests) << c.what;
        if (std::string(c.result) == "failed") {
            EXPECT_FALSE(QFile::exists(file(kBlocklistManifestFile))) << c.what;
        }
    }
    EXPECT_EQ(readAll(file(kBlocklistDataFile)), data);
    EXPECT_EQ(readAll(file(kBlocklistManifestFile)),
              QByteArray::fromStdString(manifestFor(data, 10)));
}

TEST_F(BlocklistUpdaterTest, CombinedUpdateReloadsWhenEitherInstalledAndReportsTheWorst) {
    const QByteArray data(16, 'd');
    serveWhitelist(whitelistOfSize(0));
    server_.setRoute(kBlocklistManifestPath, HttpTestRoute::respond(500, ""));
    EXPECT_STREQ(nameOf(run(updateBlocklistAndNotify(store(), context()))), "failed");
    EXPECT_EQ(reloads(), 1u);
    EXPECT_FALSE(host_.calls()[0].args.has_value());

    serveBlocklist(data, manifestFor(data, 2));
    EXPECT_STREQ(nameOf(run(updateBlocklistAndNotify(store(), context()))), "updated");
    EXPECT_EQ(reloads(), 2u);
    EXPECT_STREQ(nameOf(run(updateBlocklistAndNotify(store(), context()))), "upToDate");
    EXPECT_EQ(reloads(), 2u);

    // A native side that fails the reload changes nothing.
    host_.on(vpn::kVpnBridgeChannel, kAntiPhishingReloadMethod, Reply::error("boom"));
    serveWhitelist(whitelistOfSize(0, "new.example"));
    EXPECT_STREQ(nameOf(run(updateBlocklistAndNotify(store(), context()))), "updated");
}

TEST_F(BlocklistUpdaterTest, DailyCheckRunsOncePerDayWhileAnAllowListIsInstalled) {
    const QByteArray data(8, 'd');
    serveWhitelist(whitelistOfSize(0));
    serveBlocklist(data, manifestFor(data, 1));
    const QString key = QString::fromLatin1(kBlocklistCheckedAtPreference);
    const std::int64_t now = clock_->wallNowMs();

    // Without an installed list it always runs, however recent the last check.
    preferences_->setInt(key, now - 60'000);
    EXPECT_EQ(nameOf(run(checkBlocklistDaily(store(), context()))), "updated");
    EXPECT_EQ(preferences_->getInt(key), now);

    const struct {
        std::int64_t checkedAt;
        const char* result;
    } cases[] = {
        {now - 23 * kHour, "skipped"},
        {now + kHour, "skipped"},  // a time in the future counts as recent
        {now - 24 * kHour, "upToDate"},
    };
    for (const auto& c : cases) {
        preferences_->setInt(key, c.checkedAt);
        const std::size_t before = server_.requestCount();
        EXPECT_EQ(nameOf(run(checkBlocklistDaily(store(), context()))), c.result) << c.checkedAt;
        EXPECT_EQ(server_.requestCount() == before, std::string(c.result) == "skipped");
    }
    EXPECT_EQ(preferences_->getInt(key), now);

    // A failed check stores no time, so the next synchronisation tries again.
    server_.setRoute(kWhitelistPath, HttpTestRoute::respond(503, ""));
    preferences_->setInt(key, now - 25 * kHour);
    EXPECT_EQ(nameOf(run(checkBlocklistDaily(store(), context()))), "failed");
    EXPECT_EQ(preferences_->getInt(key), now - 25 * kHour);
}

TEST(BlocklistLimitsTest, ExpectedLengthNeverOverflows) {
    EXPECT_EQ(expectedBlocklistBytes(0), 0);
    EXPECT_EQ(expectedBlocklistBytes(10), 80);
    EXPECT_EQ(expectedBlocklistBytes(kMaxBlocklistCount), kMaxBlocklistCount * 8);
    EXPECT_EQ(expectedBlocklistBytes(kMaxBlocklistCount + 1), std::nullopt);
    EXPECT_EQ(expectedBlocklistBytes(INT64_MAX / 4), std::nullopt);
    EXPECT_EQ(expectedBlocklistBytes(-1), std::nullopt);
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zorv::anti_phishing
