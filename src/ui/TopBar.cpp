/*
 * Builds the panel's top bar and the two popups that open from it, the opacity popover and the
 * options menu. The recorder's signals drive the recording clock, while minimising and hiding
 * leave as signals for the owner to act on. Popups are measured first, then placed with
 * popupPosition from global rectangles read at the moment of opening. The opacity slider writes to
 * the shared OpacitySetting, and its text comes back through that setting's changed signal.
 * Accessible interfaces for the slider and the menu button come from a factory installed by their
 * constructors.
 */
#include "ui/TopBar.h"

#include "recording/MeetingRecorder.h"
#include "ui/FormatElapsed.h"
#include "ui/Icons.h"
#include "ui/OpacitySetting.h"
#include "ui/Style.h"

#include "ui/PopupPlacement.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace nuvra {

namespace {
constexpr int sliderScale = 100; // the slider works in whole percents of the opacity

// Each icon button carries its Symbol under this name as an int, so paintSymbols can draw the icon
// again without a table of its own.
const char *symbolProperty = "nuvraSymbol";

// The popover's slider: its value is a percentage, and screen readers hear it as one.
class PercentSlider : public QSlider
{
    Q_OBJECT
public:
    using QSlider::QSlider;
};

// Joins the widget interface with the value interface, so assistive tools can read and set the
// number as well as hear it. It works on the slider directly and holds no copy of the value.
class PercentSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit PercentSliderAccessible(QSlider *slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    // The cast holds because accessibleFactory makes this object for a PercentSlider and nothing
    // else.
    QSlider *slider() const { return static_cast<QSlider *>(widget()); }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast to the second base must be explicit: the result travels as a void pointer, and
        // that base lies at another address than the object's first one.
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        // A value of 45 is read as "45%". Other texts, such as the accessible name, come from the
        // base class.
        if (t == QAccessible::Value)
            return QString::number(slider()->value()) + u'%';
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return slider()->value(); }
    // Goes through the slider, which clamps the number to its range and emits valueChanged, so a
    // change from a screen reader takes the same path to the setting as a drag.
    void setCurrentValue(const QVariant &value) override { slider()->setValue(value.toInt()); }
    QVariant maximumValue() const override { return slider()->maximum(); }
    QVariant minimumValue() const override { return slider()->minimum(); }
    QVariant minimumStepSize() const override { return slider()->singleStep(); }
};

// The menu button as a screen reader sees it: a button with a menu, whose "ShowMenu" and "Press" open it, and
// whose child is the menu while it is open.
class MenuButtonAccessible : public QAccessibleWidget
{
public:
    explicit MenuButtonAccessible(MenuButton *button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    MenuButton *button() const { return static_cast<MenuButton *>(widget()); }
    // Gives the menu while it is showing and null otherwise. The state, the child count and the
    // child lookups all ask here, so they agree with one another.
    QMenu *openMenu() const
    {
        QMenu *menu = button()->popupMenu();
        return menu && menu->isVisible() ? menu : nullptr;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.expandable = true;
        s.expanded = openMenu() != nullptr;
        return s;
    }
    int childCount() const override { return openMenu() ? 1 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        QMenu *menu = openMenu();
        return index == 0 && menu ? QAccessible::queryAccessibleInterface(menu) : nullptr;
    }
    // The reverse of child(). It compares the underlying objects, so an interface for anything but
    // the open menu gives -1.
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && openMenu() && child->object() == openMenu() ? 0 : -1;
    }
    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return QAccessibleWidget::doAction(action);
        // A button without a source menu is disabled by setSource, so the action does nothing
        // then.
        if (!button()->isEnabled())
            return;
        // After the call returns: a screen reader waits for its answer while the menu is up.
        QTimer::singleShot(0, button(), [button = QPointer<MenuButton>(button())] {
            // The button may be gone by the time the timer fires. openMenu also checks again that
            // there is a source and that the menu is not already up.
            if (button)
                button->openMenu(true);
        });
    }
};

