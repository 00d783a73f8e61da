// The session controller over the real host side, core and proxy-lease helper
// (tests/support/vpn_world_fixture.h): the time from the power button's tap to the published,
// verified "connected", per protocol, 20 cycles each (a disconnect, waited for, between cycles,
// not timed). Prints the median and the 95th percentile in milliseconds, and where the time
// goes: the median moment, after the tap, at which each stage ended (the controller's stage
// records for configuration, native prepare, native connect and verification; the host's
// statuses for the core's start, its listeners ready and the helper's lease acquired), and the
// median length of each stage.
//
// With --soak it runs connect/disconnect cycles instead (1,000 unless --cycles=N says
// otherwise), rotating over the protocols, and prints the process's children, open descriptors,
// threads and resident memory before and after (scripts/soak_vpn.sh compares them).
//
// Needs root (the helper refuses anything else) and the loopback ports 2080/2081.
// Run: cmake --build --preset default --target bench_vpn_session
//      build/default/bench/bench_vpn_session [--cycles=N]

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/json/json_write.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/vpn_world_fixture.h"

namespace {

using namespace std::chrono_literals;
using zorv::subscription::ProxyProtocol;
using zorv::testing::VpnWorldFixture;
using zorv::vpn::VpnState;
using zorv::vpn::VpnStatus;

constexpr int kBenchCycles = 20;
constexpr int kSoakCycles = 1000;
// Bounds of one connect and one disconnect (a cycle past them counts as failed).
constexpr auto kStepLimit = 90s;
// Lets closing sockets, reaped children and late replies settle before the figures are read.
constexpr auto kSettleTime = 3s;

constexpr ProxyProtocol kProtocols[] = {ProxyProtocol::shadowsocks, ProxyProtocol::vmess,
                                        ProxyProtocol::vless, ProxyProtocol::trojan};

using Clock = std::chrono::steady_clock;

// The moments one connect passed, in the order they happen.
enum class Mark {
    configuration,    // the controller's "config-preparation" stage complete
    nativePrepare,    // "native-prepare" complete (permission and the helper's authorisation)
    coreStarting,     // the host's status "starting_core" arrived: the connect request is in
    nativeConnect,    // "native-connect" complete: the connect request's answer arrived
    listenersReady,   // "acquiring_lease": the core's two listeners accept
    leaseAcquired,    // "running": the helper pointed the system proxy at them
    verification,     // the controller's verification ended with its proof
    published,        // "connected" published
};
constexpr std::pair<Mark, const char*> kMarkNames[] = {
    {Mark::configuration, "configuration"},   {Mark::nativePrepare, "native prepare"},
    {Mark::coreStarting, "core start begun"}, {Mark::nativeConnect, "native connect"},
    {Mark::listenersReady, "listeners ready"}, {Mark::leaseAcquired, "lease acquired"},
    {Mark::verification, "verification"},     {Mark::published, "published connected"},
};

// The controller's stage records as they are made, with their moments.
struct StageLog {
    std::vector<std::pair<std::string, Clock::time_point>> completed;
};

std::vector<zorv::providers::Override> stageRecording(const std::shared_ptr<StageLog>& log) {
    using zorv::diagnostics::DiagnosticEvent;
    zorv::vpn::VpnDiagnosticRecorderSource source = [log] {
        return zorv::diagnostics::DiagnosticRecorder(
            [log](DiagnosticEvent event, const zorv::json::Value& data) {
                if (event != DiagnosticEvent::vpnStage || !data.is_object()) return;
                const std::string stage = data.value("stage", std::string());
                const std::string status = data.value("status", std::string());
                const bool proven = stage == "verification" &&
                                    (status == "verified" || status == "native_ready");
                if (status != "complete" && !proven) return;
                log->completed.emplace_back(stage, Clock::now());
            });
    };
    std::vector<zorv::providers::Override> overrides;
    overrides.push_back(zorv::vpn::vpnDiagnosticRecorderProvider.overrideWithValue(source));
    return overrides;
}

// Milliseconds after the tap at which each mark of the last cycle was passed.
using CycleMarks = std::map<Mark, double>;

CycleMarks marksOf(const VpnWorldFixture& world, const StageLog& log, Clock::time_point tapped) {
    const auto since = [tapped](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - tapped).count();
    };
    CycleMarks marks;
    const std::pair<const char*, Mark> stages[] = {
        {"config-preparation", Mark::configuration},
        {"native-prepare", Mark::nativePrepare},
        {"native-connect", Mark::nativeConnect},
        {"verification", Mark::verification},
    };
    for (const auto& entry : log.completed) {
        for (const auto& stage : stages) {
            if (entry.first == stage.first && !marks.count(stage.second))
                marks[stage.second] = since(entry.second);
        }
    }
    const std::pair<const char*, Mark> phases[] = {
        {"starting_core", Mark::coreStarting},
        {"acquiring_lease", Mark::listenersReady},
        {"running", Mark::leaseAcquired},
    };
    const auto& statuses = world.hostStatuses();
    const auto& times = world.hostStatusTimes();
    for (std::size_t i = 0; i < statuses.size() && i < times.size(); ++i) {
        const auto& status = statuses[i];
        if (!status.is_object() || !status.contains("phase") || !status["phase"].is_string())
            continue;
        const std::string phase = status["phase"].get<std::string>();
        for (const auto& entry : phases) {
            if (phase == entry.first && !marks.count(entry.second))
                marks[entry.second] = since(times[i]);
        }
    }
    if (const auto shown = world.firstPublication(
            [](const VpnStatus& status) { return status.state == VpnState::connected; }))
        marks[Mark::published] = since(shown->at);
    return marks;
}

