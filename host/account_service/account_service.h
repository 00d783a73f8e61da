#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_service/account_record.h"
#include "platform/json/json_error.h"

namespace zorv::host::account {

// Bounds of the service's own tables (both grow with requests from outside).
inline constexpr std::size_t kMaxLiveTokens = 1024;       // oldest token forgotten beyond this
inline constexpr std::size_t kMaxRecordedRequests = 256;  // oldest entry dropped beyond this

// Switches that change how the service answers every endpoint it serves.
struct AccountFaults {
    // Every sign-in and deletion is refused with "WRONG_PASSWORD", the right password too.
    bool refuseEveryPassword = false;
    // Every call that needs the bearer token answers 401, fresh tokens too.
    bool rejectEveryToken = false;
    // Sent as "assignedApiEndpoint" in every "/users" reply (the key is left out when unset).
    std::optional<std::string> assignedApiEndpoint;
    // Every traffic reset is refused with 403 and this text as its body; nothing is reset.
    std::optional<std::string> trafficResetRefusal;
};

// A request as the transport hands it over.
struct ServiceRequest {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
    std::string body;
    // The names of every header the request carried, as sent.
    std::vector<std::string> headerNames;
};

struct ServiceReply {
    int status = 200;
    std::string contentType;
    std::string body;
};

// What the service remembers of a request, for tests. No credential, token or body is kept.
struct RecordedRequest {
    std::string method;
    std::string path;
    int status = 0;
    bool hadBearer = false;
    // Whether any Authorization header came, and the (lower-case) names of all its headers.
    bool hadAuthorization = false;
    std::vector<std::string> headerNames;
};

// The account service stand-in: the account endpoints of the client and the subscription
// request, over in-memory accounts. Transport-free (AccountServiceServer carries it over
// HTTPS); several servers may share one service, as the endpoints of one real service do.
//
// Routes (JSON bodies with Content-Type "application/json"; error replies are text/plain):
//   POST /users/login              {"email","password","client"} -> {"token","user"}
//   GET  /users                    bearer -> {"user"[,"assignedApiEndpoint"]}
//   POST /users/report             bearer, {"client"} -> {"ok":true}
//   POST /users/delete             bearer, {"password"} -> {"ok":true}; the account and its
//                                  tokens are gone
//   POST /users/resetusertraffic   bearer, no body -> {"ok":true}; traffic 0, not out of data
//   POST /users/updatelocale       bearer, {"lang": "zh-tw"|"zh-cn"|"en"|"ko"|"ja-jp"}
//   POST /ssservices/subscribe_json {"token": subscription token} -> {"result": base64 links}
//   GET  /version.json             the file "version.json" of the release folder
//   GET  /releases/<version>/<file> the file "releases/<version>/<file>" of the release folder
//                                  (both 404 without a release folder, for a path segment that
//                                  is not plain, and for anything but a regular file within
//                                  the size cap reached without symbolic links)
// Error bodies: sign-in "NO_ACCOUNT" (400), "WRONG_PASSWORD" (400), "ACCOUNT_DISABLED" and
// "REFUND_LOCKED" (403), "email not verified" (403); "UNAUTHORIZED" (401) for a missing,
// malformed, unknown or revoked bearer token or subscription token; "not_found" (404),
// "method_not_allowed" (405), "unsupported_media_type" (415), "invalid_json" (400),
// "invalid_body" (400: wrong keys or kinds, a body where none belongs), "invalid_lang" (400).
//
// Single-threaded: used from the thread that runs its servers.
class AccountService {
public:
    AccountService() = default;
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Adds the account, or replaces the one with the same e-mail (its tokens are revoked).
    // Only a salted hash of `password` is kept.
    void addAccount(AccountRecord record, std::string_view password);
    std::optional<AccountRecord> account(std::string_view email) const;
    std::size_t accountCount() const { return accounts_.size(); }

    void setFaults(AccountFaults faults) { faults_ = std::move(faults); }

    // The folder the update manifest and release files are served from (none: they are not).
    void setReleaseDir(std::optional<std::string> folder) { releaseDir_ = std::move(folder); }
    const std::optional<std::string>& releaseDir() const { return releaseDir_; }
    const AccountFaults& faults() const { return faults_; }

    // Makes every token issued so far stale (their next use answers 401).
    void revokeTokens();
    std::size_t liveTokenCount() const { return tokens_.size(); }

    std::vector<RecordedRequest> requests() const { return {recorded_.begin(), recorded_.end()}; }
    // The "client" object of the last sign-in or launch report (device facts, no secrets).
    const std::optional<json::Value>& lastClientReport() const { return lastClientReport_; }

    ServiceReply handle(const ServiceRequest& request);

private:
    struct StoredAccount {
        AccountRecord record;
        std::string salt;
        std::string passwordHash;
    };
    struct LiveToken {
        std::string hash;
        std::string email;
    };

    ServiceReply route(const ServiceRequest& request, bool& hadBearer);
    ServiceReply login(const json::Value& body);
    ServiceReply getUser(const StoredAccount& account) const;
    ServiceReply report(const json::Value& body);
    ServiceReply deleteAccount(const std::string& email, const json::Value& body);
    ServiceReply resetTraffic(StoredAccount& account);
    ServiceReply updateLocale(StoredAccount& account, const json::Value& body);
    ServiceReply subscription(const json::Value& body) const;
    ServiceReply releaseFile(const ServiceRequest& request) const;

    StoredAccount* bearerAccount(const ServiceRequest& request, bool& hadBearer);
    bool passwordMatches(const StoredAccount& account, std::string_view password) const;
    std::string issueToken(const std::string& email);
    void forgetTokensOf(const std::string& email);

    std::map<std::string, StoredAccount, std::less<>> accounts_;
    std::deque<LiveToken> tokens_;
    AccountFaults faults_;
    std::optional<std::string> releaseDir_;
    std::deque<RecordedRequest> recorded_;
    std::optional<json::Value> lastClientReport_;
};

}  // namespace zorv::host::account
