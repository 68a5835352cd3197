#include "common/SerialWorker.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <pthread.h>

namespace nuvra {

SerialWorker::SerialWorker(std::string name) : m_name(std::move(name)), m_thread([this] { loop(); }) {}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialWorker::postUnhurried(std::function<void()> job, std::size_t maxWaiting)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        wake = m_jobs.size() > maxWaiting;
    }
    if (wake)
        m_wake.notify_one();
}

void SerialWorker::run(const std::function<void()> &job)
{
    if (isCurrentThread()) {
        job();
        return;
    }
    // The worker gets its own copy of the job and a completion flag of its own: nothing on this stack is read
    // from the worker, and the hand-back goes through a mutex, which ThreadSanitizer can follow (a std::future
    // waits on a futex inside libstdc++, which it cannot).
    struct Completion
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto completion = std::make_shared<Completion>();
    post([job, completion] {
        job();
        {
            std::lock_guard lock(completion->mutex);
            completion->finished = true;
        }
        completion->done.notify_one();
    });
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
}

bool SerialWorker::hasWaitingJobs()
{
    std::lock_guard lock(m_mutex);
    return !m_jobs.empty();
}

bool SerialWorker::isCurrentThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialWorker::loop()
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace nuvra
