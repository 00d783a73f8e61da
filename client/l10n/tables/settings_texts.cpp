/*
 * Supplies the five-language texts of the settings area: general rows, account deletion, the VPN
 * mode, a card with proxy details for other apps, and the option to show IPv6 servers. The rows
 * sit in one constant array that settingsTexts() exposes without copying. Some are finished
 * sentences and others are templates, and the two look alike to a caller, so code that shows a
 * template has to fill it first. Choices such as which proxy status applies, or whether to ask
 * before showing IPv6 servers, are made outside the table and arrive here only as a key.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// The copy labels are built in two steps. With HTTP for {protocol}, local_proxy_port gives "HTTP
// port", and using that as {field} makes local_proxy_copy read "Copy HTTP port". The inserted text
// should come from the same language column as the template, or the label mixes languages; the
// Chinese and Japanese versions put no space next to {field}. Two values are fixed in the wording
// of all five languages: the 14 days in delete_account_warning and the [v6] mark in
// ipv6_toggle_subtitle. If the cooling-off period or the mark on server names changes, these rows
// must follow.
constexpr TextRow kRows[] = {
    // Settings rows and section headers.
    {"logout", "Log Out", "登出", "退出登录", "로그아웃", "ログアウト"},
    {"language", "Language", "語言", "语言", "언어", "言語"},
    {"website", "Website", "官方網站", "官方网站", "웹사이트", "公式サイト"},
    {"privacy", "Privacy Policy", "隱私權政策", "隐私政策", "개인정보 처리방침",
     "プライバシーポリシー"},
    {"data_privacy", "Data & Privacy", "資料與隱私", "数据与隐私", "데이터 및 개인정보",
     "データとプライバシー"},
    {"version", "Version", "版本", "版本", "버전", "バージョン"},
    {"account", "Account", "帳號", "账号", "계정", "アカウント"},
    {"support", "Support", "支援", "支持", "지원", "サポート"},
    {"app_version", "App Version", "App 版本", "应用版本", "앱 버전", "アプリのバージョン"},
    {"advanced_settings", "Advanced settings", "進階設定", "高级设置", "고급 설정", "詳細設定"},

    // Account deletion.
    {"delete_account", "Delete Account", "刪除帳號", "删除账号", "계정 삭제", "アカウントを削除"},
    {"delete_account_title", "Delete Account", "刪除帳號", "删除账号", "계정 삭제",
     "アカウントを削除"},
    {"delete_account_warning",
     "Your account will be deactivated immediately and enter a 14-day cooling-off period.\n\n"
     "During this period you can contact support to restore it with your plan intact. After the "
     "cooling-off period, it cannot be undone.\n\n"
     "Active subscriptions will not be automatically refunded.",
     "您的帳號將立即停用，並進入 14 天的冷靜期。\n\n"
     "在此期間，您可以聯絡客服恢復帳號，方案將維持不變。冷靜期結束後，將無法復原。\n\n"
     "有效中的訂閱不會自動退款。",
     "您的账号将立即停用，并进入 14 天冷静期。\n\n"
     "在此期间，您可以联系客服恢复账号，套餐保持不变。冷静期结束后将无法撤销。\n\n"
     "有效订阅不会自动退款。",
     "계정이 즉시 비활성화되며 14일간의 유예 기간이 시작됩니다.\n\n"
     "이 기간에는 고객 지원팀에 문의하여 요금제를 그대로 유지한 채 계정을 복구할 수 있습니다. 유예 "
     "기간이 지나면 되돌릴 수 없습니다.\n\n"
     "이용 중인 구독은 자동으로 환불되지 않습니다.",
     "アカウントは直ちに無効化され、14 日間の猶予期間に入ります。\n\n"
     "この期間中にサポートへご連絡いただければ、プランはそのままでアカウントを復元できます。"
     "猶予期間が過ぎると元に戻すことはできません。\n\n"
     "有効なサブスクリプションは自動的に返金されません。"},
    {"delete_account_confirm", "Delete My Account", "刪除我的帳號", "删除我的账号", "내 계정 삭제",
     "アカウントを削除する"},
    {"delete_account_password_hint", "Enter your password to confirm", "請輸入密碼以確認",
     "请输入密码以确认", "확인을 위해 비밀번호를 입력하세요", "確認のためパスワードを入力してください"},
    {"delete_account_success", "Your account has been deleted.", "您的帳號已刪除。",
     "您的账号已删除。", "계정이 삭제되었습니다.", "アカウントを削除しました。"},
    {"delete_account_error", "Could not delete your account. Please try again.",
     "無法刪除帳號，請再試一次。", "无法删除账号，请重试。",
     "계정을 삭제하지 못했습니다. 다시 시도해 주세요.",
     "アカウントを削除できませんでした。もう一度お試しください。"},

    // VPN mode.
    {"vpn_mode", "VPN Mode", "VPN 模式", "VPN 模式", "VPN 모드", "VPN モード"},
    {"vpn_mode_tun_title", "Full VPN (TUN)", "完整 VPN（TUN）", "完整 VPN（TUN）", "전체 VPN (TUN)",
     "フル VPN（TUN）"},
    {"vpn_mode_tun_subtitle", "Routes all traffic through the VPN.", "所有流量都經由 VPN 傳送。",
     "所有流量均通过 VPN 传输。", "모든 트래픽을 VPN으로 전송합니다.",
     "すべての通信を VPN 経由で送信します。"},

    // Local proxy card.
    {"local_proxy_title", "Proxy settings for other apps", "其他 App 的代理設定",
     "其他应用的代理设置", "다른 앱용 프록시 설정", "他のアプリ用のプロキシ設定"},
    {"local_proxy_description",
     "Most browsers use the VPN automatically. For apps like LINE that ignore the system proxy, "
     "enter the details below in the app's proxy settings and use the port that matches the proxy "
     "type.",
     "大多數瀏覽器會自動使用 VPN。對於 LINE 等不採用系統代理的 App，請在該 App "
     "的代理設定中輸入以下資訊，並使用與代理類型相符的連接埠。",
     "大多数浏览器会自动使用 VPN。对于 LINE 等不使用系统代理的应用，请在该应用的代理设置中填写以下"
     "信息，并使用与代理类型对应的端口。",
     "대부분의 브라우저는 VPN을 자동으로 사용합니다. LINE처럼 시스템 프록시를 따르지 않는 앱은 해당 "
     "앱의 프록시 설정에 아래 정보를 입력하고 프록시 유형에 맞는 포트를 사용하세요.",
     "ほとんどのブラウザは自動的に VPN を使用します。LINE などシステムプロキシを使わないアプリでは、"
     "アプリのプロキシ設定に以下の情報を入力し、プロキシの種類に合ったポートを使用してください。"},
    {"local_proxy_address", "Server address", "伺服器位址", "服务器地址", "서버 주소",
     "サーバーアドレス"},
    {"local_proxy_port", "{protocol} port", "{protocol} 連接埠", "{protocol} 端口", "{protocol} 포트",
     "{protocol} ポート"},
    {"local_proxy_copy", "Copy {field}", "複製{field}", "复制{field}", "{field} 복사",
     "{field}をコピー"},
    {"local_proxy_copied", "Copied {field}", "已複製{field}", "已复制{field}", "{field} 복사됨",
     "{field}をコピーしました"},
    {"local_proxy_tun_covered",
     "Full VPN (TUN) already routes every app through the VPN. No proxy setup needed.",
     "完整 VPN（TUN）已讓所有 App 經由 VPN 連線，無需設定代理。",
     "完整 VPN（TUN）已让所有应用通过 VPN 连接，无需设置代理。",
     "전체 VPN (TUN)이 이미 모든 앱을 VPN으로 연결하고 있습니다. 프록시를 설정할 필요가 없습니다.",
     "フル VPN（TUN）ではすでにすべてのアプリが VPN を経由します。プロキシの設定は不要です。"},
    {"local_proxy_tun_alternative",
     "This proxy is temporarily unavailable while Full VPN (TUN) is enabled.",
     "啟用完整 VPN（TUN）時，此代理暫時無法使用。", "启用完整 VPN（TUN）时，此代理暂时不可用。",
     "전체 VPN (TUN)을 사용하는 동안에는 이 프록시를 일시적으로 사용할 수 없습니다.",
     "フル VPN（TUN）が有効な間、このプロキシは一時的に利用できません。"},
    {"local_proxy_status_ready", "Ready", "就緒", "已就绪", "준비됨", "利用可能"},
    {"local_proxy_status_offline", "Available once connected", "連線後即可使用", "连接后可用",
     "연결되면 사용 가능", "接続後に利用可能"},

    // IPv6 servers.
    {"ipv6_toggle_title", "Show IPv6 servers", "顯示 IPv6 伺服器", "显示 IPv6 服务器",
     "IPv6 서버 표시", "IPv6 サーバーを表示"},
    {"ipv6_toggle_subtitle", "Show servers marked with [v6].", "顯示標有 [v6] 的伺服器。",
     "显示标有 [v6] 的服务器。", "[v6] 표시가 있는 서버를 표시합니다.",
     "[v6] が付いたサーバーを表示します。"},
    {"ipv6_no_v6_body", "IPv6 not detected. Servers may not connect. Show anyway?",
     "未偵測到 IPv6，伺服器可能無法連線。仍要顯示嗎？", "未检测到 IPv6，服务器可能无法连接。仍要显示吗？",
     "IPv6가 감지되지 않았습니다. 서버에 연결되지 않을 수 있습니다. 그래도 표시할까요?",
     "IPv6 が検出されませんでした。サーバーに接続できない可能性があります。それでも表示しますか？"},
    {"ipv6_no_v6_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},
    {"ipv6_no_v6_confirm", "Show anyway", "仍要顯示", "仍要显示", "그래도 표시", "それでも表示"},
};

}  // namespace

// Keys such as language, version and account carry no prefix, unlike the ones for the proxy card,
// so a new key needs checking against existing names; a duplicate would compile, because nothing
// here tests for uniqueness. Two rows speak about TUN mode and are not interchangeable:
// local_proxy_tun_covered says no proxy setup is needed, while local_proxy_tun_alternative says
// the proxy cannot be used for now. delete_account and delete_account_title hold the same words
// under separate keys, which lets the row and the title be reworded independently.
std::span<const TextRow> settingsTexts() { return kRows; }

}  // namespace zorv::l10n
