#include "ui/LinesView.h"

#include "ui/LinesDelegate.h"
#include "ui/Style.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace nuvra {

namespace {

constexpr int emptyTextPadding = 4;

std::size_t at(int row)
{
    // row must not be negative: the conversion would turn it into a huge index.
    return static_cast<std::size_t>(row);
}

} // namespace

LinesView::LinesView(QWidget *parent) : QListView(parent), m_model(new LinesModel(this))
{
    setItemDelegate(new LinesDelegate([this](int row) { return selectedTextRange(row); }, this));
    setModel(m_model);
    setSelectionMode(ExtendedSelection);
    setSelectionBehavior(SelectRows);
    setEditTriggers(NoEditTriggers);
    setVerticalScrollMode(ScrollPerPixel);
    // A bar only when the lines overflow: two lines need none.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // The rows keep off the rounded surface's edges.
    setViewportMargins(style::textInset, 0, style::textInset, 0);
    // The panel paints the surface behind the list, as see-through as the rest of it.
    viewport()->setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("Transcrição"));

    m_copyAction = new QAction(QStringLiteral("Copiar"), this);
    m_copyAction->setShortcut(QKeySequence::Copy);
    m_copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(m_copyAction, &QAction::triggered, this, &LinesView::copySelection);
    addAction(m_copyAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(m_model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) {
                if (m_textAnchor && std::max(m_textAnchor->first, m_textCursor->first) >= first)
                    clearTextSelection();
                if (m_layoutWidth != viewport()->width()) {
                    doItemsLayout();
                    return;
                }
                const int span = rowBottom(last) - rowTop(first);
                m_rowBottoms.erase(m_rowBottoms.begin() + first, m_rowBottoms.begin() + last + 1);
                for (std::size_t r = at(first); r < m_rowBottoms.size(); ++r)
                    m_rowBottoms[r] -= span;
                updateGeometries();
                viewport()->update();
                updateAccessibleDescription();
            });
    updateAccessibleDescription();
}

LinesView::~LinesView() = default;

void LinesView::setLines(const std::vector<SpokenLine> &lines)
{
    const auto &old = m_model->lines();
    // Compared before the model takes the new lines, because old refers to the model's own. back()
    // is reached only when both are non-empty: the first test has already caught one being empty
    // without the other.
    const bool lastChanged =
        old.empty() != lines.empty() || (!lines.empty() && !(old.back() == lines.back()));
    m_model->setLines(lines);
    // Lines present before the first show stay where they are; later changes of the last one are followed.
    if (lastChanged && m_shownOnce && !lines.empty())
        scrollToLastLine();
}

void LinesView::setEmptyText(const QString &text)
{
    if (text == m_emptyText)
        return;
    m_emptyText = text;
    updateAccessibleDescription();
    if (m_model->rowCount() == 0)
        viewport()->update();
}

// The selected part of one row's text as a half-open range, or nothing. With the anchor at row 2,
// letter 10 and the cursor at row 0, letter 4, row 0 is selected from 4 to its end, row 1 whole
// and row 2 from 0 to 10.
std::optional<std::pair<int, int>> LinesView::selectedTextRange(int row) const
{
    if (!m_textAnchor || !m_textCursor)
        return std::nullopt;
    // Pairs compare by row first and then by letter, so a selection dragged upwards works like one
    // dragged down.
    auto [from, to] = std::minmax(*m_textAnchor, *m_textCursor);
    if (row < from.first || row > to.first || from == to)
        return std::nullopt;
    const int length = int(m_model->lines().at(at(row)).text.size());
    // Clipped to the present length, as a line's text may have become shorter since it was
    // selected.
    const int start = row == from.first ? std::min(from.second, length) : 0;
    const int end = row == to.first ? std::min(to.second, length) : length;
    if (start >= end)
        return std::nullopt;
    return std::pair{start, end};
}

bool LinesView::hasTextSelection() const
{
    // A plain click leaves anchor and cursor equal, which counts as no selection.
    return m_textAnchor && m_textCursor && *m_textAnchor != *m_textCursor;
}

void LinesView::selectText(int fromRow, int fromPos, int toRow, int toPos)
{
    // The two ends may come in either order; selectedTextRange sorts them and clips the letter
    // positions.
    m_textAnchor = std::pair{fromRow, fromPos};
    m_textCursor = std::pair{toRow, toPos};
    viewport()->update();
}

