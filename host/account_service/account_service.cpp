/*
 * Answers the requests of an in-memory account service: sign-in, user data, subscription lists and
 * release files. handle passes a request to route, which picks the handler, settles authorization
 * and validates the body before the handler runs. Any step can stop the request by throwing a
 * Refusal, which handle turns into the reply and records like any other. Accounts are keyed by
 * email and live tokens refer to them by that email, so code that replaces or removes an account
 * must also drop its tokens. Settings in faults_ force chosen refusals or add to a reply.
 */
#include "host/account_service/account_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "host/account_service/release_files.h"
#include "host/account_service/request_reader.h"
#include "host/account_service/share_links.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"

namespace zorv::host::account {
namespace {

// Bounds of what a request may carry.
constexpr int kMaxBodyDepth = 16;
// Issued tokens are 64 characters, 32 bytes in hex, so this bound turns away only strings that
// could not match, before any hashing.
constexpr std::size_t kMaxTokenChars = 512;
constexpr std::size_t kMaxRecordedPathChars = 128;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSaltBytes = 16;
// With the next bound, header names take at most 32 * 64 = 2048 characters per recorded request,
// however many the client sent.
constexpr std::size_t kMaxRecordedHeaderNames = 32;
constexpr std::size_t kMaxRecordedHeaderNameChars = 64;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kBinaryType = "application/octet-stream";
constexpr std::string_view kBearerPrefix = "Bearer ";

enum class Auth { None, Bearer };

struct Route {
    std::string_view method;
    std::string_view path;
    Auth auth;
};

// Paths are compared with the whole request target, so "/users?x=1" matches no entry. A new entry
// also needs its own branch in route.
constexpr std::array kRoutes{
    Route{"POST", "/users/login", Auth::None},
    Route{"GET", "/users", Auth::Bearer},
    Route{"POST", "/users/report", Auth::Bearer},
    Route{"POST", "/users/delete", Auth::Bearer},
    Route{"POST", "/users/resetusertraffic", Auth::Bearer},
    Route{"POST", "/users/updatelocale", Auth::Bearer},
    Route{"POST", "/ssservices/subscribe_json", Auth::None},
};

const std::set<std::string_view> kLanguages{"zh-tw", "zh-cn", "en", "ko", "ja-jp"};

// A reply with a fixed text body; every refusal of the service is one of these.
ServiceReply text(int status, std::string_view body) {
    return ServiceReply{status, std::string(kTextType), std::string(body)};
}

ServiceReply jsonReply(const json::Value& value) {
    return ServiceReply{200, std::string(kJsonType), json::writeCompact(value)};
}

ServiceReply done() {
    json::Value ok = json::Value::object();
    ok["ok"] = true;
    return jsonReply(ok);
}

// Thrown inside a handler to answer with a fixed refusal.
struct Refusal {
    ServiceReply reply;
};

// Being noreturn lets callers use a value right after checking it, with no return statement in
// between. Call it only beneath handle, which catches the Refusal.
[[noreturn]] void refuse(int status, std::string_view body) {
    throw Refusal{text(status, body)};
}

// Hashes the salt followed by the secret and returns the 32 raw digest bytes, not hex. They may
// include NUL, so the result is built with an explicit length.
std::string sha256(std::string_view salt, std::string_view secret) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The chain stops at the first failure, a null context included. The context is freed before
    // the throw, so the error path does not leak it.
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                    EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw CodedError("account_service_digest_failed");
    return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal first.
// Its running time does not depend on where the contents differ.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isJsonContentType(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    const std::string_view value(*contentType);
    // Parameters are cut off and blanks before them trimmed: "application/json ; charset=utf-8" is
    // cut at 17 characters, loses one blank and matches. Without a semicolon the whole value is
    // compared.
    const auto semicolon = value.find(';');
    std::string_view media = value.substr(0, semicolon);
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    return media == kJsonType;
}

// The request body as a JSON object holding exactly `required` keys (plus none other).
json::Value objectBody(const ServiceRequest& request,
                       std::initializer_list<std::string_view> required) {
    if (!isJsonContentType(request.contentType)) refuse(415, "unsupported_media_type");
    json::Value body;
    try {
        body = json::parse(request.body, kMaxBodyBytes, kMaxBodyDepth);
    } catch (const json::JsonError&) {
        refuse(400, "invalid_json");
    }
    // Equal size plus the presence of each required key leaves no room for extra members, provided
    // the required keys are distinct. For login, a fourth member fails here, while three members
    // with "lang" in place of "client" fail in the loop.
    if (!body.is_object() || body.size() != required.size()) refuse(400, "invalid_body");
    for (const auto key : required) {
        if (!body.contains(key)) refuse(400, "invalid_body");
    }
    return body;
}

// Expects a key that objectBody has already required. The returned reference points into body, so
// it is valid only as long as body is.
const std::string& stringMember(const json::Value& body, std::string_view key) {
    const auto& value = body.at(std::string(key));
    if (!value.is_string()) refuse(400, "invalid_body");
    return value.get_ref<const std::string&>();
}

const json::Value& objectMember(const json::Value& body, std::string_view key) {
    const auto& value = body.at(std::string(key));
    if (!value.is_object()) refuse(400, "invalid_body");
    return value;
}

void requireNoBody(const ServiceRequest& request) {
    if (!request.body.empty()) refuse(400, "invalid_body");
}

}  // namespace

