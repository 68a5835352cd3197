#pragma once

#include "recording/SpokenLine.h"
#include "ui/LinesModel.h"

#include <QListView>

#include <optional>
#include <utility>
#include <vector>

class QAction;

namespace nuvra {

// A scrolling transcript. It keeps the layout of its rows as running offsets, so appending or changing the
// last line measures that line only, and paints only the rows in view. A list view only for what Qt gives
// list views (accessibility of the rows as a list): its own layout is replaced, as it lays out every row again
// on each insertion. It follows the newest line: whenever
// the last line differs from the one before (field by field), the last row is scrolled to the bottom edge —
// but not for the lines it already has when it is first shown.
//
// Words are selected with the mouse in the lines' text (drag across one line or several, double-click for a
// word); rows are selected like list items (a click on a header, Shift/Ctrl+click, arrows, Ctrl+A). Ctrl+C or
// "Copiar" in the context menu copies the selected words, or else the text of the selected rows, one per
// line, without speaker or time.
class LinesView : public QListView
{
    Q_OBJECT

public:
    explicit LinesView(QWidget *parent = nullptr);
    ~LinesView() override;

    void setLines(const std::vector<SpokenLine> &lines);
    const std::vector<SpokenLine> &lines() const { return m_model->lines(); }
    // Shown while there are no lines.
    void setEmptyText(const QString &text);
    const QString &emptyText() const { return m_emptyText; }

    // The selected words (lines joined with line breaks), or else the text of the selected rows in list
    // order.
    QString selectedText() const;
    void copySelection() const;
    // Selects letters: from position fromPos of row fromRow to position toPos of row toRow.
    void selectText(int fromRow, int fromPos, int toRow, int toPos);
    void clearTextSelection();
    bool hasTextSelection() const;
    // The selected letters [start, end) of one row's text, if any.
    std::optional<std::pair<int, int>> selectedTextRange(int row) const;

    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;
    void doItemsLayout() override;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &index) const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    QSize viewportSizeHint() const override;

    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;

private:
    // Measures rows from..end and recomputes their offsets; rows before `from` keep theirs.
    void layoutFrom(int from);
    int rowHeight(int row) const;
    int rowTop(int row) const { return row == 0 ? 0 : m_rowBottoms[static_cast<std::size_t>(row - 1)]; }
    int rowBottom(int row) const { return m_rowBottoms[static_cast<std::size_t>(row)]; }
    int contentHeight() const { return m_rowBottoms.empty() ? 0 : m_rowBottoms.back(); }
    // The row at content height y, clamped to the rows there are; -1 without rows.
    int rowAtContentY(int y) const;
    void scrollToLastLine();
    void updateAccessibleDescription();
    // The row and letter under a viewport point (clamped to the text); none without rows.
    std::optional<std::pair<int, int>> textPositionAt(QPoint point) const;
    bool isOnText(QPoint point) const;

    LinesModel *m_model = nullptr;
    QAction *m_copyAction = nullptr;
    QString m_emptyText;
    std::vector<int> m_rowBottoms; // content y below each row, in row order
    int m_layoutWidth = -1;        // the width m_rowBottoms was measured for
    bool m_shownOnce = false;
    // The selected words: where the press was and where the pointer is (row, letter).
    std::optional<std::pair<int, int>> m_textAnchor;
    std::optional<std::pair<int, int>> m_textCursor;
    bool m_selectingText = false;
};

} // namespace nuvra
