/*
 * Builds requests from a method and URL, then through setters that return the same object for
 * chaining; the body setters also replace any Content-Type set earlier.
 */
#include "platform/http/http_request.h"

namespace zorv::http {

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

HttpRequest& HttpRequest::setHeader(std::string_view name, std::string value) {
    // Qualified because the member of the same name hides the free function.
    http::setHeader(headers, name, std::move(value));
    return *this;
}

HttpRequest& HttpRequest::setJsonBody(const nlohmann::ordered_json& json) {
    body = json.dump();
    return setHeader("Content-Type", "application/json");
}

HttpRequest& HttpRequest::setTextBody(std::string text, std::string contentType) {
    body = std::move(text);
    return setHeader("Content-Type", std::move(contentType));
}

}  // namespace zorv::http
