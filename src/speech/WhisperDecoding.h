#pragma once

#include "speech/WhisperNetwork.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nuvra {

struct DecodingOptions
{
    bool timestamps = true;
    int maximumTokens = 224; // sampled per window, as the model was trained with
    // Greedy first; a text that loops or that the model doubts is decoded again, hotter each time.
    std::vector<float> temperatures{0.f, 0.2f, 0.4f, 0.6f, 0.8f, 1.f};
    double compressionRatioLimit = 2.4; // above it, the text repeats itself
    double logProbabilityLimit = -1.0;  // below it (on average per token), the model is guessing
    // Whether a guess is decoded again too, or only a text that loops: on hard audio the hotter tries rarely
    // do better, and each costs a whole decoding.
    bool retryWhenDoubtful = true;
    double noSpeechLimit = 0.6;
    std::uint32_t seed = 0; // of the sampling at higher temperatures, so that a run can be repeated
    // Set from another thread, it ends decoding at the next token with what there is (a result nobody will
    // read any more).
    const std::atomic_bool *cancelled = nullptr;
    // Counted up at each window encoded and each token sampled: another thread sees from it that decoding
    // goes on, however slowly a busy machine lets it.
    std::atomic<std::uint64_t> *steps = nullptr;

    bool isCancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
    void stepped() const
    {
        if (steps)
            steps->fetch_add(1, std::memory_order_relaxed);
    }
};

// A stretch of text in a window, with the times the model gave it, in seconds from the window's start.
struct Stretch
{
    double start = 0;
    double end = 0;
    std::string text;
};

struct WindowTranscript
{
    std::vector<Stretch> stretches;
    std::vector<int> tokens; // as sampled, timestamps included, end of text left out
    double noSpeechProbability = 0;
    double averageLogProbability = 0;
    double compressionRatio = 0;
    float temperature = 0;
    int attempts = 0;
    bool silent = false;  // judged to hold no speech: no stretches then
    bool complete = true; // the model ended the text itself, within the token limit
    double consumed = 0;  // seconds of the window the stretches account for: where the next window starts
};

// UTF-8 bytes over zlib-compressed bytes: a text that repeats itself compresses far better than speech does.
double compressionRatio(const std::string &text);

// The decoding of one window, after WhisperNetwork::encode: the Portuguese transcription prompt, the
// generation config's suppressions, timestamp tokens, the no-speech probability and the fallback to higher
// temperatures.
class WhisperDecoder
{
public:
    explicit WhisperDecoder(WhisperNetwork &network);

    // audioSeconds: how much of the window is audio, so that a stretch the model leaves open ends there.
    WindowTranscript decode(double audioSeconds, const DecodingOptions &options);

private:
    WindowTranscript attempt(float temperature, double audioSeconds, const DecodingOptions &options);
    void suppress(std::size_t sampledCount, bool timestamps);
    int choose(float temperature, double &logProbability);

    WhisperNetwork &m_network;
    const WhisperModel &m_model;
    std::vector<int> m_prompt;
    std::vector<float> m_logits;  // this step's, suppressions applied: [vocabulary]
    std::vector<float> m_weights; // the sampling distribution at a temperature: [vocabulary]
    std::vector<int> m_sampled;
    int m_latestTimestamp = 0; // the time at which the window's audio ends
    std::mt19937 m_random;
};

} // namespace nuvra
