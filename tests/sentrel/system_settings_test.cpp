// The system settings store over the network-configuration stand-in: parsing of stored proxy
// dictionaries, the compare-and-swap write, the guarded section, authorization, the preferences
// lock, and how committed changes reach the live view.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/settings/mac_proxy_system_settings.h"
#include "support/network_config_fixture.h"
#include "support/scratch_dir.h"

namespace sentrel {
namespace {

using Json = nlohmann::ordered_json;
using test::NetworkConfigFixture;
using test::proxyDictionary;

constexpr const char* kOk = "ok";

// Turns a lease error into its code so that tables can compare success and failure alike; any
// other exception escapes and fails the test.
std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const MacProxyLeaseError& error) {
        return error.code();
    }
    return kOk;
}

// An empty field means the key is not stored. That differs from a stored but unusable value, which
// is carried as kMalformedValue for the numbers and as an empty text for the host.
MacProxyEndpoint endpoint(std::optional<std::int64_t> enabled, std::optional<std::string> host,
                          std::optional<std::int64_t> port) {
    return MacProxyEndpoint{enabled, std::move(host), port};
}

const MacProxyEndpoint kBaseline = endpoint(1, "10.0.0.2", 3128);
const MacProxyEndpoint kOwnedHttp = MacProxyEndpoint::zorv("HTTP");

// Runs `body` in a child process and answers its exit status (0 when it returned 0).
int inChild(const std::function<int()>& body) {
    const pid_t child = fork();
    // The child leaves through _exit and never returns into the test, so its copy of the fixture
    // does not remove the scratch directory the parent still uses, and no exit handler runs twice.
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    // A signal is reported as 128 plus its number, so SIGKILL gives 137; bodies must return values
    // below 128 to stay distinguishable.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test of this fixture starts from three services: A with the baseline, B with an empty proxy
// dictionary, and one with no dictionary at all. The last is not listed by the store, so
// readServices() gives two entries until a test adds more.
class SystemSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A: enabled, HTTP to a proxy of the user, with keys the store never interprets.
        network.addService("A", true, "en0",
                           proxyDictionary({{"HTTP", kBaseline}}, Json{{"ExceptionsList", {"*.local"}},
                                                                       {"ProxyAutoConfigEnable", 0}}));
        network.addService("B", true, "en1", Json::object());
        network.addService(NetworkConfigFixture::Service{"NoProxies", true, "en2", std::nullopt, "Bridge"});
    }

    // The raw file text, so a comparison catches any rewrite, even one that would parse to the
    // same values.
    std::string stored() const { return test::readFile(scratch / "sc/preferences.json"); }

    // The order of these members matters: the directory must exist before the two objects use it
    // and is removed after both are gone. network plays the rest of the system and settings is the
    // store under test; both work on the same files.
    test::TrustedScratchDir scratch;
    NetworkConfigFixture network{scratch / "sc"};
    MacProxySystemSettings settings{false, scratch / "sc"};
};

