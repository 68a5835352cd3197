/*
 * Queues work for the application object's thread and tells whether the caller is on it.
 */
#include "common/MainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace nuvra {

void runOnGuiThread(std::function<void()> fn)
{
    // Queued even from the GUI thread itself: fn runs later, never inside this call.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

bool isGuiThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace nuvra
