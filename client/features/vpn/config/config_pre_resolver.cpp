/*
 * Walks the servers of every outbound in a core configuration document and swaps each host name
 * for a looked-up address, copying the name into the TLS or REALITY settings so the handshake
 * still has it. ConfigPreResolver holds only a shared, constant environment of lookups, recorder
 * source and clock; resolve hands it to the coroutine preResolve, which takes one server at a time
 * and reports each step through Reporter. Lookup and reporting failures are absorbed, while a
 * document of the wrong shape throws. extractServerIp reads a document leniently and on its own.
 */
#include "client/features/vpn/config/config_pre_resolver.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"
#include "platform/net/ip_address.h"

namespace zorv::vpn {

// Constant once the constructor has filled it, so handles and running coroutines share it by
// pointer. The constructor replaces empty members by the defaults, which is why preResolve uses
// the clock without a null test.
struct ConfigPreResolver::Environment {
    ConfigHostLookup resolveA;
    ConfigHostLookup resolveAaaa;
    std::function<diagnostics::DiagnosticRecorder()> fallbackRecorder;
    std::shared_ptr<async::Clock> clock;
};

namespace {

using json::member;
using json::Value;

const char* familyName(const net::IpAddress& address) {
    return address.isV6() ? "ipv6" : "ipv4";
}

// Hands the pre-resolver's own reports to the recorder: dropped while the attempt is not
// current, tagged with a well-formed connection identifier, never raising.
struct Reporter {
    diagnostics::DiagnosticRecorder recorder;
    std::optional<std::string> connectionId;
    std::function<bool()> isCurrent;

