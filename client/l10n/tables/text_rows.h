#pragma once

#include <span>

namespace zorv::l10n {

// One text key with its text in each interface language. Texts are UTF-8 and may hold line
// breaks ("\n") and placeholders ("{name}"); every language's text of a key carries the same
// placeholders. A null Korean or Japanese text means that language has no text of its own for
// the key, and the lookup shows the English one.
struct TextRow {
    const char* key;
    const char* en;
    const char* zhTW;
    const char* zhCN;
    const char* ko;
    const char* jaJP;
};

// The rows of the main table, by family. Each family lives in its own file beside this one.
std::span<const TextRow> tabAndStatusTexts();      // tab_, connection states, status_, subtitle_
std::span<const TextRow> accountAndPlanTexts();    // plan, service, overage, plan_ keys
std::span<const TextRow> resetTrafficTexts();      // reset_traffic_
std::span<const TextRow> settingsTexts();          // settings and account screens
std::span<const TextRow> updateTexts();            // update check
std::span<const TextRow> signInTexts();            // sign-in, welcome, disclosure, keychain
std::span<const TextRow> developerModeTexts();     // dev_mode_
std::span<const TextRow> diagnosticsTexts();       // diag_
std::span<const TextRow> macProxyTexts();          // mac_proxy_, mac_tun_, helper_prompt_
std::span<const TextRow> windowsTexts();           // windows_
std::span<const TextRow> shortcutTexts();          // shortcut_, control_center_
std::span<const TextRow> secureDnsTexts();         // secure_dns_ (no Korean or Japanese)
std::span<const TextRow> antiPhishingTexts();      // ap_ (Korean and Japanese: ap_whitelist_failed only)

// The rows of the supplementary table: the LAN-sharing screens.
std::span<const TextRow> lanSharingTexts();        // allow_lan_

}  // namespace zorv::l10n
