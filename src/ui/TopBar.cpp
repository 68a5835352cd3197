#include "ui/TopBar.h"

#include "recording/MeetingRecorder.h"
#include "ui/FormatElapsed.h"
#include "ui/Icons.h"
#include "ui/OpacitySetting.h"
#include "ui/Style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace nuvra {

namespace {
constexpr int sliderScale = 1000; // the slider works in thousandths of the opacity

const char *symbolProperty = "nuvraSymbol";

QToolButton *iconButton(Symbol symbol, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setProperty(symbolProperty, int(symbol));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}
} // namespace

OpacityPopup::OpacityPopup(OpacitySetting &opacity, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_opacity(opacity), m_slider(new QSlider(Qt::Horizontal, this)),
      m_percent(new QLabel(this))
{
    // A click outside closes the popover and is not handed on: on its own button it would open it again.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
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
    m_slider->setValue(int(std::lround(opacity.value() * sliderScale)));
    m_slider->setAccessibleName(QStringLiteral("Fundo do painel"));
    layout->addWidget(m_slider);
    m_percent->setFont(style::monospacedDigits(style::Text::caption));
    style::setRole(m_percent, style::Role::secondary);
    m_percent->setText(OpacitySetting::percentText(opacity.value()));
    layout->addWidget(m_percent);

    connect(m_slider, &QSlider::valueChanged, this,
            [this](int value) { m_opacity.setValue(double(value) / sliderScale); });
    connect(&m_opacity, &OpacitySetting::changed, this,
            [this](double value) { m_percent->setText(OpacitySetting::percentText(value)); });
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

    m_opacityButton = iconButton(Symbol::halfCircle, QStringLiteral("Transparência do painel"), this);
    m_minimizeButton = iconButton(Symbol::minus, QStringLiteral("Minimizar"), this);
    m_hideButton =
        iconButton(Symbol::xmark, QStringLiteral("Esconder o painel (continua no ícone da bandeja)"), this);
    m_menuButton = iconButton(Symbol::ellipsis, QStringLiteral("Mais opções"), this);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setEnabled(false); // until it has a menu
    layout->addWidget(m_opacityButton);
    layout->addWidget(m_menuButton);
    layout->addWidget(m_minimizeButton);
    layout->addWidget(m_hideButton);
    paintSymbols();

    connect(m_opacityButton, &QToolButton::clicked, this, &TopBar::toggleOpacityPopup);
    connect(m_minimizeButton, &QToolButton::clicked, this, &TopBar::minimizeRequested);
    connect(m_hideButton, &QToolButton::clicked, this, &TopBar::hideRequested);
    connect(&m_recorder, &MeetingRecorder::runningChanged, this, &TopBar::updateIndicator);
    connect(&m_recorder, &MeetingRecorder::elapsedChanged, this, &TopBar::updateIndicator);
    updateIndicator();
}

void TopBar::setMenu(QMenu *menu)
{
    m_menuButton->setMenu(menu);
    m_menuButton->setEnabled(menu != nullptr);
}

void TopBar::setHideAvailable(bool available)
{
    m_hideButton->setVisible(available);
}

void TopBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        paintSymbols();
}

// The symbols are drawn in the scheme's colours, again whenever the scheme changes.
void TopBar::paintSymbols()
{
    const style::Colors &colors = style::colorsFor(palette());
    for (QToolButton *button : {m_opacityButton, m_menuButton, m_minimizeButton, m_hideButton})
        button->setIcon(symbolIcon(Symbol(button->property(symbolProperty).toInt()), colors.text));
    m_dot->setPixmap(dotPixmap(7, colors.redFill));
}

void TopBar::updateIndicator()
{
    m_indicator->setVisible(m_recorder.running());
    const QString elapsed = formatElapsed(m_recorder.elapsed());
    const bool longer = elapsed.size() != m_elapsed->text().size();
    m_elapsed->setText(elapsed);
    // Of one size while its length stays (its digits are of one width): a label that may change size has the
    // whole bar laid out again at every tick.
    if (longer)
        m_elapsed->setFixedSize(m_elapsed->sizeHint());
}

void TopBar::toggleOpacityPopup()
{
    if (m_popup && m_popup->isVisible()) {
        m_popup->hide();
        return;
    }
    if (!m_popup)
        m_popup = new OpacityPopup(m_opacity, this);
    m_popup->adjustSize();
    const QPoint anchor =
        m_opacityButton->mapToGlobal(QPoint(m_opacityButton->width() / 2, m_opacityButton->height()));
    m_popup->move(anchor.x() - m_popup->width() / 2, anchor.y() + 4);
    m_popup->show();
    m_popup->slider()->setFocus();
}

} // namespace nuvra