// Adding an email that already exists replaces the account and ends its sessions. The tokens go
// first, while record still holds its email.
void AccountService::addAccount(AccountRecord record, std::string_view password) {
    forgetTokensOf(record.email);
    StoredAccount stored;
    stored.salt = randomHex(kSaltBytes);
    stored.passwordHash = sha256(stored.salt, password);
    // The key is copied before the record is moved away, since the move may leave record.email
    // empty.
    const std::string email = record.email;
    stored.record = std::move(record);
    accounts_.insert_or_assign(email, std::move(stored));
}

// Hands out a copy, so changes by the caller do not reach the stored account.
std::optional<AccountRecord> AccountService::account(std::string_view email) const {
    const auto it = accounts_.find(email);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.record;
}

// Accounts and passwords stay as they are; clients get 401 on bearer routes until they sign in
// again.
void AccountService::revokeTokens() {
    tokens_.clear();
}

bool AccountService::passwordMatches(const StoredAccount& account,
                                     std::string_view password) const {
    return sameBytes(account.passwordHash, sha256(account.salt, password));
}

std::string AccountService::issueToken(const std::string& email) {
    const std::string token = randomHex(kTokenBytes);
    // Only the hash is kept, so the plain token exists just in the returned string. It is unsalted
    // because bearerAccount must recompute it from the token alone. New tokens go to the back and
    // the loop drops from the front, so the oldest session ends first when the limit is passed.
    tokens_.push_back(LiveToken{sha256({}, token), email});
    while (tokens_.size() > kMaxLiveTokens) tokens_.pop_front();
    return token;
}

void AccountService::forgetTokensOf(const std::string& email) {
    std::erase_if(tokens_, [&](const LiveToken& t) { return t.email == email; });
}

// Returns null for each kind of failure, which route answers with one and the same 401. The
// pointer refers into accounts_ and must not be used after that account is erased.
AccountService::StoredAccount* AccountService::bearerAccount(const ServiceRequest& request,
                                                             bool& hadBearer) {
    if (!request.authorization) return nullptr;
    const std::string_view value(*request.authorization);
    if (!value.starts_with(kBearerPrefix)) return nullptr;
    // Set before the token is checked, so the record shows that a bearer header came even when its
    // token is refused.
    hadBearer = true;
    const auto token = value.substr(kBearerPrefix.size());
    if (token.empty() || token.size() > kMaxTokenChars || faults_.rejectEveryToken) return nullptr;
    const std::string hash = sha256({}, token);
    const auto live = std::find_if(tokens_.begin(), tokens_.end(),
                                   [&](const LiveToken& t) { return sameBytes(t.hash, hash); });
    if (live == tokens_.end()) return nullptr;
    const auto it = accounts_.find(live->email);
    return it == accounts_.end() ? nullptr : &it->second;
}

