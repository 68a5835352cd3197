#include "speech/WhisperNetwork.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace nuvra {

namespace {

constexpr float layerNormEpsilon = 1e-5f;

// y = (x − mean) / √(var + ε) · gain + bias, per row.
void layerNorm(const float *in, int rows, int width, const NormWeights &weights, float *out)
{
    for (int r = 0; r < rows; ++r) {
        const float *x = in + static_cast<std::size_t>(r) * width;
        float *y = out + static_cast<std::size_t>(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i)
            sum += x[i];
        const float mean = static_cast<float>(sum / width);
        double squares = 0;
        for (int i = 0; i < width; ++i)
            squares += (x[i] - mean) * (x[i] - mean);
        const float scale = 1.f / std::sqrt(static_cast<float>(squares / width) + layerNormEpsilon);
        for (int i = 0; i < width; ++i)
            y[i] = (x[i] - mean) * scale * weights.gain[i] + weights.bias[i];
    }
}

// The exact GELU, x · Φ(x), as the model was trained with.
void gelu(float *values, std::size_t count)
{
#pragma omp simd
    for (std::size_t i = 0; i < count; ++i)
        values[i] = 0.5f * values[i] * (1.f + std::erf(values[i] * static_cast<float>(M_SQRT1_2)));
}

void addBias(float *rows, int count, int width, const float *bias)
{
    if (!bias)
        return;
    for (int r = 0; r < count; ++r) {
        float *row = rows + static_cast<std::size_t>(r) * width;
        for (int i = 0; i < width; ++i)
            row[i] += bias[i];
    }
}

void softmax(float *values, int count)
{
    const float peak = *std::max_element(values, values + count);
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < count; ++i) {
        values[i] = std::exp(values[i] - peak);
        sum += values[i];
    }
    const float inverse = 1.f / sum;
    for (int i = 0; i < count; ++i)
        values[i] *= inverse;
}

} // namespace

int setInferenceThreads(int threads)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int chosen = std::clamp(threads, 1, cores);
#ifdef OPENBLAS_VERSION
    openblas_set_num_threads(chosen);
#endif
    return chosen;
}

WhisperNetwork::WhisperNetwork(std::shared_ptr<const WhisperModel> model)
    : m_model(std::move(model)), m_shape(m_model->config())
{
    const auto width = static_cast<std::size_t>(m_shape.width);
    const auto positions = static_cast<std::size_t>(m_shape.audioPositions);
    const auto frames = 2 * positions;
    const auto rows = std::max(positions, static_cast<std::size_t>(m_shape.textPositions));
    m_columns.resize(std::max(frames * m_shape.melBins, positions * width) * 3);
    m_convolved.resize(frames * width);
    for (auto *buffer : {&m_x, &m_normed, &m_queries, &m_keys, &m_values, &m_attended})
        buffer->resize(rows * width);
    m_hidden.resize(rows * static_cast<std::size_t>(m_shape.feedForward));
    m_scores.resize(rows * positions);
    m_audio.resize(positions * width);
    const auto layers = static_cast<std::size_t>(m_shape.decoderLayers);
    m_crossKeys.assign(layers, std::vector<float>(positions * width));
    m_crossValues.assign(layers, std::vector<float>(positions * width));
    m_selfKeys.assign(layers, std::vector<float>(static_cast<std::size_t>(m_shape.textPositions) * width));
    m_selfValues.assign(layers, std::vector<float>(static_cast<std::size_t>(m_shape.textPositions) * width));
    m_logits.resize(static_cast<std::size_t>(m_shape.vocabulary));
}

void WhisperNetwork::matrixProduct(bool transposeB, int m, int n, int k, float alpha, const float *a, int lda,
                                   const float *b, int ldb, float beta, float *c, int ldc)
{
    const auto started = std::chrono::steady_clock::now();
    // One row is a matrix-vector product: sgemm would first copy all of b into its packed layout, which for a
    // decoded token means copying every weight (the embedding alone is 51865 × width) for one use.
    if (m == 1 && transposeB)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, beta, c, 1);
    else if (m == 1)
        cblas_sgemv(CblasRowMajor, CblasTrans, k, n, alpha, b, ldb, a, 1, beta, c, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, m, n, k, alpha, a,
                    lda, b, ldb, beta, c, ldc);
    m_cost.matrixSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m_cost.matrixFlops += 2.0 * m * n * k;
}

