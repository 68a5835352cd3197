#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nuvra {

enum class SampleType { float32, int16 };

// The layout of PCM audio as a source delivers it. Two buffers whose formats are equal can go through the
// same converter.
struct AudioFormat
{
    int sampleRate = 0;
    int channels = 0;
    SampleType sampleType = SampleType::float32;
    bool interleaved = true;

    bool operator==(const AudioFormat &) const = default;

    bool isValid() const { return sampleRate > 0 && channels > 0; }
    int bytesPerSample() const { return sampleType == SampleType::float32 ? 4 : 2; }
    // Interleaved audio has one plane holding every channel; planar audio one plane per channel.
    int planeCount() const { return interleaved ? 1 : channels; }
};

// Frames of PCM audio in one format, native byte order. A plain value: copies are deep, moves are cheap.
class PcmBuffer
{
public:
    PcmBuffer() = default;
    // Zero-filled (silent) audio of the given length.
    PcmBuffer(AudioFormat format, std::int64_t frames);
    // Silence for time a source lost (a sound server away, a process stopped), marked by its length alone:
    // an hour of it costs no more than a second. It has no samples (no planes to read); each consumer gives
    // it its place on the timeline in its own way.
    static PcmBuffer gap(AudioFormat format, std::int64_t frames);

    const AudioFormat &format() const { return m_format; }
    std::int64_t frames() const { return m_frames; }
    bool isEmpty() const { return m_frames == 0; }
    bool isGap() const { return m_gap; }

    int planeCount() const { return m_format.planeCount(); }
    // 0 for a gap, whose planes are null.
    std::size_t planeBytes() const;
    std::byte *plane(int index) { return m_data.data() + index * planeBytes(); }
    const std::byte *plane(int index) const { return m_data.data() + index * planeBytes(); }

    // Typed views of a plane; the caller picks the type that matches format().sampleType.
    float *floatPlane(int index) { return reinterpret_cast<float *>(plane(index)); }
    const float *floatPlane(int index) const { return reinterpret_cast<const float *>(plane(index)); }
    std::int16_t *int16Plane(int index) { return reinterpret_cast<std::int16_t *>(plane(index)); }
    const std::int16_t *int16Plane(int index) const { return reinterpret_cast<const std::int16_t *>(plane(index)); }

    // When its first frame was captured, as the device's server tells it (on the steady clock); unset where
    // the source does not know (a file, audio made up).
    using TimePoint = std::chrono::steady_clock::time_point;
    const std::optional<TimePoint> &captured() const { return m_captured; }
    void setCaptured(std::optional<TimePoint> time) { m_captured = time; }
    // The first of a stream opened anew (another device became the default): what came before it may have
    // come from elsewhere, with another latency.
    bool startsStream() const { return m_startsStream; }
    void setStartsStream(bool starts) { m_startsStream = starts; }

private:
    AudioFormat m_format;
    std::int64_t m_frames = 0;
    std::vector<std::byte> m_data; // planeCount() planes of planeBytes() each, back to back
    std::optional<TimePoint> m_captured;
    bool m_startsStream = false;
    bool m_gap = false;
};

} // namespace nuvra
