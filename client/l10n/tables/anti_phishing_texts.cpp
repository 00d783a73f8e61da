/*
 * Holds the texts for the anti-phishing screens: switches, permission dialogs, lists, suspicious
 * domains and check records. antiPhishingTexts() passes the rows to the Tables constructor, which
 * adds them to the main table as the last family there, so a key repeated from an earlier family
 * would take its text from here. A null in the Korean or Japanese position makes addRows leave out
 * the entry, and S::of then goes on to the English map. An empty string would not do the same: it
 * counts as a text and would show as blank.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Korean and Japanese have texts of their own only for "ap_whitelist_failed"; everywhere else
// those languages show the English text.
constexpr TextRow kRows[] = {
    {"ap_whitelist_failed", "Whitelist download failed. Please try again later.",
     "白名單下載失敗，請稍後再試。", "白名单下载失败，请稍后重试。",
     "화이트리스트를 다운로드하지 못했습니다. 나중에 다시 시도하세요.",
     "ホワイトリストのダウンロードに失敗しました。しばらくしてからもう一度お試しください。"},

    // Switches.
    {"ap_title", "Anti-phishing alerts", "防詐騙提醒", "防诈骗提醒", nullptr, nullptr},
    {"ap_switch", "Enable anti-phishing alerts", "開啟防詐騙提醒", "开启防诈骗提醒", nullptr,
     nullptr},
    {"ap_intro",
     "Checks the domains this device connects to and notifies you about suspicious sites. Never "
     "blocks a connection. Records stay on this device and are never uploaded.",
     "檢查此裝置連線的網域，並在發現可疑網站時通知您。絕不會封鎖任何連線。紀錄只保留在此裝置上，"
     "絕不會上傳。",
     "检查此设备连接的域名，并在发现可疑网站时通知您。绝不会拦截任何连接。记录只保存在此设备上，"
     "绝不会上传。",
     nullptr, nullptr},
    {"ap_requires_ios17", "Requires iOS 17 or later.", "需要 iOS 17 或以上版本。",
     "需要 iOS 17 或更高版本。", nullptr, nullptr},
    {"ap_idn_switch", "Alert on addresses with special characters", "網址含特殊字元時提醒",
     "网址包含特殊字符时提醒", nullptr, nullptr},
    {"ap_idn_desc",
     "Notifies you about addresses with non-Latin or special characters (IDN) that are not on a "
     "whitelist, because look-alike letters can make them impersonate other sites.",
     "網址含有非拉丁或特殊字元（IDN）且不在白名單中時通知您，因為這類網址可能利用外形相似的字母"
     "冒充其他網站。",
     "网址包含非拉丁或特殊字符（IDN）且不在白名单中时通知您，因为这类网址可能利用外形相似的字母"
     "冒充其他网站。",
     nullptr, nullptr},
    {"ap_notifications_off", "Notifications are off, so suspicious sites will not trigger an alert.",
     "通知已關閉，因此可疑網站不會觸發提醒。", "通知已关闭，因此可疑网站不会触发提醒。", nullptr,
     nullptr},

    // Notification permission dialogs.
    {"ap_notify_title", "Allow notifications", "允許通知", "允许通知", nullptr, nullptr},
    {"ap_notify_request_body",
     "Anti-phishing alerts notify you when this device connects to a suspicious website.\n\n"
     "Without notification permission, the feature cannot alert you.",
     "防詐騙提醒會在此裝置連線至可疑網站時通知您。\n\n若未取得通知權限，此功能將無法提醒您。",
     "防诈骗提醒会在此设备连接到可疑网站时通知您。\n\n如果没有通知权限，此功能将无法提醒您。",
     nullptr, nullptr},
    {"ap_notify_continue", "Continue", "繼續", "继续", nullptr, nullptr},
    {"ap_notify_not_now", "Not now", "暫時不要", "暂不", nullptr, nullptr},
    {"ap_notify_denied", "Allow notifications to turn this on.", "請允許通知以開啟此功能。",
     "请允许通知以开启此功能。", nullptr, nullptr},
    {"ap_notify_settings_body",
     "Anti-phishing alerts need notification permission.\n\n"
     "Allow Zorv to send notifications in Settings, then come back and turn the switch on.",
     "防詐騙提醒需要通知權限。\n\n請在「設定」中允許 Zorv 傳送通知，然後回到這裡開啟開關。",
     "防诈骗提醒需要通知权限。\n\n请在“设置”中允许 Zorv 发送通知，然后返回这里打开开关。",
     nullptr, nullptr},
    {"ap_notify_open_settings", "Open Settings", "開啟設定", "打开设置", nullptr, nullptr},
    {"ap_notify_cancel", "Cancel", "取消", "取消", nullptr, nullptr},
    {"ap_notify_unavailable_body",
     "Notification permission is not available right now, so anti-phishing alerts cannot be "
     "turned on.",
     "目前無法取得通知權限，因此無法開啟防詐騙提醒。", "目前无法获取通知权限，因此无法开启防诈骗提醒。",
     nullptr, nullptr},
    {"ap_notify_ok", "OK", "好", "好", nullptr, nullptr},

    // Lists.
    {"ap_lists", "Lists", "清單", "列表", nullptr, nullptr},
    {"ap_whitelist", "Whitelist", "白名單", "白名单", nullptr, nullptr},
    {"ap_list_version", "Version {version} · {count} entries", "版本 {version} · {count} 筆",
     "版本 {version} · {count} 条", nullptr, nullptr},
    {"ap_list_missing", "Not downloaded yet", "尚未下載", "尚未下载", nullptr, nullptr},
    {"ap_lists_update", "Check for updates", "檢查更新", "检查更新", nullptr, nullptr},
    {"ap_lists_updated", "Lists updated", "清單已更新", "列表已更新", nullptr, nullptr},
    {"ap_lists_up_to_date", "Lists are up to date", "清單已是最新版本", "列表已是最新版本",
     nullptr, nullptr},
    {"ap_lists_failed", "Download failed; keeping the current lists", "下載失敗，將保留目前的清單",
     "下载失败，将保留当前列表", nullptr, nullptr},
    {"ap_blocklist", "Scam-site blocklist", "詐騙網站黑名單", "诈骗网站黑名单", nullptr, nullptr},

    // Suspicious domains and the user's whitelist.
    {"ap_suspicious", "Suspicious domains", "可疑網域", "可疑域名", nullptr, nullptr},
    {"ap_suspicious_empty", "No suspicious domains.", "沒有可疑網域。", "没有可疑域名。", nullptr,
     nullptr},
    {"ap_add_whitelist", "Add to whitelist", "加入白名單", "加入白名单", nullptr, nullptr},
    {"ap_acknowledge", "Got it", "知道了", "知道了", nullptr, nullptr},
    {"ap_unread", "Unread", "未讀", "未读", nullptr, nullptr},
    {"ap_read", "Read", "已讀", "已读", nullptr, nullptr},
    {"ap_user_whitelist", "Your whitelist", "您的白名單", "您的白名单", nullptr, nullptr},
    {"ap_user_whitelist_empty", "No domains added yet.", "尚未加入任何網域。", "尚未添加任何域名。",
     nullptr, nullptr},
    {"ap_remove", "Remove", "移除", "移除", nullptr, nullptr},

    // Check records.
    {"ap_records", "Check records (14 days)", "檢查紀錄（14 天）", "检查记录（14 天）", nullptr,
     nullptr},
    {"ap_records_empty", "No records yet.", "尚無紀錄。", "暂无记录。", nullptr, nullptr},
    {"ap_whitelist_passes", "Passed by the whitelist: {count} (not listed individually)",
     "經白名單放行：{count}（不逐筆列出）", "经白名单放行：{count}（不逐条列出）", nullptr,
     nullptr},
    {"ap_registered", "Registered {date}", "註冊於 {date}", "注册于 {date}", nullptr, nullptr},
    {"ap_lookup_ok", "ok", "正常", "正常", nullptr, nullptr},
    {"ap_lookup_failed", "failed", "失敗", "失败", nullptr, nullptr},

    // Result labels ("ap_result_" + result).
    {"ap_result_passed", "Passed", "通過", "通过", nullptr, nullptr},
    {"ap_result_passed_unverified", "Passed (unverified)", "通過（未驗證）", "通过（未验证）",
     nullptr, nullptr},
    {"ap_result_suspect", "Suspect", "可疑", "可疑", nullptr, nullptr},
    {"ap_result_alerted", "Alerted", "已提醒", "已提醒", nullptr, nullptr},
    {"ap_result_unchecked", "Not checked", "未檢查", "未检查", nullptr, nullptr},

    // Step labels ("ap_step_" + step).
    {"ap_step_own_domain", "Our domain", "本服務網域", "本服务域名", nullptr, nullptr},
    {"ap_step_user_whitelist", "Your whitelist", "您的白名單", "您的白名单", nullptr, nullptr},
    {"ap_step_age_ok", "Domain age OK", "網域註冊時間正常", "域名注册时长正常", nullptr, nullptr},
    {"ap_step_restricted_suffix", "Restricted registration (age check skipped)",
     "受限註冊網域（略過註冊時間檢查）", "受限注册域名（跳过注册时长检查）", nullptr, nullptr},
    {"ap_step_no_lookup_server", "No lookup server", "無查詢伺服器", "无查询服务器", nullptr,
     nullptr},
    {"ap_step_whois_unsupported", "WHOIS format not supported", "不支援此 WHOIS 格式",
     "不支持此 WHOIS 格式", nullptr, nullptr},
    {"ap_step_lookup_failed", "Lookup failed", "查詢失敗", "查询失败", nullptr, nullptr},
    {"ap_step_risky_platform", "Free hosting platform", "免費託管平台", "免费托管平台", nullptr,
     nullptr},
    {"ap_step_blocklist", "On the scam-site blocklist", "列於詐騙網站黑名單", "位于诈骗网站黑名单",
     nullptr, nullptr},
    {"ap_step_quad9", "Blocked by Quad9", "遭 Quad9 封鎖", "被 Quad9 拦截", nullptr, nullptr},
    {"ap_step_newly_registered", "Newly registered domain", "新註冊的網域", "新注册的域名", nullptr,
     nullptr},
    {"ap_step_queue_full", "Queue full", "佇列已滿", "队列已满", nullptr, nullptr},
    {"ap_step_idn", "Address contains special characters", "網址含特殊字元", "网址包含特殊字符",
     nullptr, nullptr},
};

}  // namespace

// Keys formed from a prefix and a value depend on exact spelling: the result "suspect" finds
// "ap_result_suspect", while a value without a row shows its whole key on screen, so a new result
// or step needs a row here. Placeholders such as {count} and {date} must be spelled alike in every
// language, since S::fill leaves an unmatched one visible. "ap_list_version" has two and needs two
// fills. The 14 days in "ap_records" are plain text, so a different period means editing each
// translation.
std::span<const TextRow> antiPhishingTexts() { return kRows; }

}  // namespace zorv::l10n
