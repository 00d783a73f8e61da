#include "client/features/shortcuts/zorv_shortcut_provider.h"

namespace zorv::vpn {

const providers::AsyncNotifierProvider<ZorvShortcutNotifier> zorvShortcutProvider{"zorvShortcut"};

QCoro::Task<ZorvShortcutState> ZorvShortcutNotifier::build(providers::Ref) {
    co_return ZorvShortcutState{};
}

QCoro::Task<ZorvShortcutFreshRestoreResult> ZorvShortcutNotifier::reconcileFresh(
    subscription::NodeList, CurrencyTest, CurrencyTest) {
    co_return ZorvShortcutFreshRestoreResult{};
}

}  // namespace zorv::vpn
