/*
 * Holds the macOS wording for moments when the VPN sets, restores or fails to restore the system
 * proxy, in five languages, and exposes it through macProxyTexts() as a read-only view. The rows
 * cover a connection's life: a helper prompt and a conflict warning belong before connecting,
 * cleanup messages come when a connection ends, and a quit dialog covers leaving with the proxy
 * still set. The dialogs come as sets, a title and body with their own button labels under a
 * related key prefix. The table only words these outcomes; no code here detects them or runs the
 * cleanup.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// The failure rows separate what is known to have gone wrong. mac_proxy_restore_failed says the
// proxy is still set, mac_proxy_stop_failed says the proxy is cleaned up but the VPN process still
// runs, and mac_proxy_cleanup_timeout claims neither because completion is unconfirmed. Swapping
// them would tell the user something false about the network. Outside changes also have two
// outcomes: mac_proxy_external_change_preserved ends with a manual reconnect, while
// mac_proxy_ownership_conflict leaves cleanup incomplete. Texts that ask to retry echo the
// mac_proxy_retry_cleanup label, so renaming that button affects them too. {code} must survive
// unchanged in each language, as it marks where the error code goes.
constexpr TextRow kRows[] = {
    // Power button in proxy mode: cleanup states and failures.
    {"mac_proxy_disconnected", "Disconnected", "已中斷連線", "已断开连接", "연결 해제됨", "切断済み"},
    {"mac_proxy_restored",
     "Connection ended. Network cleanup completed. Reconnect manually.",
     "連線已結束，網路清理已完成。請手動重新連線。",
     "连接已结束，网络清理已完成。请手动重新连接。",
     "연결이 종료되었습니다. 네트워크 정리가 완료되었습니다. 직접 다시 연결하세요.",
     "接続が終了しました。ネットワークのクリーンアップが完了しました。手動で再接続してください。"},
    {"mac_proxy_restoring",
     "Connection lost. Restoring network settings…",
     "連線已中斷，正在還原網路設定…",
     "连接已中断，正在恢复网络设置…",
     "연결이 끊어졌습니다. 네트워크 설정을 복원하는 중…",
     "接続が切断されました。ネットワーク設定を復元しています…"},
    {"mac_proxy_external_change_restoring",
     "System proxy settings changed. Cleaning up the connection…",
     "系統代理設定已變更，正在清理連線…",
     "系统代理设置已更改，正在清理连接…",
     "시스템 프록시 설정이 변경되었습니다. 연결을 정리하는 중…",
     "システムプロキシ設定が変更されました。接続をクリーンアップしています…"},
    {"mac_proxy_external_change_preserved",
     "Disconnected. External proxy setting changes were preserved. Reconnect manually.",
     "已中斷連線。已保留外部對代理設定所做的變更。請手動重新連線。",
     "已断开连接。已保留外部对代理设置所做的更改。请手动重新连接。",
     "연결이 해제되었습니다. 외부에서 변경한 프록시 설정은 그대로 유지되었습니다. 직접 다시 연결하세요.",
     "切断されました。外部で行われたプロキシ設定の変更は保持されています。手動で再接続してください。"},
    {"mac_proxy_restore_failed",
     "System proxy has not been restored. Retry cleanup.",
     "系統代理尚未還原。請重試清理。",
     "系统代理尚未恢复。请重试清理。",
     "시스템 프록시가 아직 복원되지 않았습니다. 정리를 다시 시도하세요.",
     "システムプロキシがまだ復元されていません。クリーンアップを再試行してください。"},
    {"mac_proxy_stop_failed",
     "System proxy cleanup completed, but the VPN process has not stopped. Retry cleanup.",
     "系統代理已清理完成，但 VPN 程序尚未停止。請重試清理。",
     "系统代理已清理完成，但 VPN 进程尚未停止。请重试清理。",
     "시스템 프록시 정리는 완료되었지만 VPN 프로세스가 아직 중지되지 않았습니다. 정리를 다시 "
     "시도하세요.",
     "システムプロキシのクリーンアップは完了しましたが、VPN "
     "プロセスがまだ停止していません。クリーンアップを再試行してください。"},
    {"mac_proxy_cleanup_timeout",
     "Network cleanup timed out. Completion has not been confirmed. Retry cleanup.",
     "網路清理逾時，尚未確認是否完成。請重試清理。",
     "网络清理超时，尚未确认是否完成。请重试清理。",
     "네트워크 정리 시간이 초과되었습니다. 완료 여부를 확인하지 못했습니다. 정리를 다시 시도하세요.",
     "ネットワークのクリーンアップがタイムアウトしました。完了を確認できていません。"
     "クリーンアップを再試行してください。"},
    {"mac_proxy_authorizing",
     "Waiting for macOS authorization. Tap the connection button to cancel.",
     "正在等待 macOS 授權。點按連線按鈕即可取消。",
     "正在等待 macOS 授权。点按连接按钮即可取消。",
     "macOS 승인을 기다리는 중입니다. 취소하려면 연결 버튼을 누르세요.",
     "macOS の承認を待っています。キャンセルするには接続ボタンをタップしてください。"},
    {"mac_proxy_helper_unavailable",
     "The system proxy helper is unavailable. Network cleanup is incomplete. Retry cleanup.",
     "無法使用系統代理輔助程式，網路清理尚未完成。請重試清理。",
     "系统代理辅助程序不可用，网络清理尚未完成。请重试清理。",
     "시스템 프록시 도우미를 사용할 수 없습니다. 네트워크 정리가 완료되지 않았습니다. 정리를 다시 "
     "시도하세요.",
     "システムプロキシのヘルパーを利用できません。ネットワークのクリーンアップが完了していません。"
     "クリーンアップを再試行してください。"},
    {"mac_proxy_ownership_conflict",
     "Proxy settings were changed by another app and have been preserved. Cleanup is incomplete. "
     "Retry cleanup.",
     "代理設定已被其他應用程式變更，並已保留。清理尚未完成。請重試清理。",
     "代理设置已被其他应用更改，并已保留。清理尚未完成。请重试清理。",
     "다른 앱이 프록시 설정을 변경하여 해당 설정을 유지했습니다. 정리가 완료되지 않았습니다. 정리를 "
     "다시 시도하세요.",
     "プロキシ設定が別のアプリによって変更されたため、その設定を保持しました。"
     "クリーンアップが完了していません。クリーンアップを再試行してください。"},
    {"mac_proxy_retry_cleanup", "Retry cleanup", "重試清理", "重试清理", "정리 다시 시도",
     "クリーンアップを再試行"},
    {"mac_proxy_error_code", "Error code: {code}", "錯誤代碼：{code}", "错误代码：{code}",
     "오류 코드: {code}", "エラーコード: {code}"},

    // Quit while the system proxy is still not restored.
    {"mac_proxy_quit_anyway", "Quit anyway", "仍要結束", "仍要退出", "그래도 종료", "このまま終了"},
    {"mac_proxy_quit_title", "Quit anyway?", "仍要結束嗎？", "仍要退出吗？", "그래도 종료하시겠습니까?",
     "このまま終了しますか？"},
    {"mac_proxy_quit_body",
     "The system proxy has not been restored. After quitting, you may be unable to access the "
     "internet until you turn the proxy off manually: open System Settings → Wi-Fi (if you use a "
     "cable, open Network and choose the active connection) → Details… → Proxies, and turn off any "
     "proxies that are on. The app will try to restore it again the next time it opens.",
     "系統代理尚未還原。結束後，在你手動關閉代理之前，可能無法連上網際網路：請開啟「系統設定」→"
     "「Wi-Fi」（如果使用有線網路，請開啟「網路」並選擇目前使用的連線）→「詳細資訊⋯」→"
     "「代理伺服器」，然後關閉所有已開啟的代理。應用程式下次開啟時會再次嘗試還原。",
     "系统代理尚未恢复。退出后，在你手动关闭代理之前，可能无法访问互联网：请打开“系统设置”→"
     "“无线局域网”（如果使用有线网络，请打开“网络”并选择当前使用的连接）→“详细信息…”→"
     "“代理”，然后关闭所有已开启的代理。应用下次打开时会再次尝试恢复。",
     "시스템 프록시가 아직 복원되지 않았습니다. 종료하면 프록시를 직접 끄기 전까지 인터넷에 "
     "연결하지 못할 수 있습니다. 시스템 설정 → Wi-Fi(유선 연결을 사용하는 경우 네트워크를 열고 사용 "
     "중인 연결 선택) → 세부사항… → 프록시로 이동하여 켜져 있는 프록시를 모두 끄세요. 앱을 다음에 열 "
     "때 다시 복원을 시도합니다.",
     "システムプロキシがまだ復元されていません。終了すると、プロキシを手動でオフにするまで"
     "インターネットに接続できなくなる場合があります。「システム設定」→「Wi-Fi」（有線接続の場合は"
     "「ネットワーク」を開き、使用中の接続を選択）→「詳細…」→「プロキシ」を開き、オンになっている"
     "プロキシをすべてオフにしてください。アプリは次回起動時に再度復元を試みます。"},
    {"mac_proxy_quit_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},

    // Warning before connecting while other VPN or proxy settings are present.
    {"mac_tun_conflict_title",
     "Other VPN or proxy settings detected",
     "偵測到其他 VPN 或代理設定",
     "检测到其他 VPN 或代理设置",
     "다른 VPN 또는 프록시 설정이 감지됨",
     "他の VPN またはプロキシ設定が検出されました"},
    {"mac_tun_conflict_body",
     "Other VPN or proxy settings have been detected. Another service may still be connected, or "
     "settings may remain from an earlier connection.\n\n"
     "To avoid connection interruptions or other unexpected problems, we strongly recommend "
     "manually disconnecting other VPN or proxy services before connecting to Zorv VPN.\n\n"
     "If you connect anyway, Zorv VPN may change the related network settings and interrupt other "
     "services. After disconnecting Zorv VPN, you may also need to reconnect those services "
     "manually.",
     "偵測到其他 VPN 或代理設定。可能仍有其他服務處於連線狀態，或先前的連線留下了設定。\n\n"
     "為避免連線中斷或其他非預期的問題，強烈建議在連線 Zorv VPN 之前，先手動中斷其他 VPN "
     "或代理服務。\n\n"
     "如果仍要連線，Zorv VPN 可能會變更相關網路設定並中斷其他服務。中斷 Zorv VPN "
     "連線後，你也可能需要手動重新連線這些服務。",
     "检测到其他 VPN 或代理设置。可能仍有其他服务处于连接状态，或之前的连接遗留了设置。\n\n"
     "为避免连接中断或其他意外问题，强烈建议在连接 Zorv VPN 之前，先手动断开其他 VPN "
     "或代理服务。\n\n"
     "如果仍要连接，Zorv VPN 可能会更改相关网络设置并中断其他服务。断开 Zorv VPN "
     "后，你可能还需要手动重新连接这些服务。",
     "다른 VPN 또는 프록시 설정이 감지되었습니다. 다른 서비스가 아직 연결되어 있거나 이전 연결의 "
     "설정이 남아 있을 수 있습니다.\n\n"
     "연결 끊김이나 기타 예기치 않은 문제를 방지하려면 Zorv VPN에 연결하기 전에 다른 VPN 또는 "
     "프록시 서비스의 연결을 직접 해제하는 것을 강력히 권장합니다.\n\n"
     "그래도 연결하면 Zorv VPN이 관련 네트워크 설정을 변경하여 다른 서비스가 중단될 수 있습니다. "
     "Zorv VPN 연결을 해제한 후 해당 서비스를 직접 다시 연결해야 할 수도 있습니다.",
     "他の VPN またはプロキシ設定が検出されました。別のサービスがまだ接続中か、以前の接続の設定が"
     "残っている可能性があります。\n\n"
     "接続の中断やその他の予期しない問題を避けるため、Zorv VPN に接続する前に、他の VPN "
     "やプロキシサービスを手動で切断することを強くおすすめします。\n\n"
     "このまま接続すると、Zorv VPN が関連するネットワーク設定を変更し、他のサービスが中断される"
     "場合があります。Zorv VPN を切断した後、それらのサービスを手動で再接続する必要がある場合も"
     "あります。"},
    {"mac_tun_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},
    {"mac_tun_continue", "Connect anyway", "仍要連線", "仍要连接", "그래도 연결", "このまま接続"},

    // Shown before macOS asks to authorise the helper that sets the system proxy.
    {"helper_prompt_title",
     "Allow Zorv VPN to change proxy settings",
     "允許 Zorv VPN 變更代理設定",
     "允许 Zorv VPN 更改代理设置",
     "Zorv VPN의 프록시 설정 변경 허용",
     "Zorv VPN にプロキシ設定の変更を許可"},
    {"helper_prompt_body",
     "In proxy mode, Zorv VPN sets the macOS system proxy while you are connected and restores it "
     "when you disconnect. macOS will now ask you to authorize the Zorv VPN helper that makes these "
     "changes.",
     "在代理模式下，Zorv VPN 會在連線期間設定 macOS 系統代理，並在中斷連線時還原。接下來 macOS "
     "會請你授權負責這些變更的 Zorv VPN 輔助程式。",
     "在代理模式下，Zorv VPN 会在连接期间设置 macOS 系统代理，并在断开连接时恢复。接下来 macOS "
     "会请你授权负责这些更改的 Zorv VPN 辅助程序。",
     "프록시 모드에서는 Zorv VPN이 연결되어 있는 동안 macOS 시스템 프록시를 설정하고, 연결을 "
     "해제하면 원래대로 복원합니다. 이제 macOS에서 이 변경을 수행하는 Zorv VPN 도우미를 승인하도록 "
     "요청합니다.",
     "プロキシモードでは、Zorv VPN は接続中に macOS のシステムプロキシを設定し、切断時に元に"
     "戻します。次に、macOS がこの変更を行う Zorv VPN ヘルパーの承認を求めます。"},
    {"helper_prompt_continue", "Continue", "繼續", "继续", "계속", "続ける"},
    {"helper_prompt_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},
};

}  // namespace

// Several texts depend on when they are shown. helper_prompt_body says macOS will now ask for
// authorization, so it has to appear before that request, and mac_proxy_authorizing promises that
// the connection button cancels the wait. mac_proxy_quit_body walks through System Settings by
// label, so its translations follow the localized menus, for example 无线局域网 in Simplified Chinese
// where the others say Wi-Fi. mac_tun_conflict_body separates its paragraphs with \n\n, so
// whatever displays it must render line breaks. The three Cancel rows keep separate keys, so one
// dialog can be reworded alone.
std::span<const TextRow> macProxyTexts() { return kRows; }

}  // namespace zorv::l10n
