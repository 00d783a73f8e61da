/*
 * Supplies the texts of a screen that shares this device's VPN with other devices on the LAN
 * through a proxy, in English, Traditional Chinese, Simplified Chinese, Korean and Japanese. A
 * constant array holds one row per text, a key followed by the five translations in that order,
 * and lanSharingTexts() hands the whole array out as a read-only view. No key is searched, no
 * language chosen and no state tracked here; the rows only put a known state into words. The
 * status, firewall and error rows share a key prefix and differ in their last word, which carries
 * the state or code.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// The columns are positional, and adjacent literals join into one string, so a comma decides where
// a translation ends. Dropping the one after an English text would glue the Traditional Chinese
// text onto it and move the later languages one column forward. allow_lan_confirm_open quotes the
// label in allow_lan_auth word for word in each language, so both rows must change together. Port
// 12080 is written out in all five versions of allow_lan_steps, not filled in, so a new port
// number means five edits.
constexpr TextRow kRows[] = {
    // Subtitle of the sharing switch, by status word.
    {"allow_lan_status_starting",
     "Starting the LAN proxy.",
     "正在啟動區域網路代理。",
     "正在启动局域网代理。",
     "LAN 프록시를 시작하는 중입니다.",
     "LAN プロキシを起動しています。"},
    {"allow_lan_status_unconfirmed",
     "Sharing status is not yet confirmed. Please wait or check the VPN status.",
     "尚未確認分享狀態。請稍候，或檢查 VPN 狀態。",
     "尚未确认共享状态。请稍候，或检查 VPN 状态。",
     "공유 상태가 아직 확인되지 않았습니다. 잠시 기다리거나 VPN 상태를 확인하세요.",
     "共有の状態がまだ確認できていません。しばらく待つか、VPN の状態を確認してください。"},
    {"allow_lan_status_listening",
     "Proxy is listening. Test the connection from another device.",
     "代理正在監聽。請從其他裝置測試連線。",
     "代理正在监听。请从其他设备测试连接。",
     "프록시가 수신 대기 중입니다. 다른 기기에서 연결을 테스트하세요.",
     "プロキシが待ち受け中です。別のデバイスから接続をテストしてください。"},
    {"allow_lan_status_suspended",
     "Sharing enabled; waiting for a VPN connection or retry.",
     "已啟用分享，正在等待 VPN 連線或重試。",
     "已启用共享，正在等待 VPN 连接或重试。",
     "공유가 켜져 있습니다. VPN 연결 또는 재시도를 기다리는 중입니다.",
     "共有は有効です。VPN 接続または再試行を待っています。"},
    {"allow_lan_status_off", "Sharing is off", "分享已關閉", "共享已关闭", "공유 꺼짐",
     "共有はオフです"},

    // Page header, availability notes and the interface choice.
    {"allow_lan_title", "Network sharing", "網路分享", "网络共享", "네트워크 공유",
     "ネットワーク共有"},
    {"allow_lan_intro",
     "Share this device’s Zorv VPN with devices on the same local network that support proxy "
     "settings.",
     "將此裝置的 Zorv VPN 分享給同一區域網路中支援代理設定的裝置。",
     "将此设备的 Zorv VPN 共享给同一局域网中支持代理设置的设备。",
     "이 기기의 Zorv VPN을 같은 로컬 네트워크에서 프록시 설정을 지원하는 기기와 공유합니다.",
     "このデバイスの Zorv VPN を、同じローカルネットワーク上のプロキシ設定に対応したデバイスと"
     "共有します。"},
    {"allow_lan_refresh", "Refresh", "重新整理", "刷新", "새로 고침", "更新"},
    {"allow_lan_tun_pending",
     "TUN sharing is awaiting validation in this version. Switch to proxy mode to use sharing.",
     "此版本的 TUN 分享仍在驗證中。請切換至代理模式以使用分享。",
     "此版本的 TUN 共享仍在验证中。请切换到代理模式以使用共享。",
     "이 버전에서는 TUN 공유가 아직 검증 중입니다. 공유를 사용하려면 프록시 모드로 전환하세요.",
     "このバージョンでは TUN での共有は検証中です。共有を使うにはプロキシモードに切り替えて"
     "ください。"},
    {"allow_lan_unsupported",
     "Sharing is unavailable on this platform or VPN mode.",
     "此平台或 VPN 模式無法使用分享。",
     "此平台或 VPN 模式不支持共享。",
     "이 플랫폼 또는 VPN 모드에서는 공유를 사용할 수 없습니다.",
     "このプラットフォームまたは VPN モードでは共有を利用できません。"},
    {"allow_lan_network", "Network to share", "要分享的網路", "要共享的网络", "공유할 네트워크",
     "共有するネットワーク"},
    {"allow_lan_no_network",
     "No suitable local IPv4 network found. Connect to Wi-Fi, Ethernet, or a supported hotspot.",
     "找不到合適的本機 IPv4 網路。請連線至 Wi-Fi、乙太網路或支援的熱點。",
     "未找到合适的本地 IPv4 网络。请连接到 Wi-Fi、以太网或受支持的热点。",
     "적합한 로컬 IPv4 네트워크를 찾을 수 없습니다. Wi-Fi, 이더넷 또는 지원되는 핫스팟에 연결하세요.",
     "適切なローカル IPv4 ネットワークが見つかりません。Wi-Fi、イーサネット、または対応している"
     "ホットスポットに接続してください。"},

    // Authentication, address and credentials.
    {"allow_lan_auth", "Require username and password", "需要使用者名稱和密碼", "需要用户名和密码",
     "사용자 이름과 비밀번호 요구", "ユーザー名とパスワードを要求"},
    {"allow_lan_auth_note",
     "Off by default. Check that the other device supports proxy authentication.",
     "預設為關閉。請確認其他裝置支援代理驗證。",
     "默认关闭。请确认其他设备支持代理认证。",
     "기본적으로 꺼져 있습니다. 다른 기기가 프록시 인증을 지원하는지 확인하세요.",
     "デフォルトはオフです。相手のデバイスがプロキシ認証に対応しているか確認してください。"},
    {"allow_lan_address", "Proxy address and port", "代理位址與連接埠", "代理地址和端口",
     "프록시 주소 및 포트", "プロキシのアドレスとポート"},
    {"allow_lan_copy", "Copy address", "複製位址", "复制地址", "주소 복사", "アドレスをコピー"},
    {"allow_lan_username", "Username", "使用者名稱", "用户名", "사용자 이름", "ユーザー名"},
    {"allow_lan_show_password", "Show or hide password", "顯示或隱藏密碼", "显示或隐藏密码",
     "비밀번호 표시 또는 숨기기", "パスワードの表示/非表示"},
    {"allow_lan_copy_password", "Copy password", "複製密碼", "复制密码", "비밀번호 복사",
     "パスワードをコピー"},
    {"allow_lan_regenerate", "Generate new password", "產生新密碼", "生成新密码", "새 비밀번호 생성",
     "新しいパスワードを生成"},
    {"allow_lan_regenerate_note",
     "LAN sharing will restart. Enter the new password on your other devices.",
     "區域網路分享將會重新啟動。請在其他裝置上輸入新密碼。",
     "局域网共享将重新启动。请在其他设备上输入新密码。",
     "LAN 공유가 다시 시작됩니다. 다른 기기에 새 비밀번호를 입력하세요.",
     "LAN 共有が再起動します。ほかのデバイスで新しいパスワードを入力してください。"},
    {"allow_lan_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},
    {"allow_lan_enable", "Enable sharing", "啟用分享", "启用共享", "공유 켜기", "共有を有効にする"},

    // How to connect another device, and what sharing covers.
    {"allow_lan_steps_title", "Connect another device", "連線其他裝置", "连接其他设备",
     "다른 기기 연결", "別のデバイスを接続"},
    {"allow_lan_steps",
     "1. Connect both devices to the same local network.\n"
     "2. Connect Zorv to a node and enable sharing.\n"
     "3. In the other device’s proxy settings, enter this IP address, port 12080 and, if enabled, "
     "the username and password.\n"
     "4. Test with a service that supports proxies.",
     "1. 將兩部裝置連線至同一個區域網路。\n"
     "2. 在 Zorv 中連線至節點並啟用分享。\n"
     "3. 在其他裝置的代理設定中，輸入此 IP 位址、連接埠 12080，以及已啟用的使用者名稱和密碼。\n"
     "4. 使用支援代理的服務進行測試。",
     "1. 将两台设备连接到同一个局域网。\n"
     "2. 在 Zorv 中连接到节点并启用共享。\n"
     "3. 在其他设备的代理设置中，输入此 IP 地址、端口 12080，以及已启用的用户名和密码。\n"
     "4. 使用支持代理的服务进行测试。",
     "1. 두 기기를 같은 로컬 네트워크에 연결합니다.\n"
     "2. Zorv에서 노드에 연결하고 공유를 켭니다.\n"
     "3. 다른 기기의 프록시 설정에 이 IP 주소, 포트 12080, 그리고 사용 중인 경우 사용자 이름과 "
     "비밀번호를 입력합니다.\n"
     "4. 프록시를 지원하는 서비스로 테스트합니다.",
     "1. 両方のデバイスを同じローカルネットワークに接続します。\n"
     "2. Zorv でノードに接続し、共有を有効にします。\n"
     "3. 相手のデバイスのプロキシ設定に、この IP アドレス、ポート 12080、および有効にしている"
     "場合はユーザー名とパスワードを入力します。\n"
     "4. プロキシに対応したサービスで接続をテストします。"},
    {"allow_lan_tcp_note",
     "Only TCP traffic that follows HTTP/SOCKS proxy settings is supported. UDP games, voice, and "
     "apps that ignore proxy settings do not automatically use the VPN.",
     "僅支援遵循 HTTP/SOCKS 代理設定的 TCP 流量。UDP 遊戲、語音，以及忽略代理設定的應用程式"
     "不會自動使用 VPN。",
     "仅支持遵循 HTTP/SOCKS 代理设置的 TCP 流量。UDP 游戏、语音以及忽略代理设置的应用不会自动"
     "使用 VPN。",
     "HTTP/SOCKS 프록시 설정을 따르는 TCP 트래픽만 지원됩니다. UDP 게임, 음성 통화 및 프록시 "
     "설정을 무시하는 앱은 VPN을 자동으로 사용하지 않습니다.",
     "対応しているのは、HTTP/SOCKS プロキシ設定に従う TCP 通信のみです。UDP を使うゲームや"
     "音声通話、プロキシ設定を無視するアプリは自動的には VPN を使用しません。"},
    {"allow_lan_session_note",
     "Sharing survives VPN reconnections while this app stays running on the same LAN. Enable it "
     "again after restarting the app, changing LANs, or changing accounts.",
     "只要此應用程式持續在同一區域網路中執行，VPN 重新連線後分享仍會保留。重新啟動應用程式、"
     "變更區域網路或切換帳戶後，請再次啟用。",
     "只要此应用在同一局域网中保持运行，VPN 重新连接后共享仍会保留。重新启动应用、更换局域网或"
     "切换账户后，请重新启用。",
     "이 앱이 같은 LAN에서 계속 실행 중이면 VPN이 다시 연결되어도 공유가 유지됩니다. 앱을 다시 "
     "시작하거나 LAN 또는 계정을 변경한 후에는 공유를 다시 켜세요.",
     "このアプリが同じ LAN で実行中であれば、VPN が再接続されても共有は維持されます。アプリの"
     "再起動、LAN の変更、アカウントの切り替えの後は、もう一度有効にしてください。"},
    {"allow_lan_firewall_note",
     "A listening proxy does not prove other devices can connect. Check the host firewall, "
     "Windows private network profile, and router client isolation.",
     "代理正在監聽並不代表其他裝置一定能連線。請檢查主機防火牆、Windows "
     "私人網路設定檔，以及路由器的用戶端隔離設定。",
     "代理正在监听并不代表其他设备一定能连接。请检查主机防火墙、Windows "
     "专用网络配置文件以及路由器的客户端隔离设置。",
     "프록시가 수신 대기 중이라고 해서 다른 기기가 반드시 연결할 수 있는 것은 아닙니다. 호스트 "
     "방화벽, Windows 개인 네트워크 프로필, 라우터의 클라이언트 격리 설정을 확인하세요.",
     "プロキシが待ち受け中でも、ほかのデバイスから接続できるとは限りません。ホストの"
     "ファイアウォール、Windows のプライベートネットワークプロファイル、ルーターのクライアント"
     "分離設定を確認してください。"},

    // Firewall rule for the sharing port.
    {"allow_lan_firewall_unknown",
     "Firewall rule status is unknown.",
     "防火牆規則狀態不明。",
     "防火墙规则状态未知。",
     "방화벽 규칙 상태를 알 수 없습니다.",
     "ファイアウォールルールの状態が不明です。"},
    {"allow_lan_firewall_installed",
     "Firewall rule added. Devices on this network can reach the sharing port.",
     "已新增防火牆規則，此網路上的裝置可以連到分享連接埠。",
     "已添加防火墙规则，此网络中的设备可以访问共享端口。",
     "방화벽 규칙이 추가되었습니다. 이 네트워크의 기기가 공유 포트에 접속할 수 있습니다.",
     "ファイアウォールルールを追加しました。このネットワーク上のデバイスは共有ポートに接続できます。"},
    {"allow_lan_firewall_notInstalled",
     "No firewall rule for sharing. The firewall may block other devices.",
     "尚未新增分享用的防火牆規則，防火牆可能會封鎖其他裝置。",
     "尚未添加共享所需的防火墙规则，防火墙可能会阻止其他设备。",
     "공유용 방화벽 규칙이 없습니다. 방화벽이 다른 기기를 차단할 수 있습니다.",
     "共有用のファイアウォールルールがありません。ファイアウォールがほかのデバイスをブロックする"
     "場合があります。"},
    {"allow_lan_firewall_cancelled",
     "The firewall change was cancelled.",
     "已取消防火牆變更。",
     "已取消防火墙更改。",
     "방화벽 변경이 취소되었습니다.",
     "ファイアウォールの変更はキャンセルされました。"},
    {"allow_lan_firewall_failed",
     "The firewall rule could not be changed. Try again.",
     "無法變更防火牆規則，請再試一次。",
     "无法更改防火墙规则，请重试。",
     "방화벽 규칙을 변경할 수 없습니다. 다시 시도하세요.",
     "ファイアウォールルールを変更できませんでした。もう一度お試しください。"},
    {"allow_lan_firewall_policyBlocked",
     "A system policy blocks firewall changes. Ask your administrator to allow the sharing port.",
     "系統原則禁止變更防火牆。請聯絡系統管理員允許分享連接埠。",
     "系统策略禁止更改防火墙。请联系管理员允许共享端口。",
     "시스템 정책이 방화벽 변경을 차단하고 있습니다. 관리자에게 공유 포트를 허용해 달라고 요청하세요.",
     "システムポリシーによりファイアウォールの変更がブロックされています。管理者に共有ポートの"
     "許可を依頼してください。"},
    {"allow_lan_firewall_install", "Add firewall rule", "新增防火牆規則", "添加防火墙规则",
     "방화벽 규칙 추가", "ファイアウォールルールを追加"},
    {"allow_lan_firewall_remove", "Remove firewall rule", "移除防火牆規則", "移除防火墙规则",
     "방화벽 규칙 제거", "ファイアウォールルールを削除"},

    // Confirmation before enabling, and the copy message.
    {"allow_lan_confirm",
     "Devices on this subnet that can reach this address can use your VPN node and plan data. "
     "Enable only on a trusted network. No password is required when authentication is off.",
     "此子網路中能連到此位址的裝置，都可以使用你的 VPN 節點和方案流量。請只在信任的網路上啟用。"
     "關閉驗證時不需要密碼。",
     "此子网中能访问此地址的设备都可以使用你的 VPN 节点和套餐流量。请仅在可信网络中启用。"
     "关闭认证时无需密码。",
     "이 서브넷에서 이 주소에 접근할 수 있는 기기는 내 VPN 노드와 요금제 데이터를 사용할 수 "
     "있습니다. 신뢰할 수 있는 네트워크에서만 켜세요. 인증이 꺼져 있으면 비밀번호가 필요하지 "
     "않습니다.",
     "このサブネット上でこのアドレスにアクセスできるデバイスは、あなたの VPN "
     "ノードとプランのデータ通信量を利用できます。信頼できるネットワークでのみ有効にしてください。"
     "認証がオフの場合、パスワードは不要です。"},
    // Said first in the confirmation when sharing would start without a password.
    {"allow_lan_confirm_open",
     "Username and password are off: any device on this subnet can use your VPN node and plan "
     "data through this sharing without a password. To limit who can connect, turn on “Require "
     "username and password” first.",
     "使用者名稱和密碼目前為關閉：此子網路中的任何裝置都不需要密碼，就能透過此分享使用你的 VPN "
     "節點和方案流量。若要限制可連線的裝置，請先開啟「需要使用者名稱和密碼」。",
     "用户名和密码目前为关闭：此子网中的任何设备无需密码，即可通过此共享使用你的 VPN "
     "节点和套餐流量。如需限制可连接的设备，请先开启“需要用户名和密码”。",
     "사용자 이름과 비밀번호가 꺼져 있습니다. 이 서브넷의 모든 기기가 비밀번호 없이 이 공유를 통해 "
     "내 VPN 노드와 요금제 데이터를 사용할 수 있습니다. 연결할 수 있는 기기를 제한하려면 먼저 "
     "‘사용자 이름과 비밀번호 요구’를 켜세요.",
     "ユーザー名とパスワードはオフです。このサブネット上のすべてのデバイスが、パスワードなしでこの共有を"
     "通じてあなたの VPN ノードとプランのデータ通信量を利用できます。接続できるデバイスを制限するには、"
     "先に「ユーザー名とパスワードを要求」をオンにしてください。"},
    {"allow_lan_copied", "Copied", "已複製", "已复制", "복사됨", "コピーしました"},

    // Error notes, by error code.
    {"allow_lan_error_androidLocalNetworkPermissionRequired",
     "Local network permission is required. Allow Zorv VPN to access the local network in System "
     "Settings, then turn sharing on again.",
     "需要區域網路權限。請在「系統設定」中允許 Zorv VPN 存取區域網路，然後再次開啟分享。",
     "需要本地网络权限。请在“系统设置”中允许 Zorv VPN 访问本地网络，然后重新开启共享。",
     "로컬 네트워크 권한이 필요합니다. 시스템 설정에서 Zorv VPN의 로컬 네트워크 접근을 허용한 후 "
     "공유를 다시 켜세요.",
     "ローカルネットワークへのアクセス許可が必要です。「システム設定」で Zorv VPN "
     "にローカルネットワークへのアクセスを許可してから、もう一度共有をオンにしてください。"},
    {"allow_lan_error_hostOwnerUnavailable",
     "The account for this VPN connection could not be verified. Sharing can start with your next "
     "VPN connection.",
     "無法驗證此 VPN 連線所屬的帳戶。分享可在下次 VPN 連線時啟動。",
     "无法验证此 VPN 连接所属的账户。共享可在下次 VPN 连接时启动。",
     "이 VPN 연결의 계정을 확인할 수 없습니다. 다음 VPN 연결 시 공유를 시작할 수 있습니다.",
     "この VPN 接続のアカウントを確認できませんでした。次回の VPN 接続時に共有を開始できます。"},
    {"allow_lan_error_generic",
     "Sharing is unavailable. Check your VPN and network, then try again.",
     "目前無法使用分享。請檢查 VPN 和網路，然後再試一次。",
     "共享暂不可用。请检查 VPN 和网络，然后重试。",
     "공유를 사용할 수 없습니다. VPN과 네트워크를 확인한 후 다시 시도하세요.",
     "共有を利用できません。VPN とネットワークを確認してから、もう一度お試しください。"},
    {"allow_lan_error_networkChanged",
     "The LAN changed and sharing was revoked. Select a network and enable it again.",
     "區域網路已變更，分享已撤銷。請選擇網路並重新啟用。",
     "局域网已变更，共享已撤销。请选择网络并重新启用。",
     "LAN이 변경되어 공유가 취소되었습니다. 네트워크를 선택하고 다시 켜세요.",
     "LAN が変わったため共有は取り消されました。ネットワークを選択して、もう一度有効にしてください。"},
    {"allow_lan_error_accountChanged",
     "Your account changed. Enable sharing again.",
     "你的帳戶已變更。請重新啟用分享。",
     "你的账户已变更。请重新启用共享。",
     "계정이 변경되었습니다. 공유를 다시 켜세요.",
     "アカウントが変更されました。もう一度共有を有効にしてください。"},
    {"allow_lan_error_sessionRevoked", "Sharing is off.", "分享已關閉。", "共享已关闭。",
     "공유가 꺼졌습니다.", "共有はオフです。"},
    {"allow_lan_error_stopFailed",
     "Unable to confirm sharing has stopped. Check the VPN status.",
     "無法確認分享是否已停止。請檢查 VPN 狀態。",
     "无法确认共享是否已停止。请检查 VPN 状态。",
     "공유가 중지되었는지 확인할 수 없습니다. VPN 상태를 확인하세요.",
     "共有が停止したことを確認できません。VPN の状態を確認してください。"},
    {"allow_lan_error_lanListenerBindFailed",
     "The sharing port could not start; the host VPN can still be used. Resolve the port conflict "
     "and retry.",
     "無法啟動分享連接埠，但本機 VPN 仍可正常使用。請解決連接埠衝突後再試一次。",
     "共享端口无法启动，但本机 VPN 仍可正常使用。请解决端口冲突后重试。",
     "공유 포트를 시작할 수 없지만 이 기기의 VPN은 계속 사용할 수 있습니다. 포트 충돌을 해결한 후 "
     "다시 시도하세요.",
     "共有ポートを開始できませんでしたが、このデバイスの VPN "
     "は引き続き使用できます。ポートの競合を解消してから再試行してください。"},
    {"allow_lan_error_credentialStorageFailed",
     "The password could not be stored securely. Sharing was not enabled.",
     "無法安全地儲存密碼，分享未啟用。",
     "无法安全地存储密码，共享未启用。",
     "비밀번호를 안전하게 저장할 수 없어 공유를 켜지 않았습니다.",
     "パスワードを安全に保存できなかったため、共有は有効になっていません。"},
    {"allow_lan_error_selectNetwork",
     "Sign in and select a suitable network first.",
     "請先登入並選擇合適的網路。",
     "请先登录并选择合适的网络。",
     "먼저 로그인하고 적합한 네트워크를 선택하세요.",
     "先にログインして、適切なネットワークを選択してください。"},
    {"allow_lan_error_unavailable",
     "Sharing status is unavailable. Try again shortly.",
     "目前無法取得分享狀態，請稍後再試。",
     "暂时无法获取共享状态，请稍后重试。",
     "공유 상태를 확인할 수 없습니다. 잠시 후 다시 시도하세요.",
     "共有の状態を取得できません。しばらくしてからもう一度お試しください。"},
};

}  // namespace

// The view takes its length from the array, so a new row is included without touching a count. It
// points straight at kRows, which has static storage, so it stays valid for the whole run and
// callers have nothing to free. Rows are grouped by purpose and not sorted by key, which rules out
// a binary search over this view. Matching has to use the full key: allow_lan_firewall_install
// labels a button while allow_lan_firewall_installed reports a state, and a prefix match would
// confuse them.
std::span<const TextRow> lanSharingTexts() { return kRows; }

}  // namespace zorv::l10n
