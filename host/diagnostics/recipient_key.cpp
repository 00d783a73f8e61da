#include "host/diagnostics/recipient_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QByteArray>

#include "platform/async/coded_error.h"

namespace zorv::host {

namespace {

constexpr const char* kInvalidKeyId = "recorder_invalid_key_id";
constexpr const char* kInvalidPublicKey = "recorder_invalid_public_key";

bool isKeyIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

RecipientKey::RecipientKey(std::string keyId, std::shared_ptr<evp_pkey_st> key)
    : keyId_(std::move(keyId)), key_(std::move(key)) {}

RecipientKey RecipientKey::fromBase64(std::string_view keyId, std::string_view publicKeyBase64) {
    if (keyId.empty() || keyId.size() > kMaxKeyIdChars) throw CodedError(kInvalidKeyId);
    for (const char c : keyId) {
        if (!isKeyIdChar(c)) throw CodedError(kInvalidKeyId);
    }

    // Checked before decoding: Qt's decoder would otherwise skip line breaks and spaces.
    if (publicKeyBase64.size() != kPublicKeyBase64Chars) throw CodedError(kInvalidPublicKey);
    for (const char c : publicKeyBase64) {
        if (!isBase64Char(c)) throw CodedError(kInvalidPublicKey);
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(publicKeyBase64.data(), static_cast<qsizetype>(publicKeyBase64.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(kPublicKeyDerBytes))
        throw CodedError(kInvalidPublicKey);

    const auto* der = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    const unsigned char* cursor = der;
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(decoded.decoded.size()));
    std::shared_ptr<evp_pkey_st> key(parsed, EVP_PKEY_free);
    ERR_clear_error();  // a refused key leaves OpenSSL's reasons behind; the code says enough
    if (!key || cursor != der + decoded.decoded.size()) throw CodedError(kInvalidPublicKey);
    if (!EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != kRecipientKeyBits)
        throw CodedError(kInvalidPublicKey);
    return RecipientKey(std::string(keyId), std::move(key));
}

}  // namespace zorv::host
