// Share-link parsing: a 10,000-link base64 body of mixed schemes (ss in both forms, vmess,
// vless, trojan) read through the whole body path, in links per second against the goal of
// 1,000,000 per second, and a digest of the nodes' cache form so that a change of the parser can
// be seen to give the same nodes out. Rates are of wall-clock time: a long list is read on
// several cores at once, so the calling thread's own CPU time would overstate them.
// Run: cmake --build --preset default --target bench_share_links && build/default/bench/bench_share_links

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "client/features/subscription/models/node_list_cache.h"
#include "client/features/subscription/repositories/subscription_repository.h"

using zorv::subscription::NodeList;
using zorv::subscription::SubscriptionRepository;

namespace {

constexpr double kGoalLinksPerSecond = 1'000'000;

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// One link of each common form, cycled, with a different server per line.
std::string link(int i) {
    const std::string n = std::to_string(i);
    const std::string host = "node" + n + ".example.com";
    switch (i % 5) {
        case 0:
            return "ss://" + base64("aes-256-gcm:password-" + n) + "@" + host + ":8388#SS%20" + n;
        case 1:
            return "ss://" +
                   base64("chacha20-ietf-poly1305:pw" + n + "@[2001:db8::" + n + "]:443") +
                   "#Legacy " + n;
        case 2:
            return "vmess://" +
                   base64(R"({"v":"2","ps":"VMess )" + n + R"(","add":")" + host +
                          R"(","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0",)"
                          R"("net":"ws","type":"none","host":"cdn.example.com","path":"/ray",)"
                          R"("tls":"tls","sni":"sni.example.com"})");
        case 3:
            return "vless://0f8e4a2c-1d3b-4c5a-9e7f-112233445566@" + host +
                   ":443?encryption=none&security=reality&type=grpc&serviceName=grpc&sni=www."
                   "example.com"
                   "&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
                   "&flow=xtls-rprx-vision#%F0%9F%87%AF%F0%9F%87%B5 東京 " +
                   n;
        default:
            return "trojan://secret-" + n + "@" + host + ":443?sni=" + host +
                   "&type=ws&path=%2Fws#Trojan " + n;
    }
}

std::string subscription(int links) {
    std::string text;
    for (int i = 0; i < links; ++i) text += link(i) + "\n";
    return base64(text);
}

// The same number of links, all of one form (the form of link(form)).
std::string subscriptionOfOneForm(int links, int form) {
    std::string text;
    for (int i = 0; i < links; ++i) text += link(i * 5 + form) + "\n";
    return base64(text);
}

// Share links per second through the whole body path (base64 body, then each link).
void BM_ParseSubscription(benchmark::State& state) {
    const int links = static_cast<int>(state.range(0));
    const std::string body = subscription(links);
    for (auto _ : state) {
        const NodeList nodes = SubscriptionRepository::parse(body);
        if (static_cast<int>(nodes->size()) != links) state.SkipWithError("links dropped");
        benchmark::DoNotOptimize(nodes);
    }
    state.SetItemsProcessed(state.iterations() * links);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
    state.counters["goal_ratio"] = benchmark::Counter(static_cast<double>(links) / kGoalLinksPerSecond,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseSubscription)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the time goes: 10,000 links of one form each (0 ss SIP002, 1 ss legacy, 2 vmess,
// 3 vless, 4 trojan).
void BM_ParseOneForm(benchmark::State& state) {
    constexpr int links = 10000;
    const std::string body = subscriptionOfOneForm(links, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const NodeList nodes = SubscriptionRepository::parse(body);
        if (static_cast<int>(nodes->size()) != links) state.SkipWithError("links dropped");
        benchmark::DoNotOptimize(nodes);
    }
    state.SetItemsProcessed(state.iterations() * links);
}
BENCHMARK(BM_ParseOneForm)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The nodes themselves, in their cache form: the digest stays the same across a change of
    // the parser exactly when every field of every node does.
    const NodeList nodes = SubscriptionRepository::parse(subscription(10000));
    const std::string cache = zorv::subscription::writeNodeListCache(*nodes);
    std::printf("\n%zu nodes, cache form %zu bytes, digest %016zx; %ld cores\n", nodes->size(), cache.size(),
                std::hash<std::string>{}(cache), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("goal_ratio = links per second / 1,000,000 (goal: at least 1.00)\n");
    return 0;
}
