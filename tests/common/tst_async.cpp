#include "common/CancelToken.h"
#include "common/Clock.h"
#include "common/Detach.h"
#include "common/MainThread.h"
#include "common/SerialWorker.h"
#include "common/TaskGroup.h"
#include "support/TestAsync.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace nuvra;
using namespace std::chrono_literals;

namespace {

// Whether this process's thread of that name is asleep (Linux's "S"): a worker with nothing to do waits
// there.
bool threadAsleep(const QString &name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll()).trimmed() != name ||
            !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state …": the state follows the last parenthesis.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && line.mid(close + 2, 1) == "S";
    }
    return false;
}

} // namespace

class TestAsync : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after a failed case too. Without it the observer, which refers to a local
    // vector, would outlive that vector, and the speed-up would shorten the sleeps of later cases.
    void cleanup()
    {
        Clock::setSpeedUp(1);
        Clock::setSleepObserver({});
    }

    void sleep_lastsTheScaledDurationAndReportsCompletion()
    {
        Clock::setSpeedUp(10);
        std::vector<Clock::Duration> seen;
        Clock::setSleepObserver([&](Clock::Duration d) { seen.push_back(d); });
        QElapsedTimer elapsed;
        elapsed.start();
        const auto completed = test::await(Clock::sleep(1500ms));
        QCOMPARE(completed, std::optional<bool>(true));
        // 1500 ms at ten times the speed is 150 ms; one less is accepted because the timer counts
        // whole milliseconds. The observer, in contrast, is told the unscaled 1500 ms.
        QVERIFY2(elapsed.elapsed() >= 149, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(elapsed.elapsed() < 1500, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(seen, std::vector<Clock::Duration>{1500ms});
    }

    void sleep_cancelledFromAnotherThreadEndsEarly()
    {
        CancelToken token;
        // The thread gets a copy of the token, so this also shows that copies share one cancelled
        // state.
        std::thread canceller([token] {
            std::this_thread::sleep_for(50ms);
            token.cancel();
        });
        QElapsedTimer elapsed;
        elapsed.start();
        const auto completed = test::await(Clock::sleep(30s, token));
        canceller.join();
        QCOMPARE(completed, std::optional<bool>(false));
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    }

    void sleep_alreadyCancelledReturnsAtOnce()
    {
        CancelToken token;
        // No later cancel comes to wake the sleep, so it has to notice the state it finds on
        // entry.
        token.cancel();
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(test::await(Clock::sleep(30s, token)), std::optional<bool>(false));
        QVERIFY(elapsed.elapsed() < 5000);
    }

    void serialWorker_runsJobsInOrderOnOneNamedThread()
    {
        std::vector<int> order;
        std::set<std::thread::id> threads;
        std::string name;
        {
            SerialWorker worker("nuvra.chunks");
            // run() waits for its job, and name is set by the time it returns. The buffer holds
            // the 15 characters Linux allows plus the closing zero.
            worker.run([&] {
                char buffer[16] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                name = buffer;
            });
            // The vector and the set need no lock: only the worker touches them until its
            // destructor has finished, and they are read after that.
            for (int i = 0; i < 500; ++i)
                worker.post([&, i] {
                    order.push_back(i);
                    threads.insert(std::this_thread::get_id());
                });
            // run() from the worker itself must not deadlock.
            worker.post([&] { worker.run([&] { order.push_back(500); }); });
        } // the destructor runs what was queued
        QCOMPARE(name, std::string("nuvra.chunks"));
        QCOMPARE(order.size(), std::size_t(501));
        QVERIFY(std::is_sorted(order.begin(), order.end()));
        QCOMPARE(threads.size(), std::size_t(1));
        QVERIFY(*threads.begin() != std::this_thread::get_id());
    }

    void serialWorker_unhurriedJobsWaitForTheNextWakeOrTheirBound()
    {
        std::mutex mutex;
        std::vector<int> order;
        const auto record = [&](int i) {
            std::lock_guard lock(mutex);
            order.push_back(i);
        };
        const auto recorded = [&] {
            std::lock_guard lock(mutex);
            return order;
        };
        SerialWorker worker("nuvra.test");
        worker.run([] {});
        // Back to waiting for work: asleep there, and not for a moment on a lock, twice 20 ms apart.
        const auto waiting = [] {
            if (!threadAsleep(QStringLiteral("nuvra.test")))
                return false;
            QThread::msleep(20);
            return threadAsleep(QStringLiteral("nuvra.test"));
        };
        QTRY_VERIFY(waiting());
        worker.postUnhurried([&] { record(1); }, 3);
        worker.postUnhurried([&] { record(2); }, 3);
        QTest::qWait(100);
        QCOMPARE(recorded(), std::vector<int>{});
        // A job that wakes the worker runs after those queued before it.
        worker.post([&] { record(3); });
        QTRY_COMPARE(recorded(), (std::vector<int>{1, 2, 3}));
        // With as many waiting as the bound allows, the next one wakes the worker itself.
        for (int i = 4; i <= 7; ++i)
            worker.postUnhurried([&, i] { record(i); }, 3);
        QTRY_COMPARE(recorded(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    }

    void taskGroup_notifiesOnceWhenTheLastLeaves()
    {
        TaskGroup group;
        int calls = 0;
        group.notify([&] { ++calls; });
        QCOMPARE(calls, 1); // empty: at once

        // Two enters need two leaves: the first takes the count from 2 to 1 and must not notify,
        // the second reaches 0 and does.
        group.enter();
        group.enter();
        group.notify([&] { ++calls; });
        group.leave();
        QCOMPARE(calls, 1);
        group.leave();
        QCOMPARE(calls, 2);
        group.enter();
        group.leave();
        QCOMPARE(calls, 2); // a listener is called once
    }

    void taskGroup_waitEmptyResumesOnTheAwaitingThread()
    {
        TaskGroup group;
        group.enter();
        std::thread worker([&] {
            std::this_thread::sleep_for(30ms);
            group.leave();
        });
        // The group is a parameter and not a capture, because a coroutine lambda's captures live
        // in the lambda object and not in the coroutine's frame.
        auto waiter = [](TaskGroup &g) -> QCoro::Task<bool> {
            co_await g.waitEmpty();
            co_return isGuiThread();
        };
        QCOMPARE(test::await(waiter(group)), std::optional<bool>(true));
        worker.join();
        QCOMPARE(group.count(), 0);
    }

    void runOnGuiThread_runsTheJobOnTheGuiThread()
    {
        std::atomic_bool ranOnGui = false;
        std::atomic_bool ran = false;
        // ran is set last, so once it reads true the value of ranOnGui is final.
        std::thread worker([&] { runOnGuiThread([&] { ranOnGui = isGuiThread(); ran = true; }); });
        // The GUI thread is blocked here and cannot run the job yet, so runOnGuiThread must not
        // wait for it; QTRY_VERIFY then turns the event loop that does.
        worker.join();
        QTRY_VERIFY(ran.load());
        QVERIFY(ranOnGui.load());
    }

    void detach_reportsAnExceptionThatEscapesTheTask()
    {
        std::string reported;
        auto previous = setUnhandledExceptionHandler([&](const std::string &what) { reported = what; });
        detach([]() -> QCoro::Task<> {
            // Suspends first, so the exception is thrown after detach() has taken the task over
            // and no caller is left to catch it.
            co_await Clock::sleep(1ms);
            throw std::runtime_error("lost reply");
        }());
        QTRY_COMPARE(reported, std::string("lost reply"));
        // The handler refers to a local string and must not stay installed after the case.
        setUnhandledExceptionHandler(previous);
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
