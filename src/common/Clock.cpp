#include "common/Clock.h"

#include <QCoroTimer>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace nuvra {

namespace {
std::atomic<double> g_speedUp{1.0};
std::mutex g_observerMutex;
std::function<void(Clock::Duration)> g_observer;
} // namespace

void Clock::setSpeedUp(double factor)
{
    g_speedUp.store(factor > 0 ? factor : 1.0);
}

double Clock::speedUp()
{
    return g_speedUp.load();
}

void Clock::setSleepObserver(std::function<void(Duration)> observer)
{
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
}

Clock::Duration Clock::scaled(Duration d)
{
    return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) / g_speedUp.load()));
}

std::chrono::milliseconds Clock::timerInterval(Duration d)
{
    return std::max(scaled(d), Duration(1));
}

QCoro::Task<bool> Clock::sleep(Duration d, CancelToken token)
{
    {
        std::lock_guard lock(g_observerMutex);
        if (g_observer)
            g_observer(d);
    }
    // A precise single-shot timer: QCoro's own sleep and signal timeouts are coarse (several ms off).
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(token.notifier(), &detail::CancelState::cancelRequested, &timer, [&timer] { timer.start(0); });
    // The connection is queued when cancel() runs on another thread: look at the flag once it is in place.
    if (token.isCancelled())
        co_return false;
    timer.start(scaled(d));
    co_await timer;
    co_return !token.isCancelled();
}

} // namespace nuvra
