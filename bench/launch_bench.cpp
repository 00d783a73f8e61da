// Launch to first frame and idle resident memory of the app, against a bare Qt Quick Controls
// window of the same Qt (bench_bare_window: same controls style, same window size, one label),
// both in the same run, alternating.
//
// The app is started the way a user starts it on this platform: the development host zorv-host
// as a fresh process, which loads libzorv_app.so and calls its entry point; not the test
// fixture, which builds the window inside a test program that already holds the app's code,
// Qt and the account service in memory and so has neither a launch nor a memory figure of its
// own. Both programs run offscreen with the software renderer (no display on build machines),
// each in a private HOME/XDG directory and D-Bus session with a keyring of its own
// (tests/support/with-secret-service.sh, which this program re-runs itself under), with the
// account service stand-in (zorv-account-service on a free port) as its server.
//
// - First frame: from fork to the scene graph's first "Frame rendered" line on the child's
//   standard error (Qt's render-loop timing log, the only log category switched on, for both
//   programs alike; the app's console prints it as "[App] event").
// - Memory idle: VmRSS (and Pss) of the child once its window has settled. The bare window and
//   the app's first screen of a fresh start are sampled 3 s after their first frame. Signed in
//   on the dashboard: the host first signs in through its walk (which stores the sign-in in the
//   private keyring) and is stopped once the walk reports "signed in"; a second start then goes
//   home by the stored sign-in, and is sampled 3 s after the host saved its picture of the
//   settled "/home" route.
// - Connected: needs the core on the fixed ports 127.0.0.1:2080/2081, which this benchmark never
//   takes; bench_vpn_session measures the connected session.
//
// Run: cmake --build --preset default --target bench_launch && build/default/bench/bench_launch
//      [--rounds=N] (alternating launches of each program, default 5)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSettle = 3s;
constexpr const char* kFrameLine = "Frame rendered";
// The app prints every log message as "[App] event" (its console never shows message texts);
// with every log category but the render loop's switched off, such a line is a frame too.
constexpr const char* kHiddenLine = "[App] event";

bool isFrameLine(const std::string& line) {
    return line.find(kFrameLine) != std::string::npos || line == kHiddenLine;
}

