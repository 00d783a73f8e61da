/*
 * Turns each account operation into one request through the shared ApiClient and checks the
 * replies it needs strictly. Operations that are given a token set it on the client before
 * sending, so it also serves later requests; login works the other way round and sets the token it
 * receives after decoding. Failures leave as exceptions, and the two static functions turn such an
 * exception into a text key or into the service's own words.
 */
#include "client/features/auth/repositories/auth_repository.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/async/coded_error.h"
#include "platform/http/http_error.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"

namespace zorv::auth {

namespace {

using Json = nlohmann::ordered_json;

// The reply must be a JSON object; anything else is a reply of the wrong shape.
const json::Value& replyObject(const api::ApiReply& reply) {
    // The result points into the reply, so the reply must stay alive while the object, or a member
    // taken from it, is in use.
    if (!reply.json || !reply.json->is_object()) throw json::JsonError(json::kWrongType);
    return *reply.json;
}

// Required members of the reply; a missing one counts as one of the wrong kind.
QString textMember(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw json::JsonError(json::kWrongType);
    return QString::fromStdString(it->get<std::string>());
}

const json::Value& objectMember(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) throw json::JsonError(json::kWrongType);
    return *it;
}

// The service's answers of a refused request, compared exactly with the trimmed body.
struct KnownAnswer {
    const char* body;
    const char* key;
};
// The comparison covers the whole text and its case, so "wrong_password" ends as the generic key.
// Several answers may share one key.
constexpr KnownAnswer kKnownAnswers[] = {
    {"WRONG_PASSWORD", "err_wrong_password"},   {"NO_ACCOUNT", "err_no_account"},
    {"email not verified", "err_not_verified"}, {"ACCOUNT_DISABLED", "err_contact_support"},
    {"REFUND_LOCKED", "err_contact_support"},
};
constexpr const char* kGenericKey = "err_generic";

// Parameters and case are ignored: "Application/Problem+JSON; charset=utf-8" is cut to
// "application/problem+json" and counts as JSON. Without the header the answer is false, and the
// body is then read as plain text.
bool isJsonMedia(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    const QString media =
        QString::fromStdString(*contentType).section(';', 0, 0).trimmed().toLower();
    return media == QLatin1String("application/json") ||
           (media.startsWith(QLatin1String("application/")) &&
            media.endsWith(QLatin1String("+json")));
}

// The body of a refused request as text: a JSON reply counts only when it is a JSON string.
std::optional<QString> textBody(const http::HttpResponse& response) {
    if (!isJsonMedia(response.header("Content-Type"))) {
        return QString::fromUtf8(response.body.data(),
                                 static_cast<qsizetype>(response.body.size()));
    }
    try {
        // Parsing strips the quotes and escapes, so the JSON body "NO_ACCOUNT" in quotes gives the
        // bare word that the table holds. A body labelled JSON that raises a JsonError gives no
        // text at all, not its raw bytes.
        const json::Value value = json::parse(response.body, http::HttpError::kMaxErrorBodyBytes);
        if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    } catch (const json::JsonError&) {
    }
    return std::nullopt;
}

api::ApiRequest post(std::string path, std::optional<Json> body) {
    api::ApiRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.body = std::move(body);
    return request;
}

}  // namespace

AuthRepository::AuthRepository(api::ApiClient& client) : client_(client) {}

QCoro::Task<UserModel> AuthRepository::login(nlohmann::ordered_json clientReport, QString email,
                                             QString password, diagnostics::LoginTrace trace) {
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["client"] = std::move(clientReport);
    api::ApiRequest request = post("/users/login", std::move(body));
    request.trace = trace;
    api::ApiClient& client = client_;  // the repository may go while the request runs

    if (trace) trace->begin("http_request");
    const api::ApiReply reply = co_await client.send(std::move(request));
    if (trace) trace->complete(std::nullopt, reply.status);

    if (trace) trace->begin("response_decode");
    const json::Value& object = replyObject(reply);
    if (trace) trace->complete();

    if (trace) trace->begin("jwt_decode");
    const QString token = textMember(object, "token");
    if (trace) trace->complete();

    if (trace) trace->begin("user_decode");
    const json::Value& user = objectMember(object, "user");
    // Runs before the token is stored, so a user object that fails to decode leaves the client
    // with the token it had.
    UserModel model = UserModel::fromJson(user, token);
    // Only a reply that decoded as a whole replaces the token of every later request.
    client.setToken(token);
    if (trace) trace->complete();
    co_return model;
}

