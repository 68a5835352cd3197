#pragma once

#include "audio/PcmBuffer.h"

#include <atomic>
#include <chrono>

namespace nuvra {

// When a source last sent sound, and when it last sent anything but digital zeros. Fed on the source's delivery
// thread, read on the GUI thread: a silent capture is how recordings get lost, so the recorder watches both.
class SourceActivity
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Root mean square from which a buffer counts as sound (the chunk writer's silence threshold).
    static constexpr double soundThreshold = 0.003;

    // Counts from `now`: a source that never sends anything is silent from this moment.
    void reset(TimePoint now);
    void observe(const PcmBuffer &buffer, TimePoint now = std::chrono::steady_clock::now());

    TimePoint lastSound() const { return TimePoint(TimePoint::duration(m_lastSound.load())); }
    TimePoint lastSignal() const { return TimePoint(TimePoint::duration(m_lastSignal.load())); }

private:
    std::atomic<TimePoint::rep> m_lastSound{0};
    std::atomic<TimePoint::rep> m_lastSignal{0};
};

} // namespace nuvra
