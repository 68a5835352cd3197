#pragma once

#include "audio/PcmBuffer.h"

#include <QElapsedTimer>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::test {

// Level and length of the sound in a recording: RMS over the stretch from the first to the last sample louder
// than a threshold, and that stretch's length.
struct SoundLevel
{
    double rms = 0;
    double seconds = 0;
};
SoundLevel measureSound(const std::vector<float> &samples, int sampleRate);

// Collects what a source delivers, from whichever thread it delivers on.
class CapturedAudio
{
public:
    struct Arrival
    {
        qint64 atMs = 0;        // since this object was made
        std::int64_t frames = 0;
        double rms = 0;
        PcmBuffer::TimePoint arrived;                 // on the clock capture times are given in
        std::optional<PcmBuffer::TimePoint> captured; // as the buffer says
        bool startsStream = false;
        bool gap = false; // time lost, as silence
    };

    CapturedAudio();

    std::function<void(const PcmBuffer &)> receiver();

    int bufferCount() const;
    std::vector<AudioFormat> formats() const; // every format seen, in order of first appearance
    std::vector<std::string> threadNames() const;
    bool onOneThread() const;
    // The first channel of everything received.
    std::vector<float> samples() const;
    std::vector<Arrival> arrivals() const;
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    // Seconds of audio received from the first sample louder than threshold on (0 when none was).
    double secondsSinceFirstLoud(float threshold = 0.02f) const;
    // Whether a buffer with an RMS above threshold arrived at or after the given time.
    bool loudSince(qint64 sinceMs, double threshold = 0.05) const;

private:
    void receive(const PcmBuffer &buffer);

    QElapsedTimer m_clock;
    mutable std::mutex m_mutex;
    std::vector<AudioFormat> m_formats;     // guarded by m_mutex
    std::vector<std::string> m_threadNames; // guarded by m_mutex
    std::vector<std::size_t> m_threads;     // guarded by m_mutex: hashed thread ids
    std::vector<float> m_samples;           // guarded by m_mutex
    std::vector<Arrival> m_arrivals;        // guarded by m_mutex
};

} // namespace nuvra::test