bool isConnected(const VpnStatus& status) {
    return status.state == VpnState::connected;
}
bool isDisconnected(const VpnStatus& status) {
    return status.state == VpnState::disconnected;
}

// A world whose demo account is signed in and whose catalog is loaded.
std::unique_ptr<VpnWorldFixture> signedInWorld(std::vector<zorv::providers::Override> extra = {}) {
    auto world = VpnWorldFixture::start(std::move(extra));
    if (const auto refused = world->signIn()) throw zorv::testing::VpnWorldError(*refused);
    (void)world->loadCatalog();
    return world;
}

std::string describe(const zorv::vpn::VpnStatusPtr& status) {
    return status ? zorv::json::writeCompact(status->toMap()) : std::string("none");
}

// Says on stderr why a cycle failed: what the controller published and the host reported.
void reportFailedCycle(VpnWorldFixture& world, const std::string& why) {
    std::fprintf(stderr, "cycle failed: %s\npublished:\n", why.c_str());
    for (const auto& publication : world.publications()) {
        std::fprintf(stderr, "  %s\n", describe(publication.status).c_str());
    }
    std::fprintf(stderr, "host statuses:\n");
    for (const auto& status : world.hostStatuses()) {
        std::fprintf(stderr, "  %s\n", zorv::json::writeCompact(status).c_str());
    }
}

// One cycle: the tap on the power button, the session shown connected, then the stop, waited
// for. The time from the tap to the publication of "connected"; negative when the cycle failed
// (the reason goes to stderr).
double connectCycle(VpnWorldFixture& world, StageLog* stages = nullptr,
                    CycleMarks* marks = nullptr) {
    world.waitOutToggleDebounce();
    world.clearPublications();
    world.clearHostStatuses();
    if (stages) stages->completed.clear();
    const auto tapped = std::chrono::steady_clock::now();
    double elapsedMs = -1;
    std::string failure;
    try {
        zorv::testing::runUntilDone(world.controller()->toggle(), kStepLimit);
        if (!world.waitForPublished(isConnected, kStepLimit)) {
            failure = "never connected";
        } else if (const auto shown = world.firstPublication(isConnected)) {
            elapsedMs = std::chrono::duration<double, std::milli>(shown->at - tapped).count();
        }
    } catch (const std::exception& e) {
        failure = std::string("connect: ") + e.what();
    }
    if (stages && marks && failure.empty()) *marks = marksOf(world, *stages, tapped);
    try {
        zorv::testing::runUntilDone(world.controller()->disconnect(), kStepLimit);
        if (!world.waitForPublished(isDisconnected, kStepLimit) && failure.empty()) {
            failure = "never disconnected";
        }
    } catch (const std::exception& e) {
        if (failure.empty()) failure = std::string("disconnect: ") + e.what();
    }
    if (failure.empty()) return elapsedMs;
    reportFailedCycle(world, failure);
    return -1;
}

// The nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double median(const std::vector<double>& sorted) {
    if (sorted.empty()) return 0;
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Prints, for every mark, the median moment after the tap and the median length of the stage
// that ends there (from the mark before it).
void printStages(const std::vector<CycleMarks>& cycles) {
    std::printf("  %-20s %12s %12s\n", "stage ends", "at (ms)", "takes (ms)");
    for (std::size_t m = 0; m < std::size(kMarkNames); ++m) {
        std::vector<double> at;
        std::vector<double> takes;
        for (const auto& marks : cycles) {
            const auto here = marks.find(kMarkNames[m].first);
            if (here == marks.end()) continue;
            at.push_back(here->second);
            double before = 0;
            for (std::size_t p = m; p-- > 0;) {
                const auto earlier = marks.find(kMarkNames[p].first);
                if (earlier != marks.end()) {
                    before = earlier->second;
                    break;
                }
            }
            takes.push_back(here->second - before);
        }
        std::sort(at.begin(), at.end());
        std::sort(takes.begin(), takes.end());
        if (at.empty()) {
            std::printf("  %-20s %12s %12s\n", kMarkNames[m].second, "-", "-");
        } else {
            std::printf("  %-20s %12.1f %12.1f\n", kMarkNames[m].second, median(at),
                        median(takes));
        }
    }
}

