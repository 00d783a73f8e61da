#pragma once

#include <string>
#include <vector>

namespace zorv::host::account {

// TLS material of the account service stand-in, made fresh at every start: a private CA and a
// server certificate signed by it for "localhost", 127.0.0.1, ::1 and any extra host names.
// Private keys exist only in memory: the CA key is dropped once the server certificate is
// signed, the server key is wiped when this object goes. Only the CA certificate (public) is
// ever written to a file, for the client to trust through its extra-CA setting.
class ServiceCertificates {
public:
    // Fails with CodedError "account_service_certificate_failed".
    explicit ServiceCertificates(std::vector<std::string> extraDnsNames = {});
    ~ServiceCertificates();
    ServiceCertificates(const ServiceCertificates&) = delete;
    ServiceCertificates& operator=(const ServiceCertificates&) = delete;

    const std::string& caCertificatePem() const { return caPem_; }
    const std::string& serverCertificatePem() const { return serverPem_; }
    const std::string& serverKeyPem() const { return serverKeyPem_; }

    // Writes the CA certificate to `path` (replacing the file at once, mode 0644). Fails with
    // CodedError "account_service_ca_write_failed".
    void writeCaFile(const std::string& path) const;

private:
    std::string caPem_;
    std::string serverPem_;
    std::string serverKeyPem_;
};

}  // namespace zorv::host::account
