#include "speech/WhisperDecoding.h"

#include "speech/WhisperText.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace nuvra {

namespace {

// Text with a letter or a digit in it: "…" or "♪" alone is not something anyone said.
bool saysSomething(const std::string &text)
{
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0xC0)
            return true;
    return false;
}

constexpr float never = -std::numeric_limits<float>::infinity();

// log Σ exp(values), over the values that are not suppressed.
float logSumExp(const float *values, std::size_t count)
{
    const float peak = *std::max_element(values, values + count);
    if (peak == never)
        return never;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += std::exp(static_cast<double>(values[i] - peak));
    return peak + static_cast<float>(std::log(sum));
}

} // namespace

double compressionRatio(const std::string &text)
{
    if (text.empty())
        return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef *>(text.data()),
                  static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK ||
        size == 0)
        return 0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

WhisperDecoder::WhisperDecoder(WhisperNetwork &network)
    : m_network(network), m_model(network.model()),
      m_logits(static_cast<std::size_t>(m_model.config().vocabulary)),
      m_weights(static_cast<std::size_t>(m_model.config().vocabulary))
{
    m_sampled.reserve(static_cast<std::size_t>(m_model.config().textPositions));
}

WindowTranscript WhisperDecoder::decode(double audioSeconds, const DecodingOptions &options)
{
    m_random.seed(options.seed);
    const WhisperTokens &tokens = m_model.tokens();
    m_prompt = {tokens.startOfTranscript, tokens.portuguese, tokens.transcribe};
    if (!options.timestamps)
        m_prompt.push_back(tokens.noTimestamps);

    // The no-speech probability is the model's belief, right after the start of the transcript, that no
    // caption follows: the same for every attempt.
    const float *afterStart = m_network.decode(std::span(m_prompt).first(1), 0);
    const auto vocabulary = static_cast<std::size_t>(m_model.config().vocabulary);
    const double noSpeech =
        std::exp(static_cast<double>(afterStart[tokens.noSpeech] - logSumExp(afterStart, vocabulary)));

    // When no attempt passes, the likeliest one that does not loop is kept: hotter ones only get worse.
    WindowTranscript result;
    const std::vector<float> temperatures =
        options.temperatures.empty() ? std::vector<float>{0.f} : options.temperatures;
    for (std::size_t tried = 0; tried < temperatures.size() && (tried == 0 || !options.isCancelled());
         ++tried) {
        WindowTranscript attempted = attempt(temperatures[tried], audioSeconds, options);
        const bool doubtful = attempted.averageLogProbability < options.logProbabilityLimit;
        const bool loops = attempted.compressionRatio > options.compressionRatioLimit;
        const bool keptLoops = result.compressionRatio > options.compressionRatioLimit;
        if (tried == 0 || (!doubtful && !loops) || (keptLoops && !loops) ||
            (loops == keptLoops && attempted.averageLogProbability > result.averageLogProbability))
            result = std::move(attempted);
        result.attempts = static_cast<int>(tried) + 1;
        // Silence is not worth retrying: hotter sampling would only make up a different phrase for it.
        const bool retry = loops || (doubtful && options.retryWhenDoubtful);
        if (!retry || (doubtful && noSpeech > options.noSpeechLimit))
            break;
    }
    result.noSpeechProbability = noSpeech;
    result.silent =
        noSpeech > options.noSpeechLimit && result.averageLogProbability < options.logProbabilityLimit;
    if (result.silent)
        result.stretches.clear();
    return result;
}

WindowTranscript WhisperDecoder::attempt(float temperature, double audioSeconds,
                                         const DecodingOptions &options)
{
    const WhisperTokens &tokens = m_model.tokens();
    const int promptLength = static_cast<int>(m_prompt.size());
    const int limit = std::min(options.maximumTokens, m_model.config().textPositions - promptLength);

    m_sampled.clear();
    m_latestTimestamp = std::clamp(tokens.firstTimestamp + static_cast<int>(std::floor(audioSeconds / 0.02)),
                                   tokens.firstTimestamp + 1, tokens.lastTimestamp);
    double logProbability = 0;
    bool ended = false;
    // The prompt after its first token, again for each attempt: the keys of the positions after it are
    // overwritten by the sampled text.
    const float *logits = m_network.decode(std::span(m_prompt).subspan(1), 1);
    while (static_cast<int>(m_sampled.size()) < limit && !options.isCancelled()) {
        std::copy_n(logits, m_logits.size(), m_logits.begin());
        suppress(m_sampled.size(), options.timestamps);
        double chosenLogProbability = 0;
        const int token = choose(temperature, chosenLogProbability);
        logProbability += chosenLogProbability;
        if (token == tokens.endOfText) {
            ended = true;
            break;
        }
        m_sampled.push_back(token);
        options.stepped();
        if (static_cast<int>(m_sampled.size()) >= limit)
            break;
        logits = m_network.decode(std::span(&m_sampled.back(), 1),
                                  promptLength + static_cast<int>(m_sampled.size()) - 1);
    }

    WindowTranscript result;
    result.temperature = temperature;
    result.tokens = m_sampled;
    result.complete = ended;
    result.averageLogProbability =
        logProbability / static_cast<double>(std::max<std::size_t>(1, m_sampled.size() + (ended ? 1 : 0)));

    // Stretches: text between a start and an end timestamp; without timestamps, the window is one stretch.
    const std::vector<std::string> &bytes = m_model.tokenBytes();
    std::string allText;
    std::vector<int> text;
    double start = 0;
    double lastClosed = -1;
    bool open = !options.timestamps;
    for (const int token : m_sampled) {
        if (!tokens.isTimestamp(token)) {
            text.push_back(token);
            continue;
        }
        const double seconds = tokens.secondsOf(token);
        if (!open) {
            start = seconds;
            open = true;
            continue;
        }
        std::string stretchText = textOfBytes(bytesOfTokens(text, bytes));
        if (saysSomething(stretchText))
            result.stretches.push_back({start, seconds, stretchText});
        allText += bytesOfTokens(text, bytes);
        text.clear();
        lastClosed = seconds;
        open = false;
    }
    allText += bytesOfTokens(text, bytes);
    result.compressionRatio = compressionRatio(allText);
    result.consumed = audioSeconds;
    if (open && !text.empty()) {
        // A stretch the model left open is kept when it ended the text itself; cut off by the limit, it is
        // decoded again from its start in the next window, when there is one.
        if (ended || lastClosed <= 0) {
            std::string stretchText = textOfBytes(bytesOfTokens(text, bytes));
            if (saysSomething(stretchText))
                result.stretches.push_back({start, std::max(start, audioSeconds), stretchText});
        } else {
            result.consumed = lastClosed;
        }
    } else if (open && options.timestamps && start > 0) {
        // A time that opens a stretch and nothing after it: the speech there goes on past the window.
        result.consumed = start;
    }
    return result;
}