// Each routed or refused request leaves one record. Only Refusal is caught: a CodedError, such as
// one from the random source, passes to the caller and nothing is recorded.
ServiceReply AccountService::handle(const ServiceRequest& request) {
    bool hadBearer = false;
    ServiceReply reply;
    try {
        reply = route(request, hadBearer);
    } catch (const Refusal& refusal) {
        reply = refusal.reply;
    }
    // Without a '?' find gives npos and min picks 128; "/users?x=1" gives 6, so "/users" is
    // recorded. Query text is thus kept out of the record.
    const auto query = request.target.find('?');
    RecordedRequest recorded{
        request.method, request.target.substr(0, std::min(query, kMaxRecordedPathChars)),
        reply.status, hadBearer};
    recorded.hadAuthorization = request.authorization.has_value();
    // Names only: a header's value may be a credential.
    for (const std::string& name : request.headerNames) {
        if (recorded.headerNames.size() >= kMaxRecordedHeaderNames) break;
        // Cut before lowering, so an overlong name costs no more than the bound. The lambda takes
        // unsigned char because tolower is undefined for negative values.
        std::string lower = name.substr(0, kMaxRecordedHeaderNameChars);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        recorded.headerNames.push_back(std::move(lower));
    }
    recorded_.push_back(std::move(recorded));
    while (recorded_.size() > kMaxRecordedRequests) recorded_.pop_front();
    return reply;
}

ServiceReply AccountService::route(const ServiceRequest& request, bool& hadBearer) {
    // Release files are matched by prefix, need no authorization and therefore bypass the table.
    if (request.target == "/version.json" || request.target.starts_with("/releases/")) {
        if (request.method != "GET") refuse(405, "method_not_allowed");
        requireNoBody(request);
        return releaseFile(request);
    }
    // Two results are kept apart so that an unknown path gives 404 and a known path with another
    // method 405: GET on "/users/login" sets pathKnown but leaves match null.
    const Route* match = nullptr;
    bool pathKnown = false;
    for (const auto& r : kRoutes) {
        if (r.path != request.target) continue;
        pathKnown = true;
        if (r.method == request.method) match = &r;
    }
    if (!pathKnown) refuse(404, "not_found");
    if (!match) refuse(405, "method_not_allowed");

    // Stays null on open routes. Bearer routes get past the check below only with an account,
    // which is why their branches may dereference it. The check also comes before the body is
    // looked at, so a bad token gives 401 whatever the body holds.
    StoredAccount* account = nullptr;
    if (match->auth == Auth::Bearer) {
        account = bearerAccount(request, hadBearer);
        if (!account) refuse(401, "UNAUTHORIZED");
    }
    const std::string_view path = match->path;
    if (path == "/users/login") return login(objectBody(request, {"email", "password", "client"}));
    if (path == "/users") {
        requireNoBody(request);
        return getUser(*account);
    }
    if (path == "/users/report") return report(objectBody(request, {"client"}));
    if (path == "/users/delete")
        return deleteAccount(account->record.email, objectBody(request, {"password"}));
    if (path == "/users/resetusertraffic") {
        requireNoBody(request);
        return resetTraffic(*account);
    }
    if (path == "/users/updatelocale") return updateLocale(*account, objectBody(request, {"lang"}));
    // Only the subscription path is left here; a table entry without a branch above would end up
    // in this call.
    return subscription(objectBody(request, {"token"}));
}

