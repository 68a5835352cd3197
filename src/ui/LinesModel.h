#pragma once

#include "recording/SpokenLine.h"

#include <QAbstractListModel>

#include <vector>

namespace nuvra {

// The lines of a transcript as rows. A new list changes only the rows that differ, so a transcript that
// grows at its end costs the new rows, not the whole list.
class LinesModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // the speaker
        ElapsedRole,                 // formatElapsed(start)
        TextRole,                    // what was said: the selectable, copyable part of a row
        LiveRole,                    // provisional
        IdRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Display and accessible text: "speaker, time: text", what a screen reader reads for the row.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setLines(const std::vector<SpokenLine> &lines);
    const std::vector<SpokenLine> &lines() const { return m_lines; }

private:
    std::vector<SpokenLine> m_lines;
};

} // namespace nuvra
