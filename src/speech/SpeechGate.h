#pragma once

#include <vector>

namespace nuvra {

// Whether a window holds anything that could be speech, judged before the model sees it: on silence, steady
// noise, hum or held tones the model makes up text ("Obrigado.", "E aí?"), and its no-speech probability
// alone does not tell those from speech it finds hard. Speech rises and falls by syllables, so its level in
// the voice band (300 Hz–4 kHz) stands well above the window's own floor for a good part of the time; steady
// sound keeps close to it.
struct SpeechGate
{
    double contrastDecibels = 12; // above the quietest tenth of the window's frames
    double minimumSeconds = 0.25; // of such frames, for a window to be worth decoding

    // Which of the first audioFrames frames of a log-mel of LogMel's layout ([melBins][frames]) stand out:
    // frames after them are padding.
    std::vector<bool> standingFrames(const std::vector<float> &mel, int frames, int audioFrames) const;
    bool mayHoldSpeech(const std::vector<bool> &standing) const;
};

} // namespace nuvra
