/*
 * Fetches the subscription text of one account: a helper builds the JSON request from the token,
 * and fetchSubscriptionText sends it under a time limit and sorts the reply into text, nothing or
 * a failure.
 */
#include "client/features/subscription/repositories/subscription_fetch.h"

#include <utility>

#include "client/shared/api/api_client.h"
#include "platform/async/coded_error.h"
#include "platform/async/with_timeout.h"

namespace zorv::subscription {

namespace {

api::ApiRequest subscriptionRequest(const QString& token) {
    api::ApiRequest request;
    request.method = "POST";
    request.path = kSubscriptionPath;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["token"] = token.toStdString();
    request.body = std::move(body);
    return request;
}

}  // namespace

QCoro::Task<std::optional<std::string>> fetchSubscriptionText(api::ApiClient& client,
                                                              async::Clock& clock, QString token) {
    api::ApiRequest request = subscriptionRequest(token);
    auto sending = client.send(std::move(request));
    const api::ApiReply reply =
        co_await async::withTimeout(clock, kSubscriptionFetchLimit, std::move(sending));
    // A reply may carry no JSON at all, so its presence is tested before its kind.
    if (!reply.json || !reply.json->is_object()) co_return std::nullopt;
    const auto found = reply.json->find("result");
    if (found == reply.json->end() || found->is_null()) co_return std::nullopt;
    // Missing and null were settled above as "no subscription"; what is left and is not text
    // counts as a failure.
    if (!found->is_string()) throw CodedError(kSubscriptionResultInvalid);
    std::string text = found->get<std::string>();
    co_return text;
}

}  // namespace zorv::subscription
