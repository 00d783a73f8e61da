/*
 * Brings the list model to a new set of rows: a reset if the nodes differ, otherwise moves
 * followed by value changes. update keeps rows_ and identities_ parallel, since a move is found in
 * one and must be made in both. rowCount and data then answer from rows_ alone.
 */
#include "client/features/servers/pages/server_rows_model.h"

#include <algorithm>

namespace zorv::servers {

namespace {

constexpr int kRowRole = Qt::UserRole + 1;

}  // namespace

void ServerRowsModel::update(const QVariantList& rows, const std::vector<const void*>& identities) {
    std::vector<const void*> before = identities_;
    std::vector<const void*> after = identities;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Comparing sorted copies ignores order but still counts duplicates, so a mere reordering
    // doesn't reset.
    if (before != after || rows.size() != static_cast<qsizetype>(identities.size())) {
        beginResetModel();
        rows_ = rows;
        identities_ = identities;
        endResetModel();
        return;
    }

    // The same nodes: bring them into the new order one move at a time.
    for (std::size_t target = 0; target < identities.size(); ++target) {
        if (identities_[target] == identities[target]) continue;
        // The search always succeeds: both lists hold the same identities and agree before
        // `target`. It starts after `target`, so from > to, as beginMoveRows needs for a move
        // upwards.
        const auto found =
            std::find(identities_.begin() + static_cast<std::ptrdiff_t>(target) + 1, identities_.end(),
                      identities[target]);
        const auto from = static_cast<int>(found - identities_.begin());
        const auto to = static_cast<int>(target);
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), to);
        // Takes the entry at `from` to `to` and shifts those between down by one, just as
        // rows_.move does. A B C D becomes D A B C in one move.
        std::rotate(identities_.begin() + to, identities_.begin() + from, identities_.begin() + from + 1);
        rows_.move(from, to);
        endMoveRows();
    }

    // Then the values, one notice per run of changed rows.
    int first = -1;
    // Runs one step past the last row, where `changed` is false, so that a run reaching the end is
    // also announced. Changes in rows 1, 2 and 4 of five give the notices 1 to 2 and 4 to 4.
    for (int row = 0; row <= static_cast<int>(rows_.size()); ++row) {
        const bool changed = row < rows_.size() && rows_[row] != rows[row];
        if (changed) {
            rows_[row] = rows[row];
            if (first < 0) first = row;
            continue;
        }
        if (first >= 0) {
            emit dataChanged(index(first), index(row - 1), {kRowRole});
            first = -1;
        }
    }
}

int ServerRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ServerRowsModel::data(const QModelIndex& index, int role) const {
    if (role != kRowRole || !index.isValid() || index.row() >= rows_.size()) return {};
    return rows_[index.row()];
}

QHash<int, QByteArray> ServerRowsModel::roleNames() const {
    return {{kRowRole, QByteArrayLiteral("entry")}};
}

}  // namespace zorv::servers
