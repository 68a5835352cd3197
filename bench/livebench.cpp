// Live mode under load: two sources speaking without a break, fed in real time to one engine, as a meeting
// gives them. Reports how long after each sentence's end its final text came (median, 95th percentile,
// worst), the provisional updates shown and skipped, the backlog and the CPU the process used, in % of one
// core.
//
// usage: livebench MODEL_DIR CORPUS_DIR [MINUTES] [THREADS] [PAUSE]
//   PAUSE: seconds between sentences (default 0.8, the shortest that ends a stretch; 0: speech without a
//   break, cut only at the longest stretch, where finals cannot be matched to sentences) CORPUS_DIR: the
//   tests' rendered corpus (build/speech-corpus); run bench/livebench.sh to pin it to 2 cores.

#include "SpeechStreams.h"

#include "speech/LiveSpeech.h"
#include "speech/SpeechEngine.h"
#include "speech/WhisperModel.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sys/resource.h>

using namespace nuvra;
using namespace nuvra::test;

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Source
{
    std::unique_ptr<LiveSpeech> speech;
    std::mutex mutex;
    // When each sentence's last sample was handed over, by its start in the source's samples.
    std::vector<std::pair<std::int64_t, Clock::time_point>> ends;
    std::vector<double> delays;
    int provisionals = 0;
    int finals = 0;
    int unmatched = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: livebench MODEL_DIR CORPUS_DIR [MINUTES] [THREADS]\n");
        return 2;
    }
    const double minutes = argc > 3 ? std::atof(argv[3]) : 10;
    SpeechEngineOptions options;
    if (argc > 4)
        options.threads = std::atoi(argv[4]);
    const double pauseSeconds = argc > 5 ? std::atof(argv[5]) : 0.8;
    auto model = WhisperModel::load(argv[1]);
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().c_str());
        return 2;
    }
    CorpusRendering rendering = renderCorpus(QString::fromLocal8Bit(argv[2]));
    if (!rendering.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(rendering.error));
        return 2;
    }
    QString error;
    const std::vector<Sentence> sentences = corpusSentencesSpoken(rendering, &error);
    if (sentences.empty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }

    auto engine = SpeechEngine::start(*model, options);
    std::array<Source, 2> sources;
    const double startCpu = cpuSeconds();
    const auto begin = Clock::now();
    std::vector<std::thread> feeders;
    std::atomic_bool done = false;
    int started = 0;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        Source &source = sources[s];
        source.speech =
            std::make_unique<LiveSpeech>(engine, s == 0 ? QStringLiteral("mic") : QStringLiteral("tab"));
        const auto onText = [&source](const QString &text, bool isFinal, double start) {
            const auto now = Clock::now();
            std::lock_guard lock(source.mutex);
            if (!isFinal) {
                source.provisionals += !text.isEmpty();
                return;
            }
            ++source.finals;
            const auto startSample = static_cast<std::int64_t>(start * 16000);
            // The sentence this stretch began at: the pre-roll puts the start up to 0.6 s before it.
            const auto sentence = std::find_if(source.ends.begin(), source.ends.end(), [&](const auto &end) {
                return startSample <= end.first + 800 && startSample >= end.first - 9600;
            });
            if (sentence == source.ends.end()) {
                ++source.unmatched;
                return;
            }
            source.delays.push_back(std::chrono::duration<double>(now - sentence->second).count());
        };
        bool ok = false;
        [&]() -> QCoro::Task<> { ok = co_await source.speech->start(onText); }();
        started += ok;
        feeders.emplace_back([&, s] {
            // Sentences back to back with the shortest pause that still ends a stretch, a different order
            // per source; in real time, 20 ms a buffer.
            constexpr int frames = 320;
            std::int64_t position = 0;
            std::size_t next = s * 7;
            auto due = Clock::now();
            std::vector<float> pause(std::size_t(16000 * pauseSeconds), 0.0005f);
            while (!done) {
                const Sentence &sentence = sentences[next++ % sentences.size()];
                std::vector<float> audio = sentence.samples;
                const std::int64_t sentenceStart = position;
                audio.insert(audio.end(), pause.begin(), pause.end());
                const std::size_t speechEnd = sentence.samples.size();
                for (std::size_t at = 0; at < audio.size() && !done; at += frames) {
                    const std::size_t n = std::min<std::size_t>(frames, audio.size() - at);
                    PcmBuffer buffer(AudioFormat{16000, 1, SampleType::float32, true}, int(n));
                    std::copy_n(audio.begin() + std::ptrdiff_t(at), n, buffer.floatPlane(0));
                    due += std::chrono::microseconds(std::int64_t(n) * 1000000 / 16000);
                    std::this_thread::sleep_until(due);
                    sources[s].speech->append(buffer);
                    if (at < speechEnd && at + n >= speechEnd) {
                        std::lock_guard lock(sources[s].mutex);
                        sources[s].ends.emplace_back(sentenceStart, Clock::now());
                    }
                }
                position += std::int64_t(audio.size());
            }
        });
    }
    if (started != 2) {
        std::fprintf(stderr, "the recognizers did not start\n");
        return 1;
    }
    double worstBacklog = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { worstBacklog = std::max(worstBacklog, engine->stats().backlogSeconds); });
    sampler.start(500);
    QTimer::singleShot(std::chrono::milliseconds(std::int64_t(minutes * 60000)), [&] {
        done = true;
        for (auto &feeder : feeders)
            feeder.join();
        [&]() -> QCoro::Task<> {
            co_await sources[0].speech->stop();
            co_await sources[1].speech->stop();
            app.quit();
        }();
    });
    app.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds() - startCpu;
    const auto stats = engine->stats();

    std::vector<double> all;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const Source &source = sources[s];
        all.insert(all.end(), source.delays.begin(), source.delays.end());
        std::printf(
            "%s: %zu sentences, %d finals (%d not matched to a sentence), %d provisional lines; final after "
            "speech end: median %.2f s, p95 %.2f s, worst %.2f s\n",
            s == 0 ? "mic" : "tab", source.ends.size(), source.finals, source.unmatched, source.provisionals,
            percentile(source.delays, 0.5), percentile(source.delays, 0.95), percentile(source.delays, 1));
    }
    std::printf(
        "both: p95 %.2f s over %zu finals; %.1f min; CPU %.1f %% of one core (decoding finals %.1f %%, "
        "provisional text %.1f %%); provisional passes skipped %llu, decoded %llu in all; worst backlog "
        "%.1f s; finals refused %llu\n",
        percentile(all, 0.95), all.size(), wall / 60, 100 * cpu / wall, 100 * stats.finalSeconds / wall,
        100 * stats.provisionalSeconds / wall, static_cast<unsigned long long>(stats.provisionalsSkipped),
        static_cast<unsigned long long>(stats.decoded), worstBacklog,
        static_cast<unsigned long long>(stats.finalsRefused));
    for (Source &source : sources)
        source.speech.reset();
    engine.reset();
    SpeechEngine::waitForThreadsToEnd(std::chrono::seconds(5));
    return 0;
}
