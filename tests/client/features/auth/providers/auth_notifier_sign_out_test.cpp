// Sign-out, account deletion and the VPN mode that sign-out resets.

#include "client/core/active_tab_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/storage/secure_storage_service.h"
#include "tests/client/features/auth/providers/auth_session_fixture.h"

namespace zorv::auth::testing {
namespace {

using namespace std::chrono_literals;
using vpn::AccountRuntimeCleanupResult;
namespace key = shared::secure_key;

// Signs in, fills in the state a session leaves behind, then signs out or deletes the account and
// checks what is left. signInWithSessionState() must come first, since it also empties the
// coordinator's log so that later comparisons see the sign-out alone. The shared end state is one
// stored entry, no client token and the default endpoint. Preferences, VPN mode and active tab are
// where logout and deletion differ, so the tests check those themselves.
class SignOutTest : public AuthSessionTest {
protected:
    // No session controller here: the sign-out's mode change finds no session to end.
    SignOutTest() {
        // Replaces the container made by the fixture's constructor. It has to happen before a test
        // first asks for the notifier, which belongs to the container it came from.
        rebuildContainer(
            {vpn::vpnSessionControlProvider.overrideWithValue(vpn::inactiveVpnSessionControl())});
    }

    // Signs in and sets what a session leaves behind; returns the account id.
    std::string signInWithSessionState() {
        run(notifier()->login(email(), password()));
        // "locale" is the one of these four that must survive a sign-out; the others show that it
        // removes something.
        for (const char* name : {"selected_node_address_port", "vpnDisclosureAcceptedVersion",
                                 "vpn_server_name", "locale"}) {
            preferences_->setString(QString::fromLatin1(name), QStringLiteral("x"));
        }
        // A tab other than the dashboard, so that a reset to the dashboard can be told from no
        // change.
        container_->notifier(core::activeTabProvider)->setState(core::kSettingsTab);
        coordinator_->calls.clear();
        return account()->sid().toStdString();
    }
    std::vector<std::string> setModeCalls() {
        std::vector<std::string> out;
        for (const auto& call : nativeHost_.callsTo(vpn::kVpnBridgeChannel)) {
            // A call without arguments is kept as an empty string, so it still counts in the
            // comparisons.
            if (call.method == "setMode") out.push_back(call.args ? call.args->dump() : "");
        }
        return out;
    }
    void expectSignedOutWithOnlyTheEmail() {
        EXPECT_FALSE(account());
        EXPECT_FALSE(notifier()->isOffline());
        ASSERT_EQ(store_->items().size(), 1u);
        EXPECT_TRUE(store_->items().count(key::kUserEmail));
        EXPECT_FALSE(client_->token());
        EXPECT_EQ(client_->baseUrl(), defaultEndpoint());
    }
};

TEST_F(SignOutTest, LeavesOnlyTheEmailAndResetsPreferencesModeAndTab) {
    const std::string sid = signInWithSessionState();
    EXPECT_EQ(run(notifier()->logout()), AccountRuntimeCleanupResult::allClear());

    expectSignedOutWithOnlyTheEmail();
    // "x" was stored under four names, of which only "locale" is left; the other two keys are not
    // set by this test.
    EXPECT_EQ(preferences_->keys(),
              (QStringList{QStringLiteral("locale"), QStringLiteral("user_platform"),
                           QStringLiteral("vpn_mode")}));
    EXPECT_EQ(container_->read(vpn::vpnModeProvider).value(), "tun");
    EXPECT_EQ(setModeCalls(),
              (std::vector<std::string>{R"({"mode":"proxy"})", R"({"mode":"tun"})"}))
        << "the mode's first build pushes the saved mode, then the sign-out's change";
    EXPECT_EQ(container_->read(core::activeTabProvider), core::kDashboardTab);
    EXPECT_EQ(coordinator_->calls, (std::vector<std::string>{"cleanup:" + sid + ":signed_out",
                                                            "resolving", "resolved:-:0"}))
        << "one cleanup only: the sign-out's own";
}

TEST_F(SignOutTest, CleanupThatNeverEndsIsAbandonedAfterFortySeconds) {
    const std::string sid = signInWithSessionState();
    coordinator_->cleanupNeverEnds = true;
    auto signingOut = notifier()->logout();
    // Waits until the sign-out has reached the coordinator's cleanup. Advancing the clock before
    // that could miss the wait that the limit applies to.
    ASSERT_TRUE(pumpUntil([&] { return !coordinator_->heldCleanups.empty(); }));
    // Checks both sides of the limit: at 39 of the forty seconds the account is still there, and
    // the last second ends the wait.
    clock_->advance(kSignOutCleanupLimit - 1s);
    EXPECT_TRUE(account()) << "still waiting";
    clock_->advance(1s);

    // The sign-out finishes although the cleanup is still held; the fixture's destructor releases
    // it later.
    EXPECT_EQ(run(std::move(signingOut)), AccountRuntimeCleanupResult::abandoned());
    expectSignedOutWithOnlyTheEmail();
    EXPECT_EQ(coordinator_->calls,
              (std::vector<std::string>{"cleanup:" + sid + ":signed_out", "resolving", "resolving",
                                        "resolved:-:0"}));
}

TEST_F(SignOutTest, RefusedDeletionChangesNothing) {
    signInWithSessionState();
    const auto storedBefore = store_->items();
    // Set after the sign-in, which needs the same password to be accepted.
    service_.service().setFaults({.refuseEveryPassword = true});
    const DeleteAccountResult result = run(notifier()->deleteAccount(password()));

    // The result says all clear although no cleanup was started, as the empty coordinator log
    // below shows; the error code alone tells that the deletion was refused.
    EXPECT_EQ(result, (DeleteAccountResult{"err_wrong_password", AccountRuntimeCleanupResult::allClear()}));
    EXPECT_TRUE(account());
    EXPECT_EQ(store_->items(), storedBefore);
    EXPECT_EQ(preferences_->getString(QStringLiteral("vpnDisclosureAcceptedVersion")),
              QStringLiteral("x"));
    EXPECT_TRUE(coordinator_->calls.empty());
}

TEST_F(SignOutTest, DeletionKeepsTheDisclosureModeAndTab) {
    const std::string sid = signInWithSessionState();
    const DeleteAccountResult result = run(notifier()->deleteAccount(password()));

    EXPECT_EQ(result, (DeleteAccountResult{std::nullopt, AccountRuntimeCleanupResult::allClear()}));
    expectSignedOutWithOnlyTheEmail();
    EXPECT_EQ(preferences_->getString(QStringLiteral("vpnDisclosureAcceptedVersion")),
              QStringLiteral("x"));
    // Not even the push from the mode's first build is there, so deleting an account leaves the
    // mode provider unbuilt.
    EXPECT_TRUE(setModeCalls().empty());
    EXPECT_EQ(container_->read(core::activeTabProvider), core::kSettingsTab);
    // The trailing ":delete" is the coordinator's mark for deletePreferences, which a plain
    // sign-out does not set.
    EXPECT_EQ(coordinator_->calls,
              (std::vector<std::string>{"cleanup:" + sid + ":delete_account:delete", "resolving",
                                        "resolved:-:0"}));
    EXPECT_FALSE(service_.service().account(service_.email())) << "the service deleted it";
}

}  // namespace
}  // namespace zorv::auth::testing
