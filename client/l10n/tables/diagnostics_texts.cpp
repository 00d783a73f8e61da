/*
 * Holds the texts of the diagnostics page: recorder states, size and loss notices, the consent
 * text, and the controls with their dialogs. diagnosticsTexts() gives the rows to the Tables
 * constructor, which adds them to the main table, and S::of finds them by key. Some texts contain
 * named placeholders that the caller fills after the lookup. The literals hold UTF-8, which S::of
 * decodes with QString::fromUtf8, so the file has to be saved and compiled in that encoding or the
 * non-English texts would come out garbled.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Several states read alike but promise different things, and translations must keep them apart.
// "diag_stop_unconfirmed" says this app stopped but other processes may not have,
// "diag_state_unknown" says recording may still be running, and "diag_cleanup_pending" says
// recording is off but clearing is unfinished. Likewise "diag_stop" ends recording and clears the
// records, while "diag_clear_body" asks about deleting data with the recording mode and expiry
// kept. A state's title and its explanation are separate rows, the second with "_detail" added to
// the key, so a renamed key needs the same change in its partner.
constexpr TextRow kRows[] = {
    {"diag_title", "Diagnostics", "診斷", "诊断", "진단", "診断"},
    {"diag_intro",
     "Recording is off by default. Review the privacy notice, enable it, reproduce the issue "
     "and share the encrypted report.",
     "記錄功能預設為關閉。請先閱讀隱私說明並啟用記錄，重現問題後再分享加密的報告。",
     "记录功能默认关闭。请先阅读隐私说明并启用记录，重现问题后再分享加密报告。",
     "기록은 기본적으로 꺼져 있습니다. 개인정보 안내를 확인하고 기록을 켠 다음, 문제를 "
     "재현하고 암호화된 보고서를 공유하세요.",
     "記録は初期状態でオフです。プライバシーに関する説明を確認して記録を有効にし、問題を"
     "再現してから、暗号化されたレポートを共有してください。"},

    // Recorder status rows.
    {"diag_state_checking", "Checking recording status", "正在檢查記錄狀態", "正在检查记录状态",
     "기록 상태 확인 중", "記録状態を確認しています"},
    {"diag_state_checking_detail", "Reading the recording status on this device. Please wait.",
     "正在讀取此裝置上的記錄狀態，請稍候。", "正在读取此设备上的记录状态，请稍候。",
     "이 기기의 기록 상태를 읽는 중입니다. 잠시 기다려 주세요.",
     "このデバイスの記録状態を読み込んでいます。しばらくお待ちください。"},
    {"diag_stop_unconfirmed", "Stopping is not confirmed", "尚未確認已停止", "尚未确认已停止",
     "중지가 확인되지 않았습니다", "停止が確認されていません"},
    {"diag_stop_unconfirmed_detail",
     "This App stopped submitting events. Persistent stopping across other processes and "
     "restarts is not confirmed. Retry clearing before enabling or sharing.",
     "本應用程式已停止提交事件，但尚未確認在其他程序及重新啟動後仍會持續停止。"
     "請在啟用或分享前重新嘗試清除。",
     "本应用已停止提交事件，但尚未确认在其他进程及重启后仍会持续停止。请在启用或分享前重试清除。",
     "이 앱은 이벤트 제출을 중지했지만, 다른 프로세스와 재시작 이후에도 계속 중지되는지는 "
     "확인되지 않았습니다. 기록을 켜거나 공유하기 전에 지우기를 다시 시도하세요.",
     "このアプリはイベントの送信を停止しましたが、他のプロセスや再起動後も停止が続くことは"
     "確認されていません。有効にする前、または共有する前に、消去を再試行してください。"},
    {"diag_state_unknown", "Recording status is unknown", "記錄狀態不明", "记录状态未知",
     "기록 상태를 알 수 없습니다", "記録状態が不明です"},
    {"diag_state_unknown_detail",
     "Recording may still be active. Check again or retry clearing later.",
     "記錄可能仍在進行中。請重新檢查，或稍後再嘗試清除。",
     "记录可能仍在进行中。请重新检查，或稍后重试清除。",
     "기록이 아직 진행 중일 수 있습니다. 다시 확인하거나 나중에 지우기를 다시 시도하세요.",
     "記録がまだ有効になっている可能性があります。もう一度確認するか、後で消去を再試行して"
     "ください。"},
    {"diag_recording", "Recording", "記錄中", "记录中", "기록 중", "記録中"},
    {"diag_remaining", "{hours} h {minutes} min remaining", "剩餘 {hours} 小時 {minutes} 分鐘",
     "剩余 {hours} 小时 {minutes} 分钟", "{hours}시간 {minutes}분 남음",
     "残り {hours} 時間 {minutes} 分"},
    {"diag_stopped", "Recording stopped", "記錄已停止", "记录已停止", "기록 중지됨",
     "記録は停止しています"},
    {"diag_no_history",
     "Only events after consent are recorded. Disabling clears App-managed records.",
     "僅記錄您同意之後的事件。停用後會清除本應用程式管理的記錄。",
     "仅记录您同意之后的事件。停用后会清除本应用管理的记录。",
     "동의한 이후의 이벤트만 기록됩니다. 기록을 끄면 앱에서 관리하는 기록이 삭제됩니다.",
     "同意後のイベントのみが記録されます。無効にすると、アプリが管理する記録は消去されます。"},

    // Size and loss notices.
    {"diag_capacity", "Files: {size} MiB; source budget 50 MiB, kept for up to 7 days",
     "檔案：{size} MiB；來源容量上限 50 MiB，最多保留 7 天",
     "文件：{size} MiB；源数据上限 50 MiB，最多保留 7 天",
     "파일: {size} MiB; 원본 한도 50 MiB, 최대 7일 보관",
     "ファイル：{size} MiB（元データの上限 50 MiB、最大 7 日間保持）"},
    {"diag_dropped",
     "Some records may not have been saved (app {appCount}, platform {nativeCount}). These "
     "partial observations may overlap and do not give the total loss.",
     "部分記錄可能未能儲存（應用程式 {appCount}，平台 {nativeCount}）。"
     "這些局部觀測值可能重疊，並不代表總遺失量。",
     "部分记录可能未能保存（应用 {appCount}，平台 {nativeCount}）。"
     "这些局部观测数据可能存在重叠，并不代表总丢失量。",
     "일부 기록이 저장되지 않았을 수 있습니다(앱 {appCount}, 플랫폼 {nativeCount}). 이 "
     "부분적인 관측값은 서로 겹칠 수 있으며 전체 손실량을 나타내지 않습니다.",
     "一部の記録が保存されなかった可能性があります（アプリ {appCount}、プラットフォーム "
     "{nativeCount}）。これらは部分的な観測値で重複する場合があり、損失の総数を示すものでは"
     "ありません。"},
    {"diag_unavailable", "Diagnostics are unavailable in this version. Please contact support.",
     "此版本無法使用診斷功能，請聯絡客服。", "此版本无法使用诊断功能，请联系客服。",
     "이 버전에서는 진단 기능을 사용할 수 없습니다. 고객 지원에 문의해 주세요.",
     "このバージョンでは診断機能を利用できません。サポートにお問い合わせください。"},
    {"diag_cleanup_pending",
     "Recording is disabled; cleanup is incomplete. Retry clearing before enabling again.",
     "記錄已停用，但清理尚未完成。請先重新嘗試清除，再重新啟用。",
     "记录已停用，但清理尚未完成。请先重试清除，再重新启用。",
     "기록이 꺼졌지만 정리가 완료되지 않았습니다. 다시 켜기 전에 지우기를 다시 시도하세요.",
     "記録は無効になりましたが、クリーンアップが完了していません。再度有効にする前に、"
     "消去を再試行してください。"},

    // Controls and their dialogs.
    {"diag_enable", "Enable recording", "啟用記錄", "启用记录", "기록 켜기", "記録を有効にする"},
    {"diag_consent",
     "Diagnostics record connection and sign-in stages, network check results, error codes, "
     "and app and system versions. They never include your browsing content, full URLs, "
     "passwords or traffic payloads.\n\n"
     "Recording stops automatically after at most 72 hours. Files are limited to a 50 MiB "
     "source budget before compression and are kept on this device for up to 7 days. The "
     "report is encrypted and leaves this device only when you save or share it.",
     "診斷記錄會記錄連線與登入的各個階段、網路檢測結果、錯誤代碼，以及應用程式與系統版本，"
     "絕不包含您的瀏覽內容、完整網址、密碼或流量內容。\n\n"
     "記錄最多持續 72 小時後會自動停止。檔案在壓縮前的來源容量上限為 50 MiB，"
     "並在此裝置上最多保留 7 天。報告經過加密，只有在您儲存或分享時才會離開此裝置。",
     "诊断记录会记录连接和登录的各个阶段、网络检测结果、错误代码，以及应用和系统版本，"
     "绝不包含您的浏览内容、完整网址、密码或流量内容。\n\n"
     "记录最多持续 72 小时后会自动停止。文件在压缩前的源数据上限为 50 MiB，"
     "并在此设备上最多保留 7 天。报告经过加密，只有在您保存或分享时才会离开此设备。",
     "진단 기록에는 연결 및 로그인 단계, 네트워크 점검 결과, 오류 코드, 앱 및 시스템 버전이 "
     "기록됩니다. 브라우징 내용, 전체 URL, 비밀번호 또는 트래픽 내용은 절대 포함되지 "
     "않습니다.\n\n"
     "기록은 최대 72시간 후 자동으로 중지됩니다. 파일은 압축 전 원본 기준 50 MiB로 제한되며 "
     "이 기기에 최대 7일간 보관됩니다. 보고서는 암호화되며, 사용자가 저장하거나 공유할 때만 "
     "이 기기 밖으로 나갑니다.",
     "診断の記録には、接続とログインの各段階、ネットワークチェックの結果、エラーコード、"
     "アプリとシステムのバージョンが含まれます。閲覧内容、完全な URL、パスワード、通信内容が"
     "含まれることはありません。\n\n"
     "記録は最長 72 時間で自動的に停止します。ファイルは圧縮前の元データで 50 MiB までに"
     "制限され、このデバイスに最大 7 日間保持されます。レポートは暗号化され、保存または共有"
     "したときにのみこのデバイスの外に出ます。"},
    {"diag_mark", "Mark an issue now", "立即標記問題", "立即标记问题", "지금 문제 시점 표시",
     "今すぐ問題をマーク"},
    {"diag_marked", "Issue time marked", "已標記問題發生時間", "已标记问题发生时间",
     "문제 발생 시점을 표시했습니다", "問題の発生時刻をマークしました"},
    {"diag_extend", "Extend for 72 hours from now", "從現在起延長 72 小時", "从现在起延长 72 小时",
     "지금부터 72시간 연장", "今から 72 時間延長"},
    {"diag_stop", "Disable and clear records", "停用並清除記錄", "停用并清除记录",
     "기록 끄기 및 삭제", "無効にして記録を消去"},
    {"diag_share", "Share diagnostic report", "分享診斷報告", "分享诊断报告", "진단 보고서 공유",
     "診断レポートを共有"},
    {"diag_save", "Save diagnostic report", "儲存診斷報告", "保存诊断报告", "진단 보고서 저장",
     "診断レポートを保存"},
    {"diag_clear", "Clear diagnostics", "清除診斷資料", "清除诊断数据", "진단 데이터 지우기",
     "診断データを消去"},
    {"diag_clear_body",
     "Delete local diagnostics while keeping the current recording mode and expiry? Copies you "
     "saved or shared remain available.",
     "要刪除本機的診斷資料，同時保留目前的記錄模式與到期時間嗎？您已儲存或分享的副本仍可使用。",
     "要删除本地诊断数据，同时保留当前的记录模式和到期时间吗？您已保存或分享的副本仍可使用。",
     "현재 기록 모드와 만료 시간은 유지한 채 이 기기의 진단 데이터를 삭제하시겠습니까? 저장하거나 "
     "공유한 사본은 그대로 남아 있습니다.",
     "現在の記録モードと有効期限を維持したまま、ローカルの診断データを削除しますか？"
     "保存または共有したコピーは引き続き利用できます。"},
    {"diag_support_hint",
     "Support uses the matching key and diagnostic reader to decrypt the report. Tell support "
     "when the issue happened, which server you used, and the steps to reproduce it.",
     "客服會使用對應的金鑰與診斷讀取工具解密報告。請告訴客服問題發生的時間、"
     "您使用的伺服器以及重現問題的步驟。",
     "客服会使用对应的密钥和诊断读取工具解密报告。请告诉客服问题发生的时间、"
     "您使用的服务器以及重现问题的步骤。",
     "고객 지원팀은 해당 키와 진단 판독 도구로 보고서를 복호화합니다. 문제가 발생한 시각, "
     "사용한 서버, 문제를 재현하는 단계를 고객 지원팀에 알려 주세요.",
     "サポートは対応する鍵と診断リーダーを使用してレポートを復号します。問題が発生した日時、"
     "使用したサーバー、再現手順をサポートにお知らせください。"},
    {"diag_failed", "Could not complete the action. Please try again.", "無法完成此操作，請再試一次。",
     "无法完成此操作，请重试。", "작업을 완료하지 못했습니다. 다시 시도해 주세요.",
     "操作を完了できませんでした。もう一度お試しください。"},
};

}  // namespace

// Named placeholders let each translation put the values where its grammar wants them, but the
// names must match the caller's exactly. "diag_remaining" takes two fills: hours "71" and then
// minutes "5" give "71 h 5 min remaining". "diag_dropped" likewise needs both {appCount} and
// {nativeCount}. The 72 hours, 50 MiB and 7 days are written into the texts as plain words, not
// filled in, so a change to one of these limits has to be carried into every language of each row
// that mentions it, including the long consent text.
std::span<const TextRow> diagnosticsTexts() { return kRows; }

}  // namespace zorv::l10n
