// The LAN-sharing page's rules as tables: the interface selection, the status word, the switch,
// the notes and the error texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/lan_sharing/pages/allow_lan_view.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/s.h"

namespace zorv::lan {
namespace {

// The two interfaces differ in every field, so a mixed-up key, label or address cannot pass by
// chance.
LanInterface wifi() { return {"en0", "Wi-Fi", "192.168.1.20", 24, "lan1", {"192.168.1.20"}}; }
LanInterface wired() { return {"en1", "Ethernet", "10.0.0.5", 16, "lan2", {"10.0.0.5"}}; }

// Without a password the credentials stay empty, which is how a session open to the subnet looks.
// The id is the same for every session made here, so tests cannot tell two of them apart by it.
LanSession sessionOn(const LanInterface& network, std::optional<std::string> password = {}) {
    LanSession session{std::string(32, 'a'), QStringLiteral("u1"), network, std::nullopt};
    if (password) session.credentials = vpn::LanProxyCredentials(*password);
    return session;
}

// The neutral start for the tables: ready, supported, no session and no error. The cases then
// change only what they are about.
AllowLanState readyState(std::vector<LanInterface> networks = {wifi()}) {
    AllowLanState state;
    state.ready = true;
    state.native.supported = true;
    state.networks = std::move(networks);
    return state;
}

// A session on Wi-Fi that the native side confirms as listening.
AllowLanState listeningState() {
    // Session and native status agree in id, address and port. Changing one of them, as the port
    // 12081 does below, is enough to lose the listening word.
    AllowLanState state = readyState();
    state.session = sessionOn(wifi());
    state.native.sessionId = state.session->id;
    state.native.address = "192.168.1.20";
    state.native.port = 12080;
    state.native.state = "listening";
    return state;
}

QString en(const char* key) { return l10n::S::of(QStringLiteral("en"), QString::fromLatin1(key)); }

// The cases fix an order: a page choice that is still listed, then the session's interface if
// listed, then the only interface there is, otherwise nothing. A vanished choice counts as no
// choice, so with one interface left that one is taken, and with two left the user has to choose
// again.
TEST(AllowLanView, SelectionKey) {
    struct Case {
        const char* name;
        std::vector<LanInterface> networks;
        std::optional<LanInterface> session;
        std::optional<std::string> pageKey;
        std::optional<std::string> expected;
    };
    // Has the form of a key but matches neither interface, like a choice whose interface has since
    // disappeared.
    const std::string gone = "en9|lan9|192.168.9.9/24";
    const std::vector<Case> cases = {
        {"only_one_preselected", {wifi()}, {}, {}, wifi().key()},
        {"two_without_choice", {wifi(), wired()}, {}, {}, std::nullopt},
        {"page_choice", {wifi(), wired()}, {}, wired().key(), wired().key()},
        {"session_interface", {wifi(), wired()}, wired(), {}, wired().key()},
        {"page_choice_before_session", {wifi(), wired()}, wired(), wifi().key(), wifi().key()},
        {"chosen_vanished_one_left", {wifi()}, {}, gone, wifi().key()},
        {"chosen_vanished_two_left", {wifi(), wired()}, {}, gone, std::nullopt},
        {"session_interface_vanished", {wired()}, wifi(), {}, wired().key()},
        {"nothing_listed", {}, wifi(), wifi().key(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllowLanState state = readyState(c.networks);
        if (c.session) state.session = sessionOn(*c.session);
        EXPECT_EQ(lanSelectionKey(state, c.pageKey), c.expected);
        const std::optional<LanInterface> selected = lanSelectedInterface(state, c.pageKey);
        // The selected interface is turned back into its key, so both functions must agree, also
        // on selecting nothing.
        EXPECT_EQ(selected ? std::optional(selected->key()) : std::nullopt, c.expected);
    }
}

TEST(AllowLanView, StatusWordTakesTheFirstThatApplies) {
    struct Case {
        const char* name;
        AllowLanState state;
        const char* word;
    };
    AllowLanState notReady = listeningState();
    notReady.ready = false;
    // The native status still says listening, which shows that the unconfirmed stop is looked at
    // first.
    AllowLanState stopUnconfirmed = listeningState();
    stopUnconfirmed.stopUnconfirmed = true;
    // There is no session here, yet the word must not be "off": after a failed stop the native
    // side may still be sharing.
    AllowLanState stopFailed = readyState();
    stopFailed.error = "stopFailed";
    AllowLanState starting = listeningState();
    starting.native.state = "starting";
    // The native side listens on 12081 while the session expects 12080, so the report does not
    // confirm the session.
    AllowLanState otherPort = listeningState();
    otherPort.native.port = 12081;
    // A native status without a session does not count, so the word stays "off".
    AllowLanState offWhileNativeStarting = readyState();
    offWhileNativeStarting.native.state = "starting";
    const std::vector<Case> cases = {
        {"not_ready", notReady, "unconfirmed"},
        {"stop_unconfirmed_beats_listening", stopUnconfirmed, "unconfirmed"},
        {"stop_failed", stopFailed, "unconfirmed"},
        {"listening", listeningState(), "listening"},
        {"no_session", readyState(), "off"},
        {"no_session_native_starting", offWhileNativeStarting, "off"},
        {"starting", starting, "starting"},
        {"listening_elsewhere", otherPort, "suspended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lanStatusWord(c.state), c.word);
        // The text must differ from its own key, so a new status word without a text in the
        // language files fails here.
        EXPECT_NE(l10n::S::of(QStringLiteral("en"), QStringLiteral("allow_lan_status_") +
                                                        QString::fromLatin1(c.word)),
                  QStringLiteral("allow_lan_status_") + QString::fromLatin1(c.word));
    }
}

// The on state follows the session alone, while the enabled state also needs a selected interface,
// readiness, support and no running operation before sharing can start.
TEST(AllowLanView, SharingSwitch) {
    struct Case {
        const char* name;
        AllowLanState state;
        std::optional<std::string> pageKey;
        bool on;
        bool enabled;
    };
    AllowLanState busy = readyState();
    busy.busy = true;
    AllowLanState notReady = readyState();
    notReady.ready = false;
    AllowLanState unsupported = readyState();
    unsupported.native.supported = false;
    // With a session running, the switch stays enabled although support is gone, because the user
    // must still be able to stop sharing.
    AllowLanState sessionUnsupported = listeningState();
    sessionUnsupported.native.supported = false;
    const std::vector<Case> cases = {
        {"one_interface", readyState(), {}, false, true},
        {"two_without_choice", readyState({wifi(), wired()}), {}, false, false},
        {"two_with_choice", readyState({wifi(), wired()}), wired().key(), false, true},
        {"busy", busy, {}, false, false},
        {"not_ready", notReady, {}, false, false},
        {"unsupported", unsupported, {}, false, false},
        {"none_listed", readyState({}), {}, false, false},
        {"session_can_stop", sessionUnsupported, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lanSwitchOn(c.state), c.on);
        EXPECT_EQ(lanSwitchEnabled(c.state, c.pageKey), c.enabled);
    }
}

// The two notes do not appear together in these cases. The capability note explains why sharing is
// unsupported, and the no-network note is for a ready, supported state with an empty list. Before
// the state is ready both stay silent.
TEST(AllowLanView, AvailabilityNotes) {
    struct Case {
        const char* name;
        bool ready;
        bool supported;
        std::optional<std::string> capabilityReason;
        bool listed;
        const char* noteKey;
        bool noNetwork;
    };
    const std::vector<Case> cases = {
        {"supported", true, true, {}, true, "", false},
        {"supported_nothing_listed", true, true, {}, false, "", true},
        {"not_ready", false, false, {}, false, "", false},
        {"tun_pending", true, false, "tunHostValidationPending", true, "allow_lan_tun_pending", false},
        {"no_interface", true, false, "noVerifiedLanInterface", false, "allow_lan_no_network", false},
        {"permission", true, false, "androidLocalNetworkPermissionRequired", false,
         "allow_lan_error_androidLocalNetworkPermissionRequired", false},
        {"other", true, false, "nativeUnavailable", false, "allow_lan_unsupported", false},
        {"no_reason", true, false, {}, false, "allow_lan_unsupported", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is set apart from the reason, so a case can report a reason with or without an
        // interface listed.
        AllowLanState state = readyState(c.listed ? std::vector{wifi()} : std::vector<LanInterface>{});
        state.ready = c.ready;
        state.native.supported = c.supported;
        state.native.capabilityReason = c.capabilityReason;
        EXPECT_EQ(lanCapabilityNoteKey(state), c.noteKey);
        EXPECT_EQ(lanNoNetworkNote(state), c.noNetwork);
    }
}

// The controller's own error goes before the native reason. The user's own stop and a stopped host
// give no note, nor does a reason that repeats the capability reason, since the capability note
// already tells it.
TEST(AllowLanView, ErrorNoteAndItsText) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        std::optional<std::string> reason;
        std::optional<std::string> capabilityReason;
        const char* textKey;  // nullptr: no note
    };
    const std::vector<Case> cases = {
        {"user_stop", "sessionRevoked", {}, {}, nullptr},
        {"account_changed", "accountChanged", {}, {}, "allow_lan_error_accountChanged"},
        {"error_before_reason", "networkChanged", "coreStopped", {}, "allow_lan_error_networkChanged"},
        {"quiet_native_reason", {}, "hostStopped", {}, nullptr},
        {"reason_repeats_capability", {}, "nativeUnavailable", "nativeUnavailable", nullptr},
        {"no_text_of_its_own", "configurationFailed", {}, {}, "allow_lan_error_generic"},
        {"native_code", {}, "EADDRINUSE", {}, "allow_lan_error_generic"},
        {"start_failure", {}, "listenerStartTimedOut", {}, "allow_lan_error_lanListenerBindFailed"},
        {"host_unavailable", "LAN_HOST_UNAVAILABLE", {}, {}, "allow_lan_error_unavailable"},
        {"nothing", {}, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllowLanState state = readyState();
        state.error = c.error;
        state.native.reason = c.reason;
        state.native.capabilityReason = c.capabilityReason;
        const std::optional<std::string> code = lanErrorNoteCode(state);
        // Fatal on a mismatch, because the next lines read the code and use textKey as a string,
        // which is null when no note is expected.
        ASSERT_EQ(code.has_value(), c.textKey != nullptr);
        if (code) {
            EXPECT_EQ(lanErrorText(QStringLiteral("en"), *code), en(c.textKey));
        }
    }
    // The wording is written out once, so a lookup that returned the same wrong text on both sides
    // above would be noticed here.
    EXPECT_EQ(lanErrorText(QStringLiteral("en"), "configurationFailed"),
              QStringLiteral("Sharing is unavailable. Check your VPN and network, then try again."));
    // startFailed shares the port text with the listener failures, here in a language with a
    // region in its tag.
    EXPECT_EQ(lanErrorText(QStringLiteral("ja-JP"), "startFailed"),
              l10n::S::of(QStringLiteral("ja-JP"), QStringLiteral("allow_lan_error_lanListenerBindFailed")));
}

TEST(AllowLanView, EntryAndAddressTexts) {
    EXPECT_EQ(lanInterfaceLabel(wifi()), QStringLiteral("Wi-Fi · 192.168.1.20/24"));
    // The session holds an address but no port, so 12080 is supplied by the function itself.
    EXPECT_EQ(lanProxyAddress(sessionOn(wired())), QStringLiteral("10.0.0.5:12080"));
}

// Without a password the confirmation starts by saying that the whole subnet gets in, in every
// language; with one it is the plain confirmation.
TEST(AllowLanView, ConfirmationWarnsFirstWhenNoPasswordIsRequired) {
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        const QString confirm = l10n::S::of(language.tag(), QStringLiteral("allow_lan_confirm"));
        const QString open = l10n::S::of(language.tag(), QStringLiteral("allow_lan_confirm_open"));
        // Checked first, since comparing a missing text with the body would prove nothing about
        // the warning.
        ASSERT_NE(open, QStringLiteral("allow_lan_confirm_open"));
        // A text equal to the English one would mean an untranslated warning. English itself is
        // left out, as it would be compared with itself.
        if (language.tag() != QStringLiteral("en")) {
            EXPECT_NE(open, en("allow_lan_confirm_open"));
        }
        EXPECT_EQ(lanConfirmBody(language.tag(), true), confirm);
        // The order matters: the warning, an empty line, then the usual confirmation, so the user
        // reads the risk before the question.
        EXPECT_EQ(lanConfirmBody(language.tag(), false), open + QStringLiteral("\n\n") + confirm);
    }
}

}  // namespace
}  // namespace zorv::lan
