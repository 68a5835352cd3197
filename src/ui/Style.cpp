/*
 * Turns a light or dark scheme into what Qt widgets understand: a palette, one style sheet and
 * fonts sized from the application's own. Both outputs read the same colour table, and applyScheme
 * hands them to the application. The chosen scheme is not stored anywhere: later calls find it
 * again from the lightness of a palette's window colour, so that colour has to stay recognisable
 * as light or dark. Roles travel as a widget property that the style sheet selects on, with a
 * palette colour as second carrier. The luminance, contrast and mixing functions are pure
 * arithmetic on colours.
 */
#include "ui/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyle>

#include <cmath>
#include <tuple>

namespace nuvra::style {

namespace {

// Chosen so that every text keeps WCAG AA contrast on the card and on the surfaces, opaque and at the lowest
// transparency (tests/ui/tst_style computes it).
const Colors lightColors{
    .window = QColor(0xf4, 0xf4, 0xf6),
    .base = QColor(0xff, 0xff, 0xff),
    .text = QColor(0x1d, 0x1d, 0x1f),
    .secondary = QColor(0x55, 0x55, 0x59),
    .accent = QColor(0x18, 0x50, 0xad),
    .accentFill = QColor(0x18, 0x50, 0xad),
    .accentHover = QColor(0x12, 0x44, 0x96),
    .accentPressed = QColor(0x0d, 0x36, 0x7a),
    .onFill = QColor(0xff, 0xff, 0xff),
    .redFill = QColor(0xc6, 0x28, 0x28),
    .redHover = QColor(0xb0, 0x1f, 0x1f),
    .redPressed = QColor(0x96, 0x17, 0x17),
    .red = QColor(0xa3, 0x22, 0x1b),
    .orange = QColor(0x8c, 0x3d, 0x00),
    .green = QColor(0x16, 0x5e, 0x2c),
    .border = QColor(0x86, 0x86, 0x8c),
    .focus = QColor(0x18, 0x50, 0xad),
    .disabledFill = QColor(0xdc, 0xdc, 0xe0),
    .disabledText = QColor(0x6e, 0x6e, 0x73),
    .hover = QColor(0, 0, 0, 20),
    .pressed = QColor(0, 0, 0, 46),
    .selection = QColor(0xb6, 0xcf, 0xf5),
    // Frameless translucent windows get no shadow: without a dark edge the card melts into a white page.
    .hairline = QColor(0, 0, 0, 56),
};

// The window colour must keep a lightness below 128, or schemeOf would take this palette for the
// light one. The accent comes in two strengths here: a pale one that reads as text on the dark
// card, and a darker accentFill that white button text can lie on.
const Colors darkColors{
    .window = QColor(0x24, 0x24, 0x28),
    .base = QColor(0x1c, 0x1c, 0x1f),
    .text = QColor(0xf2, 0xf2, 0xf4),
    .secondary = QColor(0xb4, 0xb4, 0xba),
    .accent = QColor(0x86, 0xb8, 0xff),
    .accentFill = QColor(0x2a, 0x62, 0xc4),
    .accentHover = QColor(0x24, 0x57, 0xb0),
    .accentPressed = QColor(0x1d, 0x4a, 0x96),
    .onFill = QColor(0xff, 0xff, 0xff),
    .redFill = QColor(0xc6, 0x28, 0x28),
    .redHover = QColor(0xb0, 0x1f, 0x1f),
    .redPressed = QColor(0x96, 0x17, 0x17),
    .red = QColor(0xff, 0x9c, 0x9c),
    .orange = QColor(0xff, 0xa2, 0x4d),
    .green = QColor(0x6f, 0xd5, 0x8f),
    .border = QColor(0x80, 0x80, 0x88),
    .focus = QColor(0x86, 0xb8, 0xff),
    .disabledFill = QColor(0x3a, 0x3a, 0x40),
    .disabledText = QColor(0x9a, 0x9a, 0xa0),
    .hover = QColor(255, 255, 255, 24),
    .pressed = QColor(255, 255, 255, 52),
    .selection = QColor(0x2b, 0x4c, 0x80),
    .hairline = QColor(255, 255, 255, 31),
};

// Colours with an alpha must go into the style sheet through here, since QColor::name() writes the
// red, green and blue parts alone and would make them opaque. The alpha stays on the 0 to 255
// scale: the light scheme's hover becomes "rgba(0, 0, 0, 20)", a faint veil.
QString rgba(const QColor &c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Undoes the sRGB transfer curve for one component in the range 0 to 1, not 0 to 255. Values near
// black follow a straight line, the others a power curve: 0.5 gives (0.555 / 1.055) to the power
// 2.4, about 0.214.
double channel(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// These words are one half of a contract: the QLabel[role="..."] selectors in styleSheet() spell
// the same names, so a change here needs the same change there. The link role has no label rule in
// the sheet and relies on the palette colour that setRole sets.
const char *roleName(Role role)
{
    switch (role) {
    case Role::secondary:
        return "secondary";
    case Role::notice:
        return "notice";
    case Role::error:
        return "error";
    case Role::success:
        return "success";
    case Role::link:
        return "link";
    }
    // Reached for a value outside the enumerators, since the cases above all return.
    return "";
}

} // namespace

// The reference points to a constant table that lives as long as the program, so callers may hold
// on to it. It does not follow a later change of scheme; ask again for that.
const Colors &colors(Scheme scheme)
{
    return scheme == Scheme::dark ? darkColors : lightColors;
}

// Lightness is the mean of the largest and smallest component. The light window colour gives (244
// + 246) / 2 = 245 and the dark one (36 + 40) / 2 = 38, so both lie far from the limit of 128. A
// palette that was not made here is sorted by the same test.
Scheme schemeOf(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128 ? Scheme::dark : Scheme::light;
}

// Fills the three colour groups one by one, so that inactive windows look like active ones and
// only the disabled group departs, in its text and button colours. QPalette::Window matters beyond
// painting, because schemeOf reads the scheme back from it.
QPalette palette(Scheme scheme)
{
    const Colors &c = colors(scheme);
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, c.window);
        p.setColor(group, QPalette::WindowText, off ? c.disabledText : c.text);
        p.setColor(group, QPalette::Base, c.base);
        p.setColor(group, QPalette::AlternateBase, c.window);
        p.setColor(group, QPalette::Text, off ? c.disabledText : c.text);
        p.setColor(group, QPalette::PlaceholderText, c.secondary);
        p.setColor(group, QPalette::Button, off ? c.disabledFill : c.window);
        p.setColor(group, QPalette::ButtonText, off ? c.disabledText : c.text);
        p.setColor(group, QPalette::BrightText, c.onFill);
        p.setColor(group, QPalette::Highlight, c.selection);
        // Selected text keeps the ordinary text colour, because the selection colour is a tint of
        // the scheme's own side: pale in light, deep in dark.
        p.setColor(group, QPalette::HighlightedText, c.text);
        p.setColor(group, QPalette::Link, c.accent);
        p.setColor(group, QPalette::LinkVisited, c.accent);
        p.setColor(group, QPalette::ToolTipBase, c.base);
        p.setColor(group, QPalette::ToolTipText, c.text);
        p.setColor(group, QPalette::Light, c.base);
        p.setColor(group, QPalette::Midlight, c.window);
        p.setColor(group, QPalette::Mid, c.border);
        p.setColor(group, QPalette::Dark, c.border);
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
    }
    return p;
}

// Builds the sheet as a list of rules whose order counts. Where selectors weigh the same, Qt lets
// the later rule win; where they differ, the more specific one wins wherever it stands. So
// QPushButton[kind="primary"]:hover, with a type, an attribute and a state, outranks the plain
// QPushButton:hover further down. Keep state rules in their present order when adding to them.
QString styleSheet(Scheme scheme)
{
    const Colors &c = colors(scheme);
    QString s;
    const auto add = [&s](const QString &rule) { s += rule + u'\n'; };
    // Texts by what they say.
    add(QStringLiteral("QLabel[role=\"secondary\"] { color: %1; }").arg(c.secondary.name()));
    add(QStringLiteral("QLabel[role=\"notice\"] { color: %1; }").arg(c.orange.name()));
    add(QStringLiteral("QLabel[role=\"error\"] { color: %1; }").arg(c.red.name()));
    add(QStringLiteral("QLabel[role=\"success\"] { color: %1; }").arg(c.green.name()));
    // Prominent buttons: filled, with hover, pressed, focus and disabled looks of their own.
    add(QStringLiteral(
            "QPushButton[kind=\"primary\"], QPushButton[kind=\"stop\"] { color: %1; border: 2px solid "
            "transparent; border-radius: 8px; padding: 6px 10px; font-weight: 600; }")
            .arg(c.onFill.name()));
    // The two kinds differ in their three fills alone. A pressed button is normally also under the
    // pointer, so both state rules match with equal weight, and pressed has to come after hover to
    // show.
    for (const auto &[kind, fill, hover, pressed] :
         {std::tuple{QStringLiteral("primary"), c.accentFill, c.accentHover, c.accentPressed},
          std::tuple{QStringLiteral("stop"), c.redFill, c.redHover, c.redPressed}}) {
        add(QStringLiteral("QPushButton[kind=\"%1\"] { background: %2; }").arg(kind, fill.name()));
        add(QStringLiteral("QPushButton[kind=\"%1\"]:hover { background: %2; }").arg(kind, hover.name()));
        add(QStringLiteral("QPushButton[kind=\"%1\"]:pressed { background: %2; }").arg(kind, pressed.name()));
    }
    // The ring takes the text colour, not the focus colour: in the light scheme focus and
    // accentFill are the same blue, and a ring in it would vanish on the button. The transparent
    // 2px border of the resting state already holds its room, so gaining focus does not change the
    // button's size.
    add(QStringLiteral(
            "QPushButton[kind=\"primary\"]:focus, QPushButton[kind=\"stop\"]:focus { border-color: %1; }")
            .arg(c.text.name()));
    // Placed after the hover and pressed rules, which weigh the same, so a disabled button stays
    // grey under the pointer.
    add(QStringLiteral(
            "QPushButton[kind=\"primary\"]:disabled, QPushButton[kind=\"stop\"]:disabled { background: %1; "
            "color: %2; }")
            .arg(c.disabledFill.name(), c.disabledText.name()));
    // Link-style buttons: plain text, underlined under the pointer, ringed with the keyboard focus.
    // No padding at the sides: the text lines up with the fields' edges above it.
    add(QStringLiteral("QPushButton[kind=\"link\"] { color: %1; background: transparent; border: 1px solid "
                       "transparent; border-radius: 4px; padding: 1px 0px; text-align: left; }")
            .arg(c.accent.name()));
    add(QStringLiteral("QPushButton[kind=\"link\"]:hover { text-decoration: underline; }"));
    add(QStringLiteral("QPushButton[kind=\"link\"]:pressed { background: %1; }").arg(rgba(c.pressed)));
    add(QStringLiteral("QPushButton[kind=\"link\"]:focus { border-color: %1; }").arg(c.focus.name()));
    // Ordinary buttons (the copilot's "Sugerir").
    add(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; "
                       "padding: 4px 10px; }")
            .arg(c.text.name(), c.base.name(), c.border.name()));
    add(QStringLiteral("QPushButton:hover { background: %1; }").arg(c.window.name()));
    add(QStringLiteral("QPushButton:pressed { background: %1; }").arg(c.disabledFill.name()));
    add(QStringLiteral("QPushButton:focus { border: 2px solid %1; }").arg(c.focus.name()));
    // The border takes the fill's colour, so a disabled button loses its outline.
    add(QStringLiteral("QPushButton:disabled { color: %1; background: %2; border-color: %2; }")
            .arg(c.disabledText.name(), c.disabledFill.name()));
    // The top bar's icon buttons and the copilot's context toggle.
    add(QStringLiteral("QToolButton { color: %1; background: transparent; border: 1px solid transparent; "
                       "border-radius: 6px; padding: 3px; }")
            .arg(c.text.name()));
    add(QStringLiteral("QToolButton:hover { background: %1; }").arg(rgba(c.hover)));
    // MenuButton holds itself down while its menu is up, so the pressed rule keeps it lit for that
    // time.
    add(QStringLiteral("QToolButton:pressed, QToolButton:checked, QToolButton:open { background: %1; }")
            .arg(rgba(c.pressed)));
    add(QStringLiteral("QToolButton:focus { border-color: %1; }").arg(c.focus.name()));
    add(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    // Fields: the panel paints their surface, so the transparency reaches them.
    add(QStringLiteral(
            "QLineEdit, QPlainTextEdit { color: %1; background: transparent; border: 1px solid %2; "
            "border-radius: 6px; padding: 4px 6px; selection-background-color: %3; selection-color: %1; }")
            .arg(c.text.name(), c.border.name(), c.selection.name()));
    add(QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus { border: 2px solid %1; }")
            .arg(c.focus.name()));
    // The child selectors reach the viewport and the widget scrolled in it. Without them either
    // could paint its own background over the surface the panel draws.
    add(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // The two tabs as one segmented control.
    add(QStringLiteral("QTabBar { background: transparent; }"));
    add(QStringLiteral("QTabBar::tab { color: %1; background: %2; border: 1px solid %3; padding: 5px 12px; "
                       "min-width: 60px; }")
            .arg(c.text.name(), rgba(c.hover), c.border.name()));
    add(QStringLiteral(
        "QTabBar::tab:first { border-top-left-radius: 7px; border-bottom-left-radius: 7px; }"));
    // The last tab drops its left border because its neighbour's right border already draws the
    // line between them; with both, that line would be 2px thick.
    add(QStringLiteral("QTabBar::tab:last { border-top-right-radius: 7px; border-bottom-right-radius: 7px; "
                       "border-left: none; }"));
    add(QStringLiteral("QTabBar::tab:hover { background: %1; }").arg(rgba(c.pressed)));
    // Comes after the hover rule of equal weight, so the selected tab keeps its look under the
    // pointer.
    add(QStringLiteral("QTabBar::tab:selected { background: %1; font-weight: 600; }").arg(c.base.name()));
    add(QStringLiteral("QTabBar::tab:focus { border: 2px solid %1; }").arg(c.focus.name()));
    // Menus and the popover as cards of the panel's own kind: its colour, its edge, rounded corners (their
    // windows are see-through outside the card).
    QColor faint = c.text;
    // A copy of the text colour at 15 percent, dark on light and light on dark, so the menu
    // separators need no entry of their own in the tables.
    faint.setAlphaF(0.15f);
    add(QStringLiteral(
            "QMenu { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; padding: 6px; }")
            .arg(c.text.name(), c.window.name(), rgba(c.hairline)));
    add(QStringLiteral(
        "QMenu::item { padding: 6px 18px 6px 30px; border-radius: 6px; background: transparent; }"));
    add(QStringLiteral("QMenu::item:selected { background: %1; }").arg(c.selection.name()));
    add(QStringLiteral("QMenu::item:disabled { color: %1; }").arg(c.disabledText.name()));
    // The indicator starts 9px in and is 14px wide, so it ends at 23px, within the 30px left
    // padding of the items. Widen that padding together with it, or the mark runs into the text.
    add(QStringLiteral("QMenu::indicator { width: 14px; height: 14px; left: 9px; }"));
    add(QStringLiteral("QMenu::separator { height: 1px; background: %1; margin: 5px 10px; }")
            .arg(rgba(faint)));
    // Thin scroll bars without arrows, as the desktops draw them now.
    QColor handle = c.text;
    handle.setAlphaF(0.3f);
    QColor handleHover = c.text;
    handleHover.setAlphaF(0.5f);
    add(QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"));
    // The minimum height keeps the handle large enough to grab when the text is very long.
    add(QStringLiteral(
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }")
            .arg(rgba(handle)));
    add(QStringLiteral("QScrollBar::handle:vertical:hover { background: %1; }").arg(rgba(handleHover)));
    add(QStringLiteral(
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; "
        "background: none; }"));
    add(QStringLiteral("QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    add(QStringLiteral("QToolTip { color: %1; background: %2; border: 1px solid %3; }")
            .arg(c.text.name(), c.base.name(), c.border.name()));
    return s;
}

// Needs the QApplication to exist. The new palette reaches widgets as a PaletteChange event, on
// which TopBar redraws its icons. Colours that setRole stored in a widget's own palette are not
// rewritten here; labels with a role rule get the new colour from the sheet.
void applyScheme(Scheme scheme)
{
    QApplication::setPalette(palette(scheme));
    qApp->setStyleSheet(styleSheet(scheme));
}

// Marks the widget twice: with the property for the style sheet and with a palette colour. The
// scheme comes from the widget's window colour, which is left untouched, so calling this again
// with another role still finds the right table.
void setRole(QWidget *widget, Role role)
{
    widget->setProperty("role", QString::fromLatin1(roleName(role)));
    // Without an application style sheet (a widget on its own, in a test) the palette carries the colour.
    const Colors &c = colorsFor(widget->palette());
    QColor color;
    switch (role) {
    case Role::secondary:
        color = c.secondary;
        break;
    case Role::notice:
        color = c.orange;
        break;
    case Role::error:
        color = c.red;
        break;
    case Role::success:
        color = c.green;
        break;
    case Role::link:
        color = c.accent;
        break;
    }
    QPalette p = widget->palette();
    // Labels draw with WindowText and buttons with ButtonText; setting both lets one function
    // serve either.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
    // A property the style sheet selects on counts only once the widget is polished again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// An invalid QVariant removes the property, so the role selectors stop matching. The empty palette
// makes the widget inherit again from its parent or the application, which also drops any other
// colour that was set on it.
void clearRole(QWidget *widget)
{
    widget->setProperty("role", QVariant());
    widget->setPalette(QPalette());
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// The weights add up to 1, so white gives 1 and black 0. Alpha is ignored: mix a translucent
// colour with over() first.
double luminance(const QColor &color)
{
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// The order of the arguments does not matter, since the lighter one goes on top. The result runs
// from 1 for equal colours to 1.05 / 0.05 = 21 for black and white.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Coverage comes from the alpha argument, expected within 0 to 1; the colours' own alphas are
// ignored and the result is opaque. With surfaceAlpha, the light base over the light window has a
// red of 0.6 * 255 + 0.4 * 244 = 250.6.
QColor over(const QColor &top, double alpha, const QColor &bottom)
{
    const auto mix = [alpha](double t, double b) { return alpha * t + (1 - alpha) * b; };
    return QColor::fromRgbF(float(mix(top.redF(), bottom.redF())), float(mix(top.greenF(), bottom.greenF())),
                            float(mix(top.blueF(), bottom.blueF())));
}

QFont font(Text text, bool bold)
{
    QFont f = QApplication::font();
    // A font sized in pixels reports a point size of -1, which would make the scaled sizes
    // negative, so 10 stands in for it. From a base of 10 the title becomes 14.5 and the caption
    // 8.5.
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
    // The flag can add weight but not take it away: a headline stays bold without it.
    if (bold)
        f.setBold(true);
    return f;
}

// Takes the size of the text style but not its weight, so a headline is not bold here. Digits of
// one width keep a running time from shifting.
QFont monospacedDigits(Text text)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(font(text).pointSizeF());
    return f;
}

// For widgets that paint by themselves. It follows the widget's window colour, not its text
// colour, so a role set on the widget does not alter the answer.
QColor secondary(const QWidget *widget)
{
    return colorsFor(widget->palette()).secondary;
}

QColor accent(const QWidget *widget)
{
    return colorsFor(widget->palette()).accent;
}

} // namespace nuvra::style
