/*
 * Holds the texts for the account, its plan, data usage and the overage state, in five languages.
 * The rows are constant data: accountAndPlanTexts() hands them to the Tables constructor, which
 * files them in the main table, and screens then reach them through S::of by key. Keys share that
 * table with the other main families, so a key used again in a family added later would replace
 * the text from here.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Values are positional: key, English, Traditional Chinese, Simplified Chinese, Korean, Japanese.
// Neighbouring literals without a comma join into one text, so a lost comma merges two languages
// and shifts the rest of the row. Where a long text is split, a needed space must stand inside one
// of the pieces, as in the Korean "overage_mode". Keys ending in "_store" carry wording that
// leaves out the invitation to visit the website. Plan name keys are case-sensitive:
// "plan_BasicPlus" is found, "plan_basicplus" is not and would be shown as the key itself.
constexpr TextRow kRows[] = {
    // Dashboard banner and server selection.
    {"data_exhausted", "Data exhausted", "流量已用盡", "流量已用尽", "데이터를 모두 사용했습니다",
     "通信量を使い切りました"},
    {"account_disabled", "This account has been disabled. Please contact support.",
     "此帳號已被停用，請聯絡客服。", "此账号已被停用，请联系客服。",
     "이 계정은 비활성화되었습니다. 고객 지원팀에 문의해 주세요.",
     "このアカウントは無効になっています。サポートにお問い合わせください。"},
    {"select_node_first", "Please select a server first", "請先選擇伺服器", "请先选择服务器",
     "먼저 서버를 선택해 주세요", "先にサーバーを選択してください"},
    {"no_servers", "No servers available", "目前沒有可用的伺服器", "暂无可用服务器",
     "사용 가능한 서버가 없습니다", "利用可能なサーバーがありません"},

    // Account rows.
    {"plan", "Plan", "方案", "套餐", "요금제", "プラン"},
    {"expires", "Expires", "到期日", "到期时间", "만료일", "有効期限"},
    {"traffic_used", "Data Used", "已用流量", "已用流量", "사용한 데이터", "使用済み通信量"},
    {"traffic_reset", "Resets On", "流量重設日", "流量重置日", "초기화 날짜", "リセット日"},

    // Speed display.
    {"speed_upload", "Upload", "上傳", "上传", "업로드", "アップロード"},
    {"speed_download", "Download", "下載", "下载", "다운로드", "ダウンロード"},

    // Service state.
    {"service_expired", "Service expired. Please visit our website.", "服務已到期，請前往官網。",
     "服务已到期，请访问官网。", "서비스가 만료되었습니다. 웹사이트를 방문해 주세요.",
     "サービスの有効期限が切れました。公式サイトをご覧ください。"},
    {"service_expired_store", "Service expired.", "服務已到期。", "服务已到期。",
     "서비스가 만료되었습니다.", "サービスの有効期限が切れました。"},
    {"service_no_plan", "No active plan yet — tap to choose a plan on our website.",
     "尚未啟用任何方案 — 點一下前往官網選擇方案。", "尚无有效套餐 — 点击前往官网选择套餐。",
     "아직 이용 중인 요금제가 없습니다 — 눌러서 웹사이트에서 요금제를 선택하세요.",
     "まだ有効なプランがありません — タップして公式サイトでプランを選択してください。"},
    {"service_no_plan_hint",
     "This account has no plan yet. Subscribe on the official website, then reopen the app.",
     "此帳號尚無方案。請至官網訂閱後，再重新開啟 App。", "此账号尚无套餐。请在官网订阅后重新打开应用。",
     "이 계정에는 아직 요금제가 없습니다. 공식 웹사이트에서 구독한 후 앱을 다시 열어 주세요.",
     "このアカウントにはまだプランがありません。公式サイトでご契約のうえ、アプリを開き直してください。"},
    {"service_no_plan_store", "This account has no active plan yet.", "此帳號尚無有效方案。",
     "此账号尚无有效套餐。", "이 계정에는 아직 이용 중인 요금제가 없습니다.",
     "このアカウントにはまだ有効なプランがありません。"},

    // Overage.
    {"overage_mode",
     "Data used up — overage mode: temporary servers only. Tap to visit our website.",
     "流量已用盡 — 超量模式：僅可使用臨時伺服器。點一下前往官網。",
     "流量已用尽 — 超量模式：仅可使用临时服务器。点击访问官网。",
     "데이터를 모두 사용했습니다 — 초과 사용 모드: 임시 서버만 이용할 수 있습니다. 눌러서 웹사이트를 "
     "방문하세요.",
     "通信量を使い切りました — 超過モード：臨時サーバーのみ利用できます。タップして公式サイトへ。"},
    {"overage_mode_store", "Data used up — overage mode: temporary servers only.",
     "流量已用盡 — 超量模式：僅可使用臨時伺服器。", "流量已用尽 — 超量模式：仅可使用临时服务器。",
     "데이터를 모두 사용했습니다 — 초과 사용 모드: 임시 서버만 이용할 수 있습니다.",
     "通信量を使い切りました — 超過モード：臨時サーバーのみ利用できます。"},
    {"overage_notice_title", "Overage mode", "超量模式", "超量模式", "초과 사용 모드", "超過モード"},
    {"overage_notice_body",
     "You've used all your data for this cycle, so your account is now in overage mode. The server "
     "list has been updated and only temporary servers are available. Select a temporary server to "
     "reconnect.",
     "您本期的流量已全部用完，帳號已進入超量模式。伺服器清單已更新，目前僅提供臨時伺服器。"
     "請選擇一台臨時伺服器重新連線。",
     "您本周期的流量已全部用完，账号已进入超量模式。服务器列表已更新，目前仅提供临时服务器。"
     "请选择一个临时服务器重新连接。",
     "이번 주기의 데이터를 모두 사용하여 계정이 초과 사용 모드로 전환되었습니다. 서버 목록이 "
     "업데이트되어 임시 서버만 이용할 수 있습니다. 임시 서버를 선택해 다시 연결하세요.",
     "今期の通信量をすべて使い切ったため、アカウントは超過モードになりました。サーバーリストが更新され、"
     "臨時サーバーのみ利用できます。臨時サーバーを選択して再接続してください。"},
    {"overage_notice_ok", "OK", "確定", "确定", "확인", "OK"},

    // Plan names.
    {"plan_Lite", "Lite", "輕量版", "轻量版", "라이트", "ライト"},
    {"plan_Basic", "Basic", "基本版", "基础版", "베이직", "ベーシック"},
    {"plan_BasicPlus", "Basic+", "基本版+", "基础版+", "베이직+", "ベーシック+"},
    {"plan_Premium", "Premium", "進階版", "高级版", "프리미엄", "プレミアム"},
    {"plan_PremiumPlus", "Premium+", "進階版+", "高级版+", "프리미엄+", "プレミアム+"},
    {"plan_Company", "Company", "企業版", "企业版", "기업용", "法人向け"},
    {"plan_Global", "Global", "全球版", "全球版", "글로벌", "グローバル"},
    {"plan_GlobalPlus", "Global+", "全球版+", "全球版+", "글로벌+", "グローバル+"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count to be updated. The array
// has static storage, which keeps the span and the text pointers stored by addRows valid for the
// whole run.
std::span<const TextRow> accountAndPlanTexts() { return kRows; }

}  // namespace zorv::l10n
