#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

// The panel's text styles and colours, in one place: two schemes, light and dark, whose colours every widget
// takes from here (through the palette, the application style sheet or colorsFor()).
namespace nuvra::style {

enum class Scheme { light, dark };

struct Colors
{
    QColor window;                                 // the card
    QColor base;                                   // text surfaces: transcript, answer, fields
    QColor text;                                   // primary text
    QColor secondary;                              // secondary text: hints, times, provisional lines
    QColor accent;                                 // the user's own lines, links, icons of the hints
    QColor accentFill, accentHover, accentPressed; // the prominent buttons
    QColor onFill;                                 // text on the prominent buttons
    QColor redFill, redHover, redPressed;          // the stop button
    QColor red;                                    // error texts
    QColor orange;                                 // other speakers' names, notices
    QColor green;                                  // the finished banner
    QColor border;                                 // field and control outlines
    QColor focus;                                  // the keyboard-focus ring
    QColor disabledFill, disabledText;
    QColor hover, pressed; // behind flat buttons and tabs
    QColor selection;      // selected text and rows
    QColor hairline;       // the card's edge: dark on light pages, light on dark ones
};

const Colors &colors(Scheme scheme);
// The scheme a palette belongs to (by the lightness of its window colour).
Scheme schemeOf(const QPalette &palette);
inline const Colors &colorsFor(const QPalette &palette)
{
    return colors(schemeOf(palette));
}
QPalette palette(Scheme scheme);
QString styleSheet(Scheme scheme);
// Makes the scheme the application's: its palette and its style sheet, so every widget follows at once.
void applyScheme(Scheme scheme);

// What a text says about itself, so that the style sheet colours it in every scheme.
enum class Role { secondary, notice, error, success, link };
void setRole(QWidget *widget, Role role);
// Back to the primary text colour.
void clearRole(QWidget *widget);

// Text surfaces lie on the card with this much of the base colour: they follow the panel's transparency and
// keep the text on them readable at its lowest setting.
inline constexpr double surfaceAlpha = 0.6;
// How far text keeps from the left and right edges of the rounded surfaces it lies on.
inline constexpr int textInset = 8;
// The panel paints a surface behind fields and scrolled text; a scroll area with this property set to false
// (one that only lets a pane scroll) gets none.
inline constexpr const char *surfaceProperty = "nuvraSurface";

// WCAG 2 relative luminance and contrast ratio of opaque colours.
double luminance(const QColor &color);
double contrast(const QColor &a, const QColor &b);
// top at the given coverage over bottom.
QColor over(const QColor &top, double alpha, const QColor &bottom);

// Relative sizes of the text styles, from the application's base font.
enum class Text { title, headline, body, callout, caption, caption2 };
QFont font(Text text, bool bold = false);
QFont monospacedDigits(Text text);

QColor secondary(const QWidget *widget);
QColor accent(const QWidget *widget);

} // namespace nuvra::style