// Asked with the name of each class from the most derived one up: the first question decides.
QAccessibleInterface *accessibleFactory(const QString &, QObject *object)
{
    if (auto *button = qobject_cast<MenuButton *>(object))
        return new MenuButtonAccessible(button);
    // PercentSlider exists as a type of its own for this test: other sliders in the application
    // keep Qt's standard interface.
    if (auto *slider = qobject_cast<PercentSlider *>(object))
        return new PercentSliderAccessible(slider);
    // Null means this factory does not know the object, and Qt goes on looking elsewhere.
    return nullptr;
}

// The static's initialiser runs on the first call alone. Both widget constructors call this, so
// the factory is in place before anyone can ask about such a widget.
void installAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The available area leaves out the space reserved by task bars and docks. A point outside the
// screens falls back to the primary one, and with no screen at all the result is an empty
// rectangle.
QRect screenAreaAt(const QPoint &point)
{
    const QScreen *screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QRect globalRect(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// A template so that the menu button gets the same set-up as the plain ones. The icon itself is
// not set here; it appears with the next paintSymbols.
template <typename Button> Button *iconButton(Symbol symbol, const QString &tooltip, QWidget *parent)
{
    auto *button = new Button(parent);
    button->setAutoRaise(true);
    button->setProperty(symbolProperty, int(symbol));
    button->setToolTip(tooltip);
    // The button has no text, so without this a screen reader would have no name for it.
    button->setAccessibleName(tooltip);
    // Tab reaches the button, but a click does not take the keyboard focus from the field the user
    // is typing in.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}
} // namespace

// The slider gets its range and value before the signals are connected, so creating the popover
// does not write a rounded value back into the setting. The setting is held by reference and must
// outlive the popover.
OpacityPopup::OpacityPopup(OpacitySetting &opacity, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_opacity(opacity), m_slider(new PercentSlider(Qt::Horizontal, this)),
      m_percent(new QLabel(this))
{
    installAccessibleFactory();
    // A click outside closes the popover and is not handed on: on its own button it would open it again.
    setAttribute(Qt::WA_NoMouseReplay);
    // A rounded card of the panel's kind (paintEvent); the corners outside it stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlag(Qt::NoDropShadowWindowHint);
    setFrameShape(QFrame::NoFrame);
    setFixedWidth(220);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    auto *title = new QLabel(QStringLiteral("Fundo do painel"), this);
    QFont titleFont = style::font(style::Text::caption);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);
    m_slider->setRange(int(OpacitySetting::minimum * sliderScale),
                       int(OpacitySetting::maximum * sliderScale));
    m_slider->setSingleStep(1);
    m_slider->setPageStep(10);
    // Rounds because the product can fall just short: 0.57 * 100 comes out slightly under 57 in a
    // double, and cutting it off would give 56.
    m_slider->setValue(int(std::lround(opacity.value() * sliderScale)));
    m_slider->setAccessibleName(QStringLiteral("Fundo do painel"));
    layout->addWidget(m_slider);
    m_percent->setFont(style::monospacedDigits(style::Text::caption));
    style::setRole(m_percent, style::Role::secondary);
    m_percent->setText(OpacitySetting::percentText(opacity.value()));
    layout->addWidget(m_percent);

    connect(m_slider, &QSlider::valueChanged, this,
            [this](int value) { m_opacity.setValue(double(value) / sliderScale); });
    // The label follows the setting and not the slider, so it shows what the setting reports.
    connect(&m_opacity, &OpacitySetting::changed, this,
            [this](double value) { m_percent->setText(OpacitySetting::percentText(value)); });
}

void OpacityPopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const style::Colors &colors = style::colorsFor(palette());
    p.setPen(QPen(colors.hairline, 1));
    p.setBrush(colors.window);
    // A 1px pen is centred on its path. Moving the path in by half a pixel puts the line on whole
    // pixels; on the bare rectangle half of it would fall outside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// The size must be settled before the move, because popupPosition centres and flips by it. The
// screen is the one under the anchor's centre.
void OpacityPopup::showUnder(const QRect &anchor, const QRect &panel)
{
    adjustSize();
    move(popupPosition(anchor, size(), panel, screenAreaAt(anchor.center())));
    show();
    // Lets the arrow keys change the opacity at once.
    m_slider->setFocus();
}

MenuButton::MenuButton(QWidget *parent) : QToolButton(parent), m_menu(new QMenu(this))
{
    installAccessibleFactory();
    // The style sheet draws a rounded card; the corners outside it stay see-through.
    m_menu->setAttribute(Qt::WA_TranslucentBackground);
    m_menu->setWindowFlag(Qt::FramelessWindowHint);
    m_menu->setWindowFlag(Qt::NoDropShadowWindowHint);
    // A click on the button while the menu is up only closes it.
    m_menu->setAttribute(Qt::WA_NoMouseReplay);
    // Runs however the menu closes, by a choice, Escape or a click elsewhere, and undoes the
    // setDown(true) of openMenu.
    connect(m_menu, &QMenu::aboutToHide, this, [this] { setDown(false); });
}

// The source menu is never shown itself; its actions are lent to the button's own menu. A null
// source empties that menu and disables the button.
void MenuButton::setSource(QMenu *source)
{
    m_source = source;
    takeActions();
    setEnabled(source != nullptr);
}

// Removing an action from a menu does not delete it, so the source's actions survive. Both menus
// share the same QAction objects, and with them the enabled and checked states and the triggered
// signals. The loop runs over a copy of the list, so removing inside it does not disturb it.
void MenuButton::takeActions()
{
    for (QAction *action : m_menu->actions())
        m_menu->removeAction(action);
    if (m_source)
        m_menu->addActions(m_source->actions());
}

// The one way to open the menu, for the mouse, the keyboard and screen readers alike. It does
// nothing without a source, while disabled, or when the menu is already up.
void MenuButton::openMenu(bool selectFirst)
{
    if (!m_source || !isEnabled() || m_menu->isVisible())
        return;
    // Taken afresh at every opening, so actions added to or removed from the source since the last
    // time are reflected.
    takeActions();
    // The style sheet's padding and borders count in the size only after polishing; the position
    // below is worked out from that size.
    m_menu->ensurePolished();
    m_menu->adjustSize();
    const QRect anchor = globalRect(this);
    const QPoint where =
        popupPosition(anchor, m_menu->sizeHint(), globalRect(window()), screenAreaAt(anchor.center()));
    // The press handler bypasses QToolButton, so the pressed look has to be set by hand. popup()
    // returns at once, and aboutToHide releases the button later.
    setDown(true);
    m_menu->popup(where);
    if (selectFirst) {
        for (QAction *action : m_menu->actions()) {
            // Starts on the first entry that can be used, skipping separators and hidden or
            // disabled ones. With none, nothing is highlighted.
            if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
                m_menu->setActiveAction(action);
                break;
            }
        }
    }
}

void MenuButton::mousePressEvent(QMouseEvent *event)
{
    // Opens on the press, not the release, and keeps the event from QToolButton, so no clicked
    // signal follows.
    if (event->button() == Qt::LeftButton) {
        openMenu(false);
        event->accept();
        return;
    }
    QToolButton::mousePressEvent(event);
}

void MenuButton::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
        // Enter on the number pad carries the keypad modifier and still counts as plain. With
        // Shift, Ctrl or Alt the key goes to the base class.
        if (event->modifiers() & ~Qt::KeypadModifier)
            break;
        openMenu(true);
        event->accept();
        return;
    default:
        break;
    }
    QToolButton::keyPressEvent(event);
}

