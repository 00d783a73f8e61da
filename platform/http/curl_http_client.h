#pragma once

#include <memory>

#include "platform/http/http_client.h"

namespace zorv::http {

namespace detail {
class CurlMultiDriver;
}

// HttpClient on libcurl's multi interface, driven by the Qt event loop of the creating thread
// (see createHttpClient). Each client keeps its own connections.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options = {});
    ~CurlHttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    QCoro::Task<std::shared_ptr<HttpResponseStream>> open(HttpRequest request) override;
    void close() override;

private:
    std::shared_ptr<detail::CurlMultiDriver> driver_;
};

}  // namespace zorv::http
