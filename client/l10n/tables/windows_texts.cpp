/*
 * Supplies the constant texts that are specific to Windows: the administrator prompt before a TUN
 * connect, the notice for a connection that did not finish closing, and the connection error
 * dialog with its reasons and solutions. The rows form one array in TextRow's column order, and
 * the one function gives callers a view of it without copying. The error rows come in pairs, where
 * a shared stem names the failure and the ending _reason or _solution tells which half of the
 * dialog the text belongs to. The table has no state and needs no setup call.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Each failure stem needs both its rows: windows_core_missing_reason, for instance, goes with
// windows_core_missing_solution, and nothing here checks that the partner exists. A comma lost in
// windows_error_close after the Traditional Chinese text would join it with the Simplified one,
// put the Korean text under zhCN and the Japanese under ko, and leave jaJP null. The brackets
// around the Korean and Japanese words for Yes are plain text that marks a button, not
// placeholders. Several texts send the user to proxy mode in Settings, so renaming that mode means
// editing the prompt, both elevation solutions and windows_proxy_scope.
constexpr TextRow kRows[] = {
    // Prompt before a connect in TUN mode, and the mode switch's extra line.
    {"windows_tun_prompt_title",
     "TUN mode needs administrator permission",
     "TUN 模式需要系統管理員權限",
     "TUN 模式需要管理员权限",
     "TUN 모드에는 관리자 권한이 필요합니다",
     "TUN モードには管理者権限が必要です"},
    {"windows_tun_prompt_body",
     "TUN mode routes all traffic through the VPN and needs administrator permission to create the "
     "virtual network adapter. After you continue, Windows will ask for permission; choose Yes to "
     "connect.\n\n"
     "To connect without administrator permission, switch to proxy mode in Settings.",
     "TUN 模式會將所有流量導向 VPN，並需要系統管理員權限來建立虛擬網路介面卡。繼續後，Windows "
     "會要求授權，請選擇「是」以連線。\n\n"
     "若要在沒有系統管理員權限的情況下連線，請在設定中改用代理模式。",
     "TUN 模式会让所有流量经过 VPN，需要管理员权限来创建虚拟网络适配器。继续后，Windows "
     "会请求授权，请选择“是”以连接。\n\n"
     "如需在没有管理员权限的情况下连接，请在设置中改用代理模式。",
     "TUN 모드는 모든 트래픽을 VPN으로 전송하며, 가상 네트워크 어댑터를 만들기 위해 관리자 권한이 "
     "필요합니다. 계속하면 Windows에서 권한을 요청합니다. 연결하려면 [예]를 선택하세요.\n\n"
     "관리자 권한 없이 연결하려면 설정에서 프록시 모드로 전환하세요.",
     "TUN モードはすべての通信を VPN 経由で送信するため、仮想ネットワークアダプターの作成に"
     "管理者権限が必要です。続行すると Windows が許可を求めます。接続するには［はい］を選択して"
     "ください。\n\n"
     "管理者権限なしで接続するには、設定でプロキシモードに切り替えてください。"},
    {"windows_tun_prompt_continue", "Continue", "繼續", "继续", "계속", "続ける"},
    {"windows_tun_prompt_cancel", "Not now", "暫時不要", "暂不", "나중에", "今はしない"},
    {"windows_tun_admin_subtitle",
     "Requires administrator permission on Windows.",
     "在 Windows 上需要系統管理員權限。",
     "在 Windows 上需要管理员权限。",
     "Windows에서는 관리자 권한이 필요합니다.",
     "Windows では管理者権限が必要です。"},

    // Closing the connection when the app shuts down.
    {"windows_shutdown_failed",
     "Zorv VPN could not finish closing the VPN connection. Retry closing.",
     "Zorv VPN 未能完成關閉 VPN 連線。請重試關閉。",
     "Zorv VPN 未能完成关闭 VPN 连接。请重试关闭。",
     "Zorv VPN이 VPN 연결 종료를 완료하지 못했습니다. 종료를 다시 시도하세요.",
     "Zorv VPN は VPN 接続の終了処理を完了できませんでした。終了を再試行してください。"},
    {"windows_shutdown_retry", "Retry closing", "重試關閉", "重试关闭", "종료 다시 시도",
     "終了を再試行"},

    // Connection error dialog.
    {"windows_error_title", "Unable to connect", "無法連線", "无法连接", "연결할 수 없음",
     "接続できません"},
    {"windows_error_reason_title", "Reason", "原因", "原因", "원인", "原因"},
    {"windows_error_solution_title", "How to resolve it", "解決方法", "解决方法", "해결 방법",
     "解決方法"},
    {"windows_error_details", "View reason and solution", "查看原因與解決方法", "查看原因和解决方法",
     "원인 및 해결 방법 보기", "原因と解決方法を表示"},
    {"windows_error_close", "Close", "關閉", "关闭", "닫기", "閉じる"},
    {"windows_proxy_scope",
     "Proxy mode protects only apps that follow system or manually configured proxy settings. It "
     "does not cover traffic from every app.",
     "代理模式只會保護遵循系統或手動設定之代理設定的應用程式，無法涵蓋所有應用程式的流量。",
     "代理模式仅保护遵循系统或手动配置的代理设置的应用，无法覆盖所有应用的流量。",
     "프록시 모드는 시스템 또는 직접 구성한 프록시 설정을 따르는 앱만 보호합니다. 모든 앱의 트래픽을 "
     "보호하지는 않습니다.",
     "プロキシモードで保護されるのは、システムまたは手動で設定したプロキシ設定に従うアプリのみです。"
     "すべてのアプリの通信が対象になるわけではありません。"},

    // Reason and solution of each connection error code.
    {"windows_elevation_cancelled_reason",
     "Windows permission confirmation was not completed.",
     "未完成 Windows 權限確認。",
     "未完成 Windows 权限确认。",
     "Windows 권한 확인이 완료되지 않았습니다.",
     "Windows の権限の確認が完了しませんでした。"},
    {"windows_elevation_cancelled_solution",
     "Connect again and choose Yes when Windows asks for permission. To connect without "
     "administrator permission, switch to proxy mode in Settings.",
     "請再次連線，並在 Windows 要求授權時選擇「是」。若要在沒有系統管理員權限的情況下連線，"
     "請在設定中改用代理模式。",
     "请再次连接，并在 Windows 请求授权时选择“是”。如需在没有管理员权限的情况下连接，"
     "请在设置中改用代理模式。",
     "다시 연결하고 Windows에서 권한을 요청하면 [예]를 선택하세요. 관리자 권한 없이 연결하려면 "
     "설정에서 프록시 모드로 전환하세요.",
     "もう一度接続し、Windows が許可を求めたら［はい］を選択してください。管理者権限なしで"
     "接続するには、設定でプロキシモードに切り替えてください。"},
    {"windows_elevation_failed_reason",
     "Unable to obtain the administrator permission needed to start TUN.",
     "無法取得啟動 TUN 所需的系統管理員權限。",
     "无法获取启动 TUN 所需的管理员权限。",
     "TUN을 시작하는 데 필요한 관리자 권한을 얻을 수 없습니다.",
     "TUN の起動に必要な管理者権限を取得できませんでした。"},
    {"windows_elevation_failed_solution",
     "Make sure your Windows account can use administrator permission, then connect again. Or "
     "switch to proxy mode in Settings.",
     "請確認你的 Windows 帳戶可以使用系統管理員權限，然後再次連線；或在設定中改用代理模式。",
     "请确认你的 Windows 账户可以使用管理员权限，然后再次连接；或在设置中改用代理模式。",
     "Windows 계정에서 관리자 권한을 사용할 수 있는지 확인한 후 다시 연결하세요. 또는 설정에서 "
     "프록시 모드로 전환하세요.",
     "Windows アカウントで管理者権限を使用できることを確認してから、もう一度接続してください。"
     "または、設定でプロキシモードに切り替えてください。"},
    {"windows_core_missing_reason",
     "A required VPN connection component is missing.",
     "缺少必要的 VPN 連線元件。",
     "缺少必要的 VPN 连接组件。",
     "필요한 VPN 연결 구성 요소가 없습니다.",
     "必要な VPN 接続コンポーネントが見つかりません。"},
    {"windows_core_missing_solution",
     "Reinstall Zorv VPN, then connect again. If security software removed the component, allow "
     "Zorv VPN in it before reinstalling.",
     "請重新安裝 Zorv VPN，然後再次連線。如果是安全性軟體移除了該元件，請先在其中允許 Zorv VPN "
     "再重新安裝。",
     "请重新安装 Zorv VPN，然后再次连接。如果是安全软件删除了该组件，请先在其中允许 Zorv VPN "
     "再重新安装。",
     "Zorv VPN을 다시 설치한 후 다시 연결하세요. 보안 소프트웨어가 구성 요소를 삭제한 경우 다시 "
     "설치하기 전에 보안 소프트웨어에서 Zorv VPN을 허용하세요.",
     "Zorv VPN を再インストールしてから、もう一度接続してください。セキュリティソフトが"
     "コンポーネントを削除した場合は、再インストールの前にセキュリティソフトで Zorv VPN "
     "を許可してください。"},
    {"windows_config_write_failed_reason",
     "Unable to save the settings for this connection.",
     "無法儲存此連線的設定。",
     "无法保存此连接的设置。",
     "이 연결의 설정을 저장할 수 없습니다.",
     "この接続の設定を保存できませんでした。"},
    {"windows_config_write_failed_solution",
     "Make sure the disk has free space and that security software is not blocking Zorv VPN, then "
     "connect again.",
     "請確認磁碟有足夠的可用空間，且安全性軟體沒有封鎖 Zorv VPN，然後再次連線。",
     "请确认磁盘有足够的可用空间，且安全软件没有阻止 Zorv VPN，然后再次连接。",
     "디스크에 여유 공간이 있고 보안 소프트웨어가 Zorv VPN을 차단하지 않는지 확인한 후 다시 "
     "연결하세요.",
     "ディスクに空き容量があり、セキュリティソフトが Zorv VPN "
     "をブロックしていないことを確認してから、もう一度接続してください。"},
    {"windows_core_start_failed_reason",
     "Unable to start the VPN connection component.",
     "無法啟動 VPN 連線元件。",
     "无法启动 VPN 连接组件。",
     "VPN 연결 구성 요소를 시작할 수 없습니다.",
     "VPN 接続コンポーネントを起動できませんでした。"},
    {"windows_core_start_failed_solution",
     "Restart Zorv VPN and connect again. If the problem continues, check that security software "
     "is not blocking Zorv VPN, or reinstall the app.",
     "請重新啟動 Zorv VPN 後再次連線。如果問題持續發生，請確認安全性軟體沒有封鎖 Zorv "
     "VPN，或重新安裝應用程式。",
     "请重新启动 Zorv VPN 后再次连接。如果问题仍然存在，请确认安全软件没有阻止 Zorv "
     "VPN，或重新安装应用。",
     "Zorv VPN을 다시 시작한 후 다시 연결하세요. 문제가 계속되면 보안 소프트웨어가 Zorv VPN을 "
     "차단하지 않는지 확인하거나 앱을 다시 설치하세요.",
     "Zorv VPN を再起動して、もう一度接続してください。問題が解決しない場合は、"
     "セキュリティソフトが Zorv VPN をブロックしていないか確認するか、アプリを再インストール"
     "してください。"},
    {"windows_core_exited_reason",
     "The VPN connection component stopped during the connection.",
     "VPN 連線元件在連線過程中停止運作。",
     "VPN 连接组件在连接过程中停止运行。",
     "연결 중에 VPN 연결 구성 요소가 중지되었습니다.",
     "接続中に VPN 接続コンポーネントが停止しました。"},
    {"windows_core_exited_solution",
     "Connect again. If it keeps happening, try another server or restart your computer, and check "
     "that security software is not stopping Zorv VPN.",
     "請再次連線。如果持續發生，請嘗試其他伺服器或重新啟動電腦，並確認安全性軟體沒有停止 Zorv "
     "VPN。",
     "请再次连接。如果反复出现，请尝试其他服务器或重新启动电脑，并确认安全软件没有停止 Zorv "
     "VPN。",
     "다시 연결하세요. 문제가 반복되면 다른 서버를 사용해 보거나 컴퓨터를 다시 시작하고, 보안 "
     "소프트웨어가 Zorv VPN을 중지하지 않는지 확인하세요.",
     "もう一度接続してください。繰り返し発生する場合は、別のサーバーを試すかコンピューターを"
     "再起動し、セキュリティソフトが Zorv VPN を停止していないか確認してください。"},
    {"windows_connection_failed_reason",
     "Unable to complete the Windows VPN connection.",
     "無法完成 Windows VPN 連線。",
     "无法完成 Windows VPN 连接。",
     "Windows VPN 연결을 완료할 수 없습니다.",
     "Windows の VPN 接続を完了できませんでした。"},
    {"windows_connection_failed_solution",
     "Check your internet connection, then connect again or try another server. If the problem "
     "continues, restart Zorv VPN.",
     "請檢查網際網路連線，然後再次連線或嘗試其他伺服器。如果問題持續發生，請重新啟動 Zorv VPN。",
     "请检查互联网连接，然后再次连接或尝试其他服务器。如果问题仍然存在，请重新启动 Zorv VPN。",
     "인터넷 연결을 확인한 후 다시 연결하거나 다른 서버를 사용해 보세요. 문제가 계속되면 Zorv VPN을 "
     "다시 시작하세요.",
     "インターネット接続を確認してから、もう一度接続するか別のサーバーを試してください。"
     "問題が解決しない場合は、Zorv VPN を再起動してください。"},
};

}  // namespace

// Callers get pointers into this file's array, which exists for the whole run, so they may keep
// the span or single text pointers. The size follows the array by itself when rows are added. The
// rows are present on every platform this file is built for, since no condition surrounds them;
// choosing when a Windows text applies is up to the code that looks up the key. kRows has internal
// linkage, which lets the sibling tables use the same name without a clash at link time.
std::span<const TextRow> windowsTexts() { return kRows; }

}  // namespace zorv::l10n
