#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"

namespace zorv::api {
class ApiClient;
}

namespace zorv::subscription {

// Longest wait for the subscription reply. The request itself is not cancelled: it runs on to
// the account client's own limits and a late reply is dropped.
inline constexpr async::Duration kSubscriptionFetchLimit = std::chrono::seconds{15};

// Path of the subscription request.
inline constexpr char kSubscriptionPath[] = "/ssservices/subscribe_json";

// Failure code of a reply whose "result" is neither text nor null.
inline constexpr char kSubscriptionResultInvalid[] = "subscription_result_invalid";

// Asks the account service for the subscription of `token` (POST {"token": token}) and waits
// at most kSubscriptionFetchLimit on `clock`.
//
// Gives the subscription text: the reply's "result" when the body is a JSON object whose
// "result" is text (possibly empty); std::nullopt when the body is not an object or "result" is
// missing or null. Fails with the client's http::HttpError (status 400 and 401 among them),
// async::TimeoutError ("timeout") when the limit passes first, or
// CodedError(kSubscriptionResultInvalid) for a "result" of another kind.
QCoro::Task<std::optional<std::string>> fetchSubscriptionText(api::ApiClient& client,
                                                              async::Clock& clock, QString token);

}  // namespace zorv::subscription
