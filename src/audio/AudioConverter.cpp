#include "audio/AudioConverter.h"

#include "audio/AudioLog.h"
#include "audio/FFmpegLog.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace nuvra {

namespace {

AVSampleFormat sampleFormat(const AudioFormat &format)
{
    if (format.sampleType == SampleType::int16)
        return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

// The engine tried first: soxr, unless NUVRA_RESAMPLER names another (to check the fallback on a machine that
// has soxr).
const char *preferredResampler()
{
    const char *chosen = std::getenv("NUVRA_RESAMPLER");
    return chosen && *chosen ? chosen : "soxr";
}

// A resampler set up for these formats with the given engine ("soxr", or swr's own), or null.
SwrContext *makeResampler(const AudioFormat &input, const AudioFormat &target, const char *engine)
{
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, input.channels);
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_MONO;
    SwrContext *swr = nullptr;
    int status = swr_alloc_set_opts2(&swr, &outLayout, sampleFormat(target), target.sampleRate, &inLayout,
                                     sampleFormat(input), input.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (status < 0 || !swr)
        return nullptr;
    status = av_opt_set(swr, "resampler", engine, 0);
    if (status >= 0 && input.channels > 1) {
        // A plain average: the default downmix adds 3 dB and goes past full scale with more than two
        // channels.
        const std::vector<double> average(static_cast<std::size_t>(input.channels), 1.0 / input.channels);
        status = swr_set_matrix(swr, average.data(), input.channels);
    }
    if (status >= 0)
        status = swr_init(swr);
    if (status < 0)
        swr_free(&swr);
    return swr;
}

} // namespace

std::int64_t convertedCapacity(std::int64_t frames, int inputRate, int targetRate)
{
    return frames * targetRate / inputRate + 64;
}

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat &input, const AudioFormat &target)
{
    keepFFmpegQuiet();
    if (!input.isValid() || !target.isValid() || target.channels != 1)
        return nullptr;

    // soxr leaves no aliasing near 8 kHz, which swr's default filter does, at the same cost. A libswresample
    // built without it still converts, with a little of that aliasing, rather than losing every buffer.
    const char *engine = preferredResampler();
    SwrContext *swr = makeResampler(input, target, engine);
    if (!swr && std::strcmp(engine, "swr") != 0) {
        engine = "swr";
        swr = makeResampler(input, target, engine);
        static std::once_flag told;
        if (swr)
            std::call_once(told, [] {
                qCWarning(audioLog, "this libswresample has no soxr resampler: converting with its own (swr), "
                                    "which lets a little aliasing near 8 kHz through");
            });
    }
    if (!swr) {
        qCWarning(audioLog, "no resampler for %d Hz %d channel(s) to %d Hz: that audio cannot be converted",
                  input.sampleRate, input.channels, target.sampleRate);
        return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, target, swr, engine));
}

AudioConverter::AudioConverter(const AudioFormat &input, const AudioFormat &target, SwrContext *swr,
                               const char *engine)
    : m_input(input), m_target(target), m_swr(swr), m_engine(engine)
{}

AudioConverter::~AudioConverter()
{
    swr_free(&m_swr);
}

PcmBuffer AudioConverter::convert(const PcmBuffer &buffer)
{
    if (buffer.format() != m_input || buffer.isEmpty())
        return {};
    if (buffer.isGap())
        return convertGap(buffer.frames());
    if (buffer.frames() > INT_MAX)
        return {};
    const std::int64_t capacity = convertedCapacity(buffer.frames(), m_input.sampleRate, m_target.sampleRate);
    if (capacity > INT_MAX)
        return {};

    m_scratch.resize(static_cast<std::size_t>(capacity) *
                     static_cast<std::size_t>(m_target.bytesPerSample()));
    std::vector<const std::uint8_t *> in(static_cast<std::size_t>(buffer.planeCount()));
    for (int i = 0; i < buffer.planeCount(); ++i)
        in[static_cast<std::size_t>(i)] = reinterpret_cast<const std::uint8_t *>(buffer.plane(i));
    auto *out = reinterpret_cast<std::uint8_t *>(m_scratch.data());

    // Never called with no input: that would flush the resampler and lose its history.
    const int produced =
        swr_convert(m_swr, &out, static_cast<int>(capacity), in.data(), static_cast<int>(buffer.frames()));
    m_inputFrames += buffer.frames();
    if (produced <= 0)
        return {};
    m_outputFrames += produced;
    PcmBuffer converted(m_target, produced);
    std::memcpy(converted.plane(0), m_scratch.data(), converted.planeBytes());
    return converted;
}

PcmBuffer AudioConverter::convertGap(std::int64_t frames)
{
    m_inputFrames += frames;
    const std::int64_t expected = m_inputFrames * m_target.sampleRate / m_input.sampleRate;
    const std::int64_t length = expected - std::exchange(m_outputFrames, expected);
    // A resampler fed the silence would only have zeros in its history: a new one is the same, at no cost.
    if (SwrContext *fresh = makeResampler(m_input, m_target, m_engine)) {
        swr_free(&m_swr);
        m_swr = fresh;
    }
    return PcmBuffer::gap(m_target, length);
}

PcmBuffer SourceConverter::convert(const PcmBuffer &buffer)
{
    if (!m_converter || m_converter->inputFormat() != buffer.format())
        m_converter = AudioConverter::create(buffer.format(), m_target);
    if (!m_converter)
        return {};
    return m_converter->convert(buffer);
}

} // namespace nuvra
