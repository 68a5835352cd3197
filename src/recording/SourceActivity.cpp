#include "recording/SourceActivity.h"

#include <cmath>

namespace nuvra {

void SourceActivity::reset(TimePoint now)
{
    m_lastSound = now.time_since_epoch().count();
    m_lastSignal = now.time_since_epoch().count();
}

void SourceActivity::observe(const PcmBuffer &buffer, TimePoint now)
{
    const auto &format = buffer.format();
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
    if (signal)
        m_lastSignal = now.time_since_epoch().count();
    if (std::sqrt(sum / double(samples)) >= soundThreshold)
        m_lastSound = now.time_since_epoch().count();
}

} // namespace nuvra
