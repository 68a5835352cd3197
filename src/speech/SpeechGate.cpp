#include "speech/SpeechGate.h"

#include "speech/LogMel.h"

#include <algorithm>
#include <cmath>

namespace nuvra {

namespace {

// The mel bins whose filters peak between 300 Hz and 4 kHz, where voices carry their energy and mains hum or
// rumble does not.
struct Band
{
    int first = 0;
    int last = 0;
};

Band voiceBand()
{
    static const Band band = [] {
        const LogMel logMel;
        Band found{-1, -1};
        for (int m = 0; m < LogMel::melBins; ++m) {
            const float *filter = logMel.filters().data() + static_cast<std::size_t>(m) * LogMel::bins;
            const auto peak = std::max_element(filter, filter + LogMel::bins) - filter;
            const double hz = static_cast<double>(peak) * LogMel::sampleRate / LogMel::fftSize;
            if (hz >= 300 && found.first < 0)
                found.first = m;
            if (hz <= 4000)
                found.last = m;
        }
        return found;
    }();
    return band;
}

} // namespace

std::vector<bool> SpeechGate::standingFrames(const std::vector<float> &mel, int frames, int audioFrames) const
{
    audioFrames = std::min(audioFrames, frames);
    if (audioFrames <= 0 || mel.size() < static_cast<std::size_t>(LogMel::melBins) * frames)
        return {};
    const Band band = voiceBand();
    // The front end's scaling undone: x = (log10 power + 4) / 4.
    std::vector<double> levels(static_cast<std::size_t>(audioFrames));
    for (int t = 0; t < audioFrames; ++t) {
        double power = 0;
        for (int m = band.first; m <= band.last; ++m)
            power += std::pow(10.0, 4.0 * mel[static_cast<std::size_t>(m) * frames + t] - 4.0);
        levels[static_cast<std::size_t>(t)] = 10 * std::log10(power + 1e-20);
    }
    std::vector<double> sorted = levels;
    const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10);
    std::nth_element(sorted.begin(), tenth, sorted.end());
    const double floor = *tenth;
    std::vector<bool> standing(levels.size());
    for (std::size_t t = 0; t < levels.size(); ++t)
        standing[t] = levels[t] > floor + contrastDecibels;
    return standing;
}

bool SpeechGate::mayHoldSpeech(const std::vector<bool> &standing) const
{
    const auto count = std::count(standing.begin(), standing.end(), true);
    return static_cast<double>(count) * LogMel::hop / LogMel::sampleRate >= minimumSeconds;
}

} // namespace nuvra
