#pragma once

#include <memory>

namespace nuvra {

// An acoustic echo canceller working on 10 ms frames of 16 kHz mono audio: the far end (what the computer
// played) goes in as it is, the near end (the microphone) comes out with the far end's echo taken away. Used
// from one thread at a time.
class EchoEngine
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 160;

    virtual ~EchoEngine() = default;
    virtual void farEnd(const float *frame) = 0;
    // delayMs: how long after it went into farEnd a far-end frame's echo reaches the frame processed here, as
    // far as the caller knows; the engine finds the rest itself.
    virtual void nearEnd(float *frame, int delayMs) = 0;
    // Forgets what it learnt of the echo path, for one that changed.
    virtual void reset() = 0;
};

// How hard the residual echo is suppressed: harder takes more of the user's voice while both speak
// (echobench compares them). followsTalk: moderate while only the computer is heard, low while the user talks
// over it.
enum class EchoSuppression { low, moderate, high, followsTalk };

// WebRTC's audio processing module (the classic canceller with the extended filter and its own delay
// estimation); nothing else of the module is on.
std::unique_ptr<EchoEngine> makeWebRtcEchoEngine(EchoSuppression suppression = EchoSuppression::followsTalk);

} // namespace nuvra
