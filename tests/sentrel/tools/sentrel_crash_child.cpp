// Runs the helper's lease machinery (journal store, settings store, engine) on given
// directories and kills itself with SIGKILL at the K-th step: every file-system change of the
// journal store and every step of a settings write or guarded section counts as one step.
// With --crash-at 0 it runs to the end and writes the names of the steps it passed to
// --steps-out, so a test can sweep every step.
//
//   sentrel_crash_child --journal-dir D --system-configuration S --scenario acquire|restore|recover
//                       --session UUID [--crash-at K] [--steps-out FILE]
//
// Scenarios (only the steps after "counting starts" are counted):
//   acquire  start-up recovery; counting starts; acquire the session
//   restore  start-up recovery; acquire; counting starts; restore and release the session
//   recover  counting starts; open the journal; start-up recovery (what the helper does first)
// Exit status: 0 done, 3 a reply refused, 2 bad arguments or a start-up failure.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/journal/mac_proxy_helper_file_journal.h"
#include "core/lease/mac_proxy_helper_engine.h"
#include "core/settings/mac_proxy_system_settings.h"

namespace {

struct Steps {
    bool counting = false;
    long crashAt = 0;
    long count = 0;
    std::vector<std::string> names;

    void passed(const std::string& name) {
        if (!counting) return;
        ++count;
        names.push_back(name);
        if (count == crashAt) raise(SIGKILL);
    }
};

Steps steps;

// The real calls; each change of the file system counts as one step once it is done.
class CountingFileOps : public sentrel::FileOps {
public:
    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        const int fd = FileOps::openat(dirfd, path, flags, mode);
        if ((flags & O_CREAT) != 0) steps.passed(std::string("open-create ") + path);
        return fd;
    }
    int mkdirat(int dirfd, const char* path, mode_t mode) override {
        const int result = FileOps::mkdirat(dirfd, path, mode);
        steps.passed(std::string("mkdir ") + path);
        return result;
    }
    ssize_t write(int fd, const void* buffer, size_t count) override {
        const ssize_t result = FileOps::write(fd, buffer, count);
        steps.passed("write");
        return result;
    }
    int fsync(int fd) override {
        const int result = FileOps::fsync(fd);
        steps.passed("fsync");
        return result;
    }
    int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) override {
        const int result = FileOps::renameat(olddirfd, oldpath, newdirfd, newpath);
        steps.passed(std::string("rename to ") + newpath);
        return result;
    }
    int unlinkat(int dirfd, const char* path, int flags) override {
        const int result = FileOps::unlinkat(dirfd, path, flags);
        steps.passed(std::string("unlink ") + path);
        return result;
    }
};

bool succeeded(const sentrel::MacProxyHelperReply& reply) { return reply.success; }

}  // namespace

int main(int argc, char** argv) {
    std::string journalDir, configDir, scenario, session, stepsOut;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--journal-dir") journalDir = value;
        else if (option == "--system-configuration") configDir = value;
        else if (option == "--scenario") scenario = value;
        else if (option == "--session") session = value;
        else if (option == "--crash-at") steps.crashAt = std::stol(value);
        else if (option == "--steps-out") stepsOut = value;
        else return 2;
    }
    if (journalDir.empty() || configDir.empty() || session.empty()) return 2;

    int status = 0;
    try {
        const auto ops = std::make_shared<CountingFileOps>();
        const auto settings = std::make_shared<sentrel::MacProxySystemSettings>(true, configDir);
        settings->systemConfiguration().setStepHook([](std::string_view step) { steps.passed(std::string(step)); });
        const sentrel::MacProxyHelperPeer owner{0, 0, "crash-child-connection"};

        if (scenario == "recover") steps.counting = true;
        const auto journal = std::make_shared<sentrel::MacProxyHelperFileJournal>(journalDir, false, ops);
        sentrel::MacProxyHelperEngine engine(settings, journal);
        (void)engine.recoverOnStartup();
        if (scenario == "acquire") {
            steps.counting = true;
            if (!succeeded(engine.handle("acquire", session, owner))) status = 3;
        } else if (scenario == "restore") {
            if (!succeeded(engine.handle("acquire", session, owner))) return 3;
            steps.counting = true;
            if (!succeeded(engine.handle("restore", session, owner))) status = 3;
            if (!succeeded(engine.handle("release", session, owner))) status = 3;
        } else if (scenario != "recover") {
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "crash child failed: %s\n", error.what());
        return 2;
    }
    if (!stepsOut.empty()) {
        std::ofstream out(stepsOut);
        for (const auto& name : steps.names) out << name << "\n";
    }
    return status;
}
