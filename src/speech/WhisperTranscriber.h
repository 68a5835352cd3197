#pragma once

#include "speech/LogMel.h"
#include "speech/SpeechGate.h"
#include "speech/WhisperDecoding.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nuvra {

struct TranscriptionOptions
{
    // The encoder over only the audio there is plus a margin, instead of the whole 30 s window.
    bool shortenedWindow = false;
    double marginSeconds = 1.0;
    SpeechGate gate;
    DecodingOptions decoding;
};

// Stretches in seconds from the start of the audio.
struct Transcript
{
    std::vector<Stretch> stretches;
    int windows = 0;

    std::string text() const; // the stretches' text, joined by spaces
};

// Speech to text for audio of any length: 30 s windows, each encoded and decoded, the next one starting where
// the last one's text ended. The engine the command and the live recognizer share; it knows nothing of where
// the audio comes from. One engine serves one thread at a time; engines on other threads share the model.
class WhisperTranscriber
{
public:
    static constexpr int sampleRate = LogMel::sampleRate;
    static constexpr int windowSamples = 30 * sampleRate;

    explicit WhisperTranscriber(std::shared_ptr<const WhisperModel> model);

    // samples: 16 kHz mono.
    Transcript transcribe(std::span<const float> samples, const TranscriptionOptions &options);

    // One window (at most 30 s), its times in seconds from the window's start.
    WindowTranscript transcribeWindow(std::span<const float> samples, const TranscriptionOptions &options);

    const WhisperNetwork &network() const { return m_network; }

private:
    LogMel m_logMel;
    WhisperNetwork m_network;
    WhisperDecoder m_decoder;
    std::vector<float> m_mel;
};

} // namespace nuvra
