/*
 * Turns the shortcut state into the texts, icons and decisions of the settings page, without
 * keeping any state of its own. The liveness test is the shared rule: subtitles and the choice
 * question both treat a missing record and a tombstoned one as a free slot. The controller asks
 * for the candidates first and, once a node is picked, for the question to put to the user.
 */
#include "client/features/shortcuts/pages/shortcut_settings_view.h"

#include "client/l10n/s.h"

namespace zorv::vpn {

namespace {

QString text(const QString& language, const char* key) {
    return l10n::S::of(language, QString::fromLatin1(key));
}

}  // namespace

QString shortcutPageBody(const providers::AsyncValue<ZorvShortcutState>& value) {
    // Loading is tested first, so it wins even if the value also carries data.
    if (value.isLoading()) return QStringLiteral("loading");
    const ZorvShortcutState* state = value.hasValue() ? value.valueOrNull() : nullptr;
    if (state == nullptr || !state->supported) return QStringLiteral("unavailable");
    return QStringLiteral("slots");
}

bool shortcutPageShowsHelp(const providers::AsyncValue<ZorvShortcutState>& value) {
    return shortcutPageBody(value) == QLatin1String("slots");
}

bool isLiveShortcutSlot(const ZorvShortcutSlot* record) {
    return record != nullptr && record->state != ZorvShortcutSnapshotState::tombstoned;
}

QString shortcutSlotTitle(const QString& language, std::int64_t slot) {
    return text(language, "shortcut_slot") + QLatin1Char(' ') + QString::number(slot);
}

QString shortcutSlotSubtitle(const QString& language, const ZorvShortcutSlot* record) {
    // This also rules out null, so the record can be dereferenced below.
    if (!isLiveShortcutSlot(record)) return text(language, "shortcut_not_configured");
    const QString separator = QStringLiteral(" · ");
    switch (record->state) {
        case ZorvShortcutSnapshotState::ready:
            return record->displayName;
        case ZorvShortcutSnapshotState::preparing:
            return record->displayName + separator + text(language, "shortcut_preparing");
        case ZorvShortcutSnapshotState::unavailable:
            return record->displayName + separator +
                   text(language, record->unavailableReason == QLatin1String("ipv6_disabled")
                                      ? "shortcut_ipv6_disabled"
                                      : "shortcut_node_missing");
        case ZorvShortcutSnapshotState::tombstoned:
            break;
    }
    return text(language, "shortcut_not_configured");
}

QString shortcutSlotIcon(std::int64_t slot) {
    return QStringLiteral("assets/icon/zorv_control_shortcut_%1.svg").arg(slot);
}

std::vector<subscription::ProxyNodePtr> shortcutCandidateNodes(const ZorvShortcutState& state) {
    // An empty result makes tapSlot() show its message instead of the sheet.
    if (!state.catalogKnownFresh) return {};
    return state.nodes();
}

ShortcutChoiceQuestion shortcutChoiceQuestion(const ZorvShortcutState& state,
                                              const QString& nodeKey, std::int64_t slot) {
    ShortcutChoiceQuestion question;
    for (const auto& [number, record] : state.slotsByNumber) {
        // The target slot is skipped, so picking the node it already holds is not a move. With A
        // in slot 1 and B in slot 2, choosing A for slot 2 asks to move from 1, although B is
        // displaced as well.
        if (number != slot && isLiveShortcutSlot(&record) && record.nodeKey == nodeKey) {
            question.kind = ShortcutChoiceQuestion::Kind::move;
            question.from = number;
            return question;
        }
    }
    const ZorvShortcutSlot* current = state.slot(slot);
    // In the same example, C for slot 2 asks to replace, while B for slot 2 asks nothing.
    if (isLiveShortcutSlot(current) && current->nodeKey != nodeKey) {
        question.kind = ShortcutChoiceQuestion::Kind::replace;
    }
    return question;
}

}  // namespace zorv::vpn