void LinesView::clearTextSelection()
{
    if (!m_textAnchor)
        return;
    m_textAnchor.reset();
    m_textCursor.reset();
    m_selectingText = false;
    viewport()->update();
}

std::optional<std::pair<int, int>> LinesView::textPositionAt(QPoint point) const
{
    const int count = std::min(m_model->rowCount(), static_cast<int>(m_rowBottoms.size()));
    if (count == 0)
        return std::nullopt;
    const int y = point.y() + verticalOffset();
    if (y >= contentHeight())
        return std::pair{count - 1, int(m_model->lines().at(at(count - 1)).text.size())};
    const int row = std::max(0, rowAtContentY(y));
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const LinesDelegate::TextLayout layout(m_model->lines().at(at(row)).text, option.font,
                                           viewport()->width());
    return std::pair{row, layout.positionAt(QPointF(point.x(), y - LinesDelegate::textTop(rowTop(row))))};
}

bool LinesView::isOnText(QPoint point) const
{
    const int y = point.y() + verticalOffset();
    if (y >= contentHeight() || m_model->rowCount() == 0)
        return false;
    const int row = rowAtContentY(y);
    return row >= 0 && y >= LinesDelegate::textTop(rowTop(row)) &&
           y < rowBottom(row) - LinesDelegate::rowPadding;
}

void LinesView::mousePressEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::LeftButton && isOnText(point)) {
        // Words, not rows: the press starts a text selection in the line's text.
        setFocus(Qt::MouseFocusReason);
        selectionModel()->clearSelection();
        const auto position = textPositionAt(point);
        // NoUpdate moves the current row, where the keyboard goes on from, without selecting it: a
        // selected row would clear the words through selectionChanged. position has a value, since
        // isOnText is false without rows.
        selectionModel()->setCurrentIndex(m_model->index(position->first), QItemSelectionModel::NoUpdate);
        m_textAnchor = m_textCursor = position;
        m_selectingText = true;
        viewport()->update();
        event->accept();
        return;
    }
    // A press outside the text drops the words and gets the list's usual row handling.
    clearTextSelection();
    QListView::mousePressEvent(event);
}

void LinesView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_selectingText && (event->buttons() & Qt::LeftButton)) {
        // The anchor stays where the press was, so the cursor may move to either side of it.
        m_textCursor = textPositionAt(event->position().toPoint());
        viewport()->update();
        event->accept();
        return;
    }
    QListView::mouseMoveEvent(event);
}

