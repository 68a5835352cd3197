#include "speech/SpeechStretches.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nuvra {

namespace {

// Butterworth sections after the audio EQ cookbook (Q = 1/√2).
struct Coefficients
{
    double b0, b1, b2, a1, a2;
};

Coefficients highPass(double hz)
{
    const double w = 2 * std::numbers::pi * hz / SpeechStretches::sampleRate;
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double a0 = 1 + alpha;
    const double c = std::cos(w);
    return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

Coefficients lowPass(double hz)
{
    const double w = 2 * std::numbers::pi * hz / SpeechStretches::sampleRate;
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double a0 = 1 + alpha;
    const double c = std::cos(w);
    return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

} // namespace

double SpeechStretches::Biquad::run(double x)
{
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
}

SpeechStretches::SpeechStretches(Listener listener, const StretchParameters &parameters)
    : m_listener(std::move(listener)), m_parameters(parameters)
{
    m_apm.reset(webrtc::AudioProcessing::Create());
    m_apm->high_pass_filter()->Enable(false);
    m_apm->noise_suppression()->Enable(false);
    m_apm->gain_control()->Enable(false);
    m_apm->echo_cancellation()->Enable(false);
    m_apm->level_estimator()->Enable(false);
    m_apm->voice_detection()->set_frame_size_ms(10);
    m_apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
    m_apm->voice_detection()->Enable(true);

    for (int i = 0; i < 2; ++i) {
        const Coefficients c = highPass(300);
        m_band[i] = {c.b0, c.b1, c.b2, c.a1, c.a2};
    }
    const Coefficients c = lowPass(4000);
    m_band[2] = {c.b0, c.b1, c.b2, c.a1, c.a2};

    const int levelFrames =
        std::max({frames(m_parameters.floorSeconds), frames(m_parameters.cutSearchSeconds), 1});
    m_levels.assign(static_cast<std::size_t>(levelFrames), 0.0);
    m_floorOrder.reserve(m_levels.size());
    m_onset.assign(static_cast<std::size_t>(std::max(frames(m_parameters.onsetSeconds), 1)), false);
    m_onsetPitch = m_onset;
    // The longest stretch, what is kept before an onset and the slack of trim().
    const double keptSeconds = m_parameters.longestSeconds + m_parameters.preRollSeconds +
                               m_parameters.onsetSeconds + m_parameters.pauseSeconds + 2;
    m_audio.reserve(static_cast<std::size_t>(keptSeconds * sampleRate));
}

SpeechStretches::~SpeechStretches() = default;

int SpeechStretches::frames(double seconds)
{
    return static_cast<int>(std::lround(seconds * 100));
}

void SpeechStretches::append(std::span<const float> samples)
{
    while (!samples.empty()) {
        const std::size_t n = std::min(samples.size(), static_cast<std::size_t>(frameSamples - m_frameFill));
        std::copy_n(samples.begin(), n, m_frame.begin() + m_frameFill);
        m_audio.insert(m_audio.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        m_frameFill += static_cast<int>(n);
        m_total += static_cast<std::int64_t>(n);
        samples = samples.subspan(n);
        if (m_frameFill == frameSamples) {
            m_frameFill = 0;
            processFrame();
            ++m_frameIndex;
            trim();
        }
    }
}

void SpeechStretches::flush()
{
    if (m_open) {
        const std::int64_t tail = std::llround(m_parameters.tailSeconds * sampleRate);
        close(std::min(m_total, (m_lastVoiceFrame + 1) * frameSamples + tail));
    }
    std::fill(m_onset.begin(), m_onset.end(), false);
    m_onsetVoiced = 0;
    std::fill(m_onsetPitch.begin(), m_onsetPitch.end(), false);
    m_onsetPitched = 0;
}

void SpeechStretches::skip(std::int64_t samples)
{
    if (samples <= 0)
        return;
    flush();
    // Frames stay on their grid: the one under way ends with silence, and so does the part of a frame left
    // at the end.
    const std::vector<float> silence(frameSamples, 0.0f);
    const std::int64_t head = std::min<std::int64_t>(samples, m_frameFill ? frameSamples - m_frameFill : 0);
    append(std::span(silence).first(static_cast<std::size_t>(head)));
    samples -= head;
    const std::int64_t whole = samples / frameSamples;
    m_total += whole * frameSamples;
    m_frameIndex += whole;
    m_audio.clear();
    m_audioStart = m_total;
    append(std::span(silence).first(static_cast<std::size_t>(samples % frameSamples)));
}

double SpeechStretches::bandLevel()
{
    std::copy(m_bandHistory.begin() + frameSamples, m_bandHistory.end(), m_bandHistory.begin());
    float *band = m_bandHistory.data() + (pitchFrames - 1) * frameSamples;
    double sum = 0;
    for (int i = 0; i < frameSamples; ++i) {
        double y = m_frame[std::size_t(i)];
        for (Biquad &section : m_band)
            y = section.run(y);
        band[i] = static_cast<float>(y);
        sum += y * y;
    }
    return 10 * std::log10(sum / frameSamples + 1e-14);
}

double SpeechStretches::pitchStrength() const
{
    // Periods of 2.5–16 ms: voices from 62 to 400 Hz.
    constexpr int shortest = sampleRate / 400;
    constexpr int longest = sampleRate / 62;
    constexpr int length = pitchFrames * frameSamples;
    const float *x = m_bandHistory.data();
    double best = 0;
    for (int lag = shortest; lag <= longest; ++lag) {
        double product = 0, head = 0, tail = 0;
        for (int n = 0; n + lag < length; ++n) {
            product += double(x[n]) * x[n + lag];
            head += double(x[n]) * x[n];
            tail += double(x[n + lag]) * x[n + lag];
        }
        if (head > 0 && tail > 0)
            best = std::max(best, product / std::sqrt(head * tail));
    }
    return best;
}

double SpeechStretches::floorLevel(double level)
{
    const std::size_t ring = m_levels.size();
    m_levels[static_cast<std::size_t>(m_frameIndex % static_cast<std::int64_t>(ring))] = level;
    const auto seen =
        static_cast<std::size_t>(std::min<std::int64_t>(m_frameIndex + 1, static_cast<std::int64_t>(ring)));
    const std::size_t count =
        std::min(seen, static_cast<std::size_t>(std::max(frames(m_parameters.floorSeconds), 1)));
    m_floorOrder.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const auto frame = m_frameIndex - static_cast<std::int64_t>(k);
        m_floorOrder.push_back(m_levels[static_cast<std::size_t>(frame % static_cast<std::int64_t>(ring))]);
    }
    const auto tenth = m_floorOrder.begin() + static_cast<std::ptrdiff_t>(count / 10);
    std::nth_element(m_floorOrder.begin(), tenth, m_floorOrder.end());
    return *tenth;
}

bool SpeechStretches::voiced(double level)
{
    const float *in[] = {m_frame.data()};
    float *out[] = {m_frameOut.data()};
    const webrtc::StreamConfig config(sampleRate, 1);
    m_apm->ProcessStream(in, config, config, out);
    const bool detected = m_apm->voice_detection()->stream_has_voice();
    const double floor = floorLevel(level);
    return detected && level > m_parameters.quietestDecibels && level > floor + m_parameters.contrastDecibels;
}

void SpeechStretches::processFrame()
{
    const bool voice = voiced(bandLevel());
    m_lastFrameVoiced = voice;
    const std::int64_t frameEnd = (m_frameIndex + 1) * frameSamples;

    if (!m_open) {
        const std::size_t slot =
            static_cast<std::size_t>(m_frameIndex % static_cast<std::int64_t>(m_onset.size()));
        m_onsetVoiced += int(voice) - int(m_onset[slot]);
        m_onset[slot] = voice;
        // Only frames that already count as voice are worth the autocorrelation.
        m_lastPitch = voice ? pitchStrength() : 0;
        const bool pitched = m_lastPitch >= m_parameters.pitchStrength;
        m_onsetPitched += int(pitched) - int(m_onsetPitch[slot]);
        m_onsetPitch[slot] = pitched;
        if (m_onsetVoiced < frames(m_parameters.minimumVoiceSeconds) ||
            m_onsetPitched < std::max(frames(m_parameters.minimumPitchedSeconds), 1))
            return;
        // The stretch begins at the window's first voiced frame, less the pre-roll.
        std::int64_t first = m_frameIndex;
        for (std::int64_t back = 0; back < static_cast<std::int64_t>(m_onset.size()) && back <= m_frameIndex;
             ++back) {
            const std::int64_t frame = m_frameIndex - back;
            if (m_onset[static_cast<std::size_t>(frame % static_cast<std::int64_t>(m_onset.size()))])
                first = frame;
        }
        const std::int64_t preRoll = std::llround(m_parameters.preRollSeconds * sampleRate);
        std::fill(m_onset.begin(), m_onset.end(), false);
        m_onsetVoiced = 0;
        std::fill(m_onsetPitch.begin(), m_onsetPitch.end(), false);
        m_onsetPitched = 0;
        m_lastVoiceFrame = m_frameIndex;
        open(std::max({first * frameSamples - preRoll, m_lastEnd, m_audioStart}));
        return;
    }

    if (voice)
        m_lastVoiceFrame = m_frameIndex;
    if (m_frameIndex - m_lastVoiceFrame >= frames(m_parameters.pauseSeconds)) {
        const std::int64_t tail = std::llround(m_parameters.tailSeconds * sampleRate);
        close(std::min(frameEnd, (m_lastVoiceFrame + 1) * frameSamples + tail));
        return;
    }
    if (frameEnd - m_start >= std::llround(m_parameters.longestSeconds * sampleRate)) {
        const std::int64_t cut = quietestCut();
        const bool voiceAfterCut = (m_lastVoiceFrame + 1) * frameSamples > cut;
        close(cut);
        // Speech goes on past the cut: the rest is the next stretch, with no sample lost or repeated.
        if (voiceAfterCut)
            open(cut);
        return;
    }
    if (frameEnd - m_lastReport >= std::llround(m_parameters.updateSeconds * sampleRate)) {
        m_lastReport = frameEnd;
        report(StretchUpdate{m_start, frameEnd - m_start}, m_start, frameEnd);
    }
}

std::int64_t SpeechStretches::quietestCut() const
{
    // The quietest 30 ms of the search window, at the boundary in its middle.
    const auto ring = static_cast<std::int64_t>(m_levels.size());
    const std::int64_t search =
        std::min<std::int64_t>({frames(m_parameters.cutSearchSeconds), ring - 1, m_frameIndex - 1,
                                (m_total - m_start) / frameSamples});
    std::int64_t best = m_frameIndex;
    double bestLevel = std::numeric_limits<double>::infinity();
    for (std::int64_t frame = m_frameIndex - search + 2; frame <= m_frameIndex; ++frame) {
        double sum = 0;
        for (std::int64_t k = frame - 2; k <= frame; ++k)
            sum += m_levels[static_cast<std::size_t>(k % ring)];
        if (sum < bestLevel) {
            bestLevel = sum;
            best = frame - 1;
        }
    }
    return std::max(m_start + 1, best * frameSamples);
}

void SpeechStretches::open(std::int64_t startSample)
{
    m_open = true;
    m_start = startSample;
    m_lastReport = m_total;
    report(StretchStarted{m_start}, m_start, m_total);
}

void SpeechStretches::close(std::int64_t endSample)
{
    m_open = false;
    m_lastEnd = endSample;
    report(StretchEnded{m_start, endSample}, m_start, endSample);
}

void SpeechStretches::report(const StretchEvent &event, std::int64_t from, std::int64_t to)
{
    if (!m_listener)
        return;
    const auto offset = static_cast<std::size_t>(from - m_audioStart);
    m_listener(event, std::span<const float>(m_audio).subspan(offset, static_cast<std::size_t>(to - from)));
}

void SpeechStretches::trim()
{
    const std::int64_t kept =
        std::llround((m_parameters.preRollSeconds + m_parameters.onsetSeconds) * sampleRate) + frameSamples;
    const std::int64_t keepFrom = m_open ? m_start : std::max(m_lastEnd, m_total - kept);
    // In steps of a second, so that the samples are moved seldom.
    if (keepFrom - m_audioStart < sampleRate)
        return;
    m_audio.erase(m_audio.begin(), m_audio.begin() + static_cast<std::ptrdiff_t>(keepFrom - m_audioStart));
    m_audioStart = keepFrom;
}

} // namespace nuvra
