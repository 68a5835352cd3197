#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nuvra {

// Whisper's front end: 16 kHz mono PCM to an 80-bin log-mel spectrogram of 10 ms frames (a 25 ms periodic
// Hann window, the STFT centred with reflected edges, Slaney mel filters up to 8 kHz, log10 floored 8 below
// the peak and scaled to about [-1, 1]).
class LogMel
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hop = 160;
    static constexpr int bins = fftSize / 2 + 1;
    static constexpr int melBins = 80;

    LogMel();

    // frames × melBins in mel-major order ([melBins][frames]), as the encoder's first convolution reads it.
    // The audio is taken as padded with zeros up to frames × hop samples, as the model saw it in training:
    // frames = 3000 gives the whole 30 s window; fewer give the same values for the frames they keep.
    void compute(std::span<const float> samples, int frames, std::vector<float> &mel);

    // The filter bank, [melBins][bins], for checks against the published one.
    const std::vector<float> &filters() const { return m_filters; }

private:
    std::vector<float> m_window;   // [fftSize]
    std::vector<float> m_basis;    // [fftSize][2 × bins]: cosines then sines of the DFT
    std::vector<float> m_filters;  // [melBins][bins]
    std::vector<float> m_frames;   // [frames][fftSize], windowed
    std::vector<float> m_spectrum; // [frames][2 × bins]
    std::vector<float> m_power;    // [frames][bins]
};

} // namespace nuvra
