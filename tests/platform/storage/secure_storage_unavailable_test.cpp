// Built into two programs: one whose session bus address names a dead socket
// (ZORV_TEST_DEAD_SESSION_BUS), and one run on a private bus where no Secret Service exists or can
// be started. In both, every call must fail at
// once with "secure_storage_unavailable" and leave no file anywhere (no plain-text fallback).
#include <gtest/gtest.h>

#include "tests/support/coded_error_capture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <map>

#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/storage/app_paths.h"
#include "platform/storage/preferences.h"
#include "platform/storage/secure_storage.h"

namespace zorv::storage {
namespace {

using namespace std::chrono_literals;

// The store's own limit is long; the run limit is much shorter, so a call that waited for the
// limit instead of failing at once fails the test.
constexpr auto kStoreLimit = 20s;
constexpr auto kRunLimit = 3s;

// Points HOME, the XDG directories and the app directory into one temporary root before the
// first test, so that anything written by a fallback would show up there.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<QTemporaryDir>();
        for (const auto& [name, sub] :
             std::map<const char*, const char*>{{"HOME", "home"},
                                                {"XDG_DATA_HOME", "data"},
                                                {"XDG_CONFIG_HOME", "config"},
                                                {"XDG_CACHE_HOME", "cache"},
                                                {kAppDataDirEnv, "app"}}) {
            const QString dir = root_->filePath(QString::fromLatin1(sub));
            QDir().mkpath(dir);
            qputenv(name, dir.toUtf8());
        }
#ifdef ZORV_TEST_DEAD_SESSION_BUS
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                "unix:path=" + root_->filePath(QStringLiteral("no-bus")).toUtf8());
#endif
    }
    void TearDown() override {
        root_.reset();
    }
    static QString root() {
        return root_->path();
    }

private:
    static inline std::unique_ptr<QTemporaryDir> root_;
};

const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Every entry under `root` with its size and modification time.
std::map<QString, std::pair<qint64, qint64>> snapshot(const QString& root) {
    std::map<QString, std::pair<qint64, qint64>> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries[info.filePath()] = {info.isDir() ? -1 : info.size(),
                                    info.lastModified().toMSecsSinceEpoch()};
    }
    return entries;
}

std::string codeOf(QCoro::Task<void> task) {
    return zorv::testing::codeOfTask(std::move(task), kRunLimit);
}

QCoro::Task<void> readDiscarding(std::shared_ptr<SecureStorage> store, QString key) {
    co_await store->read(std::move(key));
}

#ifdef ZORV_TEST_DEAD_SESSION_BUS
#define UNAVAILABLE_SUITE SecureStorageWithoutSessionBusTest
#else
#define UNAVAILABLE_SUITE SecureStorageWithoutSecretServiceTest
#endif

TEST(UNAVAILABLE_SUITE, EveryCallFailsAtOnceAndWritesNothing) {
    // The app's own files exist already, as in a real run.
    auto prefs = openPreferences(AppPaths::fromEnvironment());
    ASSERT_TRUE(prefs->setString(QStringLiteral("locale"), QStringLiteral("en")));
    const auto before = snapshot(PrivateHome::root());

    SecureStorageOptions options;
    options.callLimit = kStoreLimit;
    auto store = createSecureStorage(options);
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> call;
    } cases[] = {
        {"write",
         [&] {
             return store->write(QStringLiteral("user_password"),
                                 QStringLiteral("must not land anywhere"));
         }},
        {"read", [&] { return readDiscarding(store, QStringLiteral("user_password")); }},
        {"remove", [&] { return store->remove(QStringLiteral("user_password")); }},
        {"write again",
         [&] { return store->write(QStringLiteral("jwt_token"), QStringLiteral("token")); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf(c.call()), secure_storage_error::kUnavailable) << c.name;

    EXPECT_EQ(snapshot(PrivateHome::root()), before);
}

}  // namespace
}  // namespace zorv::storage
