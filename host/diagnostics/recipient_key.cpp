#include "host/diagnostics/recipient_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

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

// The DER of an rsaEncryption SubjectPublicKeyInfo of kPublicKeyDerBytes up to its key: the
// outer SEQUENCE, the algorithm (rsaEncryption, NULL parameters) and the BIT STRING (no unused
// bits) that holds the PKCS #1 RSAPublicKey. The key behind it is read by itself: reading the
// whole structure would make OpenSSL set up its generic decoders on the process's first key
// read, about 2 ms of the app's start on this side.
constexpr unsigned char kSpkiHead[] = {
    0x30, 0x82, 0x01, 0xA2,                                                     // SEQUENCE
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01,  // rsaEncryption
    0x05, 0x00,                                                                 // NULL
    0x03, 0x82, 0x01, 0x8F, 0x00,                                               // BIT STRING
};
static_assert(4 + 0x1A2 == kPublicKeyDerBytes && 19 + 4 + 0x18F == kPublicKeyDerBytes);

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
    if (!std::equal(std::begin(kSpkiHead), std::end(kSpkiHead), der)) throw CodedError(kInvalidPublicKey);
    const unsigned char* cursor = der + sizeof kSpkiHead;
    EVP_PKEY* parsed = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor,
                                     static_cast<long>(kPublicKeyDerBytes - sizeof kSpkiHead));
    std::shared_ptr<evp_pkey_st> key(parsed, EVP_PKEY_free);
    ERR_clear_error();  // a refused key leaves OpenSSL's reasons behind; the code says enough
    if (!key || cursor != der + decoded.decoded.size()) throw CodedError(kInvalidPublicKey);
    if (!EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != kRecipientKeyBits)
        throw CodedError(kInvalidPublicKey);
    return RecipientKey(std::string(keyId), std::move(key));
}

}  // namespace zorv::host
