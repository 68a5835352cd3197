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

namespace {

// The sum of squares of a run of samples, and whether any of them is not zero. Four sums side by side: a
// single one waits on each addition in turn, and this runs over every sample the sources deliver.
template <typename Sample>
void sumSquares(const Sample *x, std::int64_t count, double scale, double &sum, bool &signal)
{
    double parts[4] = {0, 0, 0, 0};
    bool nonzero = false;
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const double v = double(x[i + k]);
            parts[k] += v * v;
            nonzero = nonzero || x[i + k] != 0;
        }
    }
    for (; i < count; ++i) {
        const double v = double(x[i]);
        parts[0] += v * v;
        nonzero = nonzero || x[i] != 0;
    }
    sum += (parts[0] + parts[1] + parts[2] + parts[3]) * scale * scale;
    signal = signal || nonzero;
}

} // namespace

void SourceActivity::observe(const PcmBuffer &buffer, TimePoint now)
{
    const auto &format = buffer.format();
    const std::int64_t samples = buffer.frames() * format.channels;
    // Time lost holds no sound: the level falls as it does between buffers.
    if (samples == 0 || buffer.isGap())
        return;
    double sum = 0;
    bool signal = false;
    const std::int64_t count = format.interleaved ? samples : buffer.frames();
    for (int plane = 0; plane < buffer.planeCount(); ++plane) {
        if (format.sampleType == SampleType::float32)
            sumSquares(buffer.floatPlane(plane), count, 1.0, sum, signal);
        else
            sumSquares(buffer.int16Plane(plane), count, 1.0 / 32768.0, sum, signal);
    }
    const double rms = std::sqrt(sum / double(samples));
    if (signal)
        m_lastSignal = now.time_since_epoch().count();
    if (rms >= soundThreshold)
        m_lastSound = now.time_since_epoch().count();
    m_level.store(float(std::max(rms, level(now))), std::memory_order_relaxed);
    m_levelAt.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

} // namespace nuvra
