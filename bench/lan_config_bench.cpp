#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/config/lan_proxy_config.h"

using zorv::vpn::LanProxyConfig;

namespace {

// A host that lists 40,000 addresses in one interface reply: 20,000 distinct ones, then each
// again, last first. Every refresh of the interface list validates them all.
constexpr int kDistinct = 20000;

std::vector<std::string> hostAddresses() {
    const auto address = [](int i) {
        return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    std::vector<std::string> list;
    list.reserve(2 * kDistinct);
    for (int i = 0; i < kDistinct; ++i) list.push_back(address(i));
    for (int i = kDistinct - 1; i >= 0; --i) list.push_back(address(i));
    return list;
}

void BM_LanConfigWithManyHostAddresses(benchmark::State& state) {
    const std::vector<std::string> addresses = hostAddresses();
    for (auto _ : state) {
        const LanProxyConfig config("10.0.0.1", addresses, std::nullopt, "en0", "Ethernet", 8);
        benchmark::DoNotOptimize(config.blockedHostAddresses().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(addresses.size()));
}
BENCHMARK(BM_LanConfigWithManyHostAddresses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
