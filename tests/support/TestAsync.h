#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::test {

void reportAwaitFailure(const std::string &what);

// Runs the event loop until the coroutine ends and gives its result; absent (with a warning) when it threw or
// did not end within the timeout. QCoro::waitFor would hang forever on a throwing task.
template <typename T>
std::optional<T> await(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    struct State
    {
        std::optional<T> result;
        bool done = false;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            s->result.emplace(co_await std::move(t));
        } catch (const std::exception &e) {
            reportAwaitFailure(e.what());
        }
        s->done = true;
        s->loop.quit();
    }(std::move(task), state);
    if (!state->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &state->loop, [&] {
            reportAwaitFailure("timed out");
            state->loop.quit();
        });
        timer.start(timeout);
        state->loop.exec();
    }
    return state->done ? std::move(state->result) : std::nullopt;
}

// The same for a coroutine without a result: true when it ended normally.
inline bool await(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task));
    return await(std::move(wrapped), timeout).value_or(false);
}

} // namespace nuvra::test
