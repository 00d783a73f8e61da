/*
 * Tests the stored developer-mode switch and the experimental features that depend on it, at
 * provider level and without a window. Most cases run on a fixture that joins an in-memory
 * preference store to a provider container with a chosen platform; a test calls start() first,
 * then reads or sets the switch through the container. The store lives as long as the fixture
 * while each start() builds a new container, which is how a restart is imitated. Listeners on the
 * container record what is published, so the tests can check the order of writing and publishing
 * as well as the final values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/developer_mode/app_platform.h"
#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/developer_mode/experimental_feature.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::developer {
namespace {

using namespace std::chrono_literals;

// An upper limit for one awaited task, so that a task that hangs ends the wait instead of blocking
// the run.
constexpr auto kTaskLimit = 10s;

// A container over an in-memory store and a chosen platform identity.
class DeveloperModeTest : public ::testing::Test {
protected:
    // Replaces any earlier container, and with it the provider state held there, but keeps the
    // store. Passing nullopt stands for a platform that could not be identified.
    void start(std::optional<AppPlatform> platform = AppPlatform::macos) {
        std::vector<providers::Override> overrides;
        overrides.push_back(shared::preferencesProvider.overrideWithValue(store));
        overrides.push_back(appPlatformProvider.overrideWithValue(platform));
        container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
    }
    bool developerMode() {
        return async::runTask(container->future(developerModeProvider), kTaskLimit);
    }
    // Turns the outcome of the write into a string: "ok" on success, otherwise the error's code,
    // such as "preferences_write_failed".
    std::string set(bool value) {
        return testing::codeOfTask(container->notifier(developerModeProvider)->set(value),
                                   kTaskLimit);
    }
    bool enabled(const ExperimentalFeature& feature) {
        return container->read(experimentalFeatureEnabledProvider(feature));
    }

    // Declared before the container, so it is destroyed after it and the providers do not outlive
    // the store they were given.
    std::shared_ptr<testing::MemoryPreferences> store =
        std::make_shared<testing::MemoryPreferences>();
    std::unique_ptr<providers::ProviderContainer> container;
};

TEST_F(DeveloperModeTest, ReadsTheStoredSwitch) {
    start();
    EXPECT_FALSE(developerMode());

    store->setBool(kDeveloperModePreference, true);
    // The second container has no memory of the first read, so a true here must come from the
    // store.
    start();
    EXPECT_TRUE(developerMode());
}

TEST_F(DeveloperModeTest, StoresBeforePublishingAndWritesAChangeOnce) {
    start();
    ASSERT_FALSE(developerMode());
    // Counts are compared as differences, so writes made before this point do not matter.
    const int writesBefore = store->writeCount();
    // What the store holds each time a value is published.
    std::vector<std::optional<bool>> storedAtPublish;
    // The callback looks into the store at the moment of publishing. Had set(true) published
    // before writing, the first entry would be nullopt instead of true.
    auto subscription = container->listen(
        developerModeProvider, [&](const auto&, const providers::AsyncValue<bool>& next) {
            if (next.hasValue())
                storedAtPublish.push_back(store->getBool(kDeveloperModePreference));
        });

    EXPECT_EQ(set(true), "ok");
    // Setting the value it already has succeeds but neither writes nor publishes: the count stays
    // at one more than before, and the list ends as {true, false} with no second true.
    EXPECT_EQ(set(true), "ok");
    EXPECT_EQ(store->writeCount(), writesBefore + 1);
    EXPECT_EQ(store->getBool(kDeveloperModePreference), true);
    EXPECT_TRUE(developerMode());

    EXPECT_EQ(set(false), "ok");
    EXPECT_EQ(store->writeCount(), writesBefore + 2);
    EXPECT_EQ(store->getBool(kDeveloperModePreference), false);
    EXPECT_EQ(storedAtPublish, (std::vector<std::optional<bool>>{true, false}));
}

TEST_F(DeveloperModeTest, FailedWriteKeepsThePublishedValue) {
    start();
    ASSERT_FALSE(developerMode());
    std::vector<bool> published;
    auto subscription = container->listen(
        developerModeProvider, [&](const auto&, const providers::AsyncValue<bool>& next) {
            if (const bool* v = next.valueOrNull()) published.push_back(*v);
        });
    // Writes start failing after the first read and after the listener is in place, so anything
    // published from here on comes from the failed set().
    store->setFailWrites(true);

    EXPECT_EQ(set(true), "preferences_write_failed");
    EXPECT_FALSE(developerMode());
    // Rules out a brief true that is taken back after the failure, which the final value alone
    // would not reveal.
    EXPECT_TRUE(published.empty());
    EXPECT_FALSE(store->contains(kDeveloperModePreference));
}

TEST(AppPlatformLabels, NameEveryIdentity) {
    EXPECT_EQ(label(AppPlatform::android), "Android");
    EXPECT_EQ(label(AppPlatform::ios), "iOS");
    EXPECT_EQ(label(AppPlatform::macos), "macOS");
    EXPECT_EQ(label(AppPlatform::windows), "Windows");
}

TEST(ExperimentalFeatures, ThisBuildIsMacosAndNoFeatureExistsOnIt) {
    // No overrides here: this reads the provider's own platform, which the fixture otherwise
    // replaces.
    providers::ProviderContainer container;
    EXPECT_EQ(container.read(appPlatformProvider), AppPlatform::macos);
    // An ASSERT, because the two lines below index into the list.
    ASSERT_EQ(kExperimentalFeatures.size(), 2u);
    EXPECT_EQ(kExperimentalFeatures[0].id, "dns_only_mode");
    EXPECT_EQ(kExperimentalFeatures[1].id, "anti_phishing_alerts");
    for (const auto& feature : kExperimentalFeatures) {
        EXPECT_FALSE(feature.existsOn(AppPlatform::macos)) << feature.id;
    }
}

// One platform identity with the value expected for both features once the switch is on; the label
// becomes part of the test's name.
struct FeatureCase {
    const char* label;
    std::optional<AppPlatform> platform;
    bool enabledWhenOn;
};

class ExperimentalFeatureEnabledTest : public DeveloperModeTest,
                                       public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(ExperimentalFeatureEnabledTest, FollowsTheSwitchOnTheFeaturesPlatforms) {
    start(GetParam().platform);
    ASSERT_FALSE(developerMode());
    std::vector<bool> seen;
    // Listens to one feature to record changes, while the loops below read both features directly.
    auto subscription = container->listen(experimentalFeatureEnabledProvider(kDnsOnlyModeFeature),
                                          [&](const auto&, bool next) { seen.push_back(next); });
    for (const auto& feature : kExperimentalFeatures) EXPECT_FALSE(enabled(feature)) << feature.id;

    ASSERT_EQ(set(true), "ok");
    for (const auto& feature : kExperimentalFeatures) {
        EXPECT_EQ(enabled(feature), GetParam().enabledWhenOn) << feature.id;
    }

    ASSERT_EQ(set(false), "ok");
    for (const auto& feature : kExperimentalFeatures) EXPECT_FALSE(enabled(feature)) << feature.id;
    // On iOS the feature goes false, true, false, which gives two notifications. Elsewhere it
    // stays false through both switches, and an unchanged value must not be announced, so the list
    // stays empty.
    const std::vector<bool> expectedChanges =
        GetParam().enabledWhenOn ? std::vector<bool>{true, false} : std::vector<bool>{};
    EXPECT_EQ(seen, expectedChanges);
}

// The last argument names the cases after their labels. GoogleTest wants such names unique and
// free of spaces and punctuation, hence plain words like "Ios".
INSTANTIATE_TEST_SUITE_P(Identities, ExperimentalFeatureEnabledTest,
                         ::testing::Values(FeatureCase{"Android", AppPlatform::android, false},
                                           FeatureCase{"Ios", AppPlatform::ios, true},
                                           FeatureCase{"Macos", AppPlatform::macos, false},
                                           FeatureCase{"Windows", AppPlatform::windows, false},
                                           FeatureCase{"Unknown", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zorv::developer
