/*
 * Supplies the constant texts for the tab bar, the connection states and the dashboard's status
 * titles and subtitles, through one function that returns a view of the rows in place.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// disconnecting and status_disconnecting hold the same five texts but are separate keys, so
// rewording the state leaves the dashboard title as it was. No text here has a placeholder, and
// the ellipsis is one character, not three dots.
constexpr TextRow kRows[] = {
    // Tabs.
    {"tab_dashboard", "Home", "首頁", "首页", "홈", "ホーム"},
    {"tab_servers", "Servers", "伺服器", "服务器", "서버", "サーバー"},
    {"tab_settings", "Settings", "設定", "设置", "설정", "設定"},

    // Connection states.
    {"connected", "Connected", "已連線", "已连接", "연결됨", "接続済み"},
    {"connecting", "Connecting…", "正在連線…", "正在连接…", "연결 중…", "接続中…"},
    {"disconnecting", "Disconnecting…", "正在中斷連線…", "正在断开连接…", "연결 해제 중…", "切断中…"},
    {"disconnected", "Disconnected", "已中斷連線", "已断开连接", "연결 해제됨", "切断済み"},

    // Dashboard status titles.
    {"status_protected", "Protected", "已受保護", "已受保护", "보호됨", "保護されています"},
    {"status_not_protected", "Not Protected", "未受保護", "未受保护", "보호되지 않음",
     "保護されていません"},
    {"status_securing", "Securing Connection…", "正在建立安全連線…", "正在建立安全连接…",
     "보안 연결 중…", "安全な接続を確立中…"},
    {"status_disconnecting", "Disconnecting…", "正在中斷連線…", "正在断开连接…", "연결 해제 중…",
     "切断中…"},
    {"status_lost", "Connection Lost", "連線中斷", "连接中断", "연결 끊김", "接続が切断されました"},

    // Dashboard status subtitles.
    {"subtitle_encrypted", "Traffic Encrypted", "流量已加密", "流量已加密", "트래픽 암호화됨",
     "通信は暗号化されています"},
    {"subtitle_tap_to_secure", "Tap the button to secure your connection",
     "點一下按鈕以保護您的連線", "点击按钮以保护您的连接", "버튼을 눌러 연결을 보호하세요",
     "ボタンを押して接続を保護しましょう"},
    {"subtitle_please_wait", "Please wait", "請稍候", "请稍候", "잠시만 기다려 주세요",
     "しばらくお待ちください"},
    {"subtitle_please_reconnect", "Please reconnect", "請重新連線", "请重新连接", "다시 연결해 주세요",
     "再接続してください"},
    {"subtitle_recovering", "Connection unstable — auto-recovering…", "連線不穩定 — 正在自動恢復…",
     "连接不稳定 — 正在自动恢复…", "연결 불안정 — 자동 복구 중…", "接続が不安定です — 自動復旧中…"},
};

}  // namespace

// The view covers static storage and stays valid for the whole run.
std::span<const TextRow> tabAndStatusTexts() { return kRows; }

}  // namespace zorv::l10n