// out[rows][outWidth] (+)= in[rows][inWidth] · weightᵀ + bias
void WhisperNetwork::linear(const float *in, int rows, const LinearWeights &weights, int inWidth,
                            int outWidth, float *out, bool accumulate)
{
    matrixProduct(true, rows, outWidth, inWidth, 1.f, in, inWidth, weights.weight, inWidth,
                  accumulate ? 1.f : 0.f, out, outWidth);
    addBias(out, rows, outWidth, weights.bias);
}

// Scaled dot-product attention, head by head: out = softmax(q kᵀ / √headWidth) v. With causalStart ≥ 0, query
// row i is the token at causalStart + i and sees only the keys up to it.
void WhisperNetwork::attention(const float *queries, int rows, const float *keys, const float *values,
                               int keyRows, int causalStart, float *out)
{
    const int width = m_shape.width;
    const int headWidth = m_shape.headWidth();
    const float scale = 1.f / std::sqrt(static_cast<float>(headWidth));
    for (int head = 0; head < m_shape.heads; ++head) {
        const int offset = head * headWidth;
        // scores[rows][keyRows] = q_h · k_hᵀ / √headWidth
        matrixProduct(true, rows, keyRows, headWidth, scale, queries + offset, width, keys + offset, width,
                      0.f, m_scores.data(), keyRows);
        for (int r = 0; r < rows; ++r) {
            float *row = m_scores.data() + static_cast<std::size_t>(r) * keyRows;
            const int visible = causalStart >= 0 ? std::min(keyRows, causalStart + r + 1) : keyRows;
            softmax(row, visible);
            std::fill(row + visible, row + keyRows, 0.f);
        }
        // out_h[rows][headWidth] = scores · v_h
        matrixProduct(false, rows, headWidth, keyRows, 1.f, m_scores.data(), keyRows, values + offset, width,
                      0.f, out + offset, width);
    }
}

void WhisperNetwork::encode(const float *mel, int positions)
{
    const auto started = std::chrono::steady_clock::now();
    const WhisperWeights &w = m_model->weights();
    const int d = m_shape.width;
    const int ff = m_shape.feedForward;
    const int mels = m_shape.melBins;
    const int frames = 2 * positions;
    m_positions = positions;

    // conv1, kernel 3, stride 1, padding 1: columns[frames][mels × 3], then convolved[frames][d], GELU.
    for (int t = 0; t < frames; ++t) {
        float *column = m_columns.data() + static_cast<std::size_t>(t) * mels * 3;
        for (int c = 0; c < mels; ++c)
            for (int k = 0; k < 3; ++k) {
                const int source = t - 1 + k;
                column[c * 3 + k] =
                    source >= 0 && source < frames ? mel[static_cast<std::size_t>(c) * frames + source] : 0.f;
            }
    }
    linear(m_columns.data(), frames, w.conv1, mels * 3, d, m_convolved.data(), false);
    gelu(m_convolved.data(), static_cast<std::size_t>(frames) * d);

    // conv2, kernel 3, stride 2, padding 1: x[positions][d], GELU, plus the sinusoidal positions.
    for (int p = 0; p < positions; ++p) {
        float *column = m_columns.data() + static_cast<std::size_t>(p) * d * 3;
        for (int k = 0; k < 3; ++k) {
            const int source = 2 * p - 1 + k;
            for (int c = 0; c < d; ++c)
                column[c * 3 + k] = source >= 0 && source < frames
                                        ? m_convolved[static_cast<std::size_t>(source) * d + c]
                                        : 0.f;
        }
    }
    float *x = m_x.data();
    linear(m_columns.data(), positions, w.conv2, d * 3, d, x, false);
    gelu(x, static_cast<std::size_t>(positions) * d);
    for (std::size_t i = 0; i < static_cast<std::size_t>(positions) * d; ++i)
        x[i] += w.audioPositions[i];

    for (const EncoderLayerWeights &layer : w.encoderLayers) {
        // x += SelfAttention(LayerNorm(x))
        layerNorm(x, positions, d, layer.attentionNorm, m_normed.data());
        linear(m_normed.data(), positions, layer.attention.query, d, d, m_queries.data(), false);
        linear(m_normed.data(), positions, layer.attention.key, d, d, m_keys.data(), false);
        linear(m_normed.data(), positions, layer.attention.value, d, d, m_values.data(), false);
        attention(m_queries.data(), positions, m_keys.data(), m_values.data(), positions, -1,
                  m_attended.data());
        linear(m_attended.data(), positions, layer.attention.out, d, d, x, true);
        // x += FeedForward(LayerNorm(x))
        layerNorm(x, positions, d, layer.feedForwardNorm, m_normed.data());
        linear(m_normed.data(), positions, layer.fc1, d, ff, m_hidden.data(), false);
        gelu(m_hidden.data(), static_cast<std::size_t>(positions) * ff);
        linear(m_hidden.data(), positions, layer.fc2, ff, d, x, true);
    }
    layerNorm(x, positions, d, w.encoderNorm, m_audio.data());

    // The cross-attention keys and values depend on the audio only: once per window, not per token.
    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const AttentionWeights &cross = w.decoderLayers[l].crossAttention;
        linear(m_audio.data(), positions, cross.key, d, d, m_crossKeys[l].data(), false);
        linear(m_audio.data(), positions, cross.value, d, d, m_crossValues[l].data(), false);
    }
    m_cost.encoderSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

