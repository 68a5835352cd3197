#include "app/TrayWatcher.h"

#include "common/Clock.h"

namespace nuvra {

TrayWatcher::TrayWatcher(std::function<bool()> probe, QObject *parent)
    : QObject(parent), m_probe(std::move(probe)), m_available(m_probe())
{
    m_timer.setInterval(Clock::timerInterval(interval));
    connect(&m_timer, &QTimer::timeout, this, &TrayWatcher::look);
    m_timer.start();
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
