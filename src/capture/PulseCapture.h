#pragma once

#include "audio/PcmBuffer.h"
#include "capture/PulseSession.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace nuvra {

// What the two sound-server sources share on the GUI thread: the states of a capture, the consumer, and the
// one thread on which the consumer gets its buffers, whichever stream (after a device change) they come from:
// the connection's own, so that a read wakes one thread, not two. The consumer must hand its buffers on
// without blocking (a copy, a post to a queue, a short conversion).
class PulseCapture
{
public:
    using OnBuffer = std::function<void(const PcmBuffer &)>;
    enum class State {
        idle,        // no consumer, no stream
        starting,    // consumer stored, stream being opened
        capturing,   // stream running (or ended by the server on its own: buffers simply stop)
        failedStart, // consumer still stored, no stream
    };

    // deliveryThreadName: the thread that reads the sound server and calls the consumer.
    PulseCapture(PulseSession::Target target, std::string deliveryThreadName);
    ~PulseCapture();

    PulseCapture(const PulseCapture &) = delete;
    PulseCapture &operator=(const PulseCapture &) = delete;

    // GUI thread, before start: onOutage is called on the delivery thread, in order with the buffers.
    void setOnOutage(OnSoundOutage onOutage);
    // GUI thread. onBuffer is stored before anything can fail and called on the delivery thread from the moment
    // the stream runs until stop(). A start while another capture exists replaces it.
    QCoro::Task<PulseSession::Started> start(OnBuffer onBuffer);
    // GUI thread; from any state back to idle. When it returns, onBuffer has had its last call.
    QCoro::Task<> stop();
    State state() const;

private:
    void dropSessions();

    const PulseSession::Target m_target;
    const std::string m_threadName;
    std::shared_ptr<const OnBuffer> m_onBuffer;              // GUI thread
    std::shared_ptr<const OnSoundOutage> m_onOutage;         // GUI thread
    std::unique_ptr<PulseSession> m_starting;                // GUI thread: the start under way
    std::unique_ptr<PulseSession> m_stream;                  // GUI thread: set only once it started
    int m_attempt = 0;                                       // GUI thread: tells a superseded start apart
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // GUI thread: coroutines look at it after a wait
};

} // namespace nuvra
