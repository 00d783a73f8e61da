#pragma once

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "host/account_service/account_record.h"
#include "host/account_service/account_service.h"
#include "host/account_service/account_service_server.h"
#include "host/account_service/service_certificates.h"
#include "host/account_service/share_links.h"
#include "platform/http/http_client.h"

namespace zorv::testing {

// The account service stand-in, started in-process on a free loopback port with the demo
// account, for client tests. Its CA certificate sits in a private temporary directory; clients
// trust it through their extra-CA setting (clientOptions()). Runs on the test's thread: the
// event loop must turn (runTask does) for requests to be answered. Link zorv_account_service.
class AccountServiceFixture {
public:
    // The demo account's subscription points at `nodes`; the defaults are the nodes that
    // DemoServers (tests/support/demo_servers.h) runs.
    explicit AccountServiceFixture(
        host::account::AccountVariant variant = host::account::AccountVariant::Active,
        host::account::LoopbackNodes nodes = {});
    ~AccountServiceFixture();
    AccountServiceFixture(const AccountServiceFixture&) = delete;
    AccountServiceFixture& operator=(const AccountServiceFixture&) = delete;

    host::account::AccountService& service() { return *service_; }
    // The first endpoint, on 127.0.0.1.
    host::account::AccountServiceServer& endpoint() { return *endpoints_.front(); }
    // Another endpoint of the same service (accounts and tokens are shared), e.g. to stand for
    // an assigned endpoint or the IPv6 host ("::1").
    host::account::AccountServiceServer& addEndpoint(const std::string& bindAddress = "127.0.0.1");

    std::string baseUrl() const { return endpoints_.front()->baseUrl(); }
    std::string url(const std::string& path) const { return baseUrl() + path; }
    const std::string& caFile() const { return caFile_; }
    // HttpClient options that trust the service's CA (verification stays on).
    http::HttpClientOptions clientOptions() const;

    // The demo account's sign-in (test-only values) and its record as first served.
    const std::string& email() const { return email_; }
    const std::string& password() const { return password_; }
    const host::account::AccountRecord& demoAccount() const { return demoAccount_; }
    const host::account::LoopbackNodes& nodes() const { return nodes_; }

private:
    QTemporaryDir dir_;
    std::string caFile_;
    std::string email_ = "demo@zorv.test";
    std::string password_ = "fixture-password";
    host::account::LoopbackNodes nodes_;
    host::account::AccountRecord demoAccount_;
    std::unique_ptr<host::account::ServiceCertificates> certificates_;
    std::shared_ptr<host::account::AccountService> service_;
    std::vector<std::unique_ptr<host::account::AccountServiceServer>> endpoints_;
};

}  // namespace zorv::testing
