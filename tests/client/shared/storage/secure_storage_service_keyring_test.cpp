/*
 * Exercises the credential store over the storage that createSecureStorage opens, with two handles
 * built from the same options. One handle writes and the other reads and clears, so the values
 * must live in the shared store and not in a handle.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/run_task.h"

namespace zorv::shared {
namespace {

using namespace std::chrono_literals;
using async::runTask;

constexpr auto kTestLimit = 20s;

// The store is taken by reference across every co_await, so it must outlive the task; the caller
// runs the task to its end first. The é in the password shows that text outside ASCII comes back
// unchanged.
QCoro::Task<void> signInThenSignOut(SecureStorage& store) {
    co_await store.writeJwt(QStringLiteral("jwt-secret"));
    co_await store.writeEmail(QStringLiteral("a@example.com"));
    co_await store.writePassword(QStringLiteral("pass\u00e9word"));
    co_await store.writeLanProxyPassword(QStringLiteral("lan"), QStringLiteral("A"));
    EXPECT_EQ(co_await store.readJwt(), QStringLiteral("jwt-secret"));
    EXPECT_EQ(co_await store.readPassword(), QStringLiteral("pass\u00e9word"));
    EXPECT_EQ(co_await store.readLanProxyPassword(QStringLiteral("A")), QStringLiteral("lan"));
    co_await store.clear();
    EXPECT_EQ(co_await store.readJwt(), std::nullopt);
    EXPECT_EQ(co_await store.readPassword(), std::nullopt);
    EXPECT_EQ(co_await store.readLanProxyPassword(QStringLiteral("A")), std::nullopt);
    EXPECT_EQ(co_await store.readEmail(), QStringLiteral("a@example.com"));
}

// The credential store against the real Secret Service: values survive a new handle and clear
// keeps only the e-mail.
TEST(SecureStorageServiceKeyring, RoundTripAndClear) {
    storage::SecureStorageOptions options;
    // A fresh UUID in the service name keeps each run's entries apart from those of other runs.
    options.service =
        QStringLiteral("zorv.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SecureStorage first(storage::createSecureStorage(options));
    runTask(first.writeCachedUser(QStringLiteral("{\"sid\":\"A\"}")), kTestLimit);
    SecureStorage second(storage::createSecureStorage(options));
    EXPECT_EQ(runTask(second.readCachedUser(), kTestLimit), QStringLiteral("{\"sid\":\"A\"}"));
    runTask(signInThenSignOut(second), kTestLimit);
    // The first handle wrote this value and the second one cleared it, so reading nothing here
    // shows that the first keeps no stale copy.
    EXPECT_EQ(runTask(first.readCachedUser(), kTestLimit), std::nullopt);
}

}  // namespace
}  // namespace zorv::shared