TopBar::TopBar(MeetingRecorder &recorder, OpacitySetting &opacity, QWidget *parent)
    : QWidget(parent), m_recorder(recorder), m_opacity(opacity)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(10);

    auto *icon = new QLabel(this);
    icon->setPixmap(appIconPixmap(22));
    icon->setFixedSize(22, 22);
    layout->addWidget(icon);
    auto *name = new QLabel(QStringLiteral("Nuvra IA"), this);
    name->setFont(style::font(style::Text::headline));
    layout->addWidget(name);

    // The dot and the time share one container, so a single setVisible hides both.
    m_indicator = new QWidget(this);
    auto *indicatorLayout = new QHBoxLayout(m_indicator);
    indicatorLayout->setContentsMargins(4, 0, 0, 0);
    indicatorLayout->setSpacing(5);
    m_dot = new QLabel(m_indicator);
    m_dot->setFixedSize(7, 7);
    indicatorLayout->addWidget(m_dot);
    m_elapsed = new QLabel(m_indicator);
    m_elapsed->setFont(style::monospacedDigits(style::Text::callout));
    m_elapsed->setAccessibleName(QStringLiteral("Tempo de gravação"));
    indicatorLayout->addWidget(m_elapsed);
    layout->addWidget(m_indicator);
    layout->addStretch(1);

    // Made in the order they stand, which is the order Tab follows.
    m_opacityButton =
        iconButton<QToolButton>(Symbol::halfCircle, QStringLiteral("Transparência do painel"), this);
    m_menuButton = iconButton<MenuButton>(Symbol::ellipsis, QStringLiteral("Mais opções"), this);
    m_menuButton->setEnabled(false); // until it has a menu
    m_minimizeButton = iconButton<QToolButton>(Symbol::minus, QStringLiteral("Minimizar"), this);
    m_hideButton = iconButton<QToolButton>(
        Symbol::xmark, QStringLiteral("Esconder o painel (continua no ícone da bandeja)"), this);
    layout->addWidget(m_opacityButton);
    layout->addWidget(m_menuButton);
    layout->addWidget(m_minimizeButton);
    layout->addWidget(m_hideButton);
    // Has to wait until the four buttons and the dot exist, since it touches all of them.
    paintSymbols();

    connect(m_opacityButton, &QToolButton::clicked, this, &TopBar::toggleOpacityPopup);
    connect(m_minimizeButton, &QToolButton::clicked, this, &TopBar::minimizeRequested);
    connect(m_hideButton, &QToolButton::clicked, this, &TopBar::hideRequested);
    connect(&m_recorder, &MeetingRecorder::runningChanged, this, &TopBar::updateIndicator);
    connect(&m_recorder, &MeetingRecorder::elapsedChanged, this, &TopBar::updateIndicator);
    // The signals report changes only; this call sets the starting state, also when a recording is
    // already running.
    updateIndicator();
}

