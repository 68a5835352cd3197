#include "app/TrayWatcher.h"

#include "common/Clock.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QSystemTrayIcon>

namespace nuvra {

TrayWatcher::TrayWatcher(std::function<bool()> probe, QObject *parent)
    : QObject(parent), m_probe(std::move(probe)), m_available(m_probe())
{
    m_timer.setInterval(Clock::timerInterval(interval));
    connect(&m_timer, &QTimer::timeout, this, &TrayWatcher::look);
    m_timer.start();
}

TrayWatcher::TrayWatcher(std::function<bool()> probe, QObject *notifier, const char *changeSignal,
                         QObject *parent)
    : QObject(parent), m_probe(std::move(probe)), m_available(m_probe())
{
    // Queued: the platform tells while it still handles the event that changed its answer.
    connect(notifier, changeSignal, this, SLOT(look()), Qt::QueuedConnection);
}

std::unique_ptr<TrayWatcher> TrayWatcher::forDesktop(QObject *parent)
{
    // The first question makes Qt's X11 platform start following the tray window, and gives the signal.
    const bool availableNow = QSystemTrayIcon::isSystemTrayAvailable();
    Q_UNUSED(availableNow);
    // QPlatformNativeInterface derives from QObject alone; its header is Qt's private one.
    auto *native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
    const char *changed = SIGNAL(systemTrayWindowChanged(QScreen *));
    if (native && native->inherits("QPlatformNativeInterface") &&
        native->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(changed + 1)) >= 0)
        return std::make_unique<TrayWatcher>(&QSystemTrayIcon::isSystemTrayAvailable, native, changed,
                                             parent);
    return std::make_unique<TrayWatcher>(&QSystemTrayIcon::isSystemTrayAvailable, parent);
}

void TrayWatcher::look()
{
    const bool available = m_probe();
    if (available == m_available)
        return;
    m_available = available;
    emit availableChanged(available);
}

} // namespace nuvra
