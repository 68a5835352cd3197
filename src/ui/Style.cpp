#include "ui/Style.h"

#include <QApplication>
#include <QFontDatabase>

namespace nuvra::style {

QFont font(Text text, bool bold)
{
    QFont f = QApplication::font();
    const qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
    switch (text) {
    case Text::title:
        f.setPointSizeF(base * 1.45);
        break;
    case Text::headline:
        f.setPointSizeF(base * 1.05);
        f.setBold(true);
        break;
    case Text::body:
        break;
    case Text::callout:
        f.setPointSizeF(base * 0.95);
        break;
    case Text::caption:
        f.setPointSizeF(base * 0.85);
        break;
    case Text::caption2:
        f.setPointSizeF(base * 0.8);
        break;
    }
    if (bold)
        f.setBold(true);
    return f;
}

QFont monospacedDigits(Text text)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(font(text).pointSizeF());
    return f;
}

QColor secondary(const QWidget *widget)
{
    QColor c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

QColor accent(const QWidget *widget)
{
    return widget->palette().color(QPalette::Highlight);
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace nuvra::style
