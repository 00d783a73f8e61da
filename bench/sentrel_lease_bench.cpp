// The helper's lease latency over the file-backed settings store and the journal on disk
// (every save is flushed): acquire, and restore followed by release, 100 cycles each, through
// the engine as the listener calls it. Run as root (the journal directory must be root's).
//
// A cycle's time is mostly the disk's: every journal save, settings commit and live-view
// publication is a durable replacement, and the time of one such write moves by an order of
// magnitude between machines (and from minute to minute on a shared one). So after the two
// Google Benchmark cases the program measures, in the same run and on the same directory,
// cycles and single atomic durable writes (temporary file, fsync, rename, directory fsync) in
// alternation, counts the durable writes of one cycle, and prints
//     ratio = cycle time / (durable writes per cycle x one durable write)
// which is near 1 when the helper's own work is small beside its writes (goal: at most 1.5).
// The writes are counted by wrapping the file-system calls of this program: each durable change
// ends with exactly one flush of its directory (a replacement: file flush, rename, directory
// flush; a removal: unlink, directory flush), so the count is the number of directory flushes.
//
// Run: cmake --build --preset default --target bench_sentrel_lease && build/default/bench/bench_sentrel_lease
//      [--rounds=N] (side-by-side rounds, default 200) [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/journal/mac_proxy_helper_file_journal.h"
#include "core/lease/mac_proxy_helper_engine.h"
#include "core/settings/mac_proxy_system_settings.h"
#include "core/uuid.h"
#include "support/network_config_fixture.h"
#include "support/scratch_dir.h"

// ---- Counting wrappers of the flush, rename and unlink calls ---------------------------------

namespace {

std::atomic<bool> counting{false};
std::atomic<long> fileFlushes{0};
std::atomic<long> directoryFlushes{0};
std::atomic<long> renames{0};
std::atomic<long> unlinks{0};

template <typename Function>
Function realCall(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = realCall<int (*)(int)>("fsync");
    if (counting.load(std::memory_order_relaxed)) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
            directoryFlushes.fetch_add(1, std::memory_order_relaxed);
        } else {
            fileFlushes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return real(fd);
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    static const auto real = realCall<int (*)(int, const char*, int, const char*)>("renameat");
    if (counting.load(std::memory_order_relaxed)) renames.fetch_add(1, std::memory_order_relaxed);
    return real(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    static const auto real = realCall<int (*)(int, const char*, int)>("unlinkat");
    if (counting.load(std::memory_order_relaxed)) unlinks.fetch_add(1, std::memory_order_relaxed);
    return real(dirfd, path, flags);
}

namespace {

using namespace sentrel;
using Clock = std::chrono::steady_clock;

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

// ---- Side by side: cycles and single durable writes, alternating -----------------------------

void must(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// One atomic durable write, with the bare system calls: a fresh temporary file beside the
// target, the content, fsync, close, rename over the target, fsync of the directory.
void durableWrite(int directoryFD, const std::string& content) {
    const int fd = ::openat(directoryFD, ".reference.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    must(fd >= 0, "open");
    must(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
    must(::fsync(fd) == 0, "fsync");
    must(::close(fd) == 0, "close");
    must(::renameat(directoryFD, ".reference.tmp", directoryFD, "reference.json") == 0, "rename");
    must(::fsync(directoryFD) == 0, "directory fsync");
}

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void sideBySide(int rounds) {
    LeaseWorld world;
    // The reference file lives on the same disk, in a directory beside the journal's, with a
    // content the size of the largest file a cycle writes.
    const std::string referenceDirectory = world.scratch / "reference";
    must(::mkdir(referenceDirectory.c_str(), 0700) == 0, "mkdir");
    const int directoryFD = ::open(referenceDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(directoryFD >= 0, "open directory");
    struct stat largest {};
    must(::stat((world.network->directory() + "/dynamic.json").c_str(), &largest) == 0, "stat");
    const std::string content(static_cast<std::size_t>(largest.st_size), 'x');

    // Warm-up: the first writes of a fresh directory allocate its blocks.
    for (int i = 0; i < 5; ++i) {
        world.restoreAndRelease(world.acquire());
        durableWrite(directoryFD, content);
    }

    std::vector<double> cycles, acquires, restores, writes, cpu;
    long cycleFileFlushes = 0, cycleDirectoryFlushes = 0, cycleRenames = 0, cycleUnlinks = 0;
    for (int i = 0; i < rounds; ++i) {
        fileFlushes = directoryFlushes = renames = unlinks = 0;
        counting = true;
        const double cpuStart = processCPUSeconds();
        const auto start = Clock::now();
        const auto session = world.acquire();
        const auto acquired = Clock::now();
        world.restoreAndRelease(session);
        const auto end = Clock::now();
        cpu.push_back(processCPUSeconds() - cpuStart);
        counting = false;
        cycles.push_back(seconds(end - start));
        acquires.push_back(seconds(acquired - start));
        restores.push_back(seconds(end - acquired));
        if (i == 0) {
            cycleFileFlushes = fileFlushes;
            cycleDirectoryFlushes = directoryFlushes;
            cycleRenames = renames;
            cycleUnlinks = unlinks;
        } else if (fileFlushes != cycleFileFlushes || directoryFlushes != cycleDirectoryFlushes) {
            throw std::runtime_error("cycles differ in their durable writes");
        }

        const auto writeStart = Clock::now();
        durableWrite(directoryFD, content);
        writes.push_back(seconds(Clock::now() - writeStart));
    }
    ::close(directoryFD);

    const double cycle = median(cycles);
    const double write = median(writes);
    const long count = cycleDirectoryFlushes;
    const double ratio = cycle / (static_cast<double>(count) * write);
    std::printf("\nSide by side, %d alternating rounds on %s (medians; %ld cores):\n", rounds,
                world.scratch.path().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  lease cycle (acquire, restore, release)  %8.3f ms  (acquire %.3f ms, restore and release %.3f ms)\n",
                cycle * 1e3, median(acquires) * 1e3, median(restores) * 1e3);
    std::printf("  cycle CPU time (user and system)         %8.3f ms\n", median(cpu) * 1e3);
    std::printf("  one atomic durable write (%zu bytes)     %8.3f ms\n", content.size(), write * 1e3);
    std::printf("  durable writes per cycle                 %8ld     (directory flushes; file flushes %ld, renames %ld, "
                "unlinks %ld)\n",
                count, cycleFileFlushes, cycleRenames, cycleUnlinks);
    std::printf("  ratio cycle / (writes x one write)       %8.2f     (goal <= 1.50: %s)\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    try {
        sideBySide(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "side-by-side measurement failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
