#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/lan_sharing/lan_sharing_control.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/provider_container.h"
#include "platform/storage/preferences.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/system_fake_lifecycle.h"

namespace zorv::vpn::testing {

QCoro::Task<void> done();

// The in-memory store, with writes and removals of chosen keys failing.
class KeyFailingPreferences final : public storage::Preferences {
public:
    std::optional<storage::PreferenceValue> value(const QString& key) const override {
        return inner_.value(key);
    }
    bool setValue(const QString& key, const storage::PreferenceValue& value) override {
        return !failing.contains(key) && inner_.setValue(key, value);
    }
    bool remove(const QString& key) override {
        return !failing.contains(key) && inner_.remove(key);
    }
    bool contains(const QString& key) const override { return inner_.contains(key); }
    QStringList keys() const override { return inner_.keys(); }
    bool reload() override { return inner_.reload(); }

    std::set<QString> failing;

private:
    zorv::testing::MemoryPreferences inner_;
};

// The session controller: the disconnect ends the session unless told otherwise, and can be
// held until the test releases it.
class FakeVpn final : public VpnSessionControl {
public:
    QCoro::Task<void> disconnect(QString) override {
        log.push_back("disconnect");
        if (hold) co_await release.future();
        if (ends) state = VpnState::disconnected;
    }
    VpnStatusPtr currentStatus() const override {
        VpnStatus fields;
        fields.state = state;
        return VpnStatus::stamped(std::move(fields), async::WallTime{});
    }

    VpnState state = VpnState::connected;
    bool ends = true;
    bool hold = false;
    async::Completer<void> release;
    std::vector<std::string> log;
};

// LAN sharing: the revoke answers `revokes`, or, while `silent`, only when the test completes
// `answer`.
class FakeLan final : public lan::LanSharingControl {
public:
    bool exists() const override { return present; }
    QCoro::Task<bool> revoke(QString reason) override {
        reasons.push_back(reason);
        if (silent) co_return co_await answer.future();
        co_return revokes;
    }

    bool present = true;
    bool revokes = true;
    bool silent = false;
    async::Completer<bool> answer;
    std::vector<QString> reasons;
};

// What the coordinator under test is built over.
struct CleanupParts {
    std::shared_ptr<KeyFailingPreferences> store;
    std::shared_ptr<FakeVpn> vpn;
    std::shared_ptr<FakeLan> lan;
    std::shared_ptr<zorv::testing::FakeAppLifecycle> lifecycle;
    std::shared_ptr<async::ManualClock> clock;
    std::shared_ptr<int> wakes;  // counts the account-selection wake-ups
};

// A container whose coordinator is the working one (limits as in production, on the manual
// clock) over these parts.
std::unique_ptr<providers::ProviderContainer> makeCleanupContainer(const CleanupParts& parts);

}  // namespace zorv::vpn::testing
