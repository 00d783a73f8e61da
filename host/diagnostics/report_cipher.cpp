/*
 * Builds an encrypted report in a single string. A random AES key is wrapped to the recipient's
 * RSA key, the header is written with it, and the text is then encrypted straight into space kept
 * behind the header. The tag is known only at the end and is put into its gap before the
 * ciphertext. Each OpenSSL step goes through one check, so the first failure ends the work with
 * the same error code and no partial report is returned.
 */
#include "host/diagnostics/report_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <limits>
#include <memory>

#include "platform/async/coded_error.h"

namespace zorv::host {

namespace {

constexpr const char* kEncryptionFailed = "recorder_encryption_failed";

// Empties the thread's OpenSSL error queue first, so that old reasons are not taken for those of a
// later call.
[[noreturn]] void fail() {
    ERR_clear_error();
    throw CodedError(kEncryptionFailed);
}

void require(bool ok) {
    if (!ok) fail();
}

// Key material is wiped before its memory goes back to the allocator.
struct SecretBytes {
    // The destructor also runs when a later step throws, so the key is wiped on failure too.
    std::array<unsigned char, kReportAesKeyBytes> bytes{};
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string wrapKey(const RecipientKey& recipient, const SecretBytes& aesKey) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, recipient.key(), nullptr), EVP_PKEY_CTX_free);
    require(ctx != nullptr);
    require(EVP_PKEY_encrypt_init(ctx.get()) == 1);
    require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1);
    // OpenSSL's OAEP uses SHA-1 unless told otherwise. Whoever unwraps the key must set the same
    // two digests, or unwrapping fails.
    require(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1);
    require(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1);
    std::size_t length = 0;
    // Without an output buffer this only reports the largest size needed; the second call writes
    // the bytes and sets the real length.
    require(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, aesKey.bytes.data(),
                             aesKey.bytes.size()) == 1);
    std::string wrapped(length, '\0');
    require(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &length,
                             aesKey.bytes.data(), aesKey.bytes.size()) == 1);
    wrapped.resize(length);
    // The length has to fit the two-byte field in the header.
    require(!wrapped.empty() && wrapped.size() <= std::numeric_limits<std::uint16_t>::max());
    return wrapped;
}

}  // namespace

std::string ReportCipher::seal(const RecipientKey& recipient, std::string_view plainText) {
    // OpenSSL takes lengths as int, so a longer text could not be passed in one update.
    require(plainText.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    const std::string& keyId = recipient.keyId();
    require(!keyId.empty() && keyId.size() <= kMaxKeyIdChars);

    SecretBytes aesKey;
    std::array<unsigned char, kReportNonceBytes> nonce{};
    require(RAND_bytes(aesKey.bytes.data(), static_cast<int>(aesKey.bytes.size())) == 1);
    require(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1);
    const std::string wrapped = wrapKey(recipient, aesKey);

    std::string file;
    // The fixed fields take 8 + 1 + 1 + 2 + 12 + 16 = 40 bytes, so 64 leaves room and the string
    // does not have to grow while it is filled.
    file.reserve(64 + keyId.size() + wrapped.size() + plainText.size());
    file.append(kReportMagic);
    file.push_back(static_cast<char>(kReportFormatVersion));
    file.push_back(static_cast<char>(keyId.size()));
    file.append(keyId);
    // High byte first: 384 is 0x0180 and is written as 0x01, 0x80.
    file.push_back(static_cast<char>((wrapped.size() >> 8) & 0xff));
    file.push_back(static_cast<char>(wrapped.size() & 0xff));
    file.append(wrapped);
    file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // The header ends here, before the tag, which cannot cover itself. With a 5-character key id
    // and a 384-byte wrapped key it is 413 bytes, the tag starts at 413 and the ciphertext at 429.
    const std::size_t headerBytes = file.size();
    const std::size_t tagOffset = headerBytes;
    file.append(kReportTagBytes, '\0');
    const std::size_t cipherOffset = file.size();
    file.append(plainText.size(), '\0');

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    require(ctx != nullptr);
    require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
    // The nonce length has to be set after the cipher is chosen and before the nonce is given,
    // hence the two init calls.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                static_cast<int>(kReportNonceBytes), nullptr) == 1);
    require(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aesKey.bytes.data(), nonce.data()) ==
            1);
    int written = 0;
    // A null output marks the input as additional data: authenticated, not encrypted. GCM needs it
    // before any text.
    require(EVP_EncryptUpdate(ctx.get(), nullptr, &written,
                              reinterpret_cast<const unsigned char*>(file.data()),
                              static_cast<int>(headerBytes)) == 1);
    auto* out = reinterpret_cast<unsigned char*>(file.data() + cipherOffset);
    int total = 0;
    // An empty text still gives a valid report, whose tag covers the header alone.
    if (!plainText.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), out, &written,
                                  reinterpret_cast<const unsigned char*>(plainText.data()),
                                  static_cast<int>(plainText.size())) == 1);
        total = written;
    }
    require(EVP_EncryptFinal_ex(ctx.get(), out + total, &written) == 1);
    total += written;
    require(static_cast<std::size_t>(total) == plainText.size());
    // The tag can be read only after the final step has completed it.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kReportTagBytes),
                                file.data() + tagOffset) == 1);
    return file;
}

}  // namespace zorv::host
