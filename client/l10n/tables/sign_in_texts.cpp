/*
 * Keeps the interface texts for signing in, sign-in and catalog failures, the offline notice, the
 * welcome screen, the data-use disclosure and the keychain notice in a constant table, and hands
 * that table out as a read-only view. A row sets one key beside its English, Traditional Chinese,
 * Simplified Chinese, Korean and Japanese text, in the member order of TextRow. The one function
 * returns a span over the array, so callers read the rows in place. Nothing is built or changed at
 * run time, and no other call has to come first. Some texts hold line breaks, but none holds a
 * placeholder to fill in.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// The values are positional, so a text in the wrong place shows up in the wrong language.
// Neighbouring literals join into one text: in offline_dialog_body the space after "we'll" must
// stay inside its piece, or the text reads "we'llrefresh". A comma lost between two languages
// joins them too, moves the later ones a column forward and leaves jaJP null, which still
// compiles. The five disclosure_body texts share three paragraphs and the figure of 90 days, and
// an edit to one column does not reach the others. login and welcome_login are separate rows with
// equal texts, so they also change separately.
constexpr TextRow kRows[] = {
    // Login screen.
    {"email", "Email", "電子郵件", "邮箱", "이메일", "メールアドレス"},
    {"password", "Password", "密碼", "密码", "비밀번호", "パスワード"},
    {"login", "Log In", "登入", "登录", "로그인", "ログイン"},
    {"login_title", "Welcome Back", "歡迎回來", "欢迎回来", "다시 오신 것을 환영합니다",
     "おかえりなさい"},
    {"login_subtitle", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN", "Zorv VPN"},

    // Sign-in and catalog failure codes.
    {"err_wrong_password", "Incorrect email or password", "電子郵件或密碼不正確",
     "邮箱或密码错误", "이메일 또는 비밀번호가 올바르지 않습니다",
     "メールアドレスまたはパスワードが正しくありません"},
    {"err_no_account", "Account not found", "找不到此帳號", "账号不存在",
     "계정을 찾을 수 없습니다", "アカウントが見つかりません"},
    {"err_not_verified", "Please verify your email first", "請先驗證您的電子郵件",
     "请先验证您的邮箱", "먼저 이메일 인증을 완료해 주세요",
     "先にメールアドレスの認証を完了してください"},
    {"err_contact_support", "Account issue — please contact support", "帳號異常，請聯絡客服",
     "账号异常，请联系客服", "계정에 문제가 있습니다. 고객 지원에 문의해 주세요",
     "アカウントに問題があります。サポートにお問い合わせください"},
    {"err_generic", "Something went wrong. Please try again.", "發生錯誤，請再試一次。",
     "出错了，请重试。", "문제가 발생했습니다. 다시 시도해 주세요.",
     "エラーが発生しました。もう一度お試しください。"},
    {"err_using_cache", "Network unavailable, using cached data.",
     "網路無法使用，正在使用快取資料。", "网络不可用，正在使用缓存数据。",
     "네트워크를 사용할 수 없어 캐시된 데이터를 사용합니다.",
     "ネットワークに接続できないため、キャッシュされたデータを使用しています。"},

    // Offline notice after a restore without the server.
    {"offline_dialog_title", "You're offline", "您目前處於離線狀態", "您当前处于离线状态",
     "오프라인 상태입니다", "オフラインです"},
    {"offline_dialog_body",
     "We couldn't reach the server. You'll continue with your last-synced data, and we'll "
     "refresh it automatically when the connection is restored.",
     "無法連線至伺服器。您將繼續使用上次同步的資料，連線恢復後會自動更新。",
     "无法连接到服务器。您将继续使用上次同步的数据，连接恢复后会自动刷新。",
     "서버에 연결할 수 없습니다. 마지막으로 동기화된 데이터로 계속 이용하며, 연결이 복구되면 "
     "자동으로 새로 고칩니다.",
     "サーバーに接続できませんでした。前回同期したデータで引き続きご利用いただけます。"
     "接続が回復すると自動的に更新されます。"},
    {"offline_dialog_ok", "OK", "確定", "确定", "확인", "OK"},

    // Welcome screen.
    {"welcome_title", "Secure browsing\nstarts here", "安全瀏覽\n從這裡開始", "安全浏览\n从这里开始",
     "안전한 브라우징,\n여기서 시작하세요", "安全なブラウジングは\nここから"},
    {"welcome_subtitle", "Protect your privacy and secure your connection in seconds.",
     "只需幾秒，即可保護您的隱私並確保連線安全。", "只需几秒，即可保护您的隐私并保障连接安全。",
     "몇 초 만에 개인정보를 보호하고 연결을 안전하게 지키세요.",
     "数秒でプライバシーを守り、接続を安全にします。"},
    {"welcome_signup", "Sign Up", "註冊", "注册", "가입하기", "新規登録"},
    {"welcome_login", "Log In", "登入", "登录", "로그인", "ログイン"},
    {"welcome_privacy", "Subscription and privacy info", "訂閱與隱私權資訊", "订阅与隐私信息",
     "구독 및 개인정보 안내", "サブスクリプションとプライバシーについて"},
    {"welcome_signup_hint_velmarsh", "New to Kalo VPN? Sign up on our website.",
     "第一次使用卡洛 VPN？請前往官網註冊。", "初次使用卡洛 VPN？请前往官网注册。",
     "Kalo VPN이 처음이신가요? 웹사이트에서 가입하세요.",
     "Kalo VPN を初めてご利用ですか？ウェブサイトで登録してください。"},
    {"welcome_signup_hint_zorvvpn", "New to Zorv VPN? Sign up on our website.",
     "第一次使用 Zorv VPN？請前往官網註冊。", "初次使用 Zorv VPN？请前往官网注册。",
     "Zorv VPN이 처음이신가요? 웹사이트에서 가입하세요.",
     "Zorv VPN を初めてご利用ですか？ウェブサイトで登録してください。"},

    // Data-use disclosure. The tunnel of this client is the macOS system VPN service or the
    // system proxy, so that is what the first paragraph names.
    {"disclosure_title", "Data Use Disclosure", "資料使用聲明", "数据使用声明", "데이터 사용 고지",
     "データ利用に関する説明"},
    {"disclosure_body",
     "Zorv VPN routes your device's traffic through an encrypted tunnel using the macOS system "
     "VPN service or the system proxy settings, protecting your connection on public and "
     "untrusted networks.\n\n"
     "To provide and maintain the service, Zorv VPN collects limited account and technical "
     "data: your email address, account ID, subscription status, app version, server load and "
     "connection status. We use this data to sign you in, manage your subscription, keep the "
     "servers running smoothly and troubleshoot connection problems.\n\n"
     "Zorv VPN never collects your browsing content, full URLs or traffic payloads. Limited "
     "connection metadata (a pseudonymous user identifier, IP address and domain-level "
     "connection records) is generally kept for up to 90 days. For details, see our Privacy "
     "Policy.",
     "Zorv VPN 透過 macOS 的系統 VPN 服務或系統代理設定，將您裝置的網路流量經由加密通道傳送，"
     "在公共或不受信任的網路上保護您的連線。\n\n"
     "為了提供及維護服務，Zorv VPN 會收集有限的帳號與技術資料：電子郵件地址、帳號 ID、"
     "訂閱狀態、應用程式版本、伺服器負載及連線狀態。這些資料用於登入、管理訂閱、"
     "維持伺服器穩定運作以及排除連線問題。\n\n"
     "Zorv VPN 絕不收集您的瀏覽內容、完整網址或流量內容。有限的連線中繼資料"
     "（假名化的使用者識別碼、IP 位址及網域層級的連線紀錄）一般最多保留 90 天。"
     "詳情請參閱我們的隱私權政策。",
     "Zorv VPN 通过 macOS 的系统 VPN 服务或系统代理设置，将您设备的网络流量经由加密隧道传输，"
     "在公共或不受信任的网络上保护您的连接。\n\n"
     "为了提供和维护服务，Zorv VPN 会收集有限的账号和技术数据：邮箱地址、账号 ID、"
     "订阅状态、应用版本、服务器负载及连接状态。这些数据用于登录、管理订阅、"
     "保障服务器稳定运行以及排查连接问题。\n\n"
     "Zorv VPN 绝不收集您的浏览内容、完整网址或流量内容。有限的连接元数据"
     "（假名化的用户标识符、IP 地址及域名级别的连接记录）一般最多保留 90 天。"
     "详情请参阅我们的隐私政策。",
     "Zorv VPN은 macOS의 시스템 VPN 서비스 또는 시스템 프록시 설정을 사용해 기기의 트래픽을 "
     "암호화된 터널로 전송하여, 공용 네트워크나 신뢰할 수 없는 네트워크에서도 연결을 "
     "보호합니다.\n\n"
     "서비스 제공 및 유지를 위해 Zorv VPN은 이메일 주소, 계정 ID, 구독 상태, 앱 버전, "
     "서버 부하 및 연결 상태 등 제한된 계정 및 기술 데이터를 수집합니다. 이 데이터는 로그인, "
     "구독 관리, 서버의 안정적인 운영 및 연결 문제 해결에 사용됩니다.\n\n"
     "Zorv VPN은 브라우징 내용, 전체 URL 또는 트래픽 내용을 절대 수집하지 않습니다. 제한된 "
     "연결 메타데이터(가명 처리된 사용자 식별자, IP 주소, 도메인 수준의 연결 기록)는 "
     "일반적으로 최대 90일간 보관됩니다. 자세한 내용은 개인정보 처리방침을 참고하세요.",
     "Zorv VPN は macOS のシステム VPN サービスまたはシステムプロキシ設定を使用して、"
     "デバイスの通信を暗号化されたトンネル経由で送信し、公共のネットワークや信頼できない"
     "ネットワークでも接続を保護します。\n\n"
     "サービスの提供と維持のため、Zorv VPN はメールアドレス、アカウント ID、"
     "サブスクリプションの状態、アプリのバージョン、サーバーの負荷、接続状態といった限られた"
     "アカウント情報と技術データを収集します。これらのデータは、ログイン、サブスクリプションの"
     "管理、サーバーの安定運用、接続トラブルの解決に使用されます。\n\n"
     "Zorv VPN が閲覧内容、完全な URL、通信内容を収集することはありません。限られた接続"
     "メタデータ（仮名化されたユーザー識別子、IP アドレス、ドメイン単位の接続記録）は通常、"
     "最大 90 日間保持されます。詳しくはプライバシーポリシーをご覧ください。"},
    {"disclosure_agree", "I understand and agree to the data collection and use described above.",
     "我已了解並同意上述的資料收集與使用方式。", "我已了解并同意上述数据收集与使用方式。",
     "위에 설명된 데이터 수집 및 사용에 대해 이해했으며 이에 동의합니다.",
     "上記のデータの収集と利用について理解し、同意します。"},
    {"disclosure_privacy_link", "Privacy Policy", "隱私權政策", "隐私政策", "개인정보 처리방침",
     "プライバシーポリシー"},
    {"disclosure_continue", "Continue", "繼續", "继续", "계속", "続ける"},

    // One-time notice before macOS asks to let the client use the keychain.
    {"keychain_title", "Verification Required to Save VPN Settings", "需要驗證才能儲存 VPN 設定",
     "需要验证才能保存 VPN 设置", "VPN 설정을 저장하려면 인증이 필요합니다",
     "VPN 設定の保存には認証が必要です"},
    {"keychain_body",
     "Zorv VPN stores your VPN account and connection settings using the macOS system security "
     "features. macOS may ask you to verify next.\n\n"
     "We recommend choosing \"Always Allow\" so that you are not asked for your password every "
     "time.",
     "Zorv VPN 會使用 macOS 的系統安全功能儲存您的 VPN 帳號與連線設定。接下來 macOS "
     "可能會要求您進行驗證。\n\n"
     "建議選擇「永遠允許」，之後就不必每次都輸入密碼。",
     "Zorv VPN 会使用 macOS 的系统安全功能保存您的 VPN 账号和连接设置。接下来 macOS "
     "可能会要求您进行验证。\n\n"
     "建议选择“始终允许”，以后就无需每次都输入密码。",
     "Zorv VPN은 macOS 시스템 보안 기능을 사용해 VPN 계정과 연결 설정을 저장합니다. 곧 "
     "macOS에서 인증을 요청할 수 있습니다.\n\n"
     "매번 비밀번호를 입력하지 않도록 '항상 허용'을 선택하는 것을 권장합니다.",
     "Zorv VPN は macOS のシステムセキュリティ機能を使用して、VPN アカウントと接続設定を"
     "保存します。このあと macOS から認証を求められる場合があります。\n\n"
     "毎回パスワードを入力しなくて済むよう、「常に許可」を選択することをおすすめします。"},
    {"keychain_continue", "Continue", "繼續", "继续", "계속", "続ける"},
};

}  // namespace

// The span takes its length from the array type, so a new row needs no count to be updated. It
// points into static storage, which makes it valid for the whole run of the program, and copying
// the span copies no text. Because the array is a compile-time constant, the call also works while
// other files are still initialising their globals. The rows come back in source order, which is
// by screen and not sorted by key, so a binary search over them would miss keys.
std::span<const TextRow> signInTexts() { return kRows; }

}  // namespace zorv::l10n
