// Secure DNS: when it is offered, the saved choice, a secure DNS session and the one-time
// introduction, over an in-memory preferences store.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/developer_mode/experimental_feature.h"
#include "client/features/vpn/providers/secure_dns_providers.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using ::zorv::testing::codeOf;
using ::zorv::testing::MemoryPreferences;

const QString kSelected = QString::fromLatin1(kSecureDnsSelectedPreference);

// Takes the extra overrides by value, appends the preferences one and moves the list into the
// container. The store stays shared with the test, which can fill it beforehand and inspect it
// afterwards.
std::unique_ptr<providers::ProviderContainer> containerOver(
    const std::shared_ptr<MemoryPreferences>& preferences,
    std::vector<providers::Override> extra = {}) {
    extra.push_back(shared::preferencesProvider.overrideWithValue(preferences));
    return std::make_unique<providers::ProviderContainer>(std::move(extra));
}

// Waits up to ten seconds for the saved choice to load. The tests call it before their synchronous
// reads, so that those reads see a loaded selection and not one still pending.
bool selectionOf(providers::ProviderContainer& container) {
    return async::runTask(container.future(secureDnsSelectionProvider), 10s);
}

// Developer mode on and whatever choice is saved: the macOS identity still offers nothing.
TEST(SecureDns, NeverOfferedUnderTheMacOSIdentity) {
    // Covers the three states the preference can be in: absent, true and false. Absent and false
    // both load as not selected.
    for (const std::optional<bool> stored :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        SCOPED_TRACE(stored ? (*stored ? "selected" : "not selected") : "nothing saved");
        auto preferences = std::make_shared<MemoryPreferences>();
        preferences->setBool(QString::fromLatin1(developer::kDeveloperModePreference), true);
        if (stored) preferences->setBool(kSelected, *stored);
        auto container = containerOver(preferences);
        // Asserted first, so that the refusals below cannot be put down to developer mode being
        // off or not yet loaded.
        ASSERT_TRUE(async::runTask(container->future(developer::developerModeProvider), 10s));
        // The saved choice still loads unchanged; what is refused is the offer. With true stored,
        // the selection is true while available and active are both false.
        EXPECT_EQ(selectionOf(*container), stored.value_or(false));

        EXPECT_FALSE(container->read(secureDnsAvailableProvider));
        EXPECT_FALSE(container->read(secureDnsActiveProvider));
    }
}

