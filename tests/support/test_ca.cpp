/*
 * Creates throwaway TLS certificates with OpenSSL: a CA, a server certificate signed by it, and a
 * self-signed server certificate that does not chain to it. The first call of testCertificates()
 * generates them as PEM files in a new temporary directory, and later calls share the result. The
 * CA's key is never written out, so nothing more can be signed with it afterwards.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace zorv::testing {
namespace {

EVP_PKEY* makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("test_ca_keygen_failed");
    return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so `value` must spell out the extension in full and
    // cannot refer to a config section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test_ca_ext_failed");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension is still owned here.
    X509_EXTENSION_free(ext);
}

// A null `issuer` and `issuerKey` make the certificate self-signed: its own name becomes the
// issuer and `key` signs it. The caller frees the result.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
               long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago, which tolerates small clock differences, until 30 days (2,592,000
    // seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCert = issuer ? issuer : cert;
    if (isCa) {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        // TLS clients match the host against these names, so a test can connect by name, by IPv4
        // or by IPv6 loopback address.
        addExt(cert, issuerCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()))
        throw std::runtime_error("test_ca_sign_failed");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

TestCertificates generate() {
    TestCertificates out;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/zorv-test-ca-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) throw std::runtime_error("test_ca_mkdtemp_failed");
    out.dir = dir;
    EVP_PKEY* caKey = makeKey();
    X509* ca = makeCert(caKey, "Zorv Test CA", nullptr, nullptr, true, 1);
    EVP_PKEY* serverKey = makeKey();
    X509* server = makeCert(serverKey, "localhost", ca, caKey, false, 2);
    EVP_PKEY* selfKey = makeKey();
    X509* self = makeCert(selfKey, "localhost", nullptr, nullptr, false, 3);
    out.caCertPath = out.dir + "/ca.pem";
    out.serverCertPath = out.dir + "/server.pem";
    out.serverKeyPath = out.dir + "/server-key.pem";
    out.selfSignedCertPath = out.dir + "/self.pem";
    out.selfSignedKeyPath = out.dir + "/self-key.pem";
    writeCert(out.caCertPath, ca);
    writeCert(out.serverCertPath, server);
    writeKey(out.serverKeyPath, serverKey);
    writeCert(out.selfSignedCertPath, self);
    writeKey(out.selfSignedKeyPath, selfKey);
    X509_free(ca);
    X509_free(server);
    X509_free(self);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(selfKey);
    std::ifstream in(out.caCertPath);
    std::stringstream ss;
    ss << in.rdbuf();
    out.caCertPem = ss.str();
    return out;
}

}  // namespace

const TestCertificates& testCertificates() {
    // Initialization of a local static is thread-safe and runs once; if generate() throws, the
    // next call tries again.
    static const TestCertificates certs = generate();
    return certs;
}

}  // namespace zorv::testing
