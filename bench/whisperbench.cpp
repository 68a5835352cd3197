// whisperbench MODEL THREADS CORPUS-FOLDER: the speech engine's figures for one model and thread count.
//   - load time, and peak memory at the end (run one model per process: the peak is the process's);
//   - the real-time factor of a 10 s stretch and of a 30 s window, with the encoder over the whole window and
//     over the audio only (plus a margin), with the share of time in matrix products and their GFLOP/s;
//   - the word error rate on the speech corpus for both encoder windows.
// Run it through bench/whisperbench.sh, which pins it to two cores as on the project's machines.

#include "SpeechCorpus.h"
#include "audio/AudioFile.h"
#include "speech/WhisperTranscriber.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace nuvra;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing
{
    double seconds = 0;
    double encoderSeconds = 0;
    double decoderSecondsPerToken = 0;
    long tokens = 0;
    double matrixShare = 0;
    double gflops = 0;
    std::string text;
};

// The median of five runs of one window.
Timing timeWindow(WhisperTranscriber &transcriber, const std::vector<float> &audio, bool shortened)
{
    TranscriptionOptions options;
    options.shortenedWindow = shortened;
    options.decoding.temperatures = {0.f}; // the same work every run
    std::vector<Timing> runs;
    for (int run = 0; run < 5; ++run) {
        const ForwardCost before = transcriber.network().cost();
        const auto started = Clock::now();
        const WindowTranscript result = transcriber.transcribeWindow(audio, options);
        Timing timing;
        timing.seconds = secondsSince(started);
        const ForwardCost &after = transcriber.network().cost();
        timing.matrixShare = (after.matrixSeconds - before.matrixSeconds) / timing.seconds;
        timing.gflops =
            (after.matrixFlops - before.matrixFlops) / (after.matrixSeconds - before.matrixSeconds) / 1e9;
        timing.encoderSeconds = after.encoderSeconds - before.encoderSeconds;
        timing.tokens = after.decodedTokens - before.decodedTokens;
        timing.decoderSecondsPerToken =
            (after.decoderSeconds - before.decoderSeconds) / static_cast<double>(std::max(1L, timing.tokens));
        for (const Stretch &stretch : result.stretches)
            timing.text += stretch.text + " ";
        runs.push_back(timing);
    }
    std::sort(runs.begin(), runs.end(),
              [](const Timing &a, const Timing &b) { return a.seconds < b.seconds; });
    return runs[2];
}

// Corpus takes joined, with a short pause between them, cut to the given length.
std::vector<float> speechOf(const QList<test::CorpusItem> &items, double seconds)
{
    const auto wanted = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> audio;
    for (const test::CorpusItem &item : items) {
        auto samples = readAudioFile(item.wavPath.toStdString());
        if (!samples)
            continue;
        audio.insert(audio.end(), samples->begin(), samples->end());
        audio.insert(audio.end(), 4000, 0.f);
        if (audio.size() >= wanted)
            break;
    }
    audio.resize(std::min(audio.size(), wanted));
    return audio;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: whisperbench MODEL THREADS CORPUS-FOLDER\n");
        return 2;
    }
    const int threads = setInferenceThreads(std::atoi(argv[2]));
    const auto loadStarted = Clock::now();
    auto model = WhisperModel::load(argv[1]);
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().c_str());
        return 2;
    }
    WhisperTranscriber transcriber(*model);
    const double loadSeconds = secondsSince(loadStarted);

    const test::CorpusRendering corpus = test::renderCorpus(QString::fromLocal8Bit(argv[3]));
    if (!corpus.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(corpus.error));
        return 2;
    }
    std::printf("model %s, %d threads: loaded in %.3f s (%.0f MB of weights, mapped)\n", argv[1], threads,
                loadSeconds, static_cast<double>((*model)->weightBytes()) / 1e6);

    // A warm-up, so that the weights are paged in and the BLAS threads started before anything is timed.
    timeWindow(transcriber, speechOf(corpus.items, 3), true);
    for (const double length : {10.0, 29.9}) {
        const std::vector<float> audio = speechOf(corpus.items, length);
        const double audioSeconds = static_cast<double>(audio.size()) / 16000;
        for (const bool shortened : {false, true}) {
            const Timing timing = timeWindow(transcriber, audio, shortened);
            // Each decoded token reads every decoder weight and the embedding once: the rate at which those
            // bytes stream in bounds the decoder.
            const WhisperConfig &c = (*model)->config();
            const double tokenBytes = 4.0 * (static_cast<double>(c.decoderLayers) *
                                                 (6.0 * c.width * c.width + 2.0 * c.width * c.feedForward) +
                                             static_cast<double>(c.vocabulary) * c.width);
            std::printf(
                "%4.1f s of speech, %-13s %6.3f s, real-time factor %.3f, matrix products %4.1f %% at "
                "%5.1f GFLOP/s; encoder %.3f s, decoder %.1f ms a token over %ld tokens (%.1f GB/s of "
                "weights)\n",
                audioSeconds, shortened ? "audio window:" : "whole window:", timing.seconds,
                timing.seconds / audioSeconds, 100 * timing.matrixShare, timing.gflops, timing.encoderSeconds,
                1000 * timing.decoderSecondsPerToken, timing.tokens,
                tokenBytes / timing.decoderSecondsPerToken / 1e9);
        }
    }

    for (const bool shortened : {false, true}) {
        TranscriptionOptions options;
        options.shortenedWindow = shortened;
        QStringList references, hypotheses;
        double spent = 0, heard = 0;
        for (const test::CorpusItem &item : corpus.items) {
            auto samples = readAudioFile(item.wavPath.toStdString());
            if (!samples)
                continue;
            const auto started = Clock::now();
            const Transcript transcript = transcriber.transcribe(*samples, options);
            spent += secondsSince(started);
            heard += static_cast<double>(samples->size()) / 16000;
            references << item.text;
            hypotheses << QString::fromStdString(transcript.text());
            if (std::getenv("WHISPERBENCH_TEXT"))
                std::printf("  %s\n  %s\n", qPrintable(item.text), transcript.text().c_str());
        }
        std::printf(
            "corpus, %-13s word error rate %5.1f %% over %lld takes (%.0f s of audio, real-time factor "
            "%.3f)\n",
            shortened ? "audio window:" : "whole window:", 100 * test::wordErrorRate(references, hypotheses),
            static_cast<long long>(references.size()), heard, spent / heard);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}
