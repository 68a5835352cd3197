#pragma once

#include <QColor>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <functional>
#include <optional>
#include <utility>

namespace nuvra {

// Paints one row: the speaker and the time above the text, which is greyed while provisional. The row's
// geometry is its own, and the view measures rows and finds the letter under the pointer with it.
class LinesDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    // Half of the 10 between rows, above and below each row.
    static constexpr int rowPadding = 5;

    // The text of a row laid out in width, lines from y 0: painting, measuring and pointing all use this one
    // layout, so a selection falls on the letters it shows.
    struct TextLayout
    {
        QTextLayout layout;
        int height = 0;

        TextLayout(const QString &text, const QFont &font, int width);
        // The letter position at p (relative to the layout's top left), clamped to the text.
        int positionAt(QPointF p) const;
    };

    // Where the text of a row that begins at content height rowTop begins.
    static int textTop(int rowTop);

    // The selected letters [start, end) of a row's text, if any: what the view selected, painted as selected.
    using SelectedText = std::function<std::optional<std::pair<int, int>>(int row)>;

    explicit LinesDelegate(SelectedText selectedText, QObject *parent = nullptr)
        : QStyledItemDelegate(parent), m_selectedText(std::move(selectedText))
    {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The height for the width in option.rect.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    SelectedText m_selectedText;
};

// The speaker's colour: the accent colour for the user's own microphone ("Você"), orange for everyone else.
QColor speakerColor(const QString &name, const QPalette &palette);
// The text's colour: secondary while provisional, primary once final.
QColor lineTextColor(bool live, const QPalette &palette);

} // namespace nuvra
