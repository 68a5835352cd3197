#include "common/Clock.h"

#include "common/Detach.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QPromise>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace nuvra {

namespace {
std::atomic<double> g_speedUp{1.0};
std::mutex g_observerMutex;
std::function<void(Clock::Duration)> g_observer;
} // namespace

QCoro::Task<> Clock::atMost(Duration bound, std::function<QCoro::Task<>(CancelToken)> work)
{
    auto over = std::make_shared<QPromise<void>>();
    over->start();
    QFuture<void> future = over->future();
    const auto end = [over] {
        if (!over->future().isFinished())
            over->finish();
    };
    CancelToken stop;
    // Parameters, not captures: a coroutine's frame keeps its parameters, not the lambda it came from.
    detach([](Duration d, CancelToken token, std::function<void()> then) -> QCoro::Task<> {
        co_await sleep(d, token);
        then();
    }(bound, stop, end));
    detach([](std::function<QCoro::Task<>(CancelToken)> task, CancelToken token,
              std::function<void()> then) -> QCoro::Task<> {
        co_await task(token);
        then();
    }(std::move(work), stop, end));
    co_await future;
    stop.cancel();
}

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
