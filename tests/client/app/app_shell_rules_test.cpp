// The tab shell's three listener rules over previous and new values.

#include <gtest/gtest.h>

#include "client/app/app_shell_controller.h"

namespace zorv::app {
namespace {

using Account = std::optional<auth::UserModel>;
using AuthValue = providers::AsyncValue<Account>;
using StatusValue = providers::AsyncValue<vpn::VpnStatusPtr>;

// Only the email and sid are set; the cases below care that an account is there, not what is in
// it.
AuthValue signedIn() {
    auth::UserModel::Fields fields;
    fields.email = QStringLiteral("a@example.com");
    fields.sid = QStringLiteral("sid");
    return AuthValue::data(auth::UserModel(fields));
}
// A loaded value that holds no account. It differs from AuthValue::loading(), where the answer is
// still open, and from an absent previous value, which is std::nullopt itself.
AuthValue signedOut() { return AuthValue::data(std::nullopt); }

TEST(OverageNoticeDue, OnlyWhenThePresentPreviousValueIsSmaller) {
    EXPECT_FALSE(overageNoticeDue(std::nullopt, 0)) << "first value";
    EXPECT_FALSE(overageNoticeDue(std::nullopt, 3)) << "first value";
    // The size of the rise does not matter: 0 to 1 and 1 to 3 are both due, while 1 to 1 and 2 to
    // 1 are not.
    EXPECT_TRUE(overageNoticeDue(0, 1));
    EXPECT_TRUE(overageNoticeDue(1, 3));
    EXPECT_FALSE(overageNoticeDue(1, 1)) << "equal";
    EXPECT_FALSE(overageNoticeDue(2, 1)) << "fall";
}

TEST(AccountWentAway, PresentToAbsentOnly) {
    EXPECT_TRUE(accountWentAway(signedIn(), signedOut()));
    EXPECT_FALSE(accountWentAway(std::nullopt, signedOut())) << "first value";
    EXPECT_FALSE(accountWentAway(signedOut(), signedOut()));
    EXPECT_FALSE(accountWentAway(signedOut(), signedIn()));
    EXPECT_FALSE(accountWentAway(signedIn(), signedIn()));
    // Present -> loading: nothing; loading -> absent compares with the loading value, which
    // carries no account.
    EXPECT_FALSE(accountWentAway(signedIn(), AuthValue::loading()));
    EXPECT_FALSE(accountWentAway(AuthValue::loading(), signedOut()));
    // A failed build holds no account either.
    EXPECT_TRUE(accountWentAway(
        signedIn(), AuthValue::error(std::make_exception_ptr(std::runtime_error("x")))))
        << "an error holds no account: the shell leaves";
}

// Builds a loaded status that differs from a default one only in its shutdown phase. The default
// WallTime gives every status the same stamp, so time cannot tell two of them apart.
StatusValue withPhase(vpn::VpnShutdownPhase phase) {
    vpn::VpnStatus fields;
    fields.shutdownPhase = phase;
    return StatusValue::data(vpn::VpnStatus::stamped(std::move(fields), async::WallTime{}));
}

TEST(ShutdownFailureSwitchesTab, WindowsOnlyAndOnlyOnTheFirstFailedStatus) {
    using vpn::VpnShutdownPhase;
    const StatusValue failed = withPhase(VpnShutdownPhase::failed);
    EXPECT_FALSE(shutdownFailureSwitchesTab(false, std::nullopt, failed)) << "macOS: never";
    EXPECT_FALSE(shutdownFailureSwitchesTab(false, withPhase(VpnShutdownPhase::running), failed));
    EXPECT_TRUE(shutdownFailureSwitchesTab(true, std::nullopt, failed));
    EXPECT_TRUE(shutdownFailureSwitchesTab(true, withPhase(VpnShutdownPhase::running), failed));
    // A previous value that is still loading holds no failed status, so it counts like an absent
    // one and the switch happens.
    EXPECT_TRUE(shutdownFailureSwitchesTab(true, StatusValue::loading(), failed));
    // The second status comes from its own withPhase call, so the case compares two separately
    // built statuses with the same phase.
    EXPECT_FALSE(shutdownFailureSwitchesTab(true, failed, withPhase(VpnShutdownPhase::failed)))
        << "two failed statuses in a row switch once";
    EXPECT_FALSE(shutdownFailureSwitchesTab(true, std::nullopt, withPhase(VpnShutdownPhase::idle)));
    EXPECT_FALSE(shutdownFailureSwitchesTab(true, std::nullopt, StatusValue::loading()));
}

}  // namespace
}  // namespace zorv::app