ServiceReply AccountService::login(const json::Value& body) {
    const auto& email = stringMember(body, "email");
    const auto& password = stringMember(body, "password");
    // Stored before the credentials are checked, so a refused sign-in still updates the last
    // report.
    lastClientReport_ = objectMember(body, "client");
    const auto it = accounts_.find(email);
    if (it == accounts_.end()) refuse(400, "NO_ACCOUNT");
    if (faults_.refuseEveryPassword || !passwordMatches(it->second, password))
        refuse(400, "WRONG_PASSWORD");
    // Looked at only after the password matched, so a wrong password gets WRONG_PASSWORD even on a
    // locked account.
    const auto refusal = it->second.record.loginRefusal;
    if (refusal != LoginRefusal::None) refuse(403, refusalBody(refusal));
    json::Value reply = json::Value::object();
    // Each sign-in adds a token; earlier ones of the same account stay live until they are pushed
    // out or dropped.
    reply["token"] = issueToken(email);
    reply["user"] = userJson(it->second.record);
    return jsonReply(reply);
}

ServiceReply AccountService::getUser(const StoredAccount& account) const {
    json::Value reply = json::Value::object();
    reply["user"] = userJson(account.record);
    // The key is left out entirely, not sent as null, when no endpoint is set.
    if (faults_.assignedApiEndpoint) reply["assignedApiEndpoint"] = *faults_.assignedApiEndpoint;
    return jsonReply(reply);
}

ServiceReply AccountService::report(const json::Value& body) {
    lastClientReport_ = objectMember(body, "client");
    return done();
}

ServiceReply AccountService::deleteAccount(const std::string& email, const json::Value& body) {
    const auto& password = stringMember(body, "password");
    // The lookup needs no end check: route passes the email of the account that bearerAccount has
    // just found in this same map. The password is asked for again although the bearer token was
    // accepted.
    const auto it = accounts_.find(email);
    if (faults_.refuseEveryPassword || !passwordMatches(it->second, password))
        refuse(400, "WRONG_PASSWORD");
    const std::string gone = email;  // `email` lives in the account being erased
    accounts_.erase(it);
    forgetTokensOf(gone);
    return done();
}

ServiceReply AccountService::resetTraffic(StoredAccount& account) {
    if (faults_.trafficResetRefusal) refuse(403, *faults_.trafficResetRefusal);
    // The flag is cleared along with the figure, as it is stored separately. The limit and the
    // reset date stay unchanged.
    account.record.trafficGB = 0.0;
    account.record.isOutOfData = false;
    return done();
}

ServiceReply AccountService::updateLocale(StoredAccount& account, const json::Value& body) {
    const auto& lang = stringMember(body, "lang");
    // Only the exact spellings in kLanguages pass, and the record is untouched on refusal.
    if (!kLanguages.contains(lang)) refuse(400, "invalid_lang");
    account.record.lang = lang;
    return done();
}

// The credential here is the account's subscription token from the body, not a bearer token, so
// revokeTokens does not affect it.
ServiceReply AccountService::subscription(const json::Value& body) const {
    const auto& token = stringMember(body, "token");
    const auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& entry) {
        // The empty check keeps an empty token from matching an account whose own subscription
        // token is empty.
        return !token.empty() && sameBytes(entry.second.record.subscriptionToken, token);
    });
    if (it == accounts_.end()) refuse(401, "UNAUTHORIZED");
    json::Value reply = json::Value::object();
    reply["result"] = subscriptionPayload(it->second.record.shareLinks);
    return jsonReply(reply);
}

ServiceReply AccountService::releaseFile(const ServiceRequest& request) const {
    // No release directory, a target that yields no path and a file that cannot be read all give
    // the same 404.
    if (!releaseDir_) refuse(404, "not_found");
    const auto path = releasePathOf(request.target);
    if (!path) refuse(404, "not_found");
    auto bytes = readReleaseFile(*releaseDir_, *path);
    if (!bytes) refuse(404, "not_found");
    // A path of size 1 is sent as JSON, a longer one as plain bytes.
    const bool manifest = path->size() == 1;
    return ServiceReply{200, std::string(manifest ? kJsonType : kBinaryType), std::move(*bytes)};
}

}  // namespace zorv::host::account
