/*
 * Supplies the texts for an encrypted-DNS mode that protects lookups without routing traffic
 * through a VPN server, covering its tile, its on state, an introduction and a details card. Each
 * row holds a key, English, Traditional Chinese and Simplified Chinese, with null in the Korean
 * and Japanese columns, and secureDnsTexts() returns them all as a read-only view. The resolver
 * wording comes in a global and a china variant, told apart by key and not by language, so the
 * variant has to be settled before a row is picked.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Korean and Japanese have no texts of their own here; those languages read the English ones.
constexpr TextRow kRows[] = {
    {"secure_dns_title", "Secure DNS", "安全 DNS", "安全 DNS", nullptr, nullptr},
    {"secure_dns_tile_title", "Secure DNS (no server)", "安全 DNS（無需伺服器）",
     "安全 DNS（无需服务器）", nullptr, nullptr},
    {"secure_dns_tile_subtitle", "Encrypts DNS lookups only · traffic and IP unchanged",
     "僅加密 DNS 查詢 · 流量與 IP 不變", "仅加密 DNS 查询 · 流量和 IP 不变", nullptr, nullptr},
    {"secure_dns_section_basic", "Basic protection", "基本防護", "基础防护", nullptr, nullptr},
    {"secure_dns_section_full", "Full protection (VPN servers)", "完整防護（VPN 伺服器）",
     "全面防护（VPN 服务器）", nullptr, nullptr},
    {"secure_dns_what", "What is Secure DNS?", "什麼是安全 DNS？", "什么是安全 DNS？", nullptr,
     nullptr},
    {"secure_dns_status_on", "Basic protection on", "基本防護已開啟", "基础防护已开启", nullptr,
     nullptr},
    {"secure_dns_subtitle_on", "DNS encrypted · IP unchanged", "DNS 已加密 · IP 不變",
     "DNS 已加密 · IP 不变", nullptr, nullptr},
    {"secure_dns_intro_title", "What is Secure DNS?", "什麼是安全 DNS？", "什么是安全 DNS？",
     nullptr, nullptr},
    {"secure_dns_intro_global_dns",
     "Your DNS lookups go to Cloudflare and Google over encrypted DNS, so they cannot be "
     "tampered with",
     "您的 DNS 查詢會透過加密 DNS 傳送至 Cloudflare 與 Google，因此無法被竄改",
     "您的 DNS 查询会通过加密 DNS 发送至 Cloudflare 和 Google，因此无法被篡改", nullptr,
     nullptr},
    {"secure_dns_intro_china_dns",
     "DNS lookups go to Alibaba and Tencent over encrypted DNS, so your carrier cannot tamper "
     "with them (e.g. redirect to ad pages)",
     "DNS 查詢會透過加密 DNS 傳送至阿里巴巴與騰訊，電信業者無法竄改（例如導向廣告頁面）",
     "DNS 查询会通过加密 DNS 发送至阿里巴巴和腾讯，运营商无法篡改（例如跳转到广告页面）",
     nullptr, nullptr},
    {"secure_dns_intro_traffic",
     "Your traffic does not go through a Zorv server; your IP and speed stay the same",
     "您的流量不會經過 Zorv 伺服器，IP 與網速維持不變",
     "您的流量不会经过 Zorv 服务器，IP 和网速保持不变", nullptr, nullptr},
    {"secure_dns_intro_china_scope", "Secure DNS does not change which websites you can open",
     "安全 DNS 不會改變您可以開啟的網站", "安全 DNS 不会改变您可以打开的网站", nullptr,
     nullptr},
    {"secure_dns_intro_status_bar",
     "The iPhone status bar shows a \"VPN\" icon; this is how iOS displays it",
     "iPhone 狀態列會顯示「VPN」圖示，這是 iOS 的顯示方式",
     "iPhone 状态栏会显示“VPN”图标，这是 iOS 的显示方式", nullptr, nullptr},
    {"secure_dns_intro_one_vpn", "Only one VPN app can be on at a time",
     "同一時間只能開啟一個 VPN 應用程式", "同一时间只能开启一个 VPN 应用", nullptr, nullptr},
    {"secure_dns_intro_ok", "Got it", "知道了", "知道了", nullptr, nullptr},
    {"secure_dns_card_provider", "DNS provider", "DNS 供應商", "DNS 服务商", nullptr, nullptr},
    {"secure_dns_card_encryption", "Encryption", "加密方式", "加密方式", nullptr, nullptr},
    {"secure_dns_provider_global", "Cloudflare · Google", "Cloudflare · Google",
     "Cloudflare · Google", nullptr, nullptr},
    {"secure_dns_provider_china", "Alibaba · Tencent", "阿里巴巴 · 騰訊", "阿里巴巴 · 腾讯",
     nullptr, nullptr},
};

}  // namespace

// A reader of this view has to test a column for null before using it as a string, since the last
// two are null in each row. Null also lets an absent translation be told from a deliberately empty
// text. Provider names appear twice per variant: secure_dns_intro_global_dns and
// secure_dns_provider_global both name Cloudflare and Google, and the china pair names Alibaba and
// Tencent. Switching a resolver therefore means changing both rows of a pair, in three languages,
// or the introduction and the card would disagree.
std::span<const TextRow> secureDnsTexts() { return kRows; }

}  // namespace zorv::l10n
