/*
 * Keeps a mutex-guarded count of work under way and a list of callbacks waiting for it to reach
 * zero; waitEmpty wraps such a callback in a promise that a coroutine can await.
 */
#include "common/TaskGroup.h"

#include <QCoroFuture>
#include <QPromise>

#include <cassert>
#include <memory>

namespace nuvra {

void TaskGroup::enter()
{
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void TaskGroup::leave()
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(m_mutex);
        assert(m_count > 0);
        if (--m_count == 0)
            ready.swap(m_listeners);
    }
    // Run after the lock is released, so that a callback may call enter, notify or count without
    // deadlocking on the mutex.
    for (auto &fn : ready)
        fn();
}

void TaskGroup::notify(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_count > 0) {
            m_listeners.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

QCoro::Task<> TaskGroup::waitEmpty()
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    notify([promise] { promise->finish(); });
    co_await future;
}

int TaskGroup::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

} // namespace nuvra
