#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nuvra {

// One thread that runs jobs one at a time, in the order they were posted.
class SerialWorker
{
public:
    // name: the thread's name as tools show it ("nuvra.chunks"); cut to the system's 15 characters.
    explicit SerialWorker(std::string name);
    // Runs every job already posted, then ends the thread.
    ~SerialWorker();

    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void post(std::function<void()> job);
    // Queues a job without waking the worker, unless maxWaiting jobs already wait: it runs, in order, with
    // the next job that wakes it. For work that can wait for the worker's next round, since each wake costs
    // more than a small job; maxWaiting bounds what piles up while no other job comes.
    void postUnhurried(std::function<void()> job, std::size_t maxWaiting);
    // Runs job on the worker and returns when it is done (at once, inline, when called from the worker).
    void run(const std::function<void()> &job);
    bool isCurrentThread() const;
    // Whether more jobs wait behind the one running: a job may leave work for the last of a burst.
    bool hasWaitingJobs();

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // guarded by m_mutex
    bool m_ending = false;                    // guarded by m_mutex
    std::string m_name;
    std::thread m_thread;
};

} // namespace nuvra
