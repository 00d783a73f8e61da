/*
 * Measures how many proxy configuration documents per second the resolver can rewrite when name
 * lookups cost next to nothing. The documents are built before timing starts; each iteration then
 * passes every one through the same resolver and collects the result through a completer. The
 * lookups are coroutines that answer without suspending, which lets the loop read each result
 * straight away with no event loop. Two checks stop the run with an error rather than report a
 * figure for work that was not done.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/config/config_pre_resolver.h"
#include "platform/async/completer.h"

using zorv::vpn::ConfigPreResolver;
using zorv::vpn::ConfigPreResolverDependencies;
using zorv::vpn::DnsResolveOptions;
using zorv::vpn::GeoRegion;

namespace {

using Answer = std::optional<std::string>;

// The answer is taken by value, so the coroutine frame owns it. There is nothing to await in the
// body, so the task is already finished when the caller receives it.
QCoro::Task<Answer> answerWith(Answer answer) { co_return answer; }

// A document in the builder's plain shape; the proxy outbound cycles through the protocols and
// every server is a host name that needs resolving.
std::string document(int i) {
    const std::string n = std::to_string(i);
    const std::string host = "node" + n + ".example.com";
    std::string proxy;
    // The number picks the protocol and also makes the host unique: document 5 is vmess with
    // node5.example.com. Among 1,000 documents, each of the four forms occurs 250 times.
    switch (i % 4) {
        case 0:
            proxy = R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":")" +
                    host + R"(","port":8388,"method":"aes-256-gcm","password":"pw)" + n + R"("}]}})";
            break;
        case 1:
            proxy = R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[{"address":")" + host +
                    R"(","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,)"
                    R"("security":"auto"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ray",)"
                    R"("headers":{"Host":"cdn.example.com"}},"security":"tls","tlsSettings":{"fingerprint":"chrome",)"
                    R"("serverName":"cdn.example.com","alpn":["h2","http/1.1"]}}})";
            break;
        case 2:
            proxy = R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":")" + host +
                    R"(","port":443,"users":[{"id":"0f8e4a2c-1d3b-4c5a-9e7f-112233445566","encryption":"none",)"
                    R"("flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",)"
                    R"("realitySettings":{"fingerprint":"chrome","password":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB",)"
                    R"("shortId":"6ba85179e30d4fc2"}}})";
            break;
        default:
            proxy = R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":")" + host +
                    R"(","port":443,"password":"secret)" + n +
                    R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"chrome"}}})";
    }
    // The proxy outbound goes first in the outbounds array; the text after it starts with a comma,
    // so each case above must yield exactly one complete JSON object.
    return R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
           R"("dns":{"servers":["tcp://8.8.8.8:53","tcp://1.1.1.1:53"],"queryStrategy":"UseIPv4",)"
           R"("disableCache":false},"inbounds":[{"listen":"127.0.0.1","port":10801,"protocol":"socks",)"
           R"("settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in","sniffing":{"enabled":true,)"
           R"("destOverride":["http","tls","quic","fakedns"]}}],"outbounds":[)" +
           proxy +
           R"(,{"protocol":"freedom","tag":"direct","settings":{}},{"protocol":"blackhole","tag":"block"}],)"
           R"("routing":{"domainStrategy":"AsIs","rules":[{"type":"field","outboundTag":"block",)"
           R"("network":"udp","port":443,"domain":["geosite:google"]},{"type":"field","outboundTag":"proxy",)"
           R"("domain":["geosite:google"]},{"type":"field","outboundTag":"direct","domain":["domain:local"]},)"
           R"({"type":"field","outboundTag":"direct","ip":["224.0.0.0/4","ff00::/8","geoip:private"]}]}})";
}

// Documents pre-resolved per second, with a lookup that answers at once: the cost of reading,
// rewriting and re-encoding, and of the reports (sent to a recorder that drops them).
void BM_PreResolveDocuments(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> documents;
    documents.reserve(count);
    for (int i = 0; i < count; ++i) documents.push_back(document(i));

    ConfigPreResolverDependencies deps;
    // The same IPv4 address for every host, whatever the region or options.
    deps.resolveA = [](std::string, GeoRegion, DnsResolveOptions) {
        return answerWith("203.0.113.7");
    };
    // No IPv6 address for any host, so the A answer is the only one there is to use.
    deps.resolveAaaa = [](std::string, GeoRegion, DnsResolveOptions) {
        return answerWith(std::nullopt);
    };
    const ConfigPreResolver resolver(std::move(deps));
    DnsResolveOptions options;
    options.recorder = [](zorv::diagnostics::DiagnosticEvent, const zorv::json::Value&) {};
    options.connectionId = "0123456789abcdef0123456789abcdef";

    for (auto _ : state) {
        for (const std::string& text : documents) {
            // A new completer for each document, declared before the forwarding object that refers
            // to it, so that it outlives that object at the end of the loop body.
            zorv::async::Completer<std::string> done;
            auto forwarding = zorv::async::forwardTo(
                resolver.resolve(text, GeoRegion::global, options), done);
            auto future = done.future();
            // Checked before get() because nothing here would drive a pending lookup to its end.
            // SkipWithError only marks the run as failed and does not leave the function, hence
            // the return.
            if (!future.isCompleted()) {
                state.SkipWithError("the lookup did not answer at once");
                return;
            }
            const std::string resolved = future.get();
            // Length stands in for a full comparison. The address has 11 characters and the hosts
            // 17 to 19 (node0 to node999), so swapping one for the other alters the length, while
            // an untouched document keeps it.
            if (resolved.size() == text.size()) {
                state.SkipWithError("a document was not rewritten");
                return;
            }
            benchmark::DoNotOptimize(resolved.data());
        }
    }
    // One iteration handles the whole set, so the reported rate is in documents: 10 iterations of
    // 1,000 count as 10,000 items.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PreResolveDocuments)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
