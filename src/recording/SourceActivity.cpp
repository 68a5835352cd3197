/*
 * Keeps one source's loudness and the times of its last sound and last non-zero sample in atomics,
 * which observe refreshes and readers load without a lock. reset starts them from one moment, and
 * level lets the stored figure decay from its own time.
 */
#include "recording/SourceActivity.h"

#include <algorithm>
#include <cmath>

namespace nuvra {

namespace {

// 0.2 read 500 ms later gives 0.02, 250 ms later about 0.063. A time not after the stored one
// returns the level unchanged, since a negative exponent would raise it.
double fallen(double level, SourceActivity::TimePoint::duration since)
{
    if (since <= since.zero())
        return level;
    const double periods = std::chrono::duration<double>(since) / SourceActivity::levelFall;
    return level * std::pow(0.1, periods);
}

} // namespace

void SourceActivity::reset(TimePoint now)
{
    m_lastSound = now.time_since_epoch().count();
    m_lastSignal = now.time_since_epoch().count();
    m_level.store(0, std::memory_order_relaxed);
    m_levelAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

double SourceActivity::level(TimePoint now) const
{
    const TimePoint at(TimePoint::duration(m_levelAt.load(std::memory_order_relaxed)));
    return fallen(m_level.load(std::memory_order_relaxed), now - at);
}

void SourceActivity::observe(const PcmBuffer &buffer, TimePoint now)
{
    const auto &format = buffer.format();
    // Counts samples over all channels; stopping at zero keeps the division below from being zero
    // by zero.
    const std::int64_t samples = buffer.frames() * format.channels;
    if (samples == 0)
        return;
    double sum = 0;
    bool signal = false;
    for (int plane = 0; plane < buffer.planeCount(); ++plane) {
        const std::int64_t count = format.interleaved ? samples : buffer.frames();
        for (std::int64_t i = 0; i < count; ++i) {
            const double x = format.sampleType == SampleType::float32 ? buffer.floatPlane(plane)[i]
                                                                      : buffer.int16Plane(plane)[i] / 32768.0;
            signal = signal || x != 0;
            sum += x * x;
        }
    }
    const double rms = std::sqrt(sum / double(samples));
    if (signal)
        m_lastSignal = now.time_since_epoch().count();
    if (rms >= soundThreshold)
        m_lastSound = now.time_since_epoch().count();
    // The decayed old level holds against a quieter buffer: 0.3, then 0.01 after 100 ms, stores
    // about 0.19.
    m_level.store(float(std::max(rms, level(now))), std::memory_order_relaxed);
    m_levelAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

} // namespace nuvra
