/*
 * Builds the libcurl-backed client behind the abstract interface, keeping that class out of
 * callers' includes.
 */
#include "platform/http/http_client.h"

#include "platform/http/curl_http_client.h"

namespace zorv::http {

std::shared_ptr<HttpClient> createHttpClient(HttpClientOptions options) {
    return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace zorv::http
