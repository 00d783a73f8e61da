#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace zorv::testing {

// An HttpClient that answers from a script instead of the network, for tests of code that
// makes requests. Checks that need the wire (TLS, time-outs, connect targets) belong to tests
// against HttpsTestServer instead.
//
// Every request is recorded as given. A request whose cancel token is already cancelled fails
// with "cancelled", any request after close() with "client_closed"; otherwise the first script
// entry with the same method and URL answers (entries stay for later requests), else the
// handler, else status 404 with an empty body. A body over the request's cap (or the default
// cap) fails with "body_too_large"; open() then delivers the bytes up to the cap first.
// close() does not reach answers a handler is still producing.
class FakeHttpClient final : public http::HttpClient {
public:
    using Handler = std::function<QCoro::Task<http::HttpResponse>(http::HttpRequest)>;

    void reply(std::string method, std::string url, http::HttpResponse response);
    void reply(std::string method, std::string url, int status, std::string body);
    void fail(std::string method, std::string url, http::HttpErrorKind kind,
              http::HttpErrorDetails details = {});
    void setHandler(Handler handler);

    const std::vector<http::HttpRequest>& requests() const { return requests_; }
    bool isClosed() const { return closed_; }

    QCoro::Task<http::HttpResponse> send(http::HttpRequest request) override;
    QCoro::Task<std::shared_ptr<http::HttpResponseStream>> open(http::HttpRequest request) override;
    void close() override { closed_ = true; }

private:
    struct Entry {
        std::string method;
        std::string url;
        http::HttpResponse response;
        std::optional<http::HttpError> error;
    };

    QCoro::Task<http::HttpResponse> answer(http::HttpRequest request);

    std::vector<Entry> script_;
    Handler handler_;
    std::vector<http::HttpRequest> requests_;
    bool closed_ = false;
};

}  // namespace zorv::testing
