// whispercheck MODEL WAV REFERENCE: our forward pass against the reference outputs that whisper_reference.py
// wrote for the same model and file (the log-mel, the encoder's output, the logits after the prompt and the
// greedy tokens), as differences a reader can judge.

#include "audio/AudioFile.h"
#include "speech/LogMel.h"
#include "speech/WhisperDecoding.h"
#include "speech/WhisperNetwork.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace nuvra;

namespace {

std::vector<float> readFloats(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = input.readAll();
    std::vector<float> values(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(float));
    return values;
}

void compare(const char *what, const float *ours, const std::vector<float> &theirs)
{
    double largest = 0, difference = 0, norm = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const double d = static_cast<double>(ours[i]) - theirs[i];
        largest = std::max(largest, std::abs(d));
        difference += d * d;
        norm += static_cast<double>(theirs[i]) * theirs[i];
    }
    std::printf("%-8s %9zu values: largest difference %.3g, relative (L2) %.3g\n", what, theirs.size(), largest,
                std::sqrt(difference / std::max(norm, 1e-30)));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: whispercheck MODEL WAV REFERENCE-FOLDER\n");
        return 2;
    }
    auto model = WhisperModel::load(argv[1]);
    auto samples = readAudioFile(argv[2]);
    if (!model || !samples) {
        std::fprintf(stderr, "%s\n", model ? samples.error().c_str() : model.error().c_str());
        return 2;
    }
    const QString reference = QString::fromLocal8Bit(argv[3]);
    setInferenceThreads(2);

    LogMel logMel;
    std::vector<float> mel;
    logMel.compute(*samples, 3000, mel);
    compare("log-mel", mel.data(), readFloats(reference + "/mel.f32"));

    WhisperNetwork network(*model);
    network.encode(mel.data(), 1500);
    compare("encoder", network.encoderOutput(), readFloats(reference + "/encoder.f32"));

    const WhisperTokens &tokens = (*model)->tokens();
    const std::vector<int> prompt{tokens.startOfTranscript, tokens.portuguese, tokens.transcribe};
    const float *logits = network.decode(prompt, 0);
    const std::vector<float> theirLogits = readFloats(reference + "/logits.f32");
    compare("logits", logits, theirLogits);
    const auto top = [](const float *values, std::size_t count) {
        std::vector<int> order(count);
        for (std::size_t i = 0; i < count; ++i)
            order[i] = static_cast<int>(i);
        std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                          [&](int a, int b) { return values[a] > values[b]; });
        order.resize(5);
        return order;
    };
    const auto ourTop = top(logits, theirLogits.size());
    const auto theirTop = top(theirLogits.data(), theirLogits.size());
    std::printf("top 5    ours");
    for (int id : ourTop)
        std::printf(" %d (%.3f)", id, logits[id]);
    std::printf("\n         theirs");
    for (int id : theirTop)
        std::printf(" %d (%.3f)", id, theirLogits[static_cast<std::size_t>(id)]);
    std::printf("\n");

    QFile tokenFile(reference + "/tokens.json");
    tokenFile.open(QIODevice::ReadOnly);
    const auto expected = nlohmann::json::parse(tokenFile.readAll().toStdString(), nullptr, false);
    WhisperDecoder decoder(network);
    DecodingOptions options;
    options.temperatures = {0.f};
    const WindowTranscript ours = decoder.decode(static_cast<double>(samples->size()) / LogMel::sampleRate, options);
    std::vector<int> theirTokens;
    if (expected.is_object() && expected.contains("tokens"))
        for (const auto &token : expected["tokens"])
            if (token.is_number_integer())
                theirTokens.push_back(token.get<int>());
    std::vector<int> ourTokens = ours.tokens;
    std::printf("tokens   %zu ours, %zu theirs: %s\n", ourTokens.size(), theirTokens.size(),
                ourTokens == theirTokens ? "the same" : "different");
    if (ourTokens != theirTokens) {
        const auto mismatch = std::mismatch(ourTokens.begin(), ourTokens.end(), theirTokens.begin(), theirTokens.end());
        std::printf("         first difference at %td\n", mismatch.first - ourTokens.begin());
    }
    return 0;
}