void LinesView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_selectingText && event->button() == Qt::LeftButton) {
        m_selectingText = false;
        // X11's primary selection: a middle click elsewhere pastes what was just selected.
        if (hasTextSelection() && QGuiApplication::clipboard()->supportsSelection())
            QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
        event->accept();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void LinesView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::LeftButton && isOnText(point)) {
        // The word under the pointer.
        const auto [row, pos] = *textPositionAt(point);
        const QString &text = m_model->lines().at(at(row)).text;
        QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
        words.setPosition(std::min(pos, int(text.size())));
        // At the start of a word the position is kept, otherwise it moves back to the previous
        // boundary. In "olá mundo", letter 6 goes back to 4 and the word ends at 9; letter 3, just
        // behind "olá", goes back to 0.
        const int start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                              ? int(words.position())
                              : int(words.toPreviousBoundary());
        // toPreviousBoundary gives -1 when nothing lies before; the finder then needs a valid
        // position, and the test below drops the result.
        words.setPosition(std::max(0, start));
        const int end = int(words.toNextBoundary());
        if (start >= 0 && end > start)
            selectText(row, start, row, end);
        event->accept();
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

// The words if there are any, else the texts of the selected rows, joined by line breaks and
// without speaker or time.
QString LinesView::selectedText() const
{
    if (hasTextSelection()) {
        auto [from, to] = std::minmax(*m_textAnchor, *m_textCursor);
        QStringList parts;
        for (int row = from.first; row <= to.first && row < m_model->rowCount(); ++row) {
            const auto range = selectedTextRange(row);
            // A row without selected letters adds an empty string, so an empty line within the
            // selection stays an empty line in the copy.
            parts << (range
                          ? m_model->lines().at(at(row)).text.mid(range->first, range->second - range->first)
                          : QString());
        }
        return parts.join(QLatin1Char('\n'));
    }
    // Selected rows come in no guaranteed order, while the copy should read from top to bottom.
    QModelIndexList rows = selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList texts;
    texts.reserve(rows.size());
    for (const QModelIndex &row : rows)
        texts << row.data(LinesModel::TextRole).toString();
    return texts.join(QLatin1Char('\n'));
}

void LinesView::copySelection() const
{
    // With nothing selected the clipboard keeps its content.
    if (!selectionModel()->hasSelection() && !hasTextSelection())
        return;
    QGuiApplication::clipboard()->setText(selectedText());
}

void LinesView::scrollToLastLine()
{
    scrollTo(m_model->index(m_model->rowCount() - 1), PositionAtBottom);
}

void LinesView::updateAccessibleDescription()
{
    // The list itself has no row to read while it is empty: the empty text stands in for them.
    setAccessibleDescription(m_model->rowCount() == 0 ? m_emptyText : QString());
}

QRect LinesView::visualRect(const QModelIndex &index) const
{
    // A row not measured yet has no place, hence the empty rectangle.
    if (!index.isValid() || index.row() >= static_cast<int>(m_rowBottoms.size()))
        return {};
    const int top = rowTop(index.row());
    return QRect(0, top - verticalOffset(), viewport()->width(), rowBottom(index.row()) - top);
}

void LinesView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rowBottoms.size()))
        return;
    const int top = rowTop(index.row());
    const int bottom = rowBottom(index.row());
    const int height = viewport()->height();
    const int offset = verticalOffset();
    int value = offset;
    switch (hint) {
    case PositionAtTop:
        value = top;
        break;
    case PositionAtBottom:
        value = bottom - height;
        break;
    case PositionAtCenter:
        value = (top + bottom - height) / 2;
        break;
    // Moves as little as possible. For a row from 500 to 560, a viewport of 200 and an offset of
    // 100, the value is 560 - 200 = 360. A row taller than the viewport, say 500 to 800, is
    // aligned to its top at 500, so its beginning can be read.
    case EnsureVisible:
        if (top < offset)
            value = top;
        else if (bottom > offset + height)
            value = std::min(top, bottom - height);
        break;
    }
    // The bar limits the value to its range, so a negative value, from a short list, becomes 0.
    verticalScrollBar()->setValue(value);
}

// Binary search for the first row whose bottom lies beyond y. With bottoms 20, 50, 90, y 20 is row
// 1, as a bottom belongs to the next row. Negative values give the first row and values past the
// end the last; -1 means there are no rows.
int LinesView::rowAtContentY(int y) const
{
    if (m_rowBottoms.empty())
        return -1;
    const auto it = std::upper_bound(m_rowBottoms.begin(), m_rowBottoms.end(), std::max(0, y));
    return std::min(static_cast<int>(it - m_rowBottoms.begin()), static_cast<int>(m_rowBottoms.size()) - 1);
}

QModelIndex LinesView::indexAt(const QPoint &point) const
{
    const int y = point.y() + verticalOffset();
    // rowAtContentY would move an outside point to the nearest row, so such points are turned away
    // first.
    if (point.x() < 0 || point.x() >= viewport()->width() || y < 0 || y >= contentHeight())
        return {};
    return m_model->index(rowAtContentY(y));
}

QModelIndex LinesView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int count = m_model->rowCount();
    if (count == 0)
        return {};
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    const int from = std::max(current, 0);
    int row = from;
    switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
    case MoveLeft:
        // Without a current row, the first key press lands on row 0 instead of stepping past it.
        row = current < 0 ? 0 : from - 1;
        break;
    case MoveDown:
    case MoveNext:
    case MoveRight:
        row = current < 0 ? 0 : from + 1;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    case MovePageUp:
        row = rowAtContentY(rowTop(from) - viewport()->height());
        break;
    case MovePageDown:
        // The row one viewport below the current row's last pixel: with a bottom of 100 and a
        // height of 200, the row at 299.
        row = rowAtContentY(rowBottom(from) - 1 + viewport()->height());
        break;
    }
    // At either end the current row stays put instead of becoming invalid.
    return m_model->index(std::clamp(row, 0, count - 1));
}

int LinesView::horizontalOffset() const
{
    return 0;
}

int LinesView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

bool LinesView::isIndexHidden(const QModelIndex &) const
{
    return false;
}

