#include "capture/MicrophoneUseWatcher.h"

#include "common/Clock.h"

#include <vector>

namespace nuvra {

MicrophoneUseWatcher::MicrophoneUseWatcher(QObject *parent) : QObject(parent) {}

MicrophoneUseWatcher::~MicrophoneUseWatcher() = default;

QStringList MicrophoneUseWatcher::programsUsing() const
{
    QStringList programs;
    for (const auto &[program, timer] : m_using)
        programs << program;
    return programs;
}

void MicrophoneUseWatcher::report(const std::set<QString> &programs)
{
    // The state is brought up to date before anyone hears of it, so listeners may look at it (or stop us).
    std::vector<std::pair<QString, bool>> released;
    for (auto it = m_using.begin(); it != m_using.end();) {
        if (programs.contains(it->first)) {
            ++it;
            continue;
        }
        released.emplace_back(it->first, m_lasting.removeAll(it->first) > 0);
        it = m_using.erase(it);
    }
    QStringList taken;
    for (const QString &program : programs) {
        if (m_using.contains(program))
            continue;
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        // A coarse timer may end 5 % early, and a use shorter than the threshold would count.
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer.get(), &QTimer::timeout, this, [this, program] { lasted(program); });
        timer->start(Clock::timerInterval(lastingUse));
        m_using.emplace(program, std::move(timer));
        taken << program;
    }
    const bool began = !m_watching;
    m_watching = true;
    if (began)
        emit watchingChanged(true);
    for (const auto &[program, counted] : released)
        emit microphoneReleased(program, counted);
    for (const QString &program : taken)
        emit microphoneTaken(program);
}

void MicrophoneUseWatcher::lasted(const QString &program)
{
    const auto it = m_using.find(program);
    if (it == m_using.end() || !it->second)
        return;
    // The timer is this call's sender: deleted once control is back in the event loop.
    it->second.release()->deleteLater();
    m_lasting << program;
    emit useLasted(program);
}

void MicrophoneUseWatcher::lost()
{
    m_using.clear();
    m_lasting.clear();
    if (m_watching) {
        m_watching = false;
        emit watchingChanged(false);
    }
}

} // namespace nuvra
