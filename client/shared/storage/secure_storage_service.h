#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/providers/provider.h"
#include "platform/storage/secure_storage.h"

namespace zorv::shared {

// Keys of the client's secrets and account caches in the platform's secure store.
namespace secure_key {
inline constexpr char kJwtToken[] = "jwt_token";
inline constexpr char kSubToken[] = "sub_token";
inline constexpr char kUserEmail[] = "user_email";
inline constexpr char kUserPassword[] = "user_password";
inline constexpr char kCachedUser[] = "cached_user";
inline constexpr char kCachedNodes[] = "cached_nodes";
inline constexpr char kAssignedApiEndpoint[] = "assigned_api_endpoint";
inline constexpr char kLanProxyPassword[] = "lan_proxy_password";
}  // namespace secure_key

// Bound of the stored LAN proxy password record as read back; a longer value is not a record.
inline constexpr std::size_t kMaxLanProxyRecordBytes = 16 * 1024;

// The client's credential store: named operations over the platform's secure store, which is
// the only place secrets are kept (never preferences, files or logs; nothing here logs).
//
// Every call is asynchronous, completes when the platform store has answered, and fails with
// the platform store's zorv::CodedError (storage::secure_storage_error codes, for example
// "secure_storage_unavailable"). There is no fallback store: when the platform store fails,
// the call fails and nothing is written anywhere else.
// - read*: the stored text, std::nullopt when the key holds nothing; an empty text is a value.
// - write*: replaces the stored value.
// - readLanProxyPassword: the password only when the stored record belongs to `accountSid`;
//   a malformed or foreign record gives std::nullopt (store failures still fail).
// - clear: removes every key but "user_email". It tries every key even when one removal
//   fails, so a failure on one key never leaves the tokens or the password behind, and then
//   fails with the code of the first failed removal.
class SecureStorage {
public:
    explicit SecureStorage(std::shared_ptr<storage::SecureStorage> store);

    QCoro::Task<std::optional<QString>> readJwt();
    QCoro::Task<void> writeJwt(QString token);
    QCoro::Task<void> writeSub(QString token);
    QCoro::Task<std::optional<QString>> readEmail();
    QCoro::Task<void> writeEmail(QString email);
    QCoro::Task<std::optional<QString>> readPassword();
    QCoro::Task<void> writePassword(QString password);
    QCoro::Task<std::optional<QString>> readCachedUser();
    QCoro::Task<void> writeCachedUser(QString json);
    QCoro::Task<std::optional<QString>> readCachedNodes();
    QCoro::Task<void> writeCachedNodes(QString json);
    QCoro::Task<std::optional<QString>> readAssignedApiEndpoint();
    QCoro::Task<void> writeAssignedApiEndpoint(QString endpoint);
    QCoro::Task<std::optional<QString>> readLanProxyPassword(QString accountSid);
    QCoro::Task<void> writeLanProxyPassword(QString password, QString accountSid);
    QCoro::Task<void> deleteLanProxyPassword();
    QCoro::Task<void> clear();

private:
    QCoro::Task<std::optional<QString>> read(const char* key);
    QCoro::Task<void> write(const char* key, QString value);

    std::shared_ptr<storage::SecureStorage> store_;
};

// The platform's secure store (QtKeychain over the Secret Service); tests override it with an
// in-memory store.
extern const providers::Provider<std::shared_ptr<storage::SecureStorage>>
    platformSecureStorageProvider;
// The shared credential store over platformSecureStorageProvider.
extern const providers::Provider<std::shared_ptr<SecureStorage>> secureStorageProvider;

}  // namespace zorv::shared
