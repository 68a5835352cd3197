#include "app/FloatingPanel.h"
#include "common/SavedSetting.h"

#include "app/Workspaces.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSizeGrip>
#include <QVBoxLayout>

namespace nuvra {

Qt::WindowFlags FloatingPanel::flagsFor(bool trayAvailable)
{
    return Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | (trayAvailable ? Qt::Tool : Qt::Window);
}

FloatingPanel::FloatingPanel(QWidget *content, bool trayAvailable, QWidget *parent)
    : QWidget(parent), m_trayAvailable(trayAvailable)
{
    setWindowFlags(flagsFor(trayAvailable));
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Nuvra IA"));
    setMinimumSize(smallestSize);
    resize(initialSize);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    // Frameless windows have no border to drag: the corner grip resizes.
    m_grip = new QSizeGrip(this);
    m_grip->setFixedSize(14, 14);
    m_grip->raise();
}

void FloatingPanel::placeAtLaunch()
{
    const QByteArray saved = QSettings().value(QString::fromLatin1(frameKey)).toByteArray();
    if (saved.isEmpty() || !restoreGeometry(saved)) {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.right() + 1 - 40 - width(), area.top() + 60);
        }
    }
    m_placed = true;
}

void FloatingPanel::bringForward(Activation activation)
{
    if (!m_shownOnce) {
        showOnAllWorkspaces(this);
        m_shownOnce = true;
    }
    // Read when the window is mapped: the window manager is asked not to hand it the focus.
    setAttribute(Qt::WA_ShowWithoutActivating, activation == Activation::keepFocus);
    if (isMinimized())
        showNormal();
    show();
    raise();
    if (activation == Activation::activate)
        activateWindow();
}

void FloatingPanel::saveFrame()
{
    if (m_placed)
        saveSetting(QString::fromLatin1(frameKey), saveGeometry());
}

void FloatingPanel::setTrayAvailable(bool available)
{
    if (available == m_trayAvailable)
        return;
    m_trayAvailable = available;
    const bool visible = isVisible();
    const bool minimized = isMinimized();
    const QRect frame = geometry();
    setWindowFlags(flagsFor(available)); // hides the window
    setGeometry(frame);
    m_shownOnce = false;
    if (visible) {
        bringForward();
        if (minimized)
            showMinimized();
    }
}

void FloatingPanel::closeEvent(QCloseEvent *event)
{
    saveFrame();
    // The program is ending: Qt closes every window first, and a panel that refused would cancel the end.
    if (m_closing) {
        event->accept();
        return;
    }
    // Closing never ends the program. With a tray the panel hides (the tray brings it back); without one a
    // hidden panel could not be got back, and it may be recording: it goes to the task bar instead.
    event->ignore();
    if (m_trayAvailable)
        hide();
    else
        showMinimized();
}

void FloatingPanel::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    saveFrame();
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Far enough in that its dots stay inside the card's rounded corner.
    m_grip->move(width() - m_grip->width() - 6, height() - m_grip->height() - 6);
    saveFrame();
}

} // namespace nuvra
