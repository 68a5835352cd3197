#include "app/CursorBlink.h"

#include "common/Clock.h"

#include <QApplication>
#include <QEvent>
#include <QStyleHints>

namespace nuvra {

CursorBlink::CursorBlink(QObject *parent)
    : QObject(parent), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(Clock::timerInterval(timeout));
    connect(&m_quiet, &QTimer::timeout, this, &CursorBlink::stop);
    qApp->installEventFilter(this);
    m_quiet.start();
}

CursorBlink::~CursorBlink()
{
    qApp->removeEventFilter(this);
    QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
}

bool CursorBlink::blinking() const
{
    return QGuiApplication::styleHints()->cursorFlashTime() > 0;
}

bool CursorBlink::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
        if (m_flashTime > 0 && !blinking())
            QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
        m_quiet.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// Text fields follow the change at once: the cursor is drawn, steady, and no timer runs for it.
void CursorBlink::stop()
{
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

} // namespace nuvra
