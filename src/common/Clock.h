#pragma once

#include "common/CancelToken.h"

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace nuvra {

// Every wait whose length the product fixes (retry steps, poll pauses, guards) goes through here, so that tests
// can run them faster while the program keeps the real values.
class Clock
{
public:
    using Duration = std::chrono::milliseconds;

    // Waits d (scaled), on the calling coroutine's thread. Ends early when the token is cancelled.
    // Returns true when the whole wait passed, false when it was cut short by cancellation.
    static QCoro::Task<bool> sleep(Duration d, CancelToken token = CancelToken());
    // Awaits work for at most bound (scaled): returns when it ended or the bound passed, whichever came
    // first, and then cancels the token work was given (what work awaits at that moment finishes in the
    // background).
    static QCoro::Task<> atMost(Duration bound, std::function<QCoro::Task<>(CancelToken)> work);

    // The interval to give a timer for a fixed period d (scaled as sleeps are).
    static std::chrono::milliseconds timerInterval(Duration d);
    static Duration scaled(Duration d);

    // Tests only: every wait lasts d / factor. 1 in the program.
    static void setSpeedUp(double factor);
    static double speedUp();

    // Tests only: sees the unscaled length of every sleep as it starts (on the sleeping thread).
    static void setSleepObserver(std::function<void(Duration)> observer);
};

} // namespace nuvra