const float *WhisperNetwork::decode(std::span<const int> tokens, int start)
{
    const auto started = std::chrono::steady_clock::now();
    const WhisperWeights &w = m_model->weights();
    const int d = m_shape.width;
    const int ff = m_shape.feedForward;
    const int rows = static_cast<int>(tokens.size());
    const int seen = start + rows;

    // x[rows][d] = token embedding + learned position
    float *x = m_x.data();
    for (int r = 0; r < rows; ++r) {
        const float *token = w.tokenEmbedding + static_cast<std::size_t>(tokens[r]) * d;
        const float *position = w.textPositions + static_cast<std::size_t>(start + r) * d;
        for (int i = 0; i < d; ++i)
            x[static_cast<std::size_t>(r) * d + i] = token[i] + position[i];
    }

    for (std::size_t l = 0; l < w.decoderLayers.size(); ++l) {
        const DecoderLayerWeights &layer = w.decoderLayers[l];
        float *selfKeys = m_selfKeys[l].data();
        float *selfValues = m_selfValues[l].data();
        // x += MaskedSelfAttention(LayerNorm(x)), the new keys and values appended to the ones kept
        layerNorm(x, rows, d, layer.selfAttentionNorm, m_normed.data());
        linear(m_normed.data(), rows, layer.selfAttention.query, d, d, m_queries.data(), false);
        linear(m_normed.data(), rows, layer.selfAttention.key, d, d,
               selfKeys + static_cast<std::size_t>(start) * d, false);
        linear(m_normed.data(), rows, layer.selfAttention.value, d, d,
               selfValues + static_cast<std::size_t>(start) * d, false);
        attention(m_queries.data(), rows, selfKeys, selfValues, seen, start, m_attended.data());
        linear(m_attended.data(), rows, layer.selfAttention.out, d, d, x, true);
        // x += CrossAttention(LayerNorm(x), audio)
        layerNorm(x, rows, d, layer.crossAttentionNorm, m_normed.data());
        linear(m_normed.data(), rows, layer.crossAttention.query, d, d, m_queries.data(), false);
        attention(m_queries.data(), rows, m_crossKeys[l].data(), m_crossValues[l].data(), m_positions, -1,
                  m_attended.data());
        linear(m_attended.data(), rows, layer.crossAttention.out, d, d, x, true);
        // x += FeedForward(LayerNorm(x))
        layerNorm(x, rows, d, layer.feedForwardNorm, m_normed.data());
        linear(m_normed.data(), rows, layer.fc1, d, ff, m_hidden.data(), false);
        gelu(m_hidden.data(), static_cast<std::size_t>(rows) * ff);
        linear(m_hidden.data(), rows, layer.fc2, ff, d, x, true);
    }

    // logits[vocabulary] = LayerNorm(x_last) · embeddingᵀ: the output projection is the embedding, tied.
    const float *last = x + static_cast<std::size_t>(rows - 1) * d;
    layerNorm(last, 1, d, w.decoderNorm, m_normed.data());
    matrixProduct(true, 1, m_shape.vocabulary, d, 1.f, m_normed.data(), d, w.tokenEmbedding, d, 0.f,
                  m_logits.data(), m_shape.vocabulary);
    m_cost.decoderSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m_cost.decodedTokens += rows;
    return m_logits.data();
}

} // namespace nuvra
