/*
 * Builds a throwaway certificate authority and a server certificate signed by it, and keeps the
 * results as PEM text. The constructor must make the authority first, since its name, key and key
 * identifier go into the server certificate. OpenSSL objects live in owning pointers during
 * construction only, so a failed step can throw without leaking them. Only the authority's
 * certificate leaves through writeCaFile().
 */
#include "host/account_service/service_certificates.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <memory>

#include "platform/async/coded_error.h"

namespace zorv::host::account {
namespace {

constexpr const char* kCertificateFailed = "account_service_certificate_failed";
constexpr const char* kCaWriteFailed = "account_service_ca_write_failed";

// Validity of a certificate set; a demo service runs for hours, never this long.
constexpr long kNotBeforeSlackSeconds = 3600;
// 3600 * 24 * 90 = 7776000 seconds, or 90 days.
constexpr long kValiditySeconds = 3600L * 24 * 90;

// These deleters let a throw from require() release whatever OpenSSL objects were already made.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Folds every OpenSSL failure into one error code. Raw pointers must be freed before calling it,
// as it may throw.
void require(bool ok) {
    if (!ok) throw CodedError(kCertificateFailed);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr);
    return key;
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is copied from the issuer. The subject's key must therefore be set beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr);
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext() stores its own copy, so ours is freed on success and failure alike, before
    // the check can throw.
    X509_EXTENSION_free(ext);
    require(added == 1);
}

void setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    require(RAND_bytes(bytes, sizeof bytes) == 1);
    // DER integers are signed: a first byte of 0xff becomes 0x7f, which clears the sign bit and
    // leaves 127 random bits.
    bytes[0] &= 0x7f;  // a positive serial
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    require(bn != nullptr);
    const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    require(ok);
}

// A null issuer makes the certificate self-signed: its own name and key then stand in for the
// issuer's. Empty alternative names select the authority profile, any others the server profile.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        const std::string& subjectAltNames) {
    CertPtr cert(X509_new());
    require(cert != nullptr);
    X509* c = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    require(X509_set_version(c, 2) == 1);
    setRandomSerial(c);
    // Starting an hour in the past tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -kNotBeforeSlackSeconds);
    X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds);
    require(X509_set_pubkey(c, key) == 1);
    X509_NAME* name = X509_get_subject_name(c);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                       0) == 1);
    require(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1);
    X509* issuerCert = issuer ? issuer : c;
    if (subjectAltNames.empty()) {
        // pathlen:0 lets this authority sign end certificates but no further authority below it.
        addExtension(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's "keyid:always" copies this identifier from the authority and
        // would fail if it were absent.
        addExtension(c, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(c, issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(c, issuerCert, NID_subject_alt_name, subjectAltNames);
        addExtension(c, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields set above. X509_sign() returns
    // the signature's size, hence "> 0" and not "== 1".
    require(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0);
    return cert;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    require(size > 0 && data != nullptr);
    // The pointer belongs to the BIO, so the text is copied before the caller frees it.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1);
    return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
    // A secure-memory BIO wipes its buffer when freed, so only our copy needs clearing.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    require(bio != nullptr);
    // No cipher is given, so the key is written as unencrypted PEM.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    return bioText(bio.get());
}

// The name is pasted into a comma-separated OpenSSL value. Refusing "," and ":" keeps a name like
// "a,DNS:b" from adding a second entry.
bool isHostNameSafe(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

ServiceCertificates::ServiceCertificates(std::vector<std::string> extraDnsNames) {
    std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& name : extraDnsNames) {
        require(isHostNameSafe(name));
        // With "demo.test" as an extra name the list ends in "IP:::1,DNS:demo.test".
        altNames += ",DNS:" + name;
    }
    KeyPtr caKey = makeKey();
    CertPtr ca = makeCertificate(caKey.get(), "Zorv Account Service Demo CA", nullptr, nullptr, {});
    KeyPtr serverKey = makeKey();
    CertPtr server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), altNames);
    caPem_ = certificatePem(ca.get());
    serverPem_ = certificatePem(server.get());
    serverKeyPem_ = privateKeyPem(serverKey.get());
}

ServiceCertificates::~ServiceCertificates() {
    // OPENSSL_cleanse() is used because a plain memset() before destruction may be optimized away.
    if (!serverKeyPem_.empty()) OPENSSL_cleanse(serverKeyPem_.data(), serverKeyPem_.size());
}

// The temporary file shares the target's directory, and so its file system, which rename() needs
// to replace the target in one step.
void ServiceCertificates::writeCaFile(const std::string& path) const {
    // Written beside the target and renamed over it, so a reader never sees half a file.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw CodedError(kCaWriteFailed);
    std::size_t written = 0;
    while (written < caPem_.size()) {
        const ssize_t n = ::write(fd, caPem_.data() + written, caPem_.size() - written);
        // Short writes continue the loop; an error ends it and shows up below as a short count.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so a crash should not leave the final name on
    // unwritten contents.
    const bool ok = written == caPem_.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        // On failure the temporary file is removed and a file already at the path stays as it was.
        throw CodedError(kCaWriteFailed);
    }
}

}  // namespace zorv::host::account