// Tokens the model may not sample now: the configured ones, the special tokens that only a prompt holds, and
// what the timestamp grammar forbids (text begins with a time; times come in start–end pairs, never go back,
// and a stretch is never empty).
void WhisperDecoder::suppress(std::size_t sampledCount, bool timestamps)
{
    const WhisperTokens &tokens = m_model.tokens();
    const WhisperGeneration &generation = m_model.generation();
    float *logits = m_logits.data();
    const std::size_t vocabulary = m_logits.size();
    for (const int token : generation.suppressed)
        logits[token] = never;
    for (int token = tokens.endOfText + 1; token < tokens.firstTimestamp; ++token)
        logits[token] = never;
    for (std::size_t token = static_cast<std::size_t>(tokens.lastTimestamp) + 1; token < vocabulary; ++token)
        logits[token] = never;
    if (sampledCount == 0)
        for (const int token : generation.suppressedAtBegin)
            logits[token] = never;
    const auto timestampsFrom = [&](int first, int last) {
        for (int token = std::max(first, tokens.firstTimestamp);
             token <= std::min(last, tokens.lastTimestamp); ++token)
            logits[token] = never;
    };
    if (!timestamps) {
        timestampsFrom(tokens.firstTimestamp, tokens.lastTimestamp);
        return;
    }

    // No stretch ends after the audio does (past it is padding, or nothing the encoder saw), and none opens
    // where it could not end.
    timestampsFrom(m_latestTimestamp + 1, tokens.lastTimestamp);
    if (sampledCount == 0) {
        std::fill(logits, logits + tokens.firstTimestamp, never);
        timestampsFrom(
            std::min(tokens.firstTimestamp + generation.maximumInitialTimestamp, m_latestTimestamp - 1) + 1,
            tokens.lastTimestamp);
        return;
    }
    const bool lastIsTime = tokens.isTimestamp(m_sampled[sampledCount - 1]);
    const bool pairClosed =
        lastIsTime && (sampledCount < 2 || tokens.isTimestamp(m_sampled[sampledCount - 2]));
    if (pairClosed) {
        timestampsFrom(tokens.firstTimestamp, tokens.lastTimestamp);
    } else if (lastIsTime) {
        std::fill(logits, logits + tokens.endOfText, never);
        timestampsFrom(m_latestTimestamp, m_latestTimestamp);
    }

    for (std::size_t i = sampledCount; i-- > 0;)
        if (tokens.isTimestamp(m_sampled[i])) {
            // After text, the closing time must be later than the opening one; the next opening may equal it.
            const int earliest = lastIsTime && !pairClosed ? m_sampled[i] : m_sampled[i] + 1;
            timestampsFrom(tokens.firstTimestamp, earliest - 1);
            break;
        }

    // When the times together are likelier than any one text token, a time comes next.
    const float times = logSumExp(logits + tokens.firstTimestamp,
                                  static_cast<std::size_t>(tokens.lastTimestamp - tokens.firstTimestamp + 1));
    const float bestText = *std::max_element(logits, logits + tokens.firstTimestamp);
    if (times > bestText)
        std::fill(logits, logits + tokens.firstTimestamp, never);
}

int WhisperDecoder::choose(float temperature, double &logProbability)
{
    const std::size_t vocabulary = m_logits.size();
    const float normaliser = logSumExp(m_logits.data(), vocabulary);
    int chosen = static_cast<int>(std::max_element(m_logits.begin(), m_logits.end()) - m_logits.begin());
    if (temperature > 0) {
        const float peak = m_logits[static_cast<std::size_t>(chosen)];
        double total = 0;
        for (std::size_t i = 0; i < vocabulary; ++i) {
            total +=
                m_logits[i] == never ? 0.0 : std::exp(static_cast<double>(m_logits[i] - peak) / temperature);
            m_weights[i] = static_cast<float>(total);
        }
        const double draw = std::uniform_real_distribution<double>(0, total)(m_random);
        chosen =
            static_cast<int>(std::upper_bound(m_weights.begin(), m_weights.end(), static_cast<float>(draw)) -
                             m_weights.begin());
        chosen = std::min(chosen, static_cast<int>(vocabulary) - 1);
        while (m_logits[static_cast<std::size_t>(chosen)] == never && chosen > 0)
            --chosen;
    }
    logProbability = static_cast<double>(m_logits[static_cast<std::size_t>(chosen)] - normaliser);
    return chosen;
}

} // namespace nuvra
