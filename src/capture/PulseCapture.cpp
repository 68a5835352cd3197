#include "capture/PulseCapture.h"

namespace nuvra {

PulseCapture::PulseCapture(PulseSession::Target target, std::string deliveryThreadName)
    : m_target(target), m_threadName(std::move(deliveryThreadName))
{
}

PulseCapture::~PulseCapture()
{
    dropSessions();
}

void PulseCapture::setOnOutage(OnSoundOutage onOutage)
{
    m_onOutage = onOutage ? std::make_shared<const OnSoundOutage>(std::move(onOutage)) : nullptr;
}

QCoro::Task<PulseSession::Started> PulseCapture::start(OnBuffer onBuffer)
{
    m_onBuffer = std::make_shared<const OnBuffer>(std::move(onBuffer));
    dropSessions();
    const int attempt = ++m_attempt;
    PulseSession::Notify notify;
    if (m_onOutage)
        notify = [onOutage = m_onOutage](SoundOutage outage) { (*onOutage)(outage); };
    m_starting = std::make_unique<PulseSession>(
        m_target, [onBuffer = m_onBuffer](PcmBuffer buffer) { (*onBuffer)(buffer); }, std::move(notify),
        m_threadName);
    const std::weak_ptr<int> alive = m_alive;
    auto result = co_await m_starting->start();
    if (alive.expired() || attempt != m_attempt)
        co_return result;
    if (result)
        m_stream = std::move(m_starting);
    else
        m_starting.reset();
    co_return result;
}

QCoro::Task<> PulseCapture::stop()
{
    ++m_attempt;
    // A session's stop delivers what the server had sent and ends its thread: no call comes after.
    dropSessions();
    m_onBuffer.reset();
    co_return;
}

PulseCapture::State PulseCapture::state() const
{
    if (m_stream)
        return State::capturing;
    if (m_starting)
        return State::starting;
    return m_onBuffer ? State::failedStart : State::idle;
}

void PulseCapture::dropSessions()
{
    m_starting.reset();
    m_stream.reset();
}

} // namespace nuvra
