/*
 * Pins down which named key of the platform store each credential goes to and how failures come
 * back. The fixture puts the service over an in-memory store, so a test acts through the service
 * and then looks at the items and calls the fake recorded, or plants bad records and failures in
 * it. Tasks are run to completion under a time limit, and errors are compared by their code.
 */
#include "client/shared/storage/secure_storage_service.h"

#include <gtest/gtest.h>

#include "tests/support/coded_error_capture.h"

#include <functional>
#include <string>
#include <vector>

#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/providers/provider_container.h"
#include "tests/support/storage_memory_secure_storage.h"

namespace zorv::shared {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using testing::MemorySecureStorage;
using Op = MemorySecureStorage::Op;

constexpr auto kTestLimit = 10s;

// Runs the task and gives the code of the error it ended with, or "ok" when it succeeded, so
// refusals and successes can be compared the same way.
std::string codeOf(QCoro::Task<void> task) {
    return zorv::testing::codeOfTask(std::move(task), kTestLimit);
}

class SecureStorageServiceTest : public ::testing::Test {
protected:
    // Must stay declared before store, because members are initialised in order of declaration and
    // store is built from this pointer.
    std::shared_ptr<MemorySecureStorage> memory = std::make_shared<MemorySecureStorage>();
    SecureStorage store{memory};

    // Returns a copy for comparing; tests that want to change the stored data go through
    // memory->items() instead.
    std::map<QString, QString> items() const { return memory->items(); }
};

// One row per key that has a read and a write of its own.
struct KeyCase {
    const char* key;
    std::function<QCoro::Task<void>(SecureStorage&, QString)> write;
    std::function<QCoro::Task<std::optional<QString>>(SecureStorage&)> read;
};

std::vector<KeyCase> keyCases() {
    return {
        {"jwt_token", [](SecureStorage& s, QString v) { return s.writeJwt(v); },
         [](SecureStorage& s) { return s.readJwt(); }},
        {"user_email", [](SecureStorage& s, QString v) { return s.writeEmail(v); },
         [](SecureStorage& s) { return s.readEmail(); }},
        {"user_password", [](SecureStorage& s, QString v) { return s.writePassword(v); },
         [](SecureStorage& s) { return s.readPassword(); }},
        {"cached_user", [](SecureStorage& s, QString v) { return s.writeCachedUser(v); },
         [](SecureStorage& s) { return s.readCachedUser(); }},
        {"cached_nodes", [](SecureStorage& s, QString v) { return s.writeCachedNodes(v); },
         [](SecureStorage& s) { return s.readCachedNodes(); }},
        {"assigned_api_endpoint",
         [](SecureStorage& s, QString v) { return s.writeAssignedApiEndpoint(v); },
         [](SecureStorage& s) { return s.readAssignedApiEndpoint(); }},
    };
}

TEST_F(SecureStorageServiceTest, EachKeyRoundTripsUnderItsOwnName) {
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(c.key);
        // Emptying the fake for each row lets the comparison of the whole map below find this
        // row's key and nothing else.
        memory->items().clear();
        EXPECT_EQ(runTask(c.read(store), kTestLimit), std::nullopt);  // nothing, not ""
        // Writing an empty text must store an entry and not drop the key. Qt treats QString() and
        // QString("") as equal, so the next check tells a stored empty value from nullopt, not a
        // null string from an empty one.
        runTask(c.write(store, QString()), kTestLimit);
        EXPECT_EQ(runTask(c.read(store), kTestLimit), QString(""));  // "" is a value
        runTask(c.write(store, QStringLiteral("first")), kTestLimit);
        runTask(c.write(store, QStringLiteral("second")), kTestLimit);
        // Comparing the whole map catches a value stored under a wrong name as well as a second
        // write that did not replace the first.
        EXPECT_EQ(items(), (std::map<QString, QString>{{c.key, "second"}}));
        EXPECT_EQ(runTask(c.read(store), kTestLimit), QStringLiteral("second"));
    }
    // writeSub has no row in the table, so its value is looked up directly in the fake.
    runTask(store.writeSub(QStringLiteral("sub")), kTestLimit);
    EXPECT_EQ(memory->items().at("sub_token"), QStringLiteral("sub"));
}

