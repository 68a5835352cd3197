#pragma once

#include "audio/PcmBuffer.h"

#include <atomic>
#include <chrono>

namespace nuvra {

// When a source last sent sound, and when it last sent anything but digital zeros, and how loud it is now.
// Fed on the source's delivery thread, read on the GUI thread: a silent capture is how recordings get lost,
// so the recorder watches both, and the panel shows the level.
class SourceActivity
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Root mean square from which a buffer counts as sound (the chunk writer's silence threshold).
    static constexpr double soundThreshold = 0.003;
    // How fast the level falls once the sound stops (by a factor of ten, 20 dB, in this time), so that a
    // meter read a few times a second still shows a short sound, and the gaps between words do not blink.
    static constexpr std::chrono::milliseconds levelFall{500};

    // Counts from `now`: a source that never sends anything is silent from this moment.
    void reset(TimePoint now);
    void observe(const PcmBuffer &buffer, TimePoint now = std::chrono::steady_clock::now());

    TimePoint lastSound() const { return TimePoint(TimePoint::duration(m_lastSound.load())); }
    TimePoint lastSignal() const { return TimePoint(TimePoint::duration(m_lastSignal.load())); }
    // The loudest buffer's root mean square, falling by levelFall since: one figure per buffer, cheap to read
    // from any thread.
    double level(TimePoint now = std::chrono::steady_clock::now()) const;

private:
    std::atomic<TimePoint::rep> m_lastSound{0};
    std::atomic<TimePoint::rep> m_lastSignal{0};
    // Written one after the other by the delivery thread: a reader between the two stores sees the new level
    // with the old time, which only lets it fall a little early.
    std::atomic<float> m_level{0};
    std::atomic<TimePoint::rep> m_levelAt{0};
    static_assert(std::atomic<float>::is_always_lock_free);
};

} // namespace nuvra
