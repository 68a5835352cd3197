/*
 * Wraps a task in a coroutine that awaits it and hands an escaping exception to the process-wide
 * handler, or ends the program through qFatal when none is set.
 */
#include "common/Detach.h"

#include <QtGlobal>

#include <exception>
#include <mutex>

namespace nuvra {

namespace {

std::mutex g_handlerMutex;
UnhandledExceptionHandler g_handler;

void reportUnhandled(const std::string &what)
{
    UnhandledExceptionHandler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        // Copied under the lock but called outside it, so a handler may replace itself without
        // deadlock.
        handler = g_handler;
    }
    if (handler)
        handler(what);
    else
        qFatal("Nuvra IA: unhandled exception in a background task: %s", what.c_str());
}

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        reportUnhandled(e.what());
    } catch (...) {
        reportUnhandled("an exception of unknown type");
    }
}

} // namespace

void detach(QCoro::Task<> task)
{
    // The returned task is dropped: QCoro lets the coroutine run on to its end.
    guarded(std::move(task));
}

UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler)
{
    std::lock_guard lock(g_handlerMutex);
    std::swap(g_handler, handler);
    return handler;
}

} // namespace nuvra