void BM_ToggleToVerifiedConnected(benchmark::State& state, ProxyProtocol protocol) {
    std::unique_ptr<VpnWorldFixture> world;
    auto stages = std::make_shared<StageLog>();
    std::vector<CycleMarks> cycleMarks;
    try {
        world = signedInWorld(stageRecording(stages));
        world->select(world->catalogNode(protocol));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        CycleMarks marks;
        const double elapsedMs = connectCycle(*world, stages.get(), &marks);
        if (elapsedMs < 0) {
            state.SkipWithError("a cycle did not connect or did not stop");
            break;
        }
        samples.push_back(elapsedMs);
        cycleMarks.push_back(std::move(marks));
        state.SetIterationTime(elapsedMs / 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = median(samples);
    state.counters["p95_ms"] = percentile(samples, 0.95);
    std::printf("%s: %zu cycles, median %.1f ms, 95th percentile %.1f ms\n",
                std::string(zorv::subscription::wireName(protocol)).c_str(), samples.size(),
                median(samples), percentile(samples, 0.95));
    printStages(cycleMarks);
    std::fflush(stdout);
}

// ------------------------------------------------------------------------------------ soak

struct ProcessFigures {
    int children = 0;
    int zombies = 0;
    int descriptors = 0;
    int threads = 0;
    long rssKb = 0;
    // Bytes handed out by malloc and not yet freed: tells memory the process still holds from
    // pages the allocator keeps for reuse.
    long heapKb = 0;
};

// A number from a "Key:   value" line of /proc/self/status.
long statusField(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

ProcessFigures measure() {
    ProcessFigures figures;
    const pid_t self = ::getpid();
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) S ppid ...": the state and the parent follow the last ')'.
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 4 >= line.size()) continue;
            const char processState = line[close + 2];
            const long parent = std::atol(line.c_str() + close + 4);
            if (parent != self) continue;
            ++figures.children;
            if (processState == 'Z') ++figures.zombies;
        }
        ::closedir(proc);
    }
    figures.descriptors = zorv::testing::openDescriptorCount();
    figures.threads = static_cast<int>(statusField("Threads"));
    figures.rssKb = statusField("VmRSS");
    figures.heapKb = static_cast<long>(::mallinfo2().uordblks / 1024);
    return figures;
}

void printFigures(const char* when, const ProcessFigures& figures) {
    std::printf("soak %s children=%d zombies=%d fds=%d threads=%d rss_kb=%ld heap_kb=%ld\n",
                when, figures.children, figures.zombies, figures.descriptors, figures.threads,
                figures.rssKb, figures.heapKb);
    std::fflush(stdout);
}

void settle() {
    (void)zorv::testing::waitUntil([] { return false; }, kSettleTime);
}

int runSoak(int cycles) {
    std::unique_ptr<VpnWorldFixture> world;
    std::vector<zorv::subscription::ProxyNodePtr> nodes;
    try {
        world = signedInWorld();
        for (const ProxyProtocol protocol : kProtocols)
            nodes.push_back(world->catalogNode(protocol));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: the world did not start: %s\n", e.what());
        return 2;
    }
    // One cycle of every protocol first, so that what is made once per process is in place.
    for (const auto& node : nodes) {
        world->select(node);
        (void)connectCycle(*world);
    }
    settle();
    const ProcessFigures before = measure();
    printFigures("before", before);

    int failed = 0;
    std::vector<double> samples;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        world->select(nodes[static_cast<std::size_t>(cycle) % nodes.size()]);
        const double elapsedMs = connectCycle(*world);
        if (elapsedMs < 0) {
            ++failed;
        } else {
            samples.push_back(elapsedMs);
        }
        if ((cycle + 1) % 100 == 0) {
            const ProcessFigures now = measure();
            std::printf("soak progress cycles=%d failed=%d fds=%d rss_kb=%ld heap_kb=%ld\n",
                        cycle + 1, failed, now.descriptors, now.rssKb, now.heapKb);
            std::fflush(stdout);
        }
    }
    settle();
    const ProcessFigures after = measure();
    printFigures("after", after);
    std::sort(samples.begin(), samples.end());
    std::printf("soak cycles=%d failed=%d median_ms=%.1f p95_ms=%.1f\n", cycles, failed,
                median(samples), percentile(samples, 0.95));
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

// Takes "--soak" and "--cycles=N" out of argv (the rest goes to Google Benchmark).
struct OwnFlags {
    bool soak = false;
    int cycles = 0;
};
OwnFlags takeOwnFlags(int& argc, char** argv) {
    OwnFlags flags;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--soak") == 0) {
            flags.soak = true;
        } else if (std::strncmp(argv[i], "--cycles=", 9) == 0) {
            flags.cycles = std::atoi(argv[i] + 9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return flags;
}

}  // namespace

int main(int argc, char** argv) {
    const OwnFlags flags = takeOwnFlags(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_vpn_session: run as root (the proxy-lease helper needs it)\n");
        return 77;
    }
    QCoreApplication app(argc, argv);
    if (flags.soak) return runSoak(flags.cycles > 0 ? flags.cycles : kSoakCycles);

    const int cycles = flags.cycles > 0 ? flags.cycles : kBenchCycles;
    for (const ProxyProtocol protocol : kProtocols) {
        const std::string name =
            "BM_ToggleToVerifiedConnected/" + std::string(zorv::subscription::wireName(protocol));
        benchmark::RegisterBenchmark(name.c_str(), BM_ToggleToVerifiedConnected, protocol)
            ->Iterations(cycles)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
