// The local proxy card's and the deletion dialog's rules, as tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/features/settings/pages/data_privacy_rules.h"
#include "client/features/settings/widgets/desktop_proxy_info_rules.h"

namespace zorv::settings {
namespace {

using Mode = providers::AsyncValue<std::string>;

// Only the state matters to the card's rules, so the other fields keep their defaults and the
// stamp is a default time.
vpn::VpnStatusPtr status(vpn::VpnState state) {
    vpn::VpnStatus fields;
    fields.state = state;
    return vpn::VpnStatus::stamped(std::move(fields), async::WallTime{});
}

TEST(LocalProxyCardRulesTest, ModeAndSessionDecideWhatTheCardShows) {
    struct Row {
        const char* name;
        Mode mode;
        // Null stands for a session that has not reported a status yet; the card treats it as
        // offline.
        vpn::VpnStatusPtr status;
        bool visible, tun, showStatus, ready;
        const char* statusKey;
        std::uint32_t colour;
    };
    // The error's text is arbitrary: the row only needs a mode that failed to load, which must
    // show the card as in proxy mode and not hide it.
    const auto failed = Mode::error(std::make_exception_ptr(std::runtime_error("push")));
    const Row rows[] = {
        {"mode loading", Mode::loading(), status(vpn::VpnState::connected), false, false, false,
         false, "", kLocalProxyOfflineColour},
        {"tun, connected", Mode::data("tun"), status(vpn::VpnState::connected), true, true, false,
         true, "local_proxy_status_ready", kLocalProxyReadyColour},
        {"proxy, no status", Mode::data("proxy"), nullptr, true, false, true, false,
         "local_proxy_status_offline", kLocalProxyOfflineColour},
        {"proxy, connecting", Mode::data("proxy"), status(vpn::VpnState::connecting), true, false,
         true, false, "local_proxy_status_offline", kLocalProxyOfflineColour},
        {"proxy, connected", Mode::data("proxy"), status(vpn::VpnState::connected), true, false,
         true, true, "local_proxy_status_ready", kLocalProxyReadyColour},
        {"failed mode read counts as proxy", failed, nullptr, true, false, true, false,
         "local_proxy_status_offline", kLocalProxyOfflineColour},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LocalProxyCardView view = localProxyCardView(row.mode, row.status);
        EXPECT_EQ(view.visible, row.visible);
        // A hidden card has no further content to compare, so the remaining values of the "mode
        // loading" row only fill the struct.
        if (!row.visible) continue;
        EXPECT_EQ(view.tun, row.tun);
        // In the tun row the view still carries ready, the key and the colour of the connected
        // session; showStatus alone keeps the pill off the card.
        EXPECT_EQ(view.showStatus, row.showStatus);
        EXPECT_EQ(view.ready, row.ready);
        EXPECT_EQ(view.statusKey, row.statusKey);
        EXPECT_EQ(view.statusColour, row.colour);
    }
    // Alpha comes first and the digits are upper case: 0xFF10B981 becomes "#FF10B981".
    EXPECT_EQ(argbHex(kLocalProxyReadyColour), QStringLiteral("#FF10B981"));
    EXPECT_EQ(argbHex(kLocalProxyOfflineColour), QStringLiteral("#FF6B7280"));
}

TEST(LocalProxyCardRulesTest, LabelsAndTooltipsNameTheField) {
    EXPECT_EQ(localProxyPortLabel(QStringLiteral("en"), QStringLiteral("HTTP")),
              QStringLiteral("HTTP port"));
    // The protocol name is put into the language's own wording, so only the word for "port"
    // changes.
    EXPECT_EQ(localProxyPortLabel(QStringLiteral("ko"), QStringLiteral("SOCKS5")),
              QStringLiteral("SOCKS5 포트"));
    EXPECT_EQ(localProxyCopyTooltip(QStringLiteral("en"), QStringLiteral("Server address"), false),
              QStringLiteral("Copy Server address"));
    EXPECT_EQ(localProxyCopyTooltip(QStringLiteral("en"), QStringLiteral("HTTP port"), true),
              QStringLiteral("Copied HTTP port"));
    // A tag with a region finds the texts of its language, and the wording decides where the field
    // name goes: in Japanese it comes first.
    EXPECT_EQ(localProxyCopyTooltip(QStringLiteral("ja-JP"), QStringLiteral("HTTP ポート"), true),
              QStringLiteral("HTTP ポートをコピーしました"));
    // Only the first placeholder is filled; a value that looks like one is left alone.
    EXPECT_EQ(replaceFirstPlaceholder(QStringLiteral("{a}-{a}"), QStringLiteral("a"),
                                      QStringLiteral("{a}")),
              QStringLiteral("{a}-{a}"));
    EXPECT_EQ(replaceFirstPlaceholder(QStringLiteral("x {a} {a}"), QStringLiteral("a"),
                                      QStringLiteral("1")),
              QStringLiteral("x 1 {a}"));
}

TEST(DeleteAccountRulesTest, OnlyAnEmptyPasswordIsRefused) {
    // The result is a text key, not the text itself; nullopt means that the password may be sent.
    // Spaces count as a password because nothing is trimmed.
    EXPECT_EQ(deletePasswordError(QString()), QStringLiteral("password"));
    for (const char* typed : {" ", "   ", "a", " secret "})
        EXPECT_EQ(deletePasswordError(QString::fromLatin1(typed)), std::nullopt) << typed;
}

TEST(DeleteAccountRulesTest, WhatFollowsTheAnswer) {
    const auto clean = vpn::AccountRuntimeCleanupResult::allClear();
    const auto queued = vpn::AccountRuntimeCleanupResult{true, true, true, true};
    const auto abandoned = vpn::AccountRuntimeCleanupResult::abandoned();
    // A result without an error key means that the account was deleted; the clean-up result only
    // decides about the warning.
    auto deleted = [](vpn::AccountRuntimeCleanupResult cleanup) {
        return auth::DeleteAccountResult{std::nullopt, cleanup};
    };
    const auth::DeleteAccountResult refused{std::string("err_wrong_password"), clean};
    struct Row {
        const char* name;
        auth::DeleteAccountResult result;
        // buttonShown is false once the user has dismissed the dialog, and pageShown is false once
        // the page itself is gone.
        bool buttonShown, pageShown;
        DeleteFollowUp expected;
    };
    // The expected values are the warning, closing the dialog, going to welcome and the error key,
    // in that order. The warning depends only on the clean-up, so a dismissed dialog still gives
    // {true, false, false, nullopt} after an abandoned one. Going to welcome needs a deletion with
    // both dialog and page still there, while a refusal names its error only if the dialog is
    // still there.
    const Row rows[] = {
        {"deleted, clean", deleted(clean), true, true, {false, true, true, std::nullopt}},
        {"deleted, clean-up queued", deleted(queued), true, true, {true, true, true, std::nullopt}},
        {"deleted, clean-up gave up", deleted(abandoned), true, true,
         {true, true, true, std::nullopt}},
        {"deleted, dialog dismissed", deleted(abandoned), false, true,
         {true, false, false, std::nullopt}},
        {"deleted, page gone", deleted(clean), true, false, {false, true, false, std::nullopt}},
        {"refused", refused, true, true, {false, true, false, std::string("err_wrong_password")}},
        {"refused, dialog dismissed", refused, false, true, {false, false, false, std::nullopt}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DeleteFollowUp next = deleteFollowUp(row.result, row.buttonShown, row.pageShown);
        // The fields are compared one by one, so a failure names the decision that differs, and
        // the trace names the row.
        EXPECT_EQ(next.cleanupWarning, row.expected.cleanupWarning);
        EXPECT_EQ(next.closeDialog, row.expected.closeDialog);
        EXPECT_EQ(next.toWelcome, row.expected.toWelcome);
        EXPECT_EQ(next.errorKey, row.expected.errorKey);
    }
}

}  // namespace
}  // namespace zorv::settings
