#include "app/FloatingPanel.h"

#include "app/Workspaces.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSizeGrip>
#include <QVBoxLayout>

namespace nuvra {

FloatingPanel::FloatingPanel(QWidget *content, bool trayAvailable, QWidget *parent) : QWidget(parent)
{
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    flags |= trayAvailable ? Qt::Tool : Qt::Window;
    setWindowFlags(flags);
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

void FloatingPanel::bringForward()
{
    if (!m_shownOnce) {
        showOnAllWorkspaces(this);
        m_shownOnce = true;
    }
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void FloatingPanel::saveFrame()
{
    if (m_placed)
        QSettings().setValue(QString::fromLatin1(frameKey), saveGeometry());
}

void FloatingPanel::closeEvent(QCloseEvent *event)
{
    // Closing hides; the tray (or the next launch) brings it back.
    event->ignore();
    saveFrame();
    hide();
}

void FloatingPanel::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    saveFrame();
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_grip->move(width() - m_grip->width() - 2, height() - m_grip->height() - 2);
    saveFrame();
}

} // namespace nuvra
