/*
 * Builds the keychain-backed store and returns it as a shared SecureStorage, with the options
 * moved into it.
 */
#include "platform/storage/secure_storage.h"

#include "platform/storage/keychain_secure_storage.h"

namespace zorv::storage {

std::shared_ptr<SecureStorage> createSecureStorage(SecureStorageOptions options) {
    return std::make_shared<KeychainSecureStorage>(std::move(options));
}

}  // namespace zorv::storage
