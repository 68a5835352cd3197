#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace nuvra {

// Keeps a capture on the wall clock, so that its frames stay in step with real time and with the other source
// over a long meeting. It tells how much silence to add where audio went missing without the server reporting
// a hole (the gap while a stream moves to another device, data the server dropped, a suspended device), and
// how much audio to leave out where a device's clock runs ahead of the computer's. The measure is how far the
// frames handed on fall behind the clock at moments when the stream has nothing more to read; a stray counts
// only when it holds for a whole window and goes beyond how far the delivery itself wanders, so a late read, a
// burst or a delivery that wanders does not make it act. Pure arithmetic, one thread.
class CaptureTimeline
{
public:
    // How far the frames may stray from the clock before they are put back, in microseconds: at least this,
    // and at least as far as the delivery itself was seen to wander over the last windows.
    static constexpr std::int64_t tolerance = 40000;
    // The most that the delivery's own wander may excuse (PipeWire's monitors wander 150 to 200 ms).
    static constexpr std::int64_t longestWander = 250000;
    // How long a stray must hold before it is put back; the first window sets what "in step" means.
    static constexpr std::int64_t window = 2000000;

    // Frames the stream gave (audio, or a hole it reported), at its rate: also those then left out.
    void advance(std::int64_t frames, int rate);
    // Once the stream has been read up to now (monotonic microseconds): frames at `rate` to add as silence
    // now (> 0) or to leave out of the audio that comes next (< 0); 0 while the frames are in step. The
    // timeline counts them itself.
    std::int64_t correction(std::int64_t nowUs, int rate);
    // The capture starts again after a known gap (the server went away): the frames at `rate` that bring the
    // timeline back in step with the clock at `atUs`, when the audio that follows was captured, counted as
    // handed on; 0 when it is not behind. A window under way starts over, since its readings are from before.
    std::int64_t catchUp(std::int64_t atUs, int rate);

private:
    double m_handedUs = 0;            // the length of everything handed on, or to be
    std::optional<double> m_origin;   // the clock's time of the timeline's 0
    std::optional<double> m_baseline; // how far behind the clock the frames are when in step
    std::int64_t m_windowStart = 0;
    std::optional<double> m_windowLeast;    // the smallest lag seen in the current window
    std::optional<double> m_windowGreatest; // and the greatest
    std::array<double, 8> m_spreads{};      // greatest minus least lag of the last windows
    std::size_t m_windows = 0;
};

} // namespace nuvra
