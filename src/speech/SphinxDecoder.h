#pragma once

#include "speech/SphinxModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ps_decoder_s;

namespace nuvra {

// One result of the decoder, before it becomes an onText call.
struct SpeechResult
{
    std::string text; // UTF-8, trimmed, without pronunciation-variant suffixes
    bool isFinal = false;
    double start = 0; // seconds since the first sample of the stream

    bool operator==(const SpeechResult &) const = default;
};

// A hypothesis as people read it: words separated by one space, no "(2)" variant suffixes, trimmed.
std::string cleanHypothesis(std::string_view hypothesis);

// Whether a segment word is a filler (silence, noise, sentence marks) rather than a spoken word.
bool isFillerWord(std::string_view word);

// Streams mono 16-bit audio at the model's rate through pocketsphinx and turns its voice-activity stretches
// into results: a provisional hypothesis about every 0.5 s of speech, the final one when the decoder sees the
// speech end, each with the stretch's start (where the detector heard speech begin for provisional results,
// where the first word begins for the final one). Used on one thread.
class SphinxDecoder
{
public:
    using OnResult = std::function<void(SpeechResult)>;

    // Null when the library does not load the model. Loads in the calling thread (seconds for a large model).
    static std::unique_ptr<SphinxDecoder> create(const SphinxModel &model);
    ~SphinxDecoder();

    SphinxDecoder(const SphinxDecoder &) = delete;
    SphinxDecoder &operator=(const SphinxDecoder &) = delete;

    int sampleRate() const { return m_sampleRate; }

    void process(const std::int16_t *samples, std::size_t count, const OnResult &onResult);
    // End of the stream: what is left is decoded and the stretch in progress gets its final result.
    void finish(const OnResult &onResult);

private:
    SphinxDecoder(ps_decoder_s *decoder, int sampleRate, int frameRate);

    void decodePiece(const std::int16_t *samples, std::size_t count, const OnResult &onResult);
    void report(bool isFinal, const OnResult &onResult);
    std::optional<double> firstWordStart();

    ps_decoder_s *m_decoder = nullptr;
    const int m_sampleRate;
    const int m_frameRate;
    const std::size_t m_pieceSamples; // 100 ms
    std::vector<std::int16_t> m_pending;
    std::int64_t m_samplesDecoded = 0;
    bool m_finished = false;
    // The stretch of speech in progress.
    bool m_inSpeech = false;
    std::int64_t m_lastProvisionalAt = 0; // in samples
    double m_stretchStart = 0;
    bool m_stretchSpoke = false; // a non-empty result of this stretch went out
};

} // namespace nuvra
