#include "ui/PanelView.h"

#include "session/MacSession.h"
#include "ui/LoginPane.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/OpeningPane.h"
#include "ui/Style.h"
#include "ui/TopBar.h"

#include <QAbstractScrollArea>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>
#include <vector>

namespace nuvra {

namespace {

// The text surfaces (and their corner radii) among the shown widgets under parent that reach into dirty, at
// their places in the view. Only the branches under dirty are walked: the level meters and the elapsed time
// repaint small parts of the panel several times a second.
void addSurfaces(const QWidget *parent, QPoint origin, const QRect &dirty,
                 std::vector<std::pair<QRect, qreal>> &surfaces)
{
    for (QObject *child : parent->children()) {
        const auto *widget = qobject_cast<const QWidget *>(child);
        if (!widget || widget->isWindow() || widget->isHidden())
            continue;
        const QRect rect(origin + widget->pos(), widget->size());
        if (!rect.intersects(dirty))
            continue;
        const bool field = qobject_cast<const QLineEdit *>(widget);
        if ((field || qobject_cast<const QAbstractScrollArea *>(widget)) &&
            widget->property(style::surfaceProperty) != QVariant(false))
            surfaces.emplace_back(rect, field ? 6 : 8);
        addSurfaces(widget, rect.topLeft(), dirty, surfaces);
    }
}

} // namespace

PanelView::PanelView(MacSession &session, MeetingRecorder &recorder, APIClient &client,
                     OpacitySetting &opacity, const QUrl &site, MeetingOffers *offers,
                     OnDeviceSpeech *onDevice, QWidget *parent)
    : QWidget(parent), m_session(session), m_recorder(recorder), m_client(client), m_opacity(opacity),
      m_offers(offers), m_onDevice(onDevice), m_site(site), m_topBar(new TopBar(recorder, opacity, this))
{
    setMinimumSize(340, 300);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_topBar);
    // Painted by paintEvent, in the scheme's colours.
    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    layout->addWidget(m_divider);
    showPane();

    connect(&m_session, &MacSession::loggedInChanged, this, &PanelView::showPane);
    connect(&m_session, &MacSession::openingChanged, this, &PanelView::showPane);
    connect(&m_opacity, &OpacitySetting::changed, this, qOverload<>(&QWidget::update));
}

LoginPane *PanelView::loginPane() const
{
    return m_login;
}

MainPane *PanelView::mainPane() const
{
    return m_main;
}

OpeningPane *PanelView::openingPane() const
{
    return m_opening;
}

void PanelView::showPane()
{
    enum class Pane { opening, main, login };
    const Pane wanted = m_session.loggedIn() ? Pane::main : m_session.opening() ? Pane::opening : Pane::login;
    QWidget *current = wanted == Pane::main      ? static_cast<QWidget *>(m_main.data())
                       : wanted == Pane::opening ? static_cast<QWidget *>(m_opening.data())
                                                 : m_login.data();
    if (current)
        return;
    // The pane that leaves takes its state (typed text, selected tab) with it.
    const auto leave = [](auto &pane) {
        if (pane) {
            pane->hide();
            pane->deleteLater();
            pane.clear();
        }
    };
    leave(m_main);
    leave(m_opening);
    leave(m_login);
    QWidget *pane;
    switch (wanted) {
    case Pane::main:
        pane = m_main = new MainPane(m_session, m_recorder, m_client, m_site, m_offers, m_onDevice, this);
        break;
    case Pane::opening:
        pane = m_opening = new OpeningPane(this);
        break;
    case Pane::login:
        pane = m_login = new LoginPane(m_session, m_site, this);
        break;
    }
    layout()->addWidget(pane);
    pane->show(); // now, not when the layout gets to it: a hidden field cannot take the focus
    focusPane();
}

void PanelView::focusPane()
{
    // The keyboard starts in the pane, where the user types, and no top-bar button wears a focus ring. The
    // opening pane has no control: it holds the focus itself until the next pane comes.
    QWidget *first = m_main ? m_main->firstFocus() : m_login ? m_login->firstFocus() : m_opening.data();
    if (first)
        first->setFocus(Qt::OtherFocusReason);
}

void PanelView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first pane was focused before the view went into its window, which forgot it.
    if (!m_shownOnce)
        focusPane();
    m_shownOnce = true;
}

void PanelView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);
    const style::Colors &colors = style::colorsFor(palette());
    const double opacity = std::clamp(m_opacity.value(), 0.0, 1.0);
    QColor fill = colors.window;
    fill.setAlphaF(opacity);
    p.fillPath(shape, fill);
    p.save();
    p.setClipPath(shape);
    QColor line = colors.text;
    line.setAlphaF(0.4 * 0.25);
    p.fillRect(QRect(m_divider->mapTo(this, QPoint(0, 0)), m_divider->size()), line);
    // The text surfaces (transcript, answer, fields) lie on the card: as see-through as it, a little
    // stronger.
    QColor surface = colors.base;
    surface.setAlphaF(style::surfaceAlpha);
    p.setPen(Qt::NoPen);
    p.setBrush(surface);
    std::vector<std::pair<QRect, qreal>> surfaces;
    addSurfaces(this, QPoint(0, 0), event->rect(), surfaces);
    for (const auto &[rect, radius] : surfaces)
        p.drawRoundedRect(QRectF(rect), radius, radius);
    p.restore();
    p.setPen(QPen(colors.hairline, 1));
    p.drawPath(shape);
}

// The panel has no title bar: its background moves it.
void PanelView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    QWindow *handle = window()->windowHandle();
    if (handle && handle->startSystemMove())
        return;
    m_dragOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void PanelView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton && !m_dragOffset.isNull())
        window()->move(event->globalPosition().toPoint() - m_dragOffset);
}

} // namespace nuvra
