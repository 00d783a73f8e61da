#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "platform/providers/async_value.h"

namespace zorv::vpn {

// What the shortcut settings page derives from the shortcut state; pure, tested as tables.

// "loading" while the state loads, "unavailable" when it failed or is not supported, "slots"
// otherwise.
QString shortcutPageBody(const providers::AsyncValue<ZorvShortcutState>& value);
// The help button shows only for a supported state.
bool shortcutPageShowsHelp(const providers::AsyncValue<ZorvShortcutState>& value);

// A record counts as a live assignment when it exists and is not tombstoned.
bool isLiveShortcutSlot(const ZorvShortcutSlot* record);
// "Shortcut 2".
QString shortcutSlotTitle(const QString& language, std::int64_t slot);
// The card's subtitle for a slot's record (none or tombstoned: not configured).
QString shortcutSlotSubtitle(const QString& language, const ZorvShortcutSlot* record);
// "assets/icon/zorv_control_shortcut_<n>.svg".
QString shortcutSlotIcon(std::int64_t slot);

// The nodes a slot may be given: the authoritative list while it is known fresh, else none.
std::vector<subscription::ProxyNodePtr> shortcutCandidateNodes(const ZorvShortcutState& state);

// What choosing `nodeKey` for `slot` asks first.
struct ShortcutChoiceQuestion {
    enum class Kind { none, move, replace };
    Kind kind = Kind::none;
    // The live slot that holds the node now (the move source), when there is one.
    std::optional<std::int64_t> from;
};
ShortcutChoiceQuestion shortcutChoiceQuestion(const ZorvShortcutState& state,
                                              const QString& nodeKey, std::int64_t slot);

}  // namespace zorv::vpn
