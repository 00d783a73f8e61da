#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/shared/api/api_client.h"
#include "client/shared/diagnostics/login_diagnostics.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::auth {

// The reply of a session check.
struct GetUserResult {
    UserModel user;
    // The endpoint the service assigns to the account, exactly as sent (may be empty).
    std::optional<QString> assignedApiEndpoint;
};

// Language words the service accepts for the interface language.
inline constexpr const char* kServiceLanguages[] = {"zh-tw", "zh-cn", "en", "ko", "ja-jp"};

// The account service's HTTP interface as typed operations over the shared ApiClient (its base
// endpoint, token, limits and connections). No retry or fallback here.
//
// Failures: http::HttpError for transport failures and statuses outside 200..299;
// json::JsonError("json_wrong_type") for a reply that is not a JSON object or lacks a
// required member of the right kind. errorKey() turns any of them into a screen text key.
class AuthRepository {
public:
    explicit AuthRepository(api::ApiClient& client);

    // POST "/users/login" {"email","password","client"}. Sends whatever token is set; the
    // reply's "token" becomes the bearer token only once the whole reply decoded. With a trace,
    // records "http_request" (completed with the status), "response_decode", "jwt_decode" and
    // "user_decode"; a failed step leaves its phase open for the caller to record.
    QCoro::Task<UserModel> login(nlohmann::ordered_json clientReport, QString email,
                                 QString password, diagnostics::LoginTrace trace = nullptr);
    // Sets the token, GET "/users".
    QCoro::Task<GetUserResult> getUser(QString token);
    // Sets the token, POST "/users/report" {"client"}.
    QCoro::Task<void> report(nlohmann::ordered_json clientReport, QString token);
    // POST "/users/delete" {"password"} with the current token.
    QCoro::Task<void> deleteAccount(QString password);
    // Sets the token, POST "/users/resetusertraffic" without a body.
    QCoro::Task<void> resetUserTraffic(QString token);
    // POST "/users/updatelocale" {"lang"} with the current token; `lang` must be one of
    // kServiceLanguages (anything else fails "invalid_language" without a request).
    QCoro::Task<void> updateLocale(QString lang);

    // The screen text key of a failure: the trimmed text body of a failed request compared
    // exactly with the service's answers, else "err_generic".
    static std::string errorKey(std::exception_ptr error);
    // The reply text of a request the service refused: its body when the reply is not JSON,
    // the string when it is a JSON string; none for a JSON reply of another kind and for any
    // failure without a reply. Untrimmed, and the service's own words: show it only as plain
    // text.
    static std::optional<QString> replyText(std::exception_ptr error);

private:
    api::ApiClient& client_;
};

// The repository over the shared ApiClient (apiClientProvider).
extern const providers::Provider<std::shared_ptr<AuthRepository>> authRepositoryProvider;

}  // namespace zorv::auth
