#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/async/clock.h"

namespace zorv::storage {

// Failure codes of the secure credential store (the message of the thrown zorv::CodedError).
namespace secure_storage_error {
// No Secret Service (no session bus, or nothing owns org.freedesktop.secrets).
inline constexpr char kUnavailable[] = "secure_storage_unavailable";
// The store refused access (a locked keyring or a denied prompt).
inline constexpr char kAccessDenied[] = "secure_storage_access_denied";
// The call did not finish within its time limit; it may still finish later, unobserved.
inline constexpr char kTimeout[] = "secure_storage_timeout";
// Key empty or over kMaxSecureKeyBytes.
inline constexpr char kInvalidKey[] = "secure_storage_invalid_key";
// Value to write, or value read, over the store's value bound.
inline constexpr char kValueTooLarge[] = "secure_storage_value_too_large";
// Any other failure reported by the store.
inline constexpr char kFailed[] = "secure_storage_failed";
}  // namespace secure_storage_error

inline constexpr qsizetype kMaxSecureKeyBytes = 256;
// Bound of one stored value in UTF-8 bytes (the node list cache is the biggest value).
inline constexpr qsizetype kMaxSecureValueBytes = 4 * 1024 * 1024;
// Time limit of one call; generous because the store may wait for the user to unlock it.
inline constexpr std::chrono::seconds kSecureStorageCallLimit{120};
inline constexpr char kDefaultSecureStorageService[] = "com.velmarshnetworks.app";

// The secure credential store: text values by key, in the platform's keychain. There is no
// plain-text fallback: when the keychain is unavailable every call fails.
//
// Every call is asynchronous, completes on the main thread when the store has answered, and
// fails with a zorv::CodedError whose code is one of secure_storage_error. Calls made one after
// the other (each awaited) apply in that order.
// - read: the stored text; std::nullopt when the key holds nothing. An empty text is a value.
// - write: stores `value` under `key`, replacing what was there.
// - remove: deletes the key's value; removing a missing key succeeds.
class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

struct SecureStorageOptions {
    // Service name under which the items are kept.
    QString service = QString::fromLatin1(kDefaultSecureStorageService);
    std::chrono::milliseconds callLimit = kSecureStorageCallLimit;
    qsizetype maxValueBytes = kMaxSecureValueBytes;
    // Clock of the time limits; the system clock when null.
    std::shared_ptr<async::Clock> clock;
};

// The platform's secure credential store (QtKeychain over the Secret Service on Linux).
std::shared_ptr<SecureStorage> createSecureStorage(SecureStorageOptions options = {});

}  // namespace zorv::storage
