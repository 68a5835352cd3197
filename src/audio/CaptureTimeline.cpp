#include "audio/CaptureTimeline.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvra {

void CaptureTimeline::advance(std::int64_t frames, int rate)
{
    if (frames > 0 && rate > 0)
        m_handedUs += double(frames) * 1e6 / rate;
}

std::int64_t CaptureTimeline::correction(std::int64_t nowUs, int rate)
{
    if (rate <= 0)
        return 0;
    const double now = double(nowUs);
    if (!m_origin) {
        m_origin = now - m_handedUs;
        m_windowStart = nowUs;
    }
    // Over a window, the least lag is the reading closest to the device (later reads only add their delay),
    // and the greatest the one least ahead (a burst of audio delivered early only lowers it for a moment):
    // audio is missing when even the least lag is too great, and ahead when even the greatest is too small.
    const double lag = (now - *m_origin) - m_handedUs;
    m_windowLeast = std::min(m_windowLeast.value_or(lag), lag);
    m_windowGreatest = std::max(m_windowGreatest.value_or(lag), lag);
    if (nowUs - m_windowStart < window)
        return 0;
    const double least = *std::exchange(m_windowLeast, std::nullopt);
    const double greatest = *std::exchange(m_windowGreatest, std::nullopt);
    m_windowStart = nowUs;
    // How far the delivery itself wanders lately (PipeWire's monitors: 150 to 200 ms, PulseAudio: tens of
    // milliseconds): a stray within that is the delivery's, not lost or extra audio.
    m_spreads[m_windows++ % m_spreads.size()] = greatest - least;
    const double wander = *std::max_element(m_spreads.begin(), m_spreads.end());
    const double allowed = std::max(double(tolerance), wander);
    if (!m_baseline) {
        m_baseline = least;
        return 0;
    }
    double stray = 0;
    if (least - *m_baseline > allowed)
        stray = least - *m_baseline;
    else if (greatest - *m_baseline < -allowed)
        stray = greatest - *m_baseline;
    // Only a stray that a second window in a row shows the same way, and by as much as the smaller of the two:
    // some servers' delivery (PipeWire's monitors) wanders by more than the tolerance from one window to the
    // next, and silence put in for that would stand in the middle of what was said.
    const double previous = std::exchange(m_unconfirmed, stray);
    if (stray * previous <= 0)
        return 0;
    stray = stray > 0 ? std::min(stray, previous) : std::max(stray, previous);
    m_unconfirmed = 0;
    const std::int64_t frames = std::llround(stray * rate / 1e6);
    // Counted at once: audio left out goes only as it arrives, and the next window must not see it as a stray
    // again.
    m_handedUs += double(frames) * 1e6 / rate;
    return frames;
}

std::int64_t CaptureTimeline::catchUp(std::int64_t atUs, int rate)
{
    if (rate <= 0 || !m_origin)
        return 0;
    const double lag = (double(atUs) - *m_origin) - m_handedUs - m_baseline.value_or(0);
    m_windowStart = atUs;
    m_windowLeast.reset();
    m_windowGreatest.reset();
    m_unconfirmed = 0;
    if (lag <= 0)
        return 0;
    const std::int64_t frames = std::llround(lag * rate / 1e6);
    m_handedUs += double(frames) * 1e6 / rate;
    return frames;
}

} // namespace nuvra
