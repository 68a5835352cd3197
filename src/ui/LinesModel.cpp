#include "ui/LinesModel.h"

#include "ui/FormatElapsed.h"

#include <algorithm>

namespace nuvra {

namespace {

// Texts the host handed over before share their data with the model's copies: equal without reading them.
bool sameText(const QString &a, const QString &b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

// SpokenLine's equality, made cheap for the unchanged lines of a long transcript, which are compared at
// every change.
bool sameLine(const SpokenLine &a, const SpokenLine &b)
{
    return a.start == b.start && a.live == b.live && sameText(a.text, b.text) && sameText(a.id, b.id) &&
           sameText(a.name, b.name);
}

std::size_t at(int row)
{
    return static_cast<std::size_t>(row);
}

} // namespace

int LinesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant LinesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const SpokenLine &line = m_lines[at(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QStringLiteral("%1, %2: %3").arg(line.name, formatElapsed(line.start), line.text);
    case NameRole:
        return line.name;
    case ElapsedRole:
        return formatElapsed(line.start);
    case TextRole:
        return line.text;
    case LiveRole:
        return line.live;
    case IdRole:
        return line.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> LinesModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(NameRole, "name");
    names.insert(ElapsedRole, "elapsed");
    names.insert(TextRole, "text");
    names.insert(LiveRole, "live");
    names.insert(IdRole, "lineId");
    return names;
}

void LinesModel::setLines(const std::vector<SpokenLine> &lines)
{
    const int oldCount = rowCount();
    const int newCount = static_cast<int>(lines.size());
    if (newCount < oldCount) {
        beginRemoveRows(QModelIndex(), newCount, oldCount - 1);
        m_lines.resize(at(newCount));
        endRemoveRows();
    }
    int firstChanged = -1;
    int lastChanged = -1;
    for (int i = 0; i < std::min(oldCount, newCount); ++i) {
        if (sameLine(m_lines[at(i)], lines[at(i)]))
            continue;
        m_lines[at(i)] = lines[at(i)];
        if (firstChanged < 0)
            firstChanged = i;
        lastChanged = i;
    }
    if (firstChanged >= 0)
        emit dataChanged(index(firstChanged), index(lastChanged));
    if (newCount > oldCount) {
        beginInsertRows(QModelIndex(), oldCount, newCount - 1);
        m_lines.insert(m_lines.end(), lines.begin() + oldCount, lines.end());
        endInsertRows();
    }
}

} // namespace nuvra
