/*
 * Stores sign-in data, cached JSON and the LAN proxy password as strings in a platform key-value
 * store. The plain accessors pick a fixed key and hand over to read or write, which convert the
 * key and await the store. The LAN proxy password instead travels inside a JSON record naming its
 * account, and is returned only to that account. Store failures reach whoever awaits the task,
 * whereas a malformed record simply reads as no password.
 */
#include "client/shared/storage/secure_storage_service.h"

#include <exception>
#include <string>
#include <utility>

#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::shared {

namespace {

// Removed at sign-out, in this order; the LAN proxy password goes last. "user_email" stays so
// that the login screen can offer it again.
constexpr const char* kClearedKeys[] = {
    secure_key::kJwtToken,         secure_key::kSubToken,    secure_key::kUserPassword,
    secure_key::kCachedUser,       secure_key::kCachedNodes, secure_key::kAssignedApiEndpoint,
    secure_key::kLanProxyPassword,
};

// Keys must stay within Latin-1, because each byte becomes one character.
QString keyOf(const char* key) {
    return QString::fromLatin1(key);
}

}  // namespace

// The store must not be null: the operations dereference it without a check.
SecureStorage::SecureStorage(std::shared_ptr<storage::SecureStorage> store)
    : store_(std::move(store)) {}

// The coroutine keeps the pointer, not a copy of the text, so callers pass constants that outlive
// the call.
QCoro::Task<std::optional<QString>> SecureStorage::read(const char* key) {
    co_return co_await store_->read(keyOf(key));
}

// Taking the value by value lets the coroutine own it, so the caller's string may go away before
// the write finishes.
QCoro::Task<void> SecureStorage::write(const char* key, QString value) {
    co_await store_->write(keyOf(key), std::move(value));
}

QCoro::Task<std::optional<QString>> SecureStorage::readJwt() {
    return read(secure_key::kJwtToken);
}
QCoro::Task<void> SecureStorage::writeJwt(QString token) {
    return write(secure_key::kJwtToken, std::move(token));
}
QCoro::Task<void> SecureStorage::writeSub(QString token) {
    return write(secure_key::kSubToken, std::move(token));
}
QCoro::Task<std::optional<QString>> SecureStorage::readEmail() {
    return read(secure_key::kUserEmail);
}
QCoro::Task<void> SecureStorage::writeEmail(QString email) {
    return write(secure_key::kUserEmail, std::move(email));
}
QCoro::Task<std::optional<QString>> SecureStorage::readPassword() {
    return read(secure_key::kUserPassword);
}
QCoro::Task<void> SecureStorage::writePassword(QString password) {
    return write(secure_key::kUserPassword, std::move(password));
}
QCoro::Task<std::optional<QString>> SecureStorage::readCachedUser() {
    return read(secure_key::kCachedUser);
}
QCoro::Task<void> SecureStorage::writeCachedUser(QString json) {
    return write(secure_key::kCachedUser, std::move(json));
}
QCoro::Task<std::optional<QString>> SecureStorage::readCachedNodes() {
    return read(secure_key::kCachedNodes);
}
QCoro::Task<void> SecureStorage::writeCachedNodes(QString json) {
    return write(secure_key::kCachedNodes, std::move(json));
}
QCoro::Task<std::optional<QString>> SecureStorage::readAssignedApiEndpoint() {
    return read(secure_key::kAssignedApiEndpoint);
}
QCoro::Task<void> SecureStorage::writeAssignedApiEndpoint(QString endpoint) {
    return write(secure_key::kAssignedApiEndpoint, std::move(endpoint));
}

QCoro::Task<std::optional<QString>> SecureStorage::readLanProxyPassword(QString accountSid) {
    // This read sits outside the try block, so a store failure is not mistaken for a missing
    // password.
    const std::optional<QString> stored = co_await read(secure_key::kLanProxyPassword);
    if (!stored) co_return std::nullopt;
    const std::string text = stored->toStdString();
    try {
        const json::Value record = json::parse(text, kMaxLanProxyRecordBytes);
        if (!record.is_object()) co_return std::nullopt;
        const json::Value* owner = json::find(record, "accountSid");
        const json::Value* password = json::find(record, "password");
        // The null tests come first because a field absent from the record has no value to ask for
        // its type.
        if (owner == nullptr || password == nullptr || !owner->is_string() ||
            !password->is_string()) {
            co_return std::nullopt;
        }
        // A record saved for account "A" yields nothing when "B" asks, and it stays in the store
        // untouched.
        if (QString::fromStdString(owner->get<std::string>()) != accountSid) co_return std::nullopt;
        co_return QString::fromStdString(password->get<std::string>());
    } catch (const json::JsonError&) {
        co_return std::nullopt;
    }
}

// There is one key for all accounts, so saving a password for "B" replaces the record of "A".
QCoro::Task<void> SecureStorage::writeLanProxyPassword(QString password, QString accountSid) {
    json::Value record = json::Value::object();
    record["accountSid"] = accountSid.toStdString();
    record["password"] = password.toStdString();
    const std::string text = json::writeCompact(record);
    co_await write(secure_key::kLanProxyPassword, QString::fromStdString(text));
}

QCoro::Task<void> SecureStorage::deleteLanProxyPassword() {
    co_await store_->remove(keyOf(secure_key::kLanProxyPassword));
}

// Tries every key even after a failure, so one stubborn entry cannot keep the rest from being
// removed. If the second and fifth removals throw, the other five are still attempted and the
// caller gets the second's exception.
QCoro::Task<void> SecureStorage::clear() {
    std::exception_ptr firstFailure;
    for (const char* key : kClearedKeys) {
        try {
            // Compares pointers, not text; it matches because kClearedKeys holds a copy of this
            // same constant.
            if (key == secure_key::kLanProxyPassword) {
                co_await deleteLanProxyPassword();
            } else {
                co_await store_->remove(keyOf(key));
            }
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    // Rethrown only after the loop, so the caller learns that something may remain.
    if (firstFailure) std::rethrow_exception(firstFailure);
}

const providers::Provider<std::shared_ptr<storage::SecureStorage>> platformSecureStorageProvider{
    "platformSecureStorage", [](providers::Ref&) { return storage::createSecureStorage(); }};

// Watches the platform provider rather than creating a store itself, so an override there also
// changes what this service uses.
const providers::Provider<std::shared_ptr<SecureStorage>> secureStorageProvider{
    "secureStorage", [](providers::Ref& ref) {
        return std::make_shared<SecureStorage>(ref.watch(platformSecureStorageProvider));
    }};

}  // namespace zorv::shared
