/*
 * Supplies the constant texts of the update check, from the progress line to the download dialog,
 * as a view of rows that are read in place.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// update_available and update_dialog_body carry {version} once in each language, at a different
// position in the sentence, so it has to be replaced by name. With 2.1.0 the English title reads
// "Version 2.1.0 available". A translation that drops the placeholder loses the number.
constexpr TextRow kRows[] = {
    {"checking_update", "Checking for updates…", "正在檢查更新…", "正在检查更新…",
     "업데이트 확인 중…", "アップデートを確認中…"},
    {"check_for_updates", "Check for Updates", "檢查更新", "检查更新", "업데이트 확인",
     "アップデートを確認"},
    {"update_available", "Version {version} available", "版本 {version} 現已推出",
     "版本 {version} 现已推出", "버전 {version} 사용 가능", "バージョン {version} が利用可能"},
    {"update_dialog_title", "Update Available", "有可用的更新", "有可用更新", "업데이트 가능",
     "アップデートがあります"},
    {"update_dialog_body",
     "Zorv VPN {version} is now available. We recommend downloading the update for the best "
     "experience.",
     "Zorv VPN {version} 現已推出。建議您下載更新，以獲得最佳使用體驗。",
     "Zorv VPN {version} 现已推出。建议下载更新，以获得最佳使用体验。",
     "Zorv VPN {version} 버전이 출시되었습니다. 최상의 사용 환경을 위해 업데이트를 다운로드하시기 "
     "바랍니다.",
     "Zorv VPN {version} が利用可能になりました。快適にご利用いただくため、アップデートのダウンロードを"
     "おすすめします。"},
    {"update_download", "Download", "下載", "下载", "다운로드", "ダウンロード"},
    {"update_later", "Later", "稍後", "稍后", "나중에", "後で"},
    {"up_to_date", "Up to date", "已是最新版本", "已是最新版本", "최신 버전입니다", "最新バージョンです"},
    {"up_to_date_body", "You are using the latest version of Zorv VPN.",
     "您正在使用最新版本的 Zorv VPN。", "您正在使用最新版本的 Zorv VPN。",
     "최신 버전의 Zorv VPN을 사용 중입니다.", "最新バージョンの Zorv VPN をご利用中です。"},
};

}  // namespace

std::span<const TextRow> updateTexts() { return kRows; }

}  // namespace zorv::l10n
