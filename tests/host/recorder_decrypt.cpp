/*
 * Opens a sealed diagnostics report with an RSA private key, so that tests can read what the
 * recorder wrote. decryptReportText splits the binary header, unwraps the AES key with RSA-OAEP,
 * then decrypts and authenticates the rest with AES-256-GCM. decryptReport builds on it and parses
 * the plain text as one JSON value per line, the first being the header and the others the
 * entries. Failures in these steps are thrown as a CodedError with a fixed code that tells which
 * step refused the file.
 */
#include "tests/host/recorder_decrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/async/coded_error.h"
#include "platform/json/json_parse.h"

namespace zorv::host::testing {

namespace {

constexpr std::string_view kMagic = "ZORVDIAG";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kAesKeyBytes = 32;
// The size limit handed to the JSON parser for one line, 64 MiB.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

[[noreturn]] void fail(const char* code) {
    // OpenSSL keeps errors in a queue per thread; emptying it stops a failure here from showing up
    // in a later, unrelated OpenSSL call.
    ERR_clear_error();
    throw CodedError(code);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey readPrivateKey(const std::string& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) fail("report_private_key_unreadable");
    PKey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) fail("report_private_key_unreadable");
    return key;
}

std::string unwrapKey(EVP_PKEY* key, std::string_view wrapped) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    // 512 bytes hold the output for RSA keys up to 4096 bits. length goes in as the capacity and
    // comes back as the real size, which must be exactly 32.
    std::string out(512, '\0');
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(wrapped.data()),
                         wrapped.size()) != 1 ||
        length != kAesKeyBytes)
        fail("report_key_unwrap_failed");
    out.resize(length);
    return out;
}

}  // namespace

std::string developmentPrivateKeyPath() {
    const char* root = std::getenv("ZORV_SOURCE_DIR");
    return std::string(root ? root : ".") +
           "/tests/fixtures/diagnostics/report_recipient_dev_key.pem";
}

// A file that cannot be opened gives an empty string, which decryptReport then refuses as
// report_truncated.
std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string decryptReportText(const std::string& file, const std::string& privateKeyPemPath,
                              std::string* keyId) {
    std::size_t at = 0;
    // Returns a view into file and moves on. at never passes the end, so the subtraction cannot
    // wrap below zero.
    auto take = [&file, &at](std::size_t n) {
        if (file.size() - at < n) fail("report_truncated");
        std::string_view part(file.data() + at, n);
        at += n;
        return part;
    };
    if (take(kMagic.size()) != kMagic) fail("report_bad_magic");
    if (static_cast<unsigned char>(take(1)[0]) != kVersion) fail("report_bad_magic");
    const std::size_t keyIdLength = static_cast<unsigned char>(take(1)[0]);
    const std::string_view id = take(keyIdLength);
    const std::string_view lengthBytes = take(2);
    // Big-endian length: the bytes 0x01 0x80 give 256 + 128 = 384. The casts keep bytes from 0x80
    // up from turning negative.
    const std::size_t wrappedLength = (static_cast<unsigned char>(lengthBytes[0]) << 8) |
                                      static_cast<unsigned char>(lengthBytes[1]);
    const std::string_view wrapped = take(wrappedLength);
    const std::string_view nonce = take(kNonceBytes);
    // Taken after the nonce and before the tag, because the authenticated header ends there. With
    // a 10-byte key id and a 384-byte wrapped key it is 24 + 10 + 384 = 418 bytes.
    const std::size_t headerBytes = at;
    const std::string_view tag = take(kTagBytes);
    const std::string_view cipherText(file.data() + at, file.size() - at);

    const PKey key = readPrivateKey(privateKeyPemPath);
    std::string aesKey = unwrapKey(key.get(), wrapped);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::string plain(cipherText.size(), '\0');
    int written = 0;
    int total = 0;
    // The control call takes a non-const pointer, so it gets a copy and not the view into the
    // caller's file.
    std::string tagCopy(tag);
    // The order matters: nonce length before key and nonce, header before cipher text, and the tag
    // before the final call, which does the comparison. The header goes in with a null output,
    // which marks it as authenticated but not encrypted data.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(aesKey.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &written,
                          reinterpret_cast<const unsigned char*>(file.data()),
                          static_cast<int>(headerBytes)) == 1 &&
        (cipherText.empty() ||
         (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &total,
                            reinterpret_cast<const unsigned char*>(cipherText.data()),
                            static_cast<int>(cipherText.size())) == 1)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            tagCopy.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                            &written) == 1;
    // Wipes the key before the result is looked at, so it is cleared on failure too.
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    if (!ok) fail("report_authentication_failed");
    // Set only after authentication has succeeded; on a failure the caller's string stays as it
    // was.
    if (keyId) *keyId = std::string(id);
    return plain;
}

DecryptedReport decryptReport(const std::string& file, const std::string& privateKeyPemPath) {
    DecryptedReport report;
    const std::string plain = decryptReportText(file, privateKeyPemPath, &report.keyId);
    std::istringstream lines(plain);
    std::string line;
    bool first = true;
    // A line break at the very end adds no extra empty line, since getline then finds nothing more
    // to read.
    while (std::getline(lines, line)) {
        channels::Value value;
        try {
            value = json::parse(line, kMaxLineBytes);
        } catch (const json::JsonError&) {
            fail("report_bad_plain_text");
        }
        if (first) {
            report.header = std::move(value);
            first = false;
        } else {
            report.entries.push_back(std::move(value));
        }
    }
    // Empty plain text has no header line, so it is refused even though it decrypted correctly.
    if (first) fail("report_bad_plain_text");
    return report;
}

}  // namespace zorv::host::testing
