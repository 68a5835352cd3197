#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace nuvra {

// Positions are sample counts from the start of the stream (16 kHz), so that nothing depends on a clock.
struct StretchStarted
{
    std::int64_t startSample = 0;
    friend bool operator==(const StretchStarted &, const StretchStarted &) = default;
};

// A moment to decode the stretch so far as provisional text.
struct StretchUpdate
{
    std::int64_t startSample = 0;
    std::int64_t samplesSoFar = 0;
    friend bool operator==(const StretchUpdate &, const StretchUpdate &) = default;
};

// The stretch is final: [startSample, endSample) is what to decode.
struct StretchEnded
{
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    friend bool operator==(const StretchEnded &, const StretchEnded &) = default;
};

using StretchEvent = std::variant<StretchStarted, StretchUpdate, StretchEnded>;

struct StretchParameters
{
    // A frame holds voice when WebRTC's detector says so and its level in the voice band (300 Hz–4 kHz)
    // stands this far above the recent floor: the detector alone takes held tones and music for voice.
    double contrastDecibels = 12;
    double floorSeconds = 3;           // the floor is the quietest tenth of this much of the recent past
    double quietestDecibels = -60;     // in the voice band, full scale 0 dB: quieter is never voice
    double onsetSeconds = 0.5;         // window in which ...
    double minimumVoiceSeconds = 0.25; // ... this much voice opens a stretch; clicks and coughs do not
    // Of which this much must be pitched: the vowels of speech repeat with the voice's period, breath,
    // typing and rustle do not, however loud and uneven they are.
    double minimumPitchedSeconds = 0.1;
    double pitchStrength = 0.6;  // the normalised autocorrelation's peak at a period of 2.5–16 ms
    double preRollSeconds = 0.3; // kept before the first voiced frame, so that first syllables are whole
    double pauseSeconds = 0.7;   // without voice ends a stretch; gaps inside a sentence measure up to 0.27 s
    double tailSeconds = 0.2;    // kept after the last voiced frame: the fading end of the last word
    double updateSeconds = 1;    // between provisional updates
    double longestSeconds = 20;  // a stretch this long is cut ...
    double cutSearchSeconds = 1.5; // ... at the quietest point of its last this much
};

// Cuts a live 16 kHz mono stream into stretches of speech at pauses, so that the recognizer knows when to
// decode provisional text and when a stretch is final. Events come through the listener from inside append
// and flush, with the stretch's audio from its start up to now (or its end); the span lives until the
// listener returns. Not bound to a thread, but one thread at a time; after the first frames it allocates
// nothing as audio comes in.
class SpeechStretches
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = sampleRate / 100; // WebRTC's detector works on 10 ms frames

    using Listener = std::function<void(const StretchEvent &event, std::span<const float> audio)>;

    explicit SpeechStretches(Listener listener, const StretchParameters &parameters = {});
    ~SpeechStretches();
    SpeechStretches(const SpeechStretches &) = delete;
    SpeechStretches &operator=(const SpeechStretches &) = delete;

    void append(std::span<const float> samples);
    // The end of the stream: an open stretch ends at its last voice. Appending afterwards goes on with the
    // same count of samples.
    void flush();
    // Time the source lost: a stretch under way ends as at flush, and the count of samples goes on past the
    // silence without looking at it, in no time and no memory whatever its length.
    void skip(std::int64_t samples);

    std::int64_t samplesSeen() const { return m_total; }
    bool inStretch() const { return m_open; }
    // Whether the last whole frame counted as voice, for meters and for measuring the parameters.
    bool lastFrameHeldVoice() const { return m_lastFrameVoiced; }
    // How periodic the last voiced frame was outside a stretch (0…1), for measuring the parameters.
    double lastPitchStrength() const { return m_lastPitch; }

private:
    struct Biquad
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
        double run(double x);
    };

    void processFrame();
    double bandLevel();
    double pitchStrength() const;
    double floorLevel(double level);
    bool voiced(double level);
    void open(std::int64_t startSample);
    void close(std::int64_t endSample);
    std::int64_t quietestCut() const;
    void report(const StretchEvent &event, std::int64_t from, std::int64_t to);
    void trim();
    static int frames(double seconds);

    Listener m_listener;
    StretchParameters m_parameters;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;

    std::array<float, frameSamples> m_frame{};
    std::array<float, frameSamples> m_frameOut{};
    int m_frameFill = 0;
    std::array<Biquad, 3> m_band; // two high passes at 300 Hz (mains hum and rumble), a low pass at 4 kHz
    // The voice band of the last pitchFrames frames, oldest first: a period of up to 16 ms needs 30 ms.
    static constexpr int pitchFrames = 3;
    std::array<float, pitchFrames * frameSamples> m_bandHistory{};
    double m_lastPitch = 0;

    std::vector<double> m_levels;     // ring of the recent frames' voice-band levels, for the floor
    std::vector<double> m_floorOrder; // scratch for the floor's order statistic
    std::int64_t m_frameIndex = 0;    // frames processed so far

    std::vector<bool> m_onset; // ring: which of the last onset window's frames held voice
    int m_onsetVoiced = 0;
    std::vector<bool> m_onsetPitch; // ring: which of them were pitched too
    int m_onsetPitched = 0;
    bool m_lastFrameVoiced = false;

    std::vector<float> m_audio; // samples [m_audioStart, m_total)
    std::int64_t m_audioStart = 0;
    std::int64_t m_total = 0;

    bool m_open = false;
    std::int64_t m_start = 0;
    std::int64_t m_lastVoiceFrame = -1;
    std::int64_t m_lastReport = 0;
    std::int64_t m_lastEnd = 0; // no stretch reaches back before the end of the one before
};

} // namespace nuvra