TEST_F(SecureStorageServiceTest, LanProxyPasswordBelongsToOneAccount) {
    runTask(store.writeLanProxyPassword(QStringLiteral("pa\"ss"), QStringLiteral("A")), kTestLimit);
    // The account is stored inside the record next to the password, under one key shared by all
    // accounts. The exact text also shows that the quote in the password is escaped.
    EXPECT_EQ(items().at("lan_proxy_password"), R"({"accountSid":"A","password":"pa\"ss"})");
    const QString record = items().at("lan_proxy_password");
    // A record exists, but it carries account A, so account B must get nothing and not A's
    // password.
    EXPECT_EQ(runTask(store.readLanProxyPassword("B"), kTestLimit), std::nullopt);
    // The in-memory fake hands its stored text out by move, so put the record back.
    memory->items()["lan_proxy_password"] = record;
    EXPECT_EQ(runTask(store.readLanProxyPassword("A"), kTestLimit), QStringLiteral("pa\"ss"));

    // Records that are not this account's well-formed record read as nothing.
    const std::vector<QString> malformed = {
        "[]",
        "{broken",
        "\"A\"",
        "null",
        R"({"accountSid":"A"})",
        R"({"accountSid":"A","password":5})",
        R"({"accountSid":1,"password":"p"})",
        R"({"password":"p"})",
        QString(20000, QChar('[')),
        R"({"accountSid":"A","password":"p")" + QString(kMaxLanProxyRecordBytes, ' ') + "}"};
    // The rows go from wrong shapes and types to limits. The 20000 opening brackets try very deep
    // nesting, and the last row is well-formed JSON for account A whose padding of
    // kMaxLanProxyRecordBytes spaces pushes it over that size, so only its length can rule it out.
    for (const QString& stored : malformed) {
        memory->items()["lan_proxy_password"] = stored;
        EXPECT_EQ(runTask(store.readLanProxyPassword("A"), kTestLimit), std::nullopt)
            << stored.left(60).toStdString();
    }

    // Deleting must take the key away and not store an empty record, which is why the map has to
    // be empty afterwards.
    runTask(store.deleteLanProxyPassword(), kTestLimit);
    EXPECT_EQ(runTask(store.readLanProxyPassword("A"), kTestLimit), std::nullopt);
    EXPECT_TRUE(items().empty());

    // A failing store is reported, not read as "no password".
    memory->failWith("secure_storage_access_denied", Op::Read);
    // codeOf takes only tasks without a result, so a small coroutine awaits the read and drops its
    // value.
    EXPECT_EQ(codeOf([](SecureStorage& s) -> QCoro::Task<void> {
                  co_await s.readLanProxyPassword(QStringLiteral("A"));
              }(store)),
              "secure_storage_access_denied");
}

// Writes all eight entries, so that a test of clear can tell a removed key from one that was never
// there.
QCoro::Task<void> fillEveryKey(SecureStorage& s) {
    co_await s.writeJwt(QStringLiteral("jwt"));
    co_await s.writeSub(QStringLiteral("sub"));
    co_await s.writeEmail(QStringLiteral("a@example.com"));
    co_await s.writePassword(QStringLiteral("secret"));
    co_await s.writeCachedUser(QStringLiteral("{}"));
    co_await s.writeCachedNodes(QStringLiteral("[]"));
    co_await s.writeAssignedApiEndpoint(QStringLiteral("https://api.example.com"));
    co_await s.writeLanProxyPassword(QStringLiteral("lan"), QStringLiteral("A"));
}

TEST_F(SecureStorageServiceTest, ClearKeepsOnlyTheEmailInOrder) {
    runTask(fillEveryKey(store), kTestLimit);
    // Calls logged while the store was being filled lie before this index, so the loop below sees
    // only what clear did.
    const std::size_t before = memory->calls().size();
    runTask(store.clear(), kTestLimit);
    EXPECT_EQ(items(), (std::map<QString, QString>{{"user_email", "a@example.com"}}));

    std::vector<QString> removed;
    for (std::size_t i = before; i < memory->calls().size(); ++i) {
        EXPECT_EQ(memory->calls()[i].op, Op::Remove);
        removed.push_back(memory->calls()[i].key);
    }
    // The order counts beyond tidiness: when several removals fail, the failure met first in this
    // order is the one reported.
    EXPECT_EQ(removed, (std::vector<QString>{"jwt_token", "sub_token", "user_password",
                                             "cached_user", "cached_nodes", "assigned_api_endpoint",
                                             "lan_proxy_password"}));
    // Clearing an empty store succeeds.
    EXPECT_EQ(codeOf(store.clear()), "ok");
}