// Selects whole rows touched by the rectangle, which is in viewport coordinates.
void LinesView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command)
{
    const QRect r = rect.normalized();
    const int first = rowAtContentY(r.top() + verticalOffset());
    const int last = rowAtContentY(r.bottom() + verticalOffset());
    if (first < 0 || r.top() + verticalOffset() >= contentHeight()) {
        // An empty selection still carries the command out, so a drag that begins below the last
        // row can clear what was selected.
        selectionModel()->select(QItemSelection(), command);
        return;
    }
    selectionModel()->select(QItemSelection(m_model->index(first), m_model->index(last)), command);
}

QRegion LinesView::visualRegionForSelection(const QItemSelection &selection) const
{
    QRegion region;
    for (const QItemSelectionRange &range : selection) {
        if (!range.isValid() || range.bottom() >= static_cast<int>(m_rowBottoms.size()))
            continue;
        const int top = rowTop(range.top());
        // The rows of a range follow one another, so one rectangle from the first top to the last
        // bottom covers them.
        region += QRect(0, top - verticalOffset(), viewport()->width(), rowBottom(range.bottom()) - top);
    }
    return region;
}

void LinesView::updateGeometries()
{
    const int height = viewport()->height();
    verticalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setPageStep(height);
    // In pixels: content of 900 in a viewport of 300 scrolls from 0 to 600.
    verticalScrollBar()->setRange(0, std::max(0, contentHeight() - height));
    horizontalScrollBar()->setRange(0, 0);
    // Passes over QListView's version, which would set the bars from a layout of its own that this
    // class does not use.
    QAbstractItemView::updateGeometries();
}

void LinesView::doItemsLayout()
{
    // The order matters: layoutFrom writes into the resized vector, rowHeight reads m_layoutWidth,
    // and the base class's call needs the finished heights for the scroll range.
    m_rowBottoms.assign(at(m_model->rowCount()), 0);
    m_layoutWidth = viewport()->width();
    layoutFrom(0);
    QAbstractItemView::doItemsLayout();
    updateAccessibleDescription();
}

int LinesView::rowHeight(int row) const
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = QRect(0, 0, m_layoutWidth, 0);
    const QModelIndex index = m_model->index(row);
    // Asks the delegate, so header and padding are included. Only the width of the rectangle
    // matters to it.
    return itemDelegateForIndex(index)->sizeHint(option, index).height();
}

void LinesView::layoutFrom(int from)
{
    // The rows before from must already have their right bottoms. Heights of 40, 60, 40 from row 0
    // become 40, 100, 140.
    int y = from == 0 ? 0 : rowTop(from);
    for (int r = from; r < static_cast<int>(m_rowBottoms.size()); ++r) {
        y += rowHeight(r);
        m_rowBottoms[at(r)] = y;
    }
}

void LinesView::scrollContentsBy(int dx, int dy)
{
    // Like the other overrides that call QAbstractItemView directly, this skips QListView's
    // handling, which relies on its own item layout.
    QAbstractItemView::scrollContentsBy(dx, dy);
}

QSize LinesView::viewportSizeHint() const
{
    return QAbstractItemView::viewportSizeHint();
}

void LinesView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
}

void LinesView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    // Tells a screen reader which row is current, while the list has the focus; otherwise lines
    // arriving could draw it away from where the user is.
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        QAccessibleEvent event(this, QAccessible::Focus);
        event.setChild(current.row());
        QAccessible::updateAccessibility(&event);
    }
    QAbstractItemView::currentChanged(current, previous);
}

void LinesView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    // Rows chosen (keyboard, header click) replace a selection of words.
    if (!selected.isEmpty())
        clearTextSelection();
    // Building the index lists is worth it only when something listens.
    if (QAccessible::isActive()) {
        for (const QModelIndex &index : selected.indexes()) {
            QAccessibleEvent event(this, QAccessible::SelectionAdd);
            event.setChild(index.row());
            QAccessible::updateAccessibility(&event);
        }
        for (const QModelIndex &index : deselected.indexes()) {
            QAccessibleEvent event(this, QAccessible::SelectionRemove);
            event.setChild(index.row());
            QAccessible::updateAccessibility(&event);
        }
    }
    QAbstractItemView::selectionChanged(selected, deselected);
}