TEST(SystemSettingsParsing, StoredValuesAreCarriedNotRejected) {
    const auto marker = kMalformedValue;
    struct Case {
        const char* name;
        Json dictionary;
        MacProxyEndpoint http;
    };
    // Whole floating-point values count as integers, so 1.0 becomes 1 and 65535.0 becomes 65535,
    // while booleans, fractions, text and null do not. 70000.0 is whole but beyond the port range
    // of 1 to 65535. The last port row does not even fit the signed 64-bit field. An unusable host
    // becomes an empty text, since the marker is a number.
    const Case cases[] = {
        {"empty dictionary", Json::object(), {}},
        {"exact integers", {{"HTTPEnable", 1}, {"HTTPProxy", "h.example"}, {"HTTPPort", 8080}}, endpoint(1, "h.example", 8080)},
        {"enable true is no integer", {{"HTTPEnable", true}}, endpoint(marker, std::nullopt, std::nullopt)},
        {"enable 1.0 is 1", {{"HTTPEnable", 1.0}}, endpoint(1, std::nullopt, std::nullopt)},
        {"enable 1.5", {{"HTTPEnable", 1.5}}, endpoint(marker, std::nullopt, std::nullopt)},
        {"enable text", {{"HTTPEnable", "1"}}, endpoint(marker, std::nullopt, std::nullopt)},
        {"enable 2", {{"HTTPEnable", 2}}, endpoint(marker, std::nullopt, std::nullopt)},
        {"enable null", {{"HTTPEnable", nullptr}}, endpoint(marker, std::nullopt, std::nullopt)},
        {"port 0", {{"HTTPPort", 0}}, endpoint(std::nullopt, std::nullopt, marker)},
        {"port 65536", {{"HTTPPort", 65536}}, endpoint(std::nullopt, std::nullopt, marker)},
        {"port 65535.0", {{"HTTPPort", 65535.0}}, endpoint(std::nullopt, std::nullopt, 65535)},
        {"port 70000.0", {{"HTTPPort", 70000.0}}, endpoint(std::nullopt, std::nullopt, marker)},
        {"port 80.5", {{"HTTPPort", 80.5}}, endpoint(std::nullopt, std::nullopt, marker)},
        {"port beyond 64 bits", {{"HTTPPort", 18446744073709551615ULL}}, endpoint(std::nullopt, std::nullopt, marker)},
        {"numeric host", {{"HTTPProxy", 10}}, endpoint(std::nullopt, "", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = MacProxySystemSettings::endpoints(c.dictionary);
        // All three protocols are present whatever the dictionary holds, so callers may use at()
        // without a check.
        ASSERT_EQ(parsed.size(), 3u);
        EXPECT_EQ(parsed.at("HTTP"), c.http);
        EXPECT_TRUE(parsed.at("HTTPS").isEmpty());
        EXPECT_TRUE(parsed.at("SOCKS").isEmpty());
    }
}

TEST_F(SystemSettingsTest, ReadServicesListsProxyServicesInStoredOrder) {
    // A disabled service is still listed. Its true is no integer and becomes the marker, while
    // 1080.0 becomes 1080.
    network.addService("Off", false, "en3", Json{{"SOCKSEnable", true}, {"SOCKSPort", 1080.0}});
    // A value that is there but is no dictionary still makes the service listed, with every
    // protocol empty.
    network.addService(NetworkConfigFixture::Service{"Odd", true, std::nullopt, Json("not a dictionary"), {}});

    const auto services = settings.readServices();
    ASSERT_EQ(services.size(), 4u);  // the service without proxies is skipped
    EXPECT_EQ(services[0].id, "A");
    EXPECT_EQ(services[0].endpoints.at("HTTP"), kBaseline);
    EXPECT_EQ(services[1].id, "B");
    EXPECT_EQ(services[2].id, "Off");
    EXPECT_FALSE(services[2].enabled);
    EXPECT_EQ(services[2].endpoints.at("SOCKS"), endpoint(kMalformedValue, std::nullopt, 1080));
    EXPECT_EQ(services[3].id, "Odd");
    for (const auto& protocolName : kMacProxyProtocols) EXPECT_TRUE(services[3].endpoints.at(std::string(protocolName)).isEmpty());
}

TEST_F(SystemSettingsTest, CompareAndSwapWrite) {
    // Stands for a protocol without stored keys. Expecting it is not the same as leaving the
    // protocol out of expected: the first can match, the second is a conflict.
    const MacProxyEndpoint absent;
    struct Case {
        const char* name;
        MacProxySettingsMap values;
        MacProxySettingsMap expected;
        std::string_view code;
    };
    // The first three rows pair a valid change to A with one that must fail, so the unchanged file
    // proves that everything is checked before anything is written. A service that is gone or has
    // no proxies gives kServiceChanged; a differing or unstated expectation gives
    // kOwnershipConflict.
    const Case cases[] = {
        {"one service of two is gone", {{"A", {{"HTTP", kOwnedHttp}}}, {"Gone", {{"HTTP", kOwnedHttp}}}},
         {{"A", {{"HTTP", kBaseline}}}, {"Gone", {{"HTTP", absent}}}}, codes::kServiceChanged},
        {"service without proxies", {{"A", {{"HTTP", kOwnedHttp}}}, {"NoProxies", {{"HTTP", kOwnedHttp}}}},
         {{"A", {{"HTTP", kBaseline}}}, {"NoProxies", {{"HTTP", absent}}}}, codes::kServiceChanged},
        {"stored value differs", {{"A", {{"HTTP", kOwnedHttp}}}, {"B", {{"HTTP", kOwnedHttp}}}},
         {{"A", {{"HTTP", endpoint(1, "10.0.0.2", 3129)}}}, {"B", {{"HTTP", absent}}}}, codes::kOwnershipConflict},
        {"protocol missing from expected", {{"A", {{"HTTP", kOwnedHttp}, {"SOCKS", MacProxyEndpoint::zorv("SOCKS")}}}},
         {{"A", {{"HTTP", kBaseline}}}}, codes::kOwnershipConflict},
        {"service missing from expected", {{"B", {{"HTTP", kOwnedHttp}}}}, {}, codes::kOwnershipConflict},
    };
    const std::string before = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { settings.write(c.values, c.expected); }), c.code);
        EXPECT_EQ(stored(), before);  // nothing of any service changed
    }

    // The lease's own write: owned endpoints over the values just read, absent equal to absent.
    settings.write({{"A", {{"HTTP", kOwnedHttp}, {"SOCKS", MacProxyEndpoint::zorv("SOCKS")}}}},
                   {{"A", {{"HTTP", kBaseline}, {"SOCKS", absent}}}});
    auto proxies = *network.proxies("A");
    EXPECT_EQ(proxies["HTTPEnable"], 1);
    EXPECT_TRUE(proxies["HTTPEnable"].is_number_integer());  // never a boolean
    EXPECT_EQ(proxies["SOCKSPort"], 2080);
    EXPECT_EQ(proxies["ExceptionsList"], Json({"*.local"}));
    EXPECT_EQ(proxies["ProxyAutoConfigEnable"], 0);
    // The write also publishes: without a hold, lag or fault the live view equals the stored one
    // as soon as write() returns.
    EXPECT_EQ(*network.liveProxies("A"), proxies);

    // Back to a baseline without a host: the key goes, the others stay.
    settings.write({{"A", {{"HTTP", endpoint(0, std::nullopt, 3128)}}}}, {{"A", {{"HTTP", kOwnedHttp}}}});
    proxies = *network.proxies("A");
    EXPECT_FALSE(proxies.contains("HTTPProxy"));
    EXPECT_EQ(proxies["HTTPEnable"], 0);
    EXPECT_EQ(proxies["ExceptionsList"], Json({"*.local"}));
    // Index 2 is NoProxies; its name shows that the writes kept fields and services they did not
    // touch.
    EXPECT_EQ(network.preferences()["services"][2]["name"], "Bridge");
}

