#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

// The panel's text styles and colours, in one place.
namespace nuvra::style {

inline const QColor red{0xe5, 0x39, 0x35};
inline const QColor orange{0xf5, 0x8a, 0x07};
inline const QColor green{0x2e, 0x9d, 0x4f};

// Relative sizes of the text styles, from the application's base font.
enum class Text { title, headline, body, callout, caption, caption2 };
QFont font(Text text, bool bold = false);
QFont monospacedDigits(Text text);

QColor secondary(const QWidget *widget);
QColor accent(const QWidget *widget);
void setTextColor(QWidget *widget, const QColor &color);

} // namespace nuvra::style
