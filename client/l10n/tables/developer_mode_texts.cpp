/*
 * Holds the texts of the developer mode page: its switch, the confirmation dialog and the list of
 * experimental features. developerModeTexts() gives the rows to the Tables constructor, which puts
 * them in the main table for S::of to find by key.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// Every row has Korean and Japanese texts, so no language here relies on the English fallback.
// "dev_mode_platforms" must keep {platforms} in each translation: filled with "iOS", the English
// text reads "Platforms: iOS".
constexpr TextRow kRows[] = {
    {"dev_mode_title", "Developer Mode", "開發者模式", "开发者模式", "개발자 모드", "開発者モード"},
    {"dev_mode_switch", "Enable Developer Mode", "啟用開發者模式", "启用开发者模式",
     "개발자 모드 사용", "開発者モードを有効にする"},
    {"dev_mode_intro", "Turns on all features below that are still in testing.",
     "開啟下方所有仍在測試中的功能。", "开启下方所有仍在测试中的功能。",
     "아래에 있는 테스트 중인 기능을 모두 켭니다.", "以下のテスト中の機能をすべてオンにします。"},
    {"dev_mode_confirm_title", "Enable Developer Mode?", "要啟用開發者模式嗎？", "要启用开发者模式吗？",
     "개발자 모드를 사용하시겠습니까?", "開発者モードを有効にしますか？"},
    {"dev_mode_confirm_body",
     "Developer Mode turns on features that are still in testing. They may be unstable, may "
     "look or behave differently, and may change or be removed in later versions. If you run "
     "into problems, you can turn it off here at any time.",
     "開發者模式會開啟仍在測試中的功能。這些功能可能不穩定，外觀或行為可能有所不同，"
     "也可能在日後的版本中變更或移除。如果遇到問題，您隨時可以在這裡關閉。",
     "开发者模式会开启仍在测试中的功能。这些功能可能不稳定，外观或行为可能有所不同，"
     "也可能在以后的版本中更改或移除。如果遇到问题，您可以随时在这里关闭。",
     "개발자 모드는 아직 테스트 중인 기능을 켭니다. 이러한 기능은 불안정하거나 모양이나 "
     "동작이 다를 수 있으며, 이후 버전에서 변경되거나 제거될 수 있습니다. 문제가 발생하면 "
     "언제든지 여기에서 끌 수 있습니다.",
     "開発者モードでは、テスト中の機能がオンになります。これらの機能は動作が不安定だったり、"
     "見た目や動作が異なったりする場合があり、今後のバージョンで変更または削除される可能性が"
     "あります。問題が発生した場合は、いつでもここでオフにできます。"},
    {"dev_mode_features", "Experimental features", "實驗性功能", "实验性功能", "실험적 기능",
     "試験的な機能"},
    {"dev_mode_no_features", "No experimental features available.", "目前沒有可用的實驗性功能。",
     "目前没有可用的实验性功能。", "사용 가능한 실험적 기능이 없습니다.",
     "利用できる試験的な機能はありません。"},
    {"dev_mode_platforms", "Platforms: {platforms}", "平台：{platforms}", "平台：{platforms}",
     "플랫폼: {platforms}", "プラットフォーム：{platforms}"},
};

}  // namespace

// Read while the lookup tables are built; the rows must stay in static storage because the tables
// keep pointers to their texts.
std::span<const TextRow> developerModeTexts() { return kRows; }

}  // namespace zorv::l10n