void TopBar::setMenu(QMenu *menu)
{
    m_menuButton->setSource(menu);
}

void TopBar::setHideAvailable(bool available)
{
    // A hidden button takes no room in the layout, so the others close up.
    m_hideButton->setVisible(available);
}

void TopBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A change of the application's palette by applyScheme arrives here too.
    if (event->type() == QEvent::PaletteChange)
        paintSymbols();
}

// The symbols are drawn in the scheme's colours, again whenever the scheme changes.
void TopBar::paintSymbols()
{
    const style::Colors &colors = style::colorsFor(palette());
    // Icons are finished pixmaps that no style sheet recolours, so they are made again from the
    // stored symbols. The list's type is spelled out because its elements have two different
    // pointer types.
    for (QToolButton *button :
         std::initializer_list<QToolButton *>{m_opacityButton, m_menuButton, m_minimizeButton, m_hideButton})
        button->setIcon(symbolIcon(Symbol(button->property(symbolProperty).toInt()), colors.text));
    m_dot->setPixmap(dotPixmap(7, colors.redFill));
}

void TopBar::updateIndicator()
{
    m_indicator->setVisible(m_recorder.running());
    const QString elapsed = formatElapsed(m_recorder.elapsed());
    // Must be read before the new text is set. Despite its name it is true for any change of
    // length, so the label also shrinks when a long time gives way to a short one.
    const bool longer = elapsed.size() != m_elapsed->text().size();
    m_elapsed->setText(elapsed);
    // Of one size while its length stays (its digits are of one width): a label that may change size has the
    // whole bar laid out again at every tick.
    if (longer)
        m_elapsed->setFixedSize(m_elapsed->sizeHint());
}

void TopBar::toggleOpacityPopup()
{
    // The popover is made on first use and kept; the button closes it if it is showing and
    // otherwise opens the same one again.
    if (m_popup && m_popup->isVisible()) {
        m_popup->hide();
        return;
    }
    if (!m_popup)
        m_popup = new OpacityPopup(m_opacity, this);
    m_popup->showUnder(globalRect(m_opacityButton), globalRect(window()));
}

} // namespace nuvra

#include "TopBar.moc"
