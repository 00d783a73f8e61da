#pragma once

#include <string>

namespace zorv::testing {

// A private certificate authority and a server certificate signed by it, made once per test
// process in a temporary directory. The server certificate names "localhost", 127.0.0.1 and ::1;
// the untrusted certificate is self-signed for the same names and chains to nothing.
struct TestCertificates {
    std::string dir;
    std::string caCertPath;      // PEM of the CA, to be trusted through a test CA setting
    std::string serverCertPath;  // PEM, signed by the CA
    std::string serverKeyPath;   // PEM private key of the server certificate
    std::string selfSignedCertPath;  // PEM, self-signed, not trusted by anyone
    std::string selfSignedKeyPath;
    std::string caCertPem;
};

const TestCertificates& testCertificates();

}  // namespace zorv::testing
