/*
 * Runs one sound-server capture at a time. start() builds a session whose callbacks post to
 * m_delivery, holds it in m_starting while it waits, and moves it to m_stream once it succeeds.
 * stop() drops whichever session exists, then waits for a marker job posted behind the buffers
 * already handed over. Both raise m_attempt, by which a start that wakes late knows it was
 * overtaken.
 */
#include "audio/PulseCapture.h"

#include <QCoroFuture>
#include <QPromise>

namespace nuvra {

PulseCapture::PulseCapture(PulseSession::Target target, std::string deliveryThreadName)
    : m_target(target), m_delivery(std::move(deliveryThreadName))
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
    // The connection's thread only copies and hands over, so a slow consumer never holds up the stream.
    PulseSession::Notify notify;
    if (m_onOutage)
        notify = [delivery = &m_delivery, onOutage = m_onOutage](SoundOutage outage) {
            delivery->post([onOutage, outage = std::move(outage)] { (*onOutage)(outage); });
        };
    m_starting = std::make_unique<PulseSession>(
        m_target,
        [delivery = &m_delivery, onBuffer = m_onBuffer](PcmBuffer buffer) {
            delivery->post([onBuffer, buffer = std::move(buffer)] { (*onBuffer)(buffer); });
        },
        std::move(notify));
    const std::weak_ptr<int> alive = m_alive;
    auto result = co_await m_starting->start();
    // The expiry test comes first because m_attempt must not be read once this object is gone.
    // With a first start waiting as attempt 1, a second makes m_attempt 2: the first then returns
    // its result without touching m_starting, which now belongs to the second.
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
    const bool hadSession = dropSessions();
    m_onBuffer.reset();
    if (!hadSession)
        co_return;
    // Buffers already handed over reach the consumer before stop returns, and none after.
    auto drained = std::make_shared<QPromise<void>>();
    drained->start();
    QFuture<void> done = drained->future();
    m_delivery.post([drained] { drained->finish(); });
    co_await done;
}

PulseCapture::State PulseCapture::state() const
{
    if (m_stream)
        return State::capturing;
    if (m_starting)
        return State::starting;
    return m_onBuffer ? State::failedStart : State::idle;
}

bool PulseCapture::dropSessions()
{
    const bool had = m_starting || m_stream;
    // A start() still waiting on this session is answered with Problem::stopped, so its coroutine
    // ends.
    m_starting.reset();
    m_stream.reset();
    return had;
}

} // namespace nuvra
