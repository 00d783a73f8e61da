/*
 * The constructor builds one account service with a demo account, writes its CA certificate into a
 * temporary directory and opens a first endpoint; addEndpoint() opens more over the same service
 * and certificates. clientOptions() hands out the CA file's path, which is good only while the
 * fixture, and with it the directory, lives.
 */
#include "tests/support/acct_service_fixture.h"

#include <chrono>
#include <stdexcept>

namespace zorv::testing {

using namespace host::account;

AccountServiceFixture::AccountServiceFixture(AccountVariant variant, LoopbackNodes nodes)
    : nodes_(std::move(nodes)) {
    if (!dir_.isValid()) throw std::runtime_error("acct_fixture_tempdir_failed");
    caFile_ = dir_.filePath("ca.pem").toStdString();
    certificates_ = std::make_unique<ServiceCertificates>();
    certificates_->writeCaFile(caFile_);
    service_ = std::make_shared<AccountService>();
    demoAccount_ =
        makeAccount(email_, variant, std::chrono::system_clock::now(), loopbackShareLinks(nodes_));
    service_->addAccount(demoAccount_, password_);
    addEndpoint();
}

AccountServiceFixture::~AccountServiceFixture() = default;

AccountServiceServer& AccountServiceFixture::addEndpoint(const std::string& bindAddress) {
    // Endpoints are held by pointer, so references returned earlier stay valid when the vector
    // grows.
    endpoints_.push_back(
        std::make_unique<AccountServiceServer>(service_, *certificates_, bindAddress, 0));
    return *endpoints_.back();
}

http::HttpClientOptions AccountServiceFixture::clientOptions() const {
    http::HttpClientOptions options;
    options.trustedCaFile = caFile_;
    return options;
}

}  // namespace zorv::testing
