#pragma once

#include "speech/WhisperModel.h"

#include <memory>
#include <span>
#include <vector>

namespace nuvra {

// Sets how many threads the matrix products use: at least 1, at most the cores there are. The BLAS keeps one
// pool for the process, so this applies to every engine. Returns the number set.
int setInferenceThreads(int threads);

// Where the forward pass spent its time: the matrix products (BLAS) against everything, and the encoder
// against the decoder's steps, for the benchmark.
struct ForwardCost
{
    double matrixSeconds = 0;
    double matrixFlops = 0;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    long decodedTokens = 0; // tokens taken through the decoder, the prompt's included
};

// The transformer of one engine: the encoder over a window's log-mel, then the decoder one step at a time.
// The weights are the model's (shared, read-only); the buffers are this object's, sized once for the longest
// window and the longest text, so that nothing is allocated while a window is decoded. One thread at a time.
class WhisperNetwork
{
public:
    explicit WhisperNetwork(std::shared_ptr<const WhisperModel> model);

    const WhisperModel &model() const { return *m_model; }

    // Encodes a log-mel of 2 × positions frames ([melBins][2 × positions]), positions ≤ 1500, and computes
    // each decoder layer's cross-attention keys and values over it, once for the window. Forgets the text so
    // far.
    void encode(const float *mel, int positions);
    int encodedPositions() const { return m_positions; }
    const float *encoderOutput() const { return m_audio.data(); } // [positions][width]

    // Runs tokens through the decoder at positions start, start + 1, …, keeping their self-attention keys and
    // values; what was decoded at start and after is replaced. Returns the logits that follow the last token
    // ([vocabulary]), valid until the next call. start + tokens.size() ≤ the text positions.
    const float *decode(std::span<const int> tokens, int start);

    const ForwardCost &cost() const { return m_cost; }

private:
    void linear(const float *in, int rows, const LinearWeights &weights, int inWidth, int outWidth,
                float *out, bool accumulate);
    void attention(const float *queries, int rows, const float *keys, const float *values, int keyRows,
                   int causalStart, float *out);
    void matrixProduct(bool transposeB, int m, int n, int k, float alpha, const float *a, int lda,
                       const float *b, int ldb, float beta, float *c, int ldc);

    std::shared_ptr<const WhisperModel> m_model;
    WhisperConfig m_shape;
    int m_positions = 0;
    ForwardCost m_cost;

    // The encoder's work, at most [1500 positions] (or [3000 frames] before the second convolution).
    std::vector<float> m_columns;   // im2col of a convolution's input: [frames][in × 3]
    std::vector<float> m_convolved; // [3000][width]
    std::vector<float> m_x, m_normed, m_queries, m_keys, m_values, m_attended; // [positions][width]
    std::vector<float> m_hidden;                                               // [positions][feedForward]
    std::vector<float> m_scores;                                               // [rows][keys] of one head
    std::vector<float> m_audio; // the encoder's output, [positions][width]

    // The decoder's state for the window: per layer, cross-attention over the audio and self-attention over
    // the text so far.
    std::vector<std::vector<float>> m_crossKeys, m_crossValues; // [positions][width]
    std::vector<std::vector<float>> m_selfKeys, m_selfValues;   // [textPositions][width]
    std::vector<float> m_logits;                                // [vocabulary]
};

} // namespace nuvra
