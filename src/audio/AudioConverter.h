#pragma once

#include "audio/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace nuvra {

// What the stages after capture work in (the echo canceller hands the microphone on in it, the chunk writer
// encodes from it): 16 kHz mono float, one plane.
inline constexpr AudioFormat chunkAudioFormat{16000, 1, SampleType::float32, false};

// Room for the converted frames of one buffer: the resampled length plus what the resampler may release late.
std::int64_t convertedCapacity(std::int64_t frames, int inputRate, int targetRate);

// Converts buffers of one input format to mono at another rate. The resampler keeps its history from one
// buffer to the next, so a stream cut into buffers converts as if it were whole; the last few frames stay
// held back until the next buffer comes.
class AudioConverter
{
public:
    // Null when the formats cannot be converted: an invalid input, a target that is not mono, or a
    // resampler that does not start.
    static std::unique_ptr<AudioConverter> create(const AudioFormat &input, const AudioFormat &target);
    ~AudioConverter();

    AudioConverter(const AudioConverter &) = delete;
    AudioConverter &operator=(const AudioConverter &) = delete;

    const AudioFormat &inputFormat() const { return m_input; }
    const AudioFormat &targetFormat() const { return m_target; }

    // The frames ready so far, in the target format; empty when the buffer is not in the input format, the
    // resampler fails, or nothing is ready yet. A gap gives a gap, as long as it puts the output where the
    // input stands: the few frames the resampler still held from before are silence in it, and the audio
    // after it starts the resampler afresh, as after silence.
    PcmBuffer convert(const PcmBuffer &buffer);

private:
    AudioConverter(const AudioFormat &input, const AudioFormat &target, SwrContext *swr, const char *engine);
    PcmBuffer convertGap(std::int64_t frames);

    AudioFormat m_input;
    AudioFormat m_target;
    SwrContext *m_swr = nullptr;
    const char *m_engine = nullptr;
    std::int64_t m_inputFrames = 0;   // every frame given
    std::int64_t m_outputFrames = 0;  // and made
    std::vector<std::byte> m_scratch; // the resampler's output before it is cut to size
};

// Converts whatever one source delivers to a fixed target format. It keeps its converter while the buffers'
// format stays the same and makes a new one when it changes; frames the old converter held back are lost.
// Buffers that cannot be converted are dropped.
class SourceConverter
{
public:
    explicit SourceConverter(const AudioFormat &target) : m_target(target) {}

    const AudioFormat &targetFormat() const { return m_target; }
    // The converter in use, if any: it tells which input format the next buffer can share it with.
    const AudioConverter *current() const { return m_converter.get(); }

    // The converted frames, or an empty buffer when the buffer is dropped or nothing is ready yet.
    PcmBuffer convert(const PcmBuffer &buffer);
    // Forgets the converter and its held-back frames; the next buffer starts a new one.
    void reset() { m_converter.reset(); }

private:
    AudioFormat m_target;
    std::unique_ptr<AudioConverter> m_converter;
};

} // namespace nuvra
