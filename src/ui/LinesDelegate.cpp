#include "ui/LinesDelegate.h"

#include "ui/LinesModel.h"
#include "ui/Style.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace nuvra {

namespace {

const QString ownSpeaker = QStringLiteral("Você");
constexpr int headerSpacing = 6;
constexpr int headerToText = 2;

QFont nameFont()
{
    QFont f = style::font(style::Text::caption);
    f.setWeight(QFont::DemiBold);
    return f;
}

// Fixed-width digits, so the times of consecutive rows line up.
QFont timeFont()
{
    return style::monospacedDigits(style::Text::caption2);
}

QColor secondaryColor(const QPalette &palette)
{
    return style::colorsFor(palette).secondary;
}

int headerHeight()
{
    return std::max(QFontMetrics(nameFont()).height(), QFontMetrics(timeFont()).height());
}

} // namespace

QColor speakerColor(const QString &name, const QPalette &palette)
{
    const style::Colors &colors = style::colorsFor(palette);
    return name == ownSpeaker ? colors.accent : colors.orange;
}

QColor lineTextColor(bool live, const QPalette &palette)
{
    return live ? secondaryColor(palette) : palette.color(QPalette::Text);
}

LinesDelegate::TextLayout::TextLayout(const QString &text, const QFont &font, int width) : layout(text, font)
{
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    height = text.isEmpty() ? QFontMetrics(font).height() : int(std::ceil(y));
}

int LinesDelegate::TextLayout::positionAt(QPointF p) const
{
    if (p.y() < 0 || layout.lineCount() == 0)
        return 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (p.y() < line.y() + line.height())
            return line.xToCursor(p.x());
    }
    return int(layout.text().size());
}

int LinesDelegate::textTop(int rowTop)
{
    return rowTop + rowPadding + headerHeight() + headerToText;
}

void LinesDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const
{
    const QString name = index.data(LinesModel::NameRole).toString();
    const QString elapsed = index.data(LinesModel::ElapsedRole).toString();
    const QString text = index.data(LinesModel::TextRole).toString();
    const bool live = index.data(LinesModel::LiveRole).toBool();
    const QPalette &palette = option.palette;

    painter->save();
    if (option.state & QStyle::State_Selected) {
        QColor selection = style::colorsFor(palette).selection;
        selection.setAlpha(120);
        painter->fillRect(option.rect, selection);
    }
    const QRect content = option.rect.adjusted(0, rowPadding, 0, -rowPadding);
    const int header = headerHeight();

    const QFont nf = nameFont();
    painter->setFont(nf);
    painter->setPen(speakerColor(name, palette));
    const QRect nameRect(content.left(), content.top(), QFontMetrics(nf).horizontalAdvance(name), header);
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);

    painter->setFont(timeFont());
    painter->setPen(secondaryColor(palette));
    const int timeLeft = nameRect.right() + 1 + headerSpacing;
    painter->drawText(QRect(timeLeft, content.top(), std::max(0, content.right() - timeLeft), header),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elapsed);

    painter->setPen(lineTextColor(live, palette));
    const TextLayout layout(text, option.font, content.width());
    QList<QTextLayout::FormatRange> selections;
    if (m_selectedText) {
        if (const auto range = m_selectedText(index.row())) {
            QTextLayout::FormatRange selected;
            selected.start = range->first;
            selected.length = range->second - range->first;
            selected.format.setBackground(style::colorsFor(palette).selection);
            selected.format.setForeground(palette.color(QPalette::Text));
            selections << selected;
        }
    }
    layout.layout.draw(painter, QPointF(content.left(), content.top() + header + headerToText), selections);

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = palette.color(QPalette::Base);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : nullptr;
        if (style)
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
    painter->restore();
}

QSize LinesDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = std::max(1, option.rect.width());
    const QString text = index.data(LinesModel::TextRole).toString();
    return {width,
            2 * rowPadding + headerHeight() + headerToText + TextLayout(text, option.font, width).height};
}

} // namespace nuvra