void LinesView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    if (m_layoutWidth != viewport()->width()) {
        doItemsLayout();
    } else {
        const int count = end - start + 1;
        // Opens a gap and fills it. With bottoms 20, 50 and a row of 30 inserted at 1, the vector
        // goes from 20, 0, 50 to 20, 50, 50, and the shift of later rows by 30 gives 20, 50, 80.
        m_rowBottoms.insert(m_rowBottoms.begin() + start, at(count), 0);
        int y = rowTop(start);
        const int top = y;
        for (int r = start; r <= end; ++r) {
            y += rowHeight(r);
            m_rowBottoms[at(r)] = y;
        }
        for (std::size_t r = at(end + 1); r < m_rowBottoms.size(); ++r)
            m_rowBottoms[r] += y - top;
        updateGeometries();
        viewport()->update();
        updateAccessibleDescription();
    }
    // Comes last, so the base class finds the heights up to date.
    QAbstractItemView::rowsInserted(parent, start, end);
}

void LinesView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                            const QList<int> &roles)
{
    if (m_layoutWidth != viewport()->width()) {
        doItemsLayout();
    } else if (topLeft.isValid() && bottomRight.isValid()) {
        const int first = topLeft.row();
        const int last = bottomRight.row();
        // Read before the loop overwrites the bottoms; the difference to the new span moves the
        // later rows. A row growing from 60 to 80 shifts them by 20.
        const int oldSpan = rowBottom(last) - rowTop(first);
        int y = rowTop(first);
        const int top = y;
        for (int r = first; r <= last; ++r) {
            y += rowHeight(r);
            m_rowBottoms[at(r)] = y;
        }
        const int delta = (y - top) - oldSpan;
        // Text that changed without wrapping differently leaves the later rows and the scroll
        // range as they were, and a repaint is enough.
        if (delta != 0) {
            for (std::size_t r = at(last + 1); r < m_rowBottoms.size(); ++r)
                m_rowBottoms[r] += delta;
            updateGeometries();
        }
        viewport()->update();
    }
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

void LinesView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const int width = viewport()->width();
    if (m_model->rowCount() == 0) {
        if (m_emptyText.isEmpty())
            return;
        painter.setFont(font());
        painter.setPen(style::colorsFor(palette()).secondary);
        painter.drawText(QRect(0, emptyTextPadding, width, viewport()->height() - emptyTextPadding),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_emptyText);
        return;
    }
    const int offset = verticalOffset();
    const QRect area = event->rect();
    const int count = std::min(m_model->rowCount(), static_cast<int>(m_rowBottoms.size()));
    const QModelIndex current = currentIndex();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int r = std::max(0, rowAtContentY(area.top() + offset));
         r < count && rowTop(r) - offset <= area.bottom(); ++r) {
        const QModelIndex index = m_model->index(r);
        QStyleOptionViewItem rowOption = option;
        rowOption.rect = QRect(0, rowTop(r) - offset, width, rowBottom(r) - rowTop(r));
        if (selectionModel()->isSelected(index))
            rowOption.state |= QStyle::State_Selected;
        if (index == current && hasFocus())
            rowOption.state |= QStyle::State_HasFocus;
        itemDelegateForIndex(index)->paint(&painter, rowOption, index);
    }
}

void LinesView::resizeEvent(QResizeEvent *event)
{
    // A list that shows its newest line keeps showing it when the rows wrap anew.
    QScrollBar *bar = verticalScrollBar();
    // Asked before the new layout changes the range. A list too short to scroll does not count as
    // being at its end.
    const bool atEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
    // Heights depend on the width alone. A scroll bar that appears narrows the viewport, and the
    // rows are measured again here.
    if (m_layoutWidth != viewport()->width())
        doItemsLayout();
    QAbstractItemView::resizeEvent(event);
    if (atEnd)
        bar->setValue(bar->maximum());
}

void LinesView::keyPressEvent(QKeyEvent *event)
{
    // The item view's own copy would take the row's spoken form, speaker and time included.
    if (event == QKeySequence::Copy) {
        copySelection();
        event->accept();
        return;
    }
    QAbstractItemView::keyPressEvent(event);
}

void LinesView::showEvent(QShowEvent *event)
{
    QAbstractItemView::showEvent(event);
    // Stays set when the list is hidden again; from now on setLines follows the last line.
    m_shownOnce = true;
}

} // namespace nuvra
