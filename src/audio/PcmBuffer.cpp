#include "audio/PcmBuffer.h"

namespace nuvra {

PcmBuffer::PcmBuffer(AudioFormat format, std::int64_t frames)
    : m_format(format), m_frames(format.isValid() && frames > 0 ? frames : 0)
{
    m_data.resize(planeBytes() * static_cast<std::size_t>(planeCount()));
}

PcmBuffer PcmBuffer::gap(AudioFormat format, std::int64_t frames)
{
    PcmBuffer buffer;
    buffer.m_format = format;
    buffer.m_frames = format.isValid() && frames > 0 ? frames : 0;
    buffer.m_gap = buffer.m_frames > 0;
    return buffer;
}

std::size_t PcmBuffer::planeBytes() const
{
    if (m_gap)
        return 0;
    const int samplesPerFrame = m_format.interleaved ? m_format.channels : 1;
    return static_cast<std::size_t>(m_frames) * static_cast<std::size_t>(samplesPerFrame) *
           static_cast<std::size_t>(m_format.bytesPerSample());
}

} // namespace nuvra