// A child process in a process group of its own, its standard output and error read by lines.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Child() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Reads lines until `match` accepts one (answers the time it arrived), the child ends or
    // `limit` passes (nothing).
    std::optional<Clock::time_point> waitForLine(const std::function<bool(const std::string&)>& match,
                                                 Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(polled, 2, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
            bool open = false;
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] < 0) continue;
                open = true;
                if ((polled[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds_[i]);
                    fds_[i] = -1;
                    continue;
                }
                const auto now = Clock::now();
                pending_[i].append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending_[i].find('\n')) != std::string::npos;) {
                    const std::string line = pending_[i].substr(0, end);
                    pending_[i].erase(0, end + 1);
                    log_ += line + "\n";
                    if (match(line)) return now;
                }
            }
            if (!open) return std::nullopt;
        }
        return std::nullopt;
    }

    // Keeps reading (so that the child never blocks on a full pipe) for `span`.
    void idle(Clock::duration span) { (void)waitForLine([](const std::string&) { return false; }, span); }

    // "VmRSS" of /proc/<pid>/status and "Pss" of smaps_rollup, in KiB.
    std::pair<long, long> memory() const {
        return {procField("/proc/" + std::to_string(pid_) + "/status", "VmRSS:"),
                procField("/proc/" + std::to_string(pid_) + "/smaps_rollup", "Pss:")};
    }

    const std::string& log() const { return log_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            idle(100ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static long procField(const std::string& path, const std::string& key) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
        return -1;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string pending_[2];
    std::string log_;
    Clock::time_point started_;
};

bool contains(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string printedValue(const std::string& log, const std::string& key) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    throw std::runtime_error("the account service printed no " + key);
}

// Time from fork to the first frame, in ms.
double firstFrame(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Child child(argv, env);
    const auto frame = child.waitForLine(isFrameLine, 60s);
    if (!frame) throw std::runtime_error(argv[0] + " showed no frame:\n" + child.log());
    return millis(*frame - child.started());
}

// Resident memory 3 s after the first frame.
std::pair<long, long> idleMemory(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Child child(argv, env);
    if (!child.waitForLine(isFrameLine, 60s)) {
        throw std::runtime_error(argv[0] + " showed no frame:\n" + child.log());
    }
    child.idle(kSettle);
    return child.memory();
}

int run(int rounds) {
    const std::string scratch = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
    Child service({ZORV_ACCOUNT_SERVICE_BINARY}, {});
    if (!service.waitForLine([](const std::string& line) { return line.rfind("demo_password=", 0) == 0; }, 60s)) {
        throw std::runtime_error("the account service did not start:\n" + service.log());
    }
    const std::string endpoint = printedValue(service.log(), "base_url");
    std::map<std::string, std::string> env{
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QT_QUICK_BACKEND", "software"},
        {"QT_LOGGING_RULES", "*=false;qt.scenegraph.time.renderloop.debug=true"},
        {"ZORV_APP_LIBRARY", ZORV_APP_LIBRARY_FILE},
        {"ZORV_ACCOUNT_ENDPOINT", endpoint},
        {"ZORV_ACCOUNT_CA_FILE", printedValue(service.log(), "ca_file")},
        {"ZORV_UPDATE_SERVER", endpoint},
    };
    const std::vector<std::string> bare{BARE_WINDOW_BINARY};
    const std::vector<std::string> host{ZORV_HOST_BINARY};

    // Warm-up: the first start of each reads its files from disk.
    (void)firstFrame(bare, env);
    (void)firstFrame(host, env);
    std::vector<double> bareFrames, hostFrames;
    for (int round = 0; round < rounds; ++round) {
        bareFrames.push_back(firstFrame(bare, env));
        hostFrames.push_back(firstFrame(host, env));
    }
    const auto bareMemory = idleMemory(bare, env);
    const auto startMemory = idleMemory(host, env);

    // Signed in: the walk signs in and stores the sign-in; the next start goes home by it.
    std::optional<std::pair<long, long>> homeMemory;
    std::string homeFailure;
    {
        auto walkEnv = env;
        walkEnv["ZORV_WALK_EMAIL"] = printedValue(service.log(), "demo_email");
        walkEnv["ZORV_WALK_PASSWORD"] = printedValue(service.log(), "demo_password");
        const std::string walkDir = scratch + "/walk";
        Child walk({ZORV_HOST_BINARY, "--walk", walkDir}, walkEnv);
        if (!walk.waitForLine([](const std::string& line) { return contains(line, "signed in"); }, 90s)) {
            homeFailure = "the walk did not sign in:\n" + walk.log();
        }
    }
    if (homeFailure.empty()) {
        const std::string routesDir = scratch + "/routes";
        Child app({ZORV_HOST_BINARY, "--route-screenshots", routesDir}, env);
        if (app.waitForLine([](const std::string& line) { return contains(line, "-home.png"); }, 90s)) {
            app.idle(kSettle);
            homeMemory = app.memory();
        } else {
            homeFailure = "the stored sign-in did not lead home:\n" + app.log();
        }
    }

    const double bareFrame = median(bareFrames);
    const double hostFrame = median(hostFrames);
    std::printf("Launch, %d alternating starts each (medians; %ld cores), offscreen, software renderer:\n", rounds,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  first frame, bare Qt Quick Controls window  %8.1f ms\n", bareFrame);
    std::printf("  first frame, app (zorv-host + libzorv_app)  %8.1f ms  (best %.1f, worst %.1f)\n", hostFrame,
                *std::min_element(hostFrames.begin(), hostFrames.end()),
                *std::max_element(hostFrames.begin(), hostFrames.end()));
    std::printf("  ratio app / bare                            %8.2f     (goal <= 1.30: %s)\n", hostFrame / bareFrame,
                hostFrame / bareFrame <= 1.3 ? "met" : "NOT met");
    std::printf("Resident memory idle (VmRSS; Pss in brackets), KiB:\n");
    std::printf("  bare window                                 %8ld  (%ld)\n", bareMemory.first, bareMemory.second);
    std::printf("  app, first screen of a fresh start          %8ld  (%ld)  ratio %.2f\n", startMemory.first,
                startMemory.second, static_cast<double>(startMemory.first) / static_cast<double>(bareMemory.first));
    if (homeMemory) {
        const double ratio = static_cast<double>(homeMemory->first) / static_cast<double>(bareMemory.first);
        std::printf("  app, signed in, idle on the dashboard       %8ld  (%ld)  ratio %.2f  (goal <= 1.50: %s)\n",
                    homeMemory->first, homeMemory->second, ratio, ratio <= 1.5 ? "met" : "NOT met");
    } else {
        std::printf("  app, signed in, idle on the dashboard       not measured: %s\n", homeFailure.c_str());
    }
    std::printf("  app, connected                              measured by bench_vpn_session (needs the fixed\n"
                "                                              loopback ports 2080/2081, which this benchmark never takes)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    // Everything runs inside a private D-Bus session with its own keyring and throw-away HOME
    // and XDG directories, so that no run sees or changes a real keyring or profile.
    if (std::getenv("ZORV_BENCH_LAUNCH_INNER") == nullptr) {
        ::setenv("ZORV_BENCH_LAUNCH_INNER", "1", 1);
        std::vector<std::string> args{"/bin/sh", SECRET_SERVICE_SCRIPT};
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        args.emplace_back(self);
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& arg : args) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("execv");
        return 1;
    }
    try {
        return run(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
