#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/async/sleep.h"
#include "platform/http/http_client.h"
#include "platform/json/json_parse.h"
#include "tests/support/acct_service_fixture.h"

namespace zorv::host::account::testutil {

using namespace std::chrono_literals;

// Limit of every coroutine a test drives.
inline constexpr std::chrono::milliseconds kTestLimit{15000};

// A client of the service: trusts its CA, nothing else.
class ServiceClient {
public:
    explicit ServiceClient(zorv::testing::AccountServiceFixture& fixture)
        : fixture_(fixture), client_(http::createHttpClient(fixture.clientOptions())) {}

    http::HttpResponse send(http::HttpRequest request) {
        return async::runTask(client_->send(std::move(request)), kTestLimit);
    }

    // A JSON POST to `path` of the first endpoint, with a bearer token when one is given.
    http::HttpResponse post(const std::string& path, const json::Value& body,
                            const std::optional<std::string>& bearer = std::nullopt) {
        auto request = http::HttpRequest::post(fixture_.url(path));
        request.setJsonBody(body);
        if (bearer) request.setHeader("Authorization", "Bearer " + *bearer);
        return send(std::move(request));
    }

    // A POST without a body.
    http::HttpResponse postEmpty(const std::string& path, const std::string& bearer) {
        auto request = http::HttpRequest::post(fixture_.url(path));
        request.setHeader("Authorization", "Bearer " + bearer);
        return send(std::move(request));
    }

    http::HttpResponse getUser(const std::string& bearer) {
        auto request = http::HttpRequest::get(fixture_.url("/users"));
        request.setHeader("Authorization", "Bearer " + bearer);
        return send(std::move(request));
    }

    http::HttpResponse login(const std::string& email, const std::string& password) {
        return post("/users/login", json::Value{{"email", email},
                                                {"password", password},
                                                {"client", {{"platform", "linux"}}}});
    }

    // Signs the demo account in and gives the bearer token.
    std::string token() {
        const auto reply = login(fixture_.email(), fixture_.password());
        if (reply.status != 200) return {};
        return json::parse(reply.body, 1 << 20)["token"].get<std::string>();
    }

    http::HttpClient& http() { return *client_; }

private:
    zorv::testing::AccountServiceFixture& fixture_;
    std::shared_ptr<http::HttpClient> client_;
};

inline json::Value bodyJson(const http::HttpResponse& response) {
    return json::parse(response.body, 1 << 20);
}

// The HttpError a task fails with, or nothing when it succeeds.
template <typename T>
QCoro::Task<std::optional<http::HttpError>> failureOf(QCoro::Task<T> task) {
    try {
        co_await task;
    } catch (const http::HttpError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

// Turns the event loop until `condition` holds (the caller bounds it with runTask).
inline QCoro::Task<void> waitUntil(std::function<bool()> condition) {
    while (!condition()) co_await async::sleep(*async::Clock::system(), 5ms);
}

}  // namespace zorv::host::account::testutil
