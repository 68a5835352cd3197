#pragma once

#include <QObject>

#include <atomic>
#include <memory>

namespace nuvra {

namespace detail {
class CancelState : public QObject
{
    Q_OBJECT
public:
    std::atomic_bool cancelled{false};
signals:
    void cancelRequested();
};
} // namespace detail

// Shared cancellation flag of a loop or a wait. Copies share the flag; cancel() may be called from any thread.
class CancelToken
{
public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const;

    // Emits cancelRequested() once, on cancel(); connect with a context object to receive it on its thread.
    const detail::CancelState *notifier() const { return m_state.get(); }

private:
    std::shared_ptr<detail::CancelState> m_state;
};

} // namespace nuvra
