#include "speech/LogMel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nuvra {

namespace {

// Slaney's mel scale (librosa's default): linear below 1 kHz, logarithmic above.
double hzToMel(double hz)
{
    constexpr double linearStep = 200.0 / 3;
    const double logStep = std::log(6.4) / 27;
    return hz < 1000 ? hz / linearStep : 15 + std::log(hz / 1000) / logStep;
}

double melToHz(double mel)
{
    constexpr double linearStep = 200.0 / 3;
    const double logStep = std::log(6.4) / 27;
    return mel < 15 ? mel * linearStep : 1000 * std::exp(logStep * (mel - 15));
}

} // namespace

LogMel::LogMel()
    : m_window(fftSize), m_basis(static_cast<std::size_t>(fftSize) * 2 * bins),
      m_filters(static_cast<std::size_t>(melBins) * bins)
{
    const double pi = std::numbers::pi;
    for (int n = 0; n < fftSize; ++n)
        m_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * pi * n / fftSize));
    // The DFT as a matrix product: 400 is not a power of two, and one product over all frames is as fast as
    // an FFT per frame at this size.
    for (int n = 0; n < fftSize; ++n)
        for (int k = 0; k < bins; ++k) {
            const double angle = 2 * pi * ((static_cast<long>(n) * k) % fftSize) / fftSize;
            m_basis[static_cast<std::size_t>(n) * 2 * bins + k] = static_cast<float>(std::cos(angle));
            m_basis[static_cast<std::size_t>(n) * 2 * bins + bins + k] = static_cast<float>(-std::sin(angle));
        }

    // Triangles between mel-spaced edges, each scaled to unit area (Slaney's normalisation).
    std::vector<double> edges(melBins + 2);
    const double top = hzToMel(sampleRate / 2.0);
    for (int i = 0; i < melBins + 2; ++i)
        edges[i] = melToHz(top * i / (melBins + 1));
    for (int m = 0; m < melBins; ++m) {
        const double area = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < bins; ++k) {
            const double hz = static_cast<double>(k) * sampleRate / fftSize;
            const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            m_filters[static_cast<std::size_t>(m) * bins + k] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
}

void LogMel::compute(std::span<const float> samples, int frames, std::vector<float> &mel)
{
    const auto count = static_cast<std::size_t>(frames);
    // The signal the model sees: the samples, zeros up to frames × hop, reflected by half a window at each
    // end.
    const long length = static_cast<long>(count) * hop;
    const auto sampleAt = [&](long index) -> float {
        constexpr long half = fftSize / 2;
        long at = index - half;
        if (at < 0)
            at = -at;
        if (at >= length)
            at = 2 * (length - 1) - at;
        return at >= 0 && static_cast<std::size_t>(at) < samples.size()
                   ? samples[static_cast<std::size_t>(at)]
                   : 0.f;
    };

    m_frames.resize(count * fftSize);
    for (std::size_t t = 0; t < count; ++t) {
        float *frame = &m_frames[t * fftSize];
        const long start = static_cast<long>(t) * hop;
        for (int n = 0; n < fftSize; ++n)
            frame[n] = sampleAt(start + n) * m_window[n];
    }

    // spectrum[frames][re | im] = frames[frames][fftSize] × basis[fftSize][2 × bins]
    m_spectrum.resize(count * 2 * bins);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, 2 * bins, fftSize, 1.f, m_frames.data(),
                fftSize, m_basis.data(), 2 * bins, 0.f, m_spectrum.data(), 2 * bins);
    m_power.resize(count * bins);
    for (std::size_t t = 0; t < count; ++t)
        for (int k = 0; k < bins; ++k) {
            const float re = m_spectrum[t * 2 * bins + k];
            const float im = m_spectrum[t * 2 * bins + bins + k];
            m_power[t * bins + k] = re * re + im * im;
        }

    // mel[melBins][frames] = filters[melBins][bins] × power[frames][bins]ᵀ
    mel.resize(static_cast<std::size_t>(melBins) * count);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, melBins, frames, bins, 1.f, m_filters.data(), bins,
                m_power.data(), bins, 0.f, mel.data(), frames);
    float peak = -std::numeric_limits<float>::infinity();
    for (float &value : mel) {
        value = std::log10(std::max(value, 1e-10f));
        peak = std::max(peak, value);
    }
    for (float &value : mel)
        value = (std::max(value, peak - 8.f) + 4.f) / 4.f;
}

} // namespace nuvra