    // Takes the record by value so the identifier can be added to it. A currency test that throws
    // ends in the catch and drops the record, as a false answer does; a caller that gave no test
    // has its records sent.
    void operator()(Value data) const noexcept {
        try {
            if (isCurrent && !isCurrent()) return;
            if (!recorder) return;
            if (connectionId && isRecordableConnectionId(*connectionId)) {
                data["connectionId"] = *connectionId;
            }
            recorder(diagnostics::DiagnosticEvent::dnsResolve, data);
        } catch (...) {
        }
    }
};

// The address a lookup's answer may put into the document. Whatever the resolver path
// returned is only text: it has to be an IP literal, and one that names a host. An unspecified
// address (a common sinkhole answer) would have the core dial this machine, and a scope id
// has no meaning in a DNS answer.
std::optional<net::IpAddress> usableAddress(const std::optional<std::string>& answer) {
    if (!answer) return std::nullopt;
    auto address = net::IpAddress::parse(*answer);
    if (!address || address->isUnspecified() || address->scopeId() != 0) return std::nullopt;
    return address;
}

QCoro::Task<std::optional<std::string>> lookUp(ConfigHostLookup lookup, std::string host,
                                               GeoRegion region, DnsResolveOptions options) {
    if (!lookup) co_return std::nullopt;
    std::optional<std::string> answer;
    // Both the call and the await sit in the try, since a lookup can throw before it has returned
    // a task as well as while it runs.
    try {
        QCoro::Task<std::optional<std::string>> task =
            lookup(std::move(host), region, std::move(options));
        answer = co_await std::move(task);
    } catch (...) {
        // A lookup that fails is a host that could not be resolved.
        answer.reset();
    }
    co_return answer;
}

const Value& requireKind(const Value& value, bool (Value::*isKind)() const noexcept) {
    if (!(value.*isKind)()) throw json::JsonError(json::kWrongType);
    return value;
}

// The server list of an outbound, by its position; nullptr when the outbound has none to
// resolve. Throws json_wrong_type for a value of the wrong kind on the way.
Value* serverList(Value& outbound) {
    requireKind(outbound, &Value::is_object);
    const auto settings = outbound.find("settings");
    if (settings == outbound.end() || settings->is_null()) return nullptr;
    requireKind(*settings, &Value::is_object);
    // The fallback depends on the key, not on its value: a null "vnext" gives no list even when
    // "servers" is filled.
    auto list = settings->find("vnext");
    if (list == settings->end()) list = settings->find("servers");
    if (list == settings->end() || list->is_null()) return nullptr;
    requireKind(*list, &Value::is_array);
    // Points into the caller's document, so writes through it change the outbound; adding or
    // removing keys in "settings" could leave it dangling.
    return &*list;
}

std::int64_t elapsedMs(const async::Clock& clock, async::MonoTime start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    return std::max<std::int64_t>(ms.count(), 0);
}

// A free coroutine that owns its arguments: the environment pointer lives in the coroutine frame,
// so the ConfigPreResolver that started it may be destroyed while a lookup is pending.
QCoro::Task<std::string> preResolve(std::shared_ptr<const ConfigPreResolver::Environment> env,
                                    std::string document, GeoRegion region,
                                    DnsResolveOptions options) {
    // The recorder goes into the options, not just into the reporter, so the lookups below receive
    // the same one. A fallback that throws leaves it empty, and Reporter then sends nothing.
    if (!options.recorder && env->fallbackRecorder) {
        try {
            options.recorder = env->fallbackRecorder();
        } catch (...) {
            options.recorder = nullptr;
        }
    }
    const Reporter report{options.recorder, options.connectionId, options.isCurrent};

    Value root = json::parse(document, kMaxPreparedConfigChars);
    if (root.is_null()) co_return document;
    requireKind(root, &Value::is_object);
    const auto outboundsAt = root.find("outbounds");
    if (outboundsAt == root.end() || outboundsAt->is_null()) co_return document;
    Value& outbounds = *outboundsAt;
    requireKind(outbounds, &Value::is_array);

    // Stays false when no address was written, and the input text is then returned as it came
    // instead of being re-encoded.
    bool changed = false;
    for (std::size_t o = 0; o < outbounds.size(); ++o) {
        Value* servers = serverList(outbounds[o]);
        if (servers == nullptr) continue;
        for (std::size_t s = 0; s < servers->size(); ++s) {
            const Value& server = requireKind((*servers)[s], &Value::is_object);
            const auto addressAt = server.find("address");
            if (addressAt == server.end() || addressAt->is_null()) continue;
            // Copied out of the document because the address it comes from is overwritten below,
            // while setServerName still needs the name.
            const std::string host = requireKind(*addressAt, &Value::is_string).get<std::string>();
            if (host.empty()) continue;

            if (const auto literal = net::IpAddress::parse(host)) {
                report(Value{{"stage", "pre_resolution"},
                             {"status", "skipped_literal"},
                             {"source", "app_config"},
                             {"serverHost", host},
                             {"addressFamily", familyName(*literal)}});
                continue;
            }

            // Taken once for both families, so durationMs covers the whole search: 40 ms without
            // an IPv4 answer and 25 ms for IPv6 are reported as 65.
            const async::MonoTime started = env->clock->now();
            report(Value{{"stage", "resolve"},
                         {"status", "started"},
                         {"source", "app_dns"},
                         {"serverHost", host}});
            QCoro::Task<std::optional<std::string>> lookupA =
                lookUp(env->resolveA, host, region, options);
            const std::optional<std::string> answerA = co_await std::move(lookupA);
            std::optional<net::IpAddress> resolved = usableAddress(answerA);
            if (!resolved) {
                QCoro::Task<std::optional<std::string>> lookupAaaa =
                    lookUp(env->resolveAaaa, host, region, options);
                const std::optional<std::string> answerAaaa = co_await std::move(lookupAaaa);
                resolved = usableAddress(answerAaaa);
            }
            Value outcome{{"stage", "resolve"},
                          {"status", resolved ? "resolved" : "failed"},
                          {"source", "app_dns"},
                          {"serverHost", host},
                          {"durationMs", elapsedMs(*env->clock, started)}};
            if (resolved) {
                outcome["resolvedIp"] = resolved->toString();
                outcome["addressFamily"] = familyName(*resolved);
            }
            report(std::move(outcome));
            if (!resolved) continue;

            // Filling the server name touches only the outbound's "streamSettings", a sibling
            // of its "settings", so the server list stays where it was.
            (*servers)[s]["address"] = resolved->toString();
            // Runs after each replaced host, but a filled name stays: with two host names in one
            // outbound, the first one resolved supplies the server name.
            ConfigPreResolver::setServerName(outbounds[o], host);
            changed = true;
        }
    }
    if (!changed) co_return document;
    co_return json::writeCompact(root);
}

}  // namespace

ConfigPreResolver::ConfigPreResolver(ConfigPreResolverDependencies dependencies) {
    auto env = std::make_shared<Environment>();
    env->resolveA = std::move(dependencies.resolveA);
    if (!env->resolveA) {
        env->resolveA = [](std::string host, GeoRegion region, DnsResolveOptions options) {
            return DnsResolver::shared().resolve(std::move(host), region, std::move(options));
        };
    }
    env->resolveAaaa = std::move(dependencies.resolveAaaa);
    if (!env->resolveAaaa) {
        env->resolveAaaa = [](std::string host, GeoRegion region, DnsResolveOptions options) {
            return DnsResolver::shared().resolveAaaa(std::move(host), region, std::move(options));
        };
    }
    env->fallbackRecorder = std::move(dependencies.fallbackRecorder);
    if (!env->fallbackRecorder) {
        env->fallbackRecorder = [] {
            return diagnostics::DiagnosticService::instance().captureRecorder();
        };
    }
    env->clock = dependencies.clock ? std::move(dependencies.clock) : async::Clock::system();
    env_ = std::move(env);
}

QCoro::Task<std::string> ConfigPreResolver::resolve(std::string document, GeoRegion region,
                                                    DnsResolveOptions options) const {
    return preResolve(env_, std::move(document), region, std::move(options));
}

// Skips outbounds it cannot use instead of throwing as resolve does. The text is returned as found
// and is not tested for being an IP literal, so a host that preResolve could not resolve comes
// back as a name.
std::optional<std::string> ConfigPreResolver::extractServerIp(std::string_view document) noexcept {
    try {
        const Value root = json::parse(document, kMaxPreparedConfigChars);
        const Value* outbounds = member(root, "outbounds");
        if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
        for (const Value& outbound : *outbounds) {
            const Value* tag = member(outbound, "tag");
            // A proxy outbound without a usable first server does not end the search; a later
            // outbound with the same tag may still supply the address.
            if (tag == nullptr || *tag != "proxy") continue;
            const Value* settings = member(outbound, "settings");
            if (settings == nullptr) continue;
            const Value* list = member(*settings, "vnext");
            if (list == nullptr) list = member(*settings, "servers");
            if (list == nullptr || !list->is_array() || list->empty()) continue;
            const Value* address = member(list->front(), "address");
            if (address == nullptr || !address->is_string()) continue;
            std::string text = address->get<std::string>();
            if (!text.empty()) return text;
        }
    } catch (...) {
    }
    return std::nullopt;
}

void ConfigPreResolver::setServerName(json::Value& outbound, const std::string& host) {
    if (!outbound.is_object()) return;
    const auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object()) return;
    const auto securityAt = stream->find("security");
    const std::string security = securityAt != stream->end() && securityAt->is_string()
                                     ? securityAt->get<std::string>()
                                     : std::string();
    const char* key = security == "tls"       ? "tlsSettings"
                      : security == "reality" ? "realitySettings"
                                              : nullptr;
    if (key == nullptr) return;
    // Edited as a copy and written back at the end, so an early return leaves the outbound
    // untouched; when the key is absent, an object holding just the server name is added.
    Value settings = Value::object();
    if (const auto at = stream->find(key); at != stream->end()) {
        // A settings value of another kind is not ours to replace.
        if (!at->is_object()) return;
        settings = *at;
    }
    const auto name = settings.find("serverName");
    // Null and the empty text count as absent, while a value of another kind, such as a number,
    // counts as a name already set and stays.
    const bool empty = name == settings.end() || name->is_null() ||
                       (name->is_string() && name->get_ref<const std::string&>().empty());
    if (!empty) return;
    settings["serverName"] = host;
    (*stream)[key] = std::move(settings);
}

}  // namespace zorv::vpn