QCoro::Task<GetUserResult> AuthRepository::getUser(QString token) {
    // A QCoro task starts running when it is called, so the token is in place before the caller
    // gets the task back. It stays set even if the request then fails. Nothing after the await
    // uses the repository, so only the client has to last that long.
    client_.setToken(token);
    api::ApiRequest request;
    request.method = "GET";
    request.path = "/users";
    const api::ApiReply reply = co_await client_.send(std::move(request));

    const json::Value& object = replyObject(reply);
    GetUserResult result{UserModel::fromJson(objectMember(object, "user"), token), std::nullopt};
    // An endpoint sent as an empty text is not the same as none, so a caller has to test for both.
    if (const auto endpoint = json::optionalString(object, "assignedApiEndpoint")) {
        result.assignedApiEndpoint = QString::fromStdString(*endpoint);
    }
    co_return result;
}

QCoro::Task<void> AuthRepository::report(nlohmann::ordered_json clientReport, QString token) {
    client_.setToken(std::move(token));
    Json body = Json::object();
    body["client"] = std::move(clientReport);
    api::ApiRequest request = post("/users/report", std::move(body));
    // The reply is dropped without being decoded, so its shape cannot fail this call; only the
    // request itself can.
    co_await client_.send(std::move(request));
}

QCoro::Task<void> AuthRepository::deleteAccount(QString password) {
    Json body = Json::object();
    body["password"] = password.toStdString();
    api::ApiRequest request = post("/users/delete", std::move(body));
    co_await client_.send(std::move(request));
}

QCoro::Task<void> AuthRepository::resetUserTraffic(QString token) {
    client_.setToken(std::move(token));
    // No body at all is passed on here, which differs from sending an empty JSON object.
    api::ApiRequest request = post("/users/resetusertraffic", std::nullopt);
    co_await client_.send(std::move(request));
}

QCoro::Task<void> AuthRepository::updateLocale(QString lang) {
    // The match is exact: "ja-jp" passes, while "ja" and "EN" do not. As this is a coroutine, the
    // error is raised where the task is awaited and not at the call.
    const std::string word = lang.toStdString();
    if (std::none_of(std::begin(kServiceLanguages), std::end(kServiceLanguages),
                     [&word](const char* known) { return word == known; })) {
        throw CodedError("invalid_language");
    }
    Json body = Json::object();
    body["lang"] = word;
    api::ApiRequest request = post("/users/updatelocale", std::move(body));
    co_await client_.send(std::move(request));
}

std::string AuthRepository::errorKey(std::exception_ptr error) {
    const std::optional<QString> body = replyText(error);
    if (!body) return kGenericKey;
    // Trimming lets an answer that ends in a line break, such as "NO_ACCOUNT" plus a newline,
    // still match its row.
    const std::string trimmed = body->trimmed().toStdString();
    for (const KnownAnswer& answer : kKnownAnswers) {
        if (trimmed == answer.body) return answer.key;
    }
    return kGenericKey;
}

std::optional<QString> AuthRepository::replyText(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        // Rethrowing is how the type behind an exception_ptr is found. An HttpError without a
        // response, as after a transport failure, falls through to no text, as does an error of
        // another type.
        std::rethrow_exception(error);
    } catch (const http::HttpError& failure) {
        if (failure.response()) return textBody(*failure.response());
    } catch (...) {
    }
    return std::nullopt;
}

const providers::Provider<std::shared_ptr<AuthRepository>> authRepositoryProvider{
    "authRepository", [](providers::Ref& ref) {
        // The repository keeps a plain reference and no share in the client, so the client must
        // outlive each use of it.
        return std::make_shared<AuthRepository>(*ref.watch(api::apiClientProvider));
    }};

}  // namespace zorv::auth
