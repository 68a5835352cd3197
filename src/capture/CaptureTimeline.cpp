#include "capture/CaptureTimeline.h"

#include <algorithm>
#include <cmath>
#include <tuple>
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
    // milliseconds): a stray within that is the delivery's, not lost or extra audio, and silence put in for it
    // would stand in the middle of what was said. The middle of the last windows' spreads, so that the one
    // window where audio went missing does not count.
    m_spreads[m_windows++ % m_spreads.size()] = greatest - least;
    std::array<double, std::tuple_size_v<decltype(m_spreads)>> spreads = m_spreads;
    const auto seen = spreads.begin() + std::ptrdiff_t(std::min(m_windows, spreads.size()));
    std::nth_element(spreads.begin(), spreads.begin() + (seen - spreads.begin()) / 2, seen);
    const double wander = spreads[std::size_t(seen - spreads.begin()) / 2];
    // Never beyond what a delivery was seen to wander: in the first windows, the middle of two can be the
    // window where a second of audio went missing.
    const double allowed = std::clamp(wander, double(tolerance), double(longestWander));
    if (!m_baseline) {
        m_baseline = least;
        return 0;
    }
    double stray = 0;
    if (least - *m_baseline > allowed)
        stray = least - *m_baseline;
    else if (greatest - *m_baseline < -allowed)
        stray = greatest - *m_baseline;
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
    if (lag <= 0)
        return 0;
    const std::int64_t frames = std::llround(lag * rate / 1e6);
    m_handedUs += double(frames) * 1e6 / rate;
    return frames;
}

} // namespace nuvra
