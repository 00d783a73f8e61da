#pragma once

#include "platform/storage/secure_storage.h"

namespace zorv::storage {

// SecureStorage over QtKeychain (the Secret Service through libsecret on Linux), with the
// plain-text fallback of QtKeychain switched off. Before each call it checks that the session
// bus is reachable, so that with no bus a call fails at once with "secure_storage_unavailable"
// and never starts a keychain job. When the store reports a generic failure, the call asks the
// bus whether anything owns the Secret Service name to tell "unavailable" from "failed".
//
// The object may be destroyed while calls are in flight: each call works on its own copy of
// the options.
class KeychainSecureStorage final : public SecureStorage {
public:
    explicit KeychainSecureStorage(SecureStorageOptions options = {});

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    SecureStorageOptions options_;
};

}  // namespace zorv::storage
