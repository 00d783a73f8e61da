// Runs under tests/support/with-secret-service.sh: a private session bus with its own unlocked
// keyring and throw-away HOME, so the real store is exercised without touching a real keyring.
#include <gtest/gtest.h>

#include "tests/support/coded_error_capture.h"

#include <QUuid>
#include <functional>

#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/storage/keychain_secure_storage.h"
#include "tests/support/storage_memory_secure_storage.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.left(80).toStdString() << '"';
}

namespace zorv::storage {
namespace {

using namespace std::chrono_literals;
using async::runTask;

constexpr auto kTestLimit = 20s;
// Small enough that the too-large cases stay cheap, big enough for the long values below.
constexpr qsizetype kValueBound = 256 * 1024;

// Every test uses its own service name so that no test sees another's items.
SecureStorageOptions freshOptions() {
    SecureStorageOptions options;
    options.service =
        QStringLiteral("zorv.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    options.maxValueBytes = kValueBound;
    return options;
}

std::string codeOf(QCoro::Task<void> task) {
    return zorv::testing::codeOfTask(std::move(task), kTestLimit);
}

QCoro::Task<void> readDiscarding(SecureStorage& store, QString key) {
    co_await store.read(std::move(key));
}

struct StoreCase {
    const char* name;
    std::function<std::shared_ptr<SecureStorage>()> make;
};
void PrintTo(const StoreCase& store, std::ostream* out) {
    *out << store.name;
}

class SecureStorageContract : public ::testing::TestWithParam<StoreCase> {
protected:
    std::shared_ptr<SecureStorage> store_ = GetParam().make();

    std::optional<QString> read(const QString& key) {
        return runTask(store_->read(key), kTestLimit);
    }
    void write(const QString& key, const QString& value) {
        runTask(store_->write(key, value), kTestLimit);
    }
    void remove(const QString& key) { runTask(store_->remove(key), kTestLimit); }
};

TEST_P(SecureStorageContract, ValuesRoundTripExactly) {
    struct Case {
        const char* name;
        QString value;
    } cases[] = {
        {"empty", QString()},
        {"ascii token", QStringLiteral("eyJhbGciOiJIUzI1NiJ9.e30.sig")},
        {"unicode", QStringLiteral("pässwörd 密码 пароль كلمة 🔑 e\u0301")},
        {"json with quotes and newlines",
         QStringLiteral("{\"accountSid\":\"a\\\"b\",\n\"password\":\"x\ty\"}")},
        {"spaces at both ends", QStringLiteral("  spaced  ")},
        {"long", QString(kValueBound / 2, QLatin1Char('n')) + QStringLiteral("end")},
        {"at the bound", QString(kValueBound, QLatin1Char('b'))},
    };
    for (const Case& c : cases) {
        const QString key = QStringLiteral("key ") + QLatin1StringView(c.name);
        write(key, c.value);
        const auto back = read(key);
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(back->size(), c.value.size()) << c.name;
        EXPECT_TRUE(*back == c.value) << c.name;
    }
}

TEST_P(SecureStorageContract, OverwriteRemoveAndMissingKeys) {
    EXPECT_EQ(read(QStringLiteral("jwt_token")), std::nullopt);
    write(QStringLiteral("jwt_token"), QStringLiteral("first"));
    write(QStringLiteral("user_email"), QStringLiteral("me@example.com"));
    write(QStringLiteral("jwt_token"), QStringLiteral("second"));
    EXPECT_EQ(read(QStringLiteral("jwt_token")), QStringLiteral("second"));

    remove(QStringLiteral("jwt_token"));
    EXPECT_EQ(read(QStringLiteral("jwt_token")), std::nullopt);
    EXPECT_EQ(read(QStringLiteral("user_email")), QStringLiteral("me@example.com"));
    remove(QStringLiteral("jwt_token"));  // removing what is gone succeeds
    remove(QStringLiteral("never_written"));

    // An empty value is a value, not an absent one.
    write(QStringLiteral("cached_user"), QString());
    EXPECT_EQ(read(QStringLiteral("cached_user")), QString());
}

TEST_P(SecureStorageContract, RejectedCallsChangeNothing) {
    write(QStringLiteral("cached_nodes"), QStringLiteral("kept"));
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> call;
        std::string code;
    } cases[] = {
        {"value over the bound",
         [&] {
             return store_->write(QStringLiteral("cached_nodes"),
                                  QString(kValueBound + 1, QLatin1Char('x')));
         },
         secure_storage_error::kValueTooLarge},
        {"multi-byte value over the bound",
         [&] {
             return store_->write(QStringLiteral("cached_nodes"),
                                  QString(kValueBound / 2 + 1, QChar(0x00e9)));
         },
         secure_storage_error::kValueTooLarge},
        {"empty key on write", [&] { return store_->write(QString(), QStringLiteral("v")); },
         secure_storage_error::kInvalidKey},
        {"empty key on read", [&] { return readDiscarding(*store_, QString()); },
         secure_storage_error::kInvalidKey},
        {"empty key on remove", [&] { return store_->remove(QString()); },
         secure_storage_error::kInvalidKey},
        {"key over the bound",
         [&] {
             return store_->write(QString(kMaxSecureKeyBytes + 1, QLatin1Char('k')),
                                  QStringLiteral("v"));
         },
         secure_storage_error::kInvalidKey},
    };
    for (const Case& c : cases) EXPECT_EQ(codeOf(c.call()), c.code) << c.name;
    EXPECT_EQ(read(QStringLiteral("cached_nodes")), QStringLiteral("kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SecureStorageContract,
    ::testing::Values(
        StoreCase{"Keychain",
                  [] { return std::make_shared<KeychainSecureStorage>(freshOptions()); }},
        StoreCase{"Memory",
                  [] { return std::make_shared<testing::MemorySecureStorage>(kValueBound); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The double's controls that other tests lean on.
TEST(MemorySecureStorageTest, ScriptedFailuresAndTheGate) {
    using Op = testing::MemorySecureStorage::Op;
    testing::MemorySecureStorage store;
    store.failWith(secure_storage_error::kFailed, Op::Remove, QStringLiteral("cached_user"));
    store.failWith(secure_storage_error::kAccessDenied, std::nullopt, QStringLiteral("locked"));
    EXPECT_EQ(codeOf(store.remove(QStringLiteral("cached_user"))), secure_storage_error::kFailed);
    EXPECT_EQ(codeOf(store.remove(QStringLiteral("cached_nodes"))), "ok");
    EXPECT_EQ(codeOf(readDiscarding(store, QStringLiteral("locked"))),
              secure_storage_error::kAccessDenied);
    store.clearFailures();

    // Held calls wait, then run in call order.
    store.hold();
    auto first = store.write(QStringLiteral("k"), QStringLiteral("1"));
    auto second = store.write(QStringLiteral("k"), QStringLiteral("2"));
    EXPECT_TRUE(store.items().empty());
    store.release();
    runTask(std::move(first), kTestLimit);
    runTask(std::move(second), kTestLimit);
    EXPECT_EQ(store.items().at(QStringLiteral("k")), QStringLiteral("2"));
    EXPECT_EQ(store.calls().size(), 5u);
}

// ---- The keychain store only ----

TEST(KeychainSecureStorageTest, ServiceNamesSeparateTheItems) {
    const SecureStorageOptions first = freshOptions();
    const SecureStorageOptions second = freshOptions();
    KeychainSecureStorage a(first);
    KeychainSecureStorage b(second);
    runTask(a.write(QStringLiteral("jwt_token"), QStringLiteral("of a")), kTestLimit);
    EXPECT_EQ(runTask(b.read(QStringLiteral("jwt_token")), kTestLimit), std::nullopt);
    // Items outlive the object: another instance with the same service sees them.
    EXPECT_EQ(runTask(KeychainSecureStorage(first).read(QStringLiteral("jwt_token")), kTestLimit),
              QStringLiteral("of a"));
}

TEST(KeychainSecureStorageTest, DefaultServiceNameIsTheAppId) {
    EXPECT_EQ(SecureStorageOptions().service, QStringLiteral("com.velmarshnetworks.app"));
    auto store = createSecureStorage();
    const QString key =
        QStringLiteral("zorv-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    runTask(store->write(key, QStringLiteral("v")), kTestLimit);
    EXPECT_EQ(runTask(store->read(key), kTestLimit), QStringLiteral("v"));
    runTask(store->remove(key), kTestLimit);
}

// A call that outlives its limit fails with the time-out code; the store stays usable and the
// late answer of the abandoned call changes nothing.
TEST(KeychainSecureStorageTest, CallOverItsLimitFailsWithTimeout) {
    auto clock = std::make_shared<async::ManualClock>();
    SecureStorageOptions options = freshOptions();
    options.clock = clock;
    options.callLimit = 5s;
    KeychainSecureStorage store(options);

    auto abandoned = store.write(QStringLiteral("k"), QStringLiteral("late"));
    clock->advance(5s);
    EXPECT_EQ(codeOf(std::move(abandoned)), secure_storage_error::kTimeout);

    // The store runs its jobs one at a time, so once this read is answered the abandoned write
    // has finished too (and freed its job).
    EXPECT_EQ(runTask(store.read(QStringLiteral("k")), kTestLimit), QStringLiteral("late"));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace zorv::storage
