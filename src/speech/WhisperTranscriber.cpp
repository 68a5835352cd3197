#include "speech/WhisperTranscriber.h"

#include <algorithm>
#include <cmath>

namespace nuvra {

namespace {

// Each encoder position covers two 10 ms frames.
constexpr int samplesPerPosition = 2 * LogMel::hop;

} // namespace

std::string Transcript::text() const
{
    std::string joined;
    for (const Stretch &stretch : stretches)
        joined += (joined.empty() ? "" : " ") + stretch.text;
    return joined;
}

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<const WhisperModel> model)
    : m_network(std::move(model)), m_decoder(m_network)
{}

WindowTranscript WhisperTranscriber::transcribeWindow(std::span<const float> samples,
                                                      const TranscriptionOptions &options)
{
    samples = samples.first(std::min<std::size_t>(samples.size(), windowSamples));
    const int allPositions = m_network.model().config().audioPositions;
    int positions = allPositions;
    if (options.shortenedWindow) {
        const double wanted =
            static_cast<double>(samples.size()) + std::max(0.0, options.marginSeconds) * sampleRate;
        positions = std::clamp(static_cast<int>(std::ceil(wanted / samplesPerPosition)), 1, allPositions);
    }
    m_logMel.compute(samples, 2 * positions, m_mel);
    const double audioSeconds = static_cast<double>(samples.size()) / sampleRate;
    const auto audioFrames = static_cast<int>(samples.size() / LogMel::hop);
    const std::vector<bool> standing = options.gate.standingFrames(m_mel, 2 * positions, audioFrames);
    if (!options.gate.mayHoldSpeech(standing)) {
        WindowTranscript nothing;
        nothing.silent = true;
        nothing.consumed = audioSeconds;
        return nothing;
    }
    m_network.encode(m_mel.data(), positions);
    options.decoding.stepped();
    WindowTranscript result = m_decoder.decode(audioSeconds, options.decoding);
    // The model tends to open the first stretch at 0.00 s whatever silence comes before the voice: a stretch
    // starts where the sound in it first rises, when the model put its start earlier.
    for (Stretch &stretch : result.stretches) {
        const auto first = static_cast<std::size_t>(std::max(0.0, stretch.start) * sampleRate / LogMel::hop);
        const auto last =
            std::min(standing.size(), static_cast<std::size_t>(stretch.end * sampleRate / LogMel::hop));
        for (std::size_t t = first; t < last; ++t)
            if (standing[t]) {
                stretch.start = static_cast<double>(t) * LogMel::hop / sampleRate;
                break;
            }
    }
    return result;
}

Transcript WhisperTranscriber::transcribe(std::span<const float> samples, const TranscriptionOptions &options)
{
    Transcript transcript;
    // A tail shorter than this is only what the last window's text did not reach: too short for a word.
    constexpr std::size_t shortestWindow = sampleRate / 10;
    std::size_t offset = 0;
    while (offset < samples.size() && (offset == 0 || samples.size() - offset >= shortestWindow) &&
           !options.decoding.isCancelled()) {
        const auto window =
            samples.subspan(offset, std::min<std::size_t>(windowSamples, samples.size() - offset));
        const WindowTranscript result = transcribeWindow(window, options);
        ++transcript.windows;
        const double start = static_cast<double>(offset) / sampleRate;
        for (const Stretch &stretch : result.stretches)
            transcript.stretches.push_back({start + stretch.start, start + stretch.end, stretch.text});
        // The next window starts where this one's text ended; never stuck in place.
        const auto consumed = static_cast<std::size_t>(std::llround(result.consumed * sampleRate));
        offset += consumed > 0 ? std::min(consumed, window.size()) : window.size();
    }
    return transcript;
}

} // namespace nuvra
