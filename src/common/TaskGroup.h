#pragma once

#include <QCoroTask>

#include <functional>
#include <mutex>
#include <vector>

namespace nuvra {

// Counts pieces of work that have not ended (enter when one begins, leave when it ends) and tells who asked
// when the count comes down to zero.
class TaskGroup
{
public:
    void enter();
    void leave();

    // fn runs once, when the count is zero: at once (on this thread) if it is zero now, otherwise on the
    // thread whose leave() brings it to zero.
    void notify(std::function<void()> fn);

    // Resumes the awaiting coroutine on its own thread once the count is zero.
    QCoro::Task<> waitEmpty();

    int count() const;

private:
    mutable std::mutex m_mutex;
    int m_count = 0;                                // guarded by m_mutex
    std::vector<std::function<void()>> m_listeners; // guarded by m_mutex
};

} // namespace nuvra