// A failed removal must not leave the tokens or the password behind: every key is tried and the
// first failure is reported afterwards.
TEST_F(SecureStorageServiceTest, ClearTriesEveryKeyPastFailuresAndReportsTheFirst) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> failures;  // key, code
        const char* reported;
    };
    // The last row fails twice. sub_token is removed before cached_nodes, so secure_storage_failed
    // is reported and the later time-out is not.
    const std::vector<Case> cases = {
        {{{"jwt_token", "secure_storage_failed"}}, "secure_storage_failed"},
        {{{"sub_token", "secure_storage_access_denied"}}, "secure_storage_access_denied"},
        {{{"lan_proxy_password", "secure_storage_timeout"}}, "secure_storage_timeout"},
        {{{"sub_token", "secure_storage_failed"}, {"cached_nodes", "secure_storage_timeout"}},
         "secure_storage_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // Failures add up in the fake, so without this the denial on sub_token from the second row
        // would still be in force in the third and be reported there first.
        memory->clearFailures();
        memory->items().clear();
        runTask(fillEveryKey(store), kTestLimit);
        std::map<QString, QString> expected{{"user_email", "a@example.com"}};
        for (const auto& [key, code] : c.failures) {
            memory->failWith(code, Op::Remove, QString::fromLatin1(key));
            // A key whose removal fails must keep its value. In the last row the expected map ends
            // up with user_email, sub_token and cached_nodes.
            expected[key] = memory->items().at(key);
        }
        EXPECT_EQ(codeOf(store.clear()), c.reported);
        EXPECT_EQ(items(), expected);
    }
}

TEST_F(SecureStorageServiceTest, UnavailableStoreFailsEveryCallAndWritesNothing) {
    // With no operation and no key named, the failure applies to reads, writes and removals alike.
    memory->failWith("secure_storage_unavailable");
    const std::vector<std::function<QCoro::Task<void>(SecureStorage&)>> calls = {
        [](SecureStorage& s) { return s.writeJwt(QStringLiteral("jwt")); },
        [](SecureStorage& s) { return s.writeSub(QStringLiteral("sub")); },
        [](SecureStorage& s) { return s.writePassword(QStringLiteral("pw")); },
        [](SecureStorage& s) {
            return s.writeLanProxyPassword(QStringLiteral("pw"), QStringLiteral("A"));
        },
        [](SecureStorage& s) { return s.deleteLanProxyPassword(); },
        [](SecureStorage& s) { return s.clear(); },
        [](SecureStorage& s) -> QCoro::Task<void> { co_await s.readJwt(); },
        [](SecureStorage& s) -> QCoro::Task<void> { co_await s.readLanProxyPassword("A"); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(codeOf(calls[i](store)), "secure_storage_unavailable") << "call " << i;
    }
    EXPECT_TRUE(items().empty());
    // clear still asked for every key before reporting.
    std::size_t removes = 0;
    for (const auto& call : memory->calls()) removes += call.op == Op::Remove ? 1 : 0;
    // One removal comes from deleteLanProxyPassword and seven from clear, which covers each key
    // but the e-mail. Stopping at the first failure would give 2 instead of 8.
    EXPECT_EQ(removes, 1u + 7u);
}

// Only the platform store is overridden, so the write landing in the fake shows that the shared
// provider builds its service on that store. Two reads of the provider must give the same
// instance.
TEST(SecureStorageServiceProvider, SharedInstanceUsesThePlatformStoreOverride) {
    auto memory = std::make_shared<MemorySecureStorage>();
    providers::ProviderContainer container(
        {platformSecureStorageProvider.overrideWithValue(memory)});
    const auto store = container.read(secureStorageProvider);
    EXPECT_EQ(store, container.read(secureStorageProvider));
    runTask(store->writeJwt(QStringLiteral("jwt")), kTestLimit);
    EXPECT_EQ(memory->items().at("jwt_token"), QStringLiteral("jwt"));
}

}  // namespace
}  // namespace zorv::shared
