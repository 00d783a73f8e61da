// The helper's lease latency over the file-backed settings store and the journal on disk
// (every save is flushed): acquire, and restore followed by release, 100 cycles each, through
// the engine as the listener calls it. Run as root (the journal directory must be root's).
// Run: cmake --build --preset default --target bench_sentrel_lease && build/default/bench/bench_sentrel_lease

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/journal/mac_proxy_helper_file_journal.h"
#include "core/lease/mac_proxy_helper_engine.h"
#include "core/settings/mac_proxy_system_settings.h"
#include "core/uuid.h"
#include "support/network_config_fixture.h"
#include "support/scratch_dir.h"

namespace {

using namespace sentrel;

struct LeaseWorld {
    test::TrustedScratchDir scratch;
    std::unique_ptr<test::NetworkConfigFixture> network;
    std::shared_ptr<MacProxyHelperFileJournal> journal;
    std::unique_ptr<MacProxyHelperEngine> engine;
    const MacProxyHelperPeer owner{0, 0, "bench-connection"};

    LeaseWorld() {
        network = std::make_unique<test::NetworkConfigFixture>(scratch / "network");
        // Three enabled services with a proxy of their own, one disabled.
        for (const char* id : {"WIFI", "ETH", "USB"}) {
            network->addService(id, true, std::string("if-") + id,
                                nlohmann::ordered_json{{"HTTPEnable", 1}, {"HTTPProxy", "10.0.0.2"}, {"HTTPPort", 3128}});
        }
        network->addService("VPN", false, "utun4", nlohmann::ordered_json::object());
        network->setPrimary("IPv4", "WIFI", std::string("if-WIFI"));
        journal = std::make_shared<MacProxyHelperFileJournal>(scratch / "journal");
        engine = std::make_unique<MacProxyHelperEngine>(
            std::make_shared<MacProxySystemSettings>(true, network->directory()), journal);
        (void)engine->recoverOnStartup();
    }

    std::string acquire() {
        auto session = randomUuidText();
        if (!engine->handle("acquire", session, owner).success) throw std::runtime_error("acquire refused");
        return session;
    }

    void restoreAndRelease(const std::string& session) {
        if (!engine->handle("restore", session, owner).success || !engine->handle("release", session, owner).success) {
            throw std::runtime_error("restore refused");
        }
    }
};

void BM_Acquire(benchmark::State& state) {
    LeaseWorld world;
    for (auto _ : state) {
        const auto session = world.acquire();
        state.PauseTiming();
        world.restoreAndRelease(session);
        state.ResumeTiming();
    }
}

void BM_RestoreAndRelease(benchmark::State& state) {
    LeaseWorld world;
    for (auto _ : state) {
        state.PauseTiming();
        const auto session = world.acquire();
        state.ResumeTiming();
        world.restoreAndRelease(session);
    }
}

BENCHMARK(BM_Acquire)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreAndRelease)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
