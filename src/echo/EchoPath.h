#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace nuvra {

// Finds, from the loudness of both signals in 10 ms steps, whether the computer's sound reaches the
// microphone and how much later than the system-audio capture has it: the captures' latencies differ, so the
// echo may even come before its reference. Fed in time order on one thread.
class EchoPath
{
public:
    enum class State {
        unknown, // the computer has not played long enough to tell
        heard,   // the microphone hears it, delay() later
        absent,  // it played and the microphone did not hear it (headphones)
    };

    // The delays looked at, in 10 ms steps: the echo from 300 ms before its reference to 600 ms after.
    static constexpr int earliestStep = -30;
    static constexpr int latestStep = 60;
    // The loudness of the reference below which the computer counts as quiet (about -60 dB full scale).
    static constexpr float playing = 0.001f;

    void reference(double time, float rms);
    void microphone(double time, float rms);
    // A capture started over at this time (another device): the path is found anew, from the microphone
    // heard since. Until then delay() stays the last one known.
    void forget(double time);

    State state() const { return m_state; }
    // Seconds from the reference to its echo in the microphone; 0 until the echo is first heard.
    double delay() const { return m_delaySteps * 0.01; }
    // The latest estimate, for the log: how alike the two loudness curves were at their best delay.
    double likeness() const { return m_likeness; }
    double bestDelay() const { return m_bestSteps * 0.01; }

private:
    static constexpr int size = 512; // steps kept: more than the window plus the delays looked at
    struct Steps
    {
        std::array<float, size> rms{};
        std::array<std::int64_t, size> step{}; // which step each slot holds
        std::int64_t latest = -1;

        void put(double time, float value);
        bool get(std::int64_t at, float &value) const;
    };

    void estimate();

    Steps m_reference;
    Steps m_microphone;
    int m_sinceEstimate = 0;
    int m_missed = 0; // estimates in a row in which the computer played and the microphone did not hear it
    State m_state = State::unknown;
    int m_delaySteps = 0;
    double m_likeness = 0;
    int m_bestSteps = 0;
    int m_candidateSteps = 1000; // the latest estimate heard, waiting for a second one to agree
    std::int64_t m_since = std::numeric_limits<std::int64_t>::min(); // the first step of the microphone looked at
};

} // namespace nuvra