TEST_F(SystemSettingsTest, EmptyWriteAsksForNothing) {
    // Neither authorization, nor the preferences, nor the lock is needed for nothing.
    MacProxySystemSettings nowhere(false, scratch / "missing");
    // Kept in a variable because the lock goes back when the object is destroyed. With the lock
    // held, the preferences failing and one directory missing, only a write that needs none of
    // them can succeed.
    const auto lock = network.holdPreferencesLock();
    network.setFaults({.preferencesUnavailable = true});
    EXPECT_EQ(codeOf([&] { nowhere.write({}, {}); }), kOk);
    EXPECT_EQ(codeOf([&] { settings.write({}, {}); }), kOk);
    // A write that asks for something fails on authorization first, although the empty expected
    // map would be a conflict as well.
    EXPECT_EQ(codeOf([&] { nowhere.write({{"A", {{"HTTP", kOwnedHttp}}}}, {}); }), codes::kAuthorizationFailed);
}

TEST_F(SystemSettingsTest, FaultSwitches) {
    const MacProxySettingsMap apply = {{"A", {{"HTTP", kOwnedHttp}}}};
    const MacProxySettingsMap baseline = {{"A", {{"HTTP", kBaseline}}}};
    struct Case {
        const char* name;
        sysconfig::Faults faults;
        std::string_view code;
        bool stored;
    };
    // The stored column tells whether the new value reached the preferences. Only the apply fault
    // comes after the commit, so it alone leaves the new value stored while the live view keeps
    // the old one.
    const Case cases[] = {
        {"set configuration", {.setConfiguration = true}, codes::kWriteFailed, false},
        // Also for the owned endpoints of an apply: a failed commit reads as a failed restore.
        {"commit", {.commit = true}, codes::kRestoreFailed, false},
        {"apply after a commit", {.apply = true}, codes::kRestoreFailed, true},
        {"preferences unavailable", {.preferencesUnavailable = true}, codes::kPreferencesUnavailable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.setFaults(c.faults);
        EXPECT_EQ(codeOf([&] { settings.write(apply, baseline); }), c.code);
        // The faults must go before the check, since readServices() itself fails while the
        // preferences are unavailable.
        network.clearFaults();
        EXPECT_EQ(settings.readServices()[0].endpoints.at("HTTP"), c.stored ? kOwnedHttp : kBaseline);
        // The live view still shows the baseline: nothing was published.
        EXPECT_EQ(MacProxySystemSettings::endpoints(*network.liveProxies("A")).at("HTTP"), kBaseline);
        if (c.stored) network.setProxies("A", proxyDictionary({{"HTTP", kBaseline}}));
    }
    network.setFaults({.preferencesUnavailable = true});
    EXPECT_EQ(codeOf([&] { settings.readServices(); }), codes::kPreferencesUnavailable);
    EXPECT_EQ(codeOf([&] { settings.withVerifiedPersistentValues({}, {}, [] {}); }), codes::kPreferencesUnavailable);
}

TEST_F(SystemSettingsTest, BusyPreferencesFailAtOnceAndDieWithTheirHolder) {
    // The pipe lets the parent wait until the child really holds the lock; otherwise the write
    // below could win the race and succeed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const auto lock = network.holdPreferencesLock();
        const char byte = lock->held() ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // Without this the parent's own write end would keep read() waiting forever if the child died
    // before reporting.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 'y');

    bool performed = false;
    const std::string before = stored();
    EXPECT_EQ(codeOf([&] { settings.write({{"A", {{"HTTP", kOwnedHttp}}}}, {{"A", {{"HTTP", kBaseline}}}}); }),
              codes::kPreferencesBusy);
    // Even with nothing to verify the section takes the lock, and the action must not run without
    // it.
    EXPECT_EQ(codeOf([&] { settings.withVerifiedPersistentValues({}, {}, [&] { performed = true; }); }),
              codes::kPreferencesBusy);
    EXPECT_FALSE(performed);
    EXPECT_EQ(stored(), before);

    // The kernel drops the lock of a killed holder.
    kill(holder, SIGKILL);
    // Waiting makes sure the holder is gone, and with it the lock, before the next write.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(codeOf([&] { settings.write({{"A", {{"HTTP", kOwnedHttp}}}}, {{"A", {{"HTTP", kBaseline}}}}); }), kOk);
}

TEST_F(SystemSettingsTest, GuardedSection) {
    const MacProxySettingsMap matching = {{"A", {{"HTTP", kBaseline}}}, {"B", {{"SOCKS", {}}}}};
    struct Case {
        const char* name;
        MacProxySettingsMap expected;
        std::set<std::string> absent;
        std::string_view code;
    };
    // The last row alone is accepted; in the others the action must not run. A missing service
    // gives kOwnershipConflict here, where write() gives kServiceChanged. FTP is not among the
    // three parsed protocols, so even an empty expectation for it cannot match.
    const Case cases[] = {
        {"absent service exists", matching, {"Gone", "B"}, codes::kOwnershipConflict},
        {"service without proxies exists", {}, {"NoProxies"}, codes::kOwnershipConflict},
        {"expected service gone", {{"Gone", {{"HTTP", {}}}}}, {}, codes::kOwnershipConflict},
        {"expected service without proxies", {{"NoProxies", {{"HTTP", {}}}}}, {}, codes::kOwnershipConflict},
        {"stored value differs", {{"A", {{"HTTP", kOwnedHttp}}}}, {}, codes::kOwnershipConflict},
        {"protocol not stored", {{"A", {{"FTP", {}}}}}, {}, codes::kOwnershipConflict},
        {"verified", matching, {"Gone"}, kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool lockedDuringPerform = false;
        bool performed = false;
        EXPECT_EQ(codeOf([&] {
                      settings.withVerifiedPersistentValues(c.expected, c.absent, [&] {
                          performed = true;
                          // A second attempt from the same process also fails while the section
                          // holds the lock, so held() being false proves the action runs under it.
                          lockedDuringPerform = !network.holdPreferencesLock()->held();
                      });
                  }),
                  c.code);
        EXPECT_EQ(performed, c.code == kOk);
        EXPECT_EQ(lockedDuringPerform, c.code == kOk);
        EXPECT_TRUE(network.holdPreferencesLock()->held());
    }

    // The action's own failure passes through, after the lock is given back.
    bool freeWhenCaught = false;
    try {
        settings.withVerifiedPersistentValues(matching, {}, [] { failLease(codes::kJournalWriteFailed); });
    } catch (const MacProxyLeaseError& error) {
        EXPECT_EQ(error.code(), codes::kJournalWriteFailed);
        // By now the stack is unwound, so a lock kept past the exception would show here. If
        // nothing was thrown, freeWhenCaught stays false and the last check fails.
        freeWhenCaught = network.holdPreferencesLock()->held();
    }
    EXPECT_TRUE(freeWhenCaught);
}

TEST_F(SystemSettingsTest, RootModeAndAuthorizationUnderAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another effective user id";
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);  // the other user reads the preferences
    const MacProxySettingsMap values = {{"A", {{"HTTP", kOwnedHttp}}}};
    const MacProxySettingsMap expected = {{"A", {{"HTTP", kBaseline}}}};
    // seteuid changes the whole process, so it happens in a child and the parent stays root. Each
    // step has its own exit value from 10 to 17, so the compared status names the step that
    // failed.
    const int status = inChild([&] {
        if (seteuid(65534) != 0) return 10;
        MacProxySystemSettings root(true, scratch / "sc");
        if (root.readServices().size() != 2) return 11;
        if (codeOf([&] { root.write(values, expected); }) != codes::kHelperRootRequired) return 12;
        if (codeOf([&] { root.withVerifiedPersistentValues(expected, {}, [] {}); }) != codes::kHelperRootRequired) return 13;
        if (codeOf([&] { root.authorizeForConnect(); }) != codes::kHelperRootRequired) return 14;
        // Outside root mode the right to change the settings is the right to write them.
        MacProxySystemSettings inProcess(false, scratch / "sc");
        if (codeOf([&] { inProcess.authorizeForConnect(); }) != codes::kAuthorizationFailed) return 15;
        if (codeOf([&] { inProcess.write(values, expected); }) != codes::kAuthorizationFailed) return 16;
        if (inProcess.readServices().size() != 2) return 17;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(settings.readServices()[0].endpoints.at("HTTP"), kBaseline);
    // The same write in the same mode succeeds here, so the refusals above depended on the
    // effective user alone.
    MacProxySystemSettings root(true, scratch / "sc");
    EXPECT_EQ(codeOf([&] { root.write(values, expected); }), kOk);
}

TEST_F(SystemSettingsTest, StepHookAndAKillAtEachStep) {
    const MacProxySettingsMap values = {{"A", {{"HTTP", kOwnedHttp}}}};
    const MacProxySettingsMap expected = {{"A", {{"HTTP", kBaseline}}}};
    std::vector<std::string> steps;
    settings.systemConfiguration().setStepHook([&](std::string_view step) { steps.emplace_back(step); });
    settings.write(values, expected);
    settings.withVerifiedPersistentValues(values, {}, [] {});
    EXPECT_EQ(steps, (std::vector<std::string>{"write.locked", "write.configured", "write.committed", "write.applied",
                                               "guarded.locked", "guarded.verified", "guarded.performed"}));
    network.setProxies("A", proxyDictionary({{"HTTP", kBaseline}}));

    struct Case {
        const char* step;
        bool stored;
        bool live;
    };
    // The commit and the publication are separate steps. A writer killed at write.committed leaves
    // the new value stored but not live; before that, nothing has changed.
    const Case cases[] = {
        {"write.locked", false, false},
        {"write.configured", false, false},
        {"write.committed", true, false},
        {"write.applied", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const int status = inChild([&] {
            MacProxySystemSettings victim(false, scratch / "sc");
            // The child uses a store of its own, so its hook is not the one that fills steps.
            // SIGKILL cannot be caught, so no destructor or handler tidies up; a hook that never
            // fires ends with 0 instead of 137.
            victim.systemConfiguration().setStepHook([&](std::string_view step) {
                if (step == c.step) kill(getpid(), SIGKILL);
            });
            victim.write(values, expected);
            return 0;
        });
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(settings.readServices()[0].endpoints.at("HTTP"), c.stored ? kOwnedHttp : kBaseline);
        const auto live = MacProxySystemSettings::endpoints(*network.liveProxies("A")).at("HTTP");
        EXPECT_EQ(live, c.live ? kOwnedHttp : kBaseline);
        EXPECT_TRUE(network.holdPreferencesLock()->held());  // the dead writer holds nothing
        network.setProxies("A", proxyDictionary({{"HTTP", kBaseline}}));
    }
}

TEST_F(SystemSettingsTest, TemporaryFilesOfWritersThatDiedAreRemovedWhenTheStoreStarts) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "another user's file needs root to make";
    const std::string directory = scratch / "sc";
    const auto path = [&](const std::string& name) { return directory + "/" + name; };
    const std::string document = stored();
    // A writer killed while its temporary files existed, each holding a whole document.
    const int status = inChild([&] {
        // The temporary names carry the writer's process id, which is how the store can tell a
        // dead writer from a running one.
        const std::string pid = std::to_string(getpid());
        // These four names have the writer's form and a dead owner, so they are the ones that must
        // go.
        for (const char* name : {".preferences.json.", ".dynamic.json.", ".live.json.", ".faults.json."}) {
            test::writeFile(path(name + pid + ".8157261526341"), document, 0644);
        }
        // Not of the writer's form, or not a plain file of this user's own.
        test::writeFile(path(".preferences.json." + pid + ".draft"), document, 0644);
        test::writeFile(path(".other.json." + pid + ".1"), document, 0644);
        test::writeFile(path(".preferences.json." + pid + ".2"), document, 0644);
        if (chown(path(".preferences.json." + pid + ".2").c_str(), 65534, 65534) != 0) return 1;
        test::writeFile(path("target"), document, 0644);
        if (symlink(path("target").c_str(), path(".dynamic.json." + pid + ".3").c_str()) != 0) return 1;
        // A hard link raises the target's link count to two; neither this nor the symbolic link
        // may be taken for a temporary file of its own.
        if (link(path("target").c_str(), path(".dynamic.json." + pid + ".4").c_str()) != 0) return 1;
        if (mkdir(path(".dynamic.json." + pid + ".5").c_str(), 0755) != 0) return 1;
        // The child can only hand back an exit status, so it leaves its process id in a file.
        test::writeFile(path("pid"), pid, 0644);
        kill(getpid(), SIGKILL);
        return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    const std::string dead = test::readFile(path("pid"));
    // A writer that still runs may be in the middle of its write.
    const std::string running = ".preferences.json." + std::to_string(getpid()) + ".6";
    test::writeFile(path(running), document, 0644);

    MacProxySystemSettings restarted(false, directory);

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        if (name.front() == '.') left.insert(name);
    }
    EXPECT_EQ(left, (std::set<std::string>{".dynamic.json." + dead + ".3", ".dynamic.json." + dead + ".4",
                                              ".dynamic.json." + dead + ".5", ".other.json." + dead + ".1",
                                              ".preferences.json." + dead + ".2",
                                              ".preferences.json." + dead + ".draft", running}));
    EXPECT_EQ(test::readFile(path("target")), document);
    EXPECT_EQ(stored(), document);
    EXPECT_EQ(restarted.readServices().size(), 2u);
}

TEST_F(SystemSettingsTest, PublicationFollowsPrimaryAndLag) {
    network.addService("Off", false, "en3", proxyDictionary({{"HTTP", endpoint(1, "10.9.9.9", 80)}}));
    network.setPrimary("IPv6", "B", "en1");
    network.setPrimary("IPv4", "A", "en0");  // IPv4 comes first
    auto global = *network.readLive(sysconfig::kGlobalProxiesKey).value;
    EXPECT_EQ(MacProxySystemSettings::endpoints(global).at("HTTP"), kBaseline);
    // Proxies are also listed by interface: NoProxies appears on en2 as an empty object, while the
    // disabled Off and its en3 are left out.
    EXPECT_EQ(global["__SCOPED__"], (Json{{"en0", *network.proxies("A")}, {"en1", Json::object()}, {"en2", Json::object()}}));
    EXPECT_EQ(network.readLive(sysconfig::serviceProxiesKey("Off")).status, sysconfig::kStatusNoKey);
    EXPECT_EQ(network.readLive(sysconfig::serviceProxiesKey("NoProxies")).status, sysconfig::kStatusNoKey);

    // A held live view shows nothing of a write until it is released.
    const MacProxySettingsMap owned = {{"A", {{"HTTP", kOwnedHttp}}}};
    network.holdLive();
    settings.write(owned, {{"A", {{"HTTP", kBaseline}}}});
    EXPECT_EQ(network.pendingLive(), 1u);
    // The preferences already hold the owned values; effectiveMatches() looks at the live view,
    // which has one publication waiting.
    EXPECT_FALSE(settings.effectiveMatches(owned));
    EXPECT_EQ(network.releaseLive(), 1u);
    EXPECT_TRUE(settings.effectiveMatches(owned));
    global = *network.readLive(sysconfig::kGlobalProxiesKey).value;
    EXPECT_EQ(MacProxySystemSettings::endpoints(global).at("HTTP"), kOwnedHttp);

    // A delayed publication folds in once its due time has come on the monotonic clock.
    double now = 100;
    const NowFunction clock = [&] { return now; };
    // The two objects read the time separately, so both need the test clock to agree on when a
    // publication is due.
    settings.systemConfiguration().setClock(clock);
    network.configuration().setClock(clock);
    network.holdLive(false);
    // With the clock at 100, a lag of 10 makes the next write due at 110: at 109.5 the live view
    // still shows the owned values, at 110 the baseline.
    network.setLiveLag(10);
    settings.write({{"A", {{"HTTP", kBaseline}}}}, owned);
    now = 109.5;
    EXPECT_TRUE(settings.effectiveMatches(owned));
    now = 110;
    EXPECT_TRUE(settings.effectiveMatches({{"A", {{"HTTP", kBaseline}}}}));
    EXPECT_EQ(network.pendingLive(), 0u);

    // Without a primary service there are no global proxies.
    network.clearPrimary("IPv4");
    network.clearPrimary("IPv6");
    EXPECT_EQ(network.readLive(sysconfig::kGlobalProxiesKey).status, sysconfig::kStatusNoKey);
}

}  // namespace
}  // namespace sentrel