// Availability needs both the feature and iOS 17 or later, and active needs the saved choice on
// top of that. Overriding the two inputs lets the test run on a host of another platform.
TEST(SecureDns, OfferedWithTheFeatureOnANewerIos) {
    struct Case {
        const char* name;
        bool featureEnabled;
        // Empty stands for a platform that has no iOS version at all, which counts as not offered.
        std::optional<int> iosMajor;
        bool selected;
        bool available;
        bool active;
    };
    // The rows that expect no offer have the choice selected, so their inactive result must come
    // from availability. The last row uses version 18, which is high enough, leaving the disabled
    // feature as the one reason to refuse.
    const std::vector<Case> cases = {
        {"iOS 17, chosen", true, 17, true, true, true},
        {"iOS 17, not chosen", true, 17, false, true, false},
        {"iOS 16", true, 16, true, false, false},
        {"no iOS", true, std::nullopt, true, false, false},
        {"feature off", false, 18, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto preferences = std::make_shared<MemoryPreferences>();
        preferences->setBool(kSelected, c.selected);
        auto container = containerOver(
            preferences,
            {developer::experimentalFeatureEnabledProvider(developer::kDnsOnlyModeFeature)
                 .overrideWithValue(c.featureEnabled),
             iosMajorVersionProvider.overrideWithValue(c.iosMajor)});
        // The result is dropped on purpose: the call is here to finish loading the choice before
        // the reads below.
        selectionOf(*container);
        EXPECT_EQ(container->read(secureDnsAvailableProvider), c.available);
        EXPECT_EQ(container->read(secureDnsActiveProvider), c.active);
    }
}

// The switch follows at once and the save comes after it; the same value again writes
// nothing, and a failed save reaches the caller with the new value already published.
TEST(SecureDns, SelectionPublishesThenSaves) {
    auto preferences = std::make_shared<MemoryPreferences>();
    auto container = containerOver(
        preferences, {developer::experimentalFeatureEnabledProvider(developer::kDnsOnlyModeFeature)
                          .overrideWithValue(true),
                      iosMajorVersionProvider.overrideWithValue(17)});
    // Besides checking the default over an empty store, this completes the load before the
    // listener is attached, so the load is not recorded in the list.
    EXPECT_FALSE(selectionOf(*container));
    std::vector<std::string> seen;
    auto listening = container->listen(
        secureDnsSelectionProvider, [&](const auto&, const providers::AsyncValue<bool>& next) {
            // Reads the store from inside the notification, which captures what was saved at the
            // moment of publishing. A dash means nothing had been written yet.
            const auto saved = preferences->getBool(kSelected);
            seen.push_back(std::string(*next.valueOrNull() ? "on" : "off") +
                           " saved:" + (saved ? (*saved ? "on" : "off") : "-"));
        });

    auto selection = container->notifier(secureDnsSelectionProvider);
    selection->set(true);
    // One entry reading "on saved:-" proves the order: listeners heard the new value while the
    // store was still empty, and the next line finds it saved.
    EXPECT_EQ(seen, std::vector<std::string>{"on saved:-"});
    EXPECT_EQ(preferences->getBool(kSelected), true);
    EXPECT_TRUE(container->read(secureDnsActiveProvider));

    const int writes = preferences->writeCount();
    selection->set(true);
    EXPECT_EQ(preferences->writeCount(), writes);
    EXPECT_EQ(seen.size(), 1u);

    preferences->setFailWrites(true);
    // The write error comes out of the call itself, yet the new value is not rolled back.
    // Afterwards the selection reads false and secure DNS is inactive, while the store still holds
    // true.
    EXPECT_EQ(codeOf([&] { selection->set(false); }), "preferences_write_failed");
    EXPECT_FALSE(*container->read(secureDnsSelectionProvider).valueOrNull());
    EXPECT_FALSE(container->read(secureDnsActiveProvider));
    EXPECT_EQ(preferences->getBool(kSelected), true);
}

TEST(SecureDns, SessionIsAConnectedSecureDnsOne) {
    // Builds a status from just the state and server name, with a default wall time because the
    // check under test does not depend on it.
    const auto status = [](VpnState state, std::optional<std::string> serverName) {
        VpnStatus fields;
        fields.state = state;
        fields.serverName = std::move(serverName);
        return VpnStatus::stamped(std::move(fields), async::WallTime{});
    };
    EXPECT_TRUE(isSecureDnsSession(status(VpnState::connected, "Secure DNS")));
    EXPECT_FALSE(isSecureDnsSession(status(VpnState::connecting, "Secure DNS")));
    // The server name is compared with its exact case, so a lower-case spelling is not taken for a
    // secure DNS session.
    EXPECT_FALSE(isSecureDnsSession(status(VpnState::connected, "secure dns")));
    EXPECT_FALSE(isSecureDnsSession(status(VpnState::connected, std::nullopt)));
    EXPECT_FALSE(isSecureDnsSession(nullptr));
}

// The call returns true when the introduction had not been seen and saves the mark in the same
// step, so the second call on the same store returns false.
TEST(SecureDns, IntroIsSeenOncePerInstallation) {
    MemoryPreferences preferences;
    EXPECT_TRUE(markSecureDnsIntroSeen(preferences));
    EXPECT_FALSE(markSecureDnsIntroSeen(preferences));
    EXPECT_EQ(preferences.getBool(QString::fromLatin1(kSecureDnsIntroSeenPreference)), true);

    // A stored false counts the same as nothing stored: the call still reports a first viewing.
    MemoryPreferences savedFalse;
    savedFalse.setBool(QString::fromLatin1(kSecureDnsIntroSeenPreference), false);
    EXPECT_TRUE(markSecureDnsIntroSeen(savedFalse));
}

}  // namespace
}  // namespace zorv::vpn
