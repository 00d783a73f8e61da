#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace zorv::host {

// Texts of the recipient the app hands over in "configure".
inline constexpr std::size_t kMaxKeyIdChars = 64;
// The one form accepted: an RSA-3072 SubjectPublicKeyInfo (422 bytes of DER) as one base64
// line of 564 characters.
inline constexpr std::size_t kPublicKeyBase64Chars = 564;
inline constexpr std::size_t kPublicKeyDerBytes = 422;
inline constexpr int kRecipientKeyBits = 3072;

// The public key every report is encrypted to, with the id that names it in the report header.
// Immutable and cheap to copy (the OpenSSL key is shared).
class RecipientKey {
public:
    // Reads the recipient the app sent. Throws CodedError:
    //   recorder_invalid_key_id      the id is not 1 to 64 characters of A-Z a-z 0-9 _ . : -
    //   recorder_invalid_public_key  the key is not 564 characters of base64 that decode to one
    //                                DER SubjectPublicKeyInfo holding an RSA key of 3072 bits
    static RecipientKey fromBase64(std::string_view keyId, std::string_view publicKeyBase64);

    const std::string& keyId() const { return keyId_; }
    evp_pkey_st* key() const { return key_.get(); }

private:
    RecipientKey(std::string keyId, std::shared_ptr<evp_pkey_st> key);

    std::string keyId_;
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace zorv::host
