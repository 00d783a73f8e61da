/*
 * Measures how fast full VPN config documents are built and pre-resolved. A fixed set of nodes and
 * options is prepared once, outside the timed loop; each iteration then walks the whole set,
 * passes every built document to the pre-resolver with stubbed lookups, and adds up the resulting
 * sizes. The resolver is shared by all documents, and no network or event loop is involved, so the
 * time is that of the builder and the resolver's own work.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "platform/async/completer.h"

using zorv::subscription::ProxyNode;
using zorv::subscription::ProxyProtocol;
using zorv::vpn::GeoRegion;
using zorv::vpn::VpnConfigBuilder;
using zorv::vpn::VpnConfigOptions;

namespace {

// Also the number of items credited per iteration, so iteration times taken with different values
// can't be compared directly.
constexpr int kDocuments = 1000;

// One node of each common form, cycled, each on its own server name (which the pre-resolver
// would have to look up).
ProxyNode benchNode(int i) {
    ProxyNode::Fields f;
    f.label = "Node " + std::to_string(i);
    f.address = "node" + std::to_string(i) + ".example.com";
    f.port = 443;
    switch (i % 5) {
        case 0:
            f.protocol = ProxyProtocol::shadowsocks;
            f.method = "aes-256-gcm";
            f.password = "password-" + std::to_string(i);
            break;
        case 1:
            f.protocol = ProxyProtocol::vmess;
            f.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
            f.network = "ws";
            f.path = "/ray";
            f.host = "cdn.example.com";
            f.tls = true;
            f.alpn = "h2,http/1.1";
            break;
        case 2:
            f.protocol = ProxyProtocol::vless;
            f.uuid = "0f8e4a2c-1d3b-4c5a-9e7f-112233445566";
            f.flow = "xtls-rprx-vision";
            f.network = "grpc";
            f.path = "grpc";
            f.sni = "www.example.com";
            f.reality = true;
            f.realityPublicKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
            f.realityShortId = "6ba85179e30d4fc2";
            break;
        case 3:
            f.protocol = ProxyProtocol::vless;
            f.uuid = "0f8e4a2c-1d3b-4c5a-9e7f-112233445566";
            f.tls = true;
            f.sni = "vl.example.com";
            break;
        default:
            f.protocol = ProxyProtocol::trojan;
            f.password = "trojan-" + std::to_string(i);
            f.tls = true;
            break;
    }
    return ProxyNode(std::move(f));
}

// The three shapes the callers ask for, cycled with the nodes.
VpnConfigOptions benchOptions(int i) {
    switch (i % 3) {
        case 0:
            // The values are positional: if the first two members of VpnConfigOptions were
            // swapped, this would still compile, but the tun and proxy shapes would trade places.
            return {false, true, {"192.168.1.1"}};  // tun
        case 1:
            return {true, false, {}};  // proxy
        default:
            return {};  // plain
    }
}

// Parallel vectors: index i in both describes one document, so they must grow together. The timed
// loop indexes them up to kDocuments without a check.
struct Workload {
    std::vector<ProxyNode> nodes;
    std::vector<VpnConfigOptions> options;
};

const Workload& workload() {
    // Built on the first call and reused when the library runs the benchmark function again to
    // settle its iteration count.
    static const Workload w = [] {
        Workload out;
        for (int i = 0; i < kDocuments; ++i) {
            out.nodes.push_back(benchNode(i));
            out.options.push_back(benchOptions(i));
        }
        return out;
    }();
    return w;
}

// Takes the answer by value, so the coroutine frame owns it and the caller's temporary may go. It
// finishes without suspending.
QCoro::Task<std::optional<std::string>> answerWith(std::optional<std::string> answer) {
    co_return answer;
}

// The step that follows each build in a connect: the pre-resolver puts an address in place of
// the server's host name (a stub lookup that answers at once stands for the resolver).
std::string afterBuild(std::string document) {
    // Made on the first call, so the first document timed also pays for its construction.
    static const zorv::vpn::ConfigPreResolver resolver([] {
        zorv::vpn::ConfigPreResolverDependencies deps;
        deps.resolveA = [](std::string, GeoRegion, zorv::vpn::DnsResolveOptions) {
            return answerWith("203.0.113.7");
        };
        // No IPv6 answer, which leaves the IPv4 one as the only address on offer.
        deps.resolveAaaa = [](std::string, GeoRegion, zorv::vpn::DnsResolveOptions) {
            return answerWith(std::nullopt);
        };
        return deps;
    }());
    zorv::vpn::DnsResolveOptions options;
    // Discards the diagnostics, keeping the cost of recording them out of the figures.
    options.recorder = [](zorv::diagnostics::DiagnosticEvent, const zorv::json::Value&) {};
    zorv::async::Completer<std::string> done;
    // Held in a local until get() returns. Being declared after done, it is also destroyed before
    // it. get() blocks this thread, so a lookup that needed an event loop here would hang.
    auto forwarding =
        zorv::async::forwardTo(resolver.resolve(std::move(document), GeoRegion::global, options),
                               done);
    return done.future().get();
}

// 1,000 full documents over every protocol and shape, both regions, each built and then
// pre-resolved.
void BM_BuildDocuments(benchmark::State& state) {
    const Workload& w = workload();
    const VpnConfigBuilder builder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kDocuments; ++i) {
            // Node forms repeat every 5, options every 3 and regions every 2, so 30 consecutive
            // documents cover every combination. Document 7, for example, is a reality vless node
            // in the proxy shape for china.
            const GeoRegion region = i % 2 ? GeoRegion::china : GeoRegion::global;
            std::string document = afterBuild(builder.build(w.nodes[i], region, w.options[i]));
            bytes += document.size();
            benchmark::DoNotOptimize(document);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
    // Already a total over all iterations, unlike the item count above, which has to be
    // multiplied.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// One iteration is 1,000 documents, so the milliseconds shown read as microseconds per document:
// 50 ms means 50 µs each.
BENCHMARK(BM_BuildDocuments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
