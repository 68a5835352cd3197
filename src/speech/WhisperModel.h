#pragma once

#include "common/Expected.h"
#include "speech/SafeTensors.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nuvra {

// The shape of a Whisper model, from its config.json.
struct WhisperConfig
{
    int width = 0; // d_model
    int heads = 0; // attention heads, in the encoder and the decoder alike
    int encoderLayers = 0;
    int decoderLayers = 0;
    int feedForward = 0;    // the hidden width of each layer's feed-forward block
    int melBins = 0;        // 80
    int audioPositions = 0; // 1500: 30 s in steps of 20 ms
    int textPositions = 0;  // 448
    int vocabulary = 0;     // 51865

    int headWidth() const { return width / heads; }
};

// The special tokens, read from generation_config.json and tokenizer.json rather than counted.
struct WhisperTokens
{
    int endOfText = 0;
    int startOfTranscript = 0;
    int portuguese = 0;
    int transcribe = 0;
    int startOfPrevious = 0;
    int noSpeech = 0;
    int noTimestamps = 0;
    int firstTimestamp = 0; // the token for 0.00 s; each next one is 20 ms later
    int lastTimestamp = 0;

    bool isTimestamp(int token) const { return token >= firstTimestamp && token <= lastTimestamp; }
    double secondsOf(int timestamp) const { return (timestamp - firstTimestamp) * 0.02; }
};

// What generation_config.json asks of decoding.
struct WhisperGeneration
{
    std::vector<int> suppressed;        // never sampled
    std::vector<int> suppressedAtBegin; // not sampled as the first token of the text
    int maximumInitialTimestamp = 50;   // in 20 ms steps: the first stretch starts within 1 s
};

// Views into the mapped weights, in the names of the paper: every linear layer's weight is [out, in].
struct LinearWeights
{
    const float *weight = nullptr;
    const float *bias = nullptr; // null where the layer has none (the keys' projection)
};

struct NormWeights
{
    const float *gain = nullptr;
    const float *bias = nullptr;
};

struct AttentionWeights
{
    LinearWeights query, key, value, out;
};

struct EncoderLayerWeights
{
    NormWeights attentionNorm;
    AttentionWeights attention;
    NormWeights feedForwardNorm;
    LinearWeights fc1, fc2;
};

struct DecoderLayerWeights
{
    NormWeights selfAttentionNorm;
    AttentionWeights selfAttention;
    NormWeights crossAttentionNorm;
    AttentionWeights crossAttention;
    NormWeights feedForwardNorm;
    LinearWeights fc1, fc2;
};

struct WhisperWeights
{
    LinearWeights conv1;                   // [width, melBins, 3]
    LinearWeights conv2;                   // [width, width, 3]
    const float *audioPositions = nullptr; // [audioPositions, width], fixed sinusoids
    std::vector<EncoderLayerWeights> encoderLayers;
    NormWeights encoderNorm;
    const float *tokenEmbedding = nullptr; // [vocabulary, width], also the output projection
    const float *textPositions = nullptr;  // [textPositions, width], learned
    std::vector<DecoderLayerWeights> decoderLayers;
    NormWeights decoderNorm;
};

// A model folder in the hub's layout (config.json, generation_config.json, tokenizer.json,
// model.safetensors), checked whole before it is used: every tensor the forward pass reads is there with the
// dtype and shape the config gives, so that the pass itself needs no checks. Immutable once loaded, so one
// model serves any number of engines on any threads.
class WhisperModel
{
public:
    // Errors name the file and what is wrong with it, in words a user can act on.
    static Expected<std::shared_ptr<const WhisperModel>, std::string>
    load(const std::filesystem::path &folder);

    const std::filesystem::path &folder() const { return m_folder; }
    const WhisperConfig &config() const { return m_config; }
    const WhisperTokens &tokens() const { return m_tokens; }
    const WhisperGeneration &generation() const { return m_generation; }
    const WhisperWeights &weights() const { return m_weights; }
    // Each token's bytes (the byte-level BPE undone); empty for special tokens.
    const std::vector<std::string> &tokenBytes() const { return m_tokenBytes; }
    std::size_t weightBytes() const { return m_tensors ? m_tensors->fileSize() : 0; }

private:
    WhisperModel() = default;

    std::filesystem::path m_folder;
    WhisperConfig m_config;
    WhisperTokens m_tokens;
    WhisperGeneration m_generation;
    std::unique_ptr<SafeTensors> m_tensors;
    WhisperWeights m_weights;
    std::vector<std::string> m_tokenBytes;
};

// The parsing steps on their own, for tests and the fuzzer: each takes a file's text and says what is wrong.
Expected<WhisperConfig, std::string> parseWhisperConfig(std::string_view json);
Expected<WhisperGeneration, std::string> parseWhisperGeneration(std::string_view json, WhisperTokens &tokens);
Expected<std::vector<std::string>, std::string> parseWhisperVocabulary(std::string_view json, int vocabulary,
                                                                       WhisperTokens &tokens);

} // namespace nuvra
