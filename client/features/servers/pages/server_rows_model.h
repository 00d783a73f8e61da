#pragma once

#include <QAbstractListModel>
#include <QVariantList>
#include <vector>

namespace zorv::servers {

// The rows of the server list as a list model with one role, "entry" (a delegate declares it
// as a required property, which follows every change of its row). A new list of rows is applied in place: rows that only changed their
// values are updated, a new order of the same nodes is made of moves, and only a list of other
// nodes resets the model. A latency arrives for every node of a sweep, and a reset per result
// would rebuild every visible tile and throw the list back to its top while the user scrolls.
class ServerRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // `identities` names the node of each row (one entry per row, equal for the same node).
    void update(const QVariantList& rows, const std::vector<const void*>& identities);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QVariantList rows_;
    std::vector<const void*> identities_;
};

}  // namespace zorv::servers
