/*
 * Supplies the five-language texts of a dialog that resets used traffic in exchange for
 * subscription days, from the before and after comparison to the result message, and returns them
 * through resetTrafficTexts() as templates whose placeholders are still unfilled.
 */
#include "client/l10n/tables/text_rows.h"

namespace zorv::l10n {
namespace {

// {days} means two different amounts: the days left in reset_traffic_plan_days, but the days taken
// away in reset_traffic_warning. With {plan} as Basic and {days} as 40, the first reads "Basic —
// 40 days left". Placeholder names must stay identical in each language, though their position may
// move.
constexpr TextRow kRows[] = {
    {"reset_traffic_button", "Reset Traffic Now", "立即重設流量", "立即重置流量", "지금 트래픽 초기화",
     "今すぐ通信量をリセット"},
    {"reset_traffic_heading", "Reset Traffic", "重設流量", "重置流量", "트래픽 초기화",
     "通信量のリセット"},
    {"reset_traffic_before", "Before reset", "重設前", "重置前", "초기화 전", "リセット前"},
    {"reset_traffic_after", "After reset", "重設後", "重置后", "초기화 후", "リセット後"},
    {"reset_traffic_plan_days", "{plan} — {days} days left", "{plan} — 剩餘 {days} 天",
     "{plan} — 剩余 {days} 天", "{plan} — {days}일 남음", "{plan} — 残り {days} 日"},
    {"reset_traffic_warning", "Resetting traffic deducts {days} days from your subscription.",
     "重設流量將從您的訂閱扣除 {days} 天。", "重置流量将从您的订阅中扣除 {days} 天。",
     "트래픽을 초기화하면 구독 기간에서 {days}일이 차감됩니다.",
     "通信量をリセットすると、サブスクリプションの期間から {days} 日が差し引かれます。"},
    {"reset_traffic_new_expire", "New expiry: {date}", "新到期日：{date}", "新到期时间：{date}",
     "새 만료일: {date}", "新しい有効期限：{date}"},
    {"reset_traffic_cancel", "Cancel", "取消", "取消", "취소", "キャンセル"},
    {"reset_traffic_confirm", "Confirm Reset", "確認重設", "确认重置", "초기화 확인",
     "リセットを確定"},
    {"reset_traffic_confirming", "Resetting…", "正在重設…", "正在重置…", "초기화 중…",
     "リセット中…"},
    {"reset_traffic_unavailable", "Traffic can only be reset after 90% usage.",
     "流量使用達 90% 後才能重設。", "流量使用达到 90% 后才能重置。",
     "트래픽을 90% 이상 사용한 후에만 초기화할 수 있습니다.",
     "通信量は 90% 以上使用した後にのみリセットできます。"},
    {"reset_traffic_success", "Traffic has been reset.", "流量已重設。", "流量已重置。",
     "트래픽이 초기화되었습니다.", "通信量をリセットしました。"},
    {"reset_traffic_failed", "Reset failed.", "重設失敗。", "重置失败。", "초기화에 실패했습니다.",
     "リセットに失敗しました。"},
    {"reset_traffic_error", "An error occurred.", "發生錯誤。", "发生错误。", "오류가 발생했습니다.",
     "エラーが発生しました。"},
};

}  // namespace

// The 90% in reset_traffic_unavailable is plain text in all five languages. Nothing here enforces
// it, so a change to the real threshold must be repeated in that row.
std::span<const TextRow> resetTrafficTexts() { return kRows; }

}  // namespace zorv::l10n
