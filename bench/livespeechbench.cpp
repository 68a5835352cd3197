// Two live recognizers at once, as in a recording (microphone and system audio), on Debian's free-form
// English model laid out as an installed model. Each gets about a minute of espeak-ng speech in 20 ms buffers
// of 48 kHz float, all at once; the figures are the wall and CPU time per second of audio of each
// recognizer's thread, and the memory each recognizer adds.
//
// usage: livespeechbench [--paced]   (--paced hands the buffers over in real time instead of all at once)

#include "common/Clock.h"
#include "speech/LiveSpeech.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

using namespace nuvra;

namespace {

// One text per source, picked by the source's index. speech() reads them as Latin-1 and turns
// every ". " into a pause, so a sentence needs a space after its full stop to get one; the last
// sentence of a text has none and ends without a pause.
const char *const texts[] = {
    "Good morning everyone, thank you for joining the weekly planning meeting. Today we will review the "
    "status "
    "of the new billing system, talk about the customer feedback from last month, and decide who will take "
    "care "
    "of the migration of the old accounts. The first release is planned for the end of the quarter, but the "
    "team "
    "found a few problems with the payment provider that could delay it by two or three weeks. We should "
    "also "
    "talk about hiring, because two engineers are leaving in January and we still have no candidates for "
    "their "
    "positions. Please keep your updates short so that we can finish on time.",
    "Thanks, I have a short update on the mobile application. The new version went out to the store on "
    "Tuesday "
    "and the number of crashes dropped by half compared with the previous release. Most of the remaining "
    "reports come from older phones with little memory, and we think we can fix them by loading the pictures "
    "later. The design team sent the new screens for the settings page yesterday, and we will start building "
    "them next week. One open question is whether we keep the dark theme as an option or make it the "
    "default, "
    "so I would like everyone to send me their opinion before Friday.",
};

// Resident memory of the whole process, so a recognizer's share only shows as the difference
// between two readings. Returns 0 when the status file can't be opened or has no VmRSS line.
long rssKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmRSS:   204800 kB", mid(6) drops the label, trimming drops the padding, and the
        // first word left is 204800.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// CPU seconds of every thread named nuvra.speech, by thread id.
std::map<int, double> speechThreadCpu()
{
    std::map<int, double> cpu;
    // The kernel reports thread times in clock ticks; at 100 ticks per second, 250 ticks become
    // 2.5 s.
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString &tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        // A thread may end between the listing and this open; it is then skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name stands in parentheses and may itself hold spaces or parentheses, so it is cut
        // from the first "(" to the last ")" before anything is split at spaces.
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (line.mid(open + 1, close - open - 1) != "nuvra.speech")
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // Fields after the name: state is the first; utime and stime are the 12th and 13th.
        cpu[tid.toInt()] = (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick;
    }
    return cpu;
}

// Speaks one text into a WAV file in dir, then has sox convert it to raw 48 kHz mono float on its
// standard output. Without a WAV file sox has nothing to write, and run() takes the empty result
// as the failure of either program.
std::vector<float> speech(const QString &dir, int index)
{
    const QString wav = QDir(dir).filePath(QStringLiteral("speech%1.wav").arg(index));
    QProcess espeak;
    // A second of silence after each sentence, as between turns in a meeting, so that stretches of speech
    // end.
    const QString text = QString::fromLatin1(texts[index])
                             .replace(QStringLiteral(". "), QStringLiteral(". <break time=\"1000ms\"/> "));
    // With -m espeak-ng interprets the markup, which the break tags need to become silence.
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-m"), QStringLiteral("-v"),
                                               QStringLiteral("en-us"), QStringLiteral("-w"), wav, text});
    espeak.waitForFinished(120000);
    QProcess sox;
    sox.start(QStringLiteral("sox"), {wav, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"),
                                      QStringLiteral("floating-point"), QStringLiteral("-b"),
                                      QStringLiteral("32"), QStringLiteral("-r"), QStringLiteral("48000"),
                                      QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-")});
    sox.waitForFinished(120000);
    const QByteArray raw = sox.readAllStandardOutput();
    // The division drops an incomplete sample at the end, and the copy below takes its length from
    // the vector, so it stays within raw.
    std::vector<float> samples(std::size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// One audio stream with its recognizer and results. The result callback and a feeder thread hold
// on to its address, so it must stay in place until both are done. The counts are atomic so that
// the callback may run on another thread than the one printing them.
struct Source
{
    std::vector<PcmBuffer> buffers;
    double seconds = 0;
    std::unique_ptr<LiveSpeech> speech;
    std::atomic<int> finals{0};
    std::atomic<int> words{0};
    // Seconds from the start of feeding until stop() returned for this source.
    double wall = 0;
};

QCoro::Task<int> run(bool paced)
{
    // Holds the model links and the WAV files. Declared before the sources, so it is removed after
    // the recognizers that were given its path.
    QTemporaryDir dir;
    const QString model = dir.filePath(QStringLiteral("pt-br"));
    const QString english = QStringLiteral("/usr/share/pocketsphinx/model/en-us/");
    if (!QDir().mkpath(model) ||
        !QFile::link(english + QStringLiteral("en-us"), model + QStringLiteral("/acoustic")) ||
        !QFile::link(english + QStringLiteral("en-us.lm.bin"), model + QStringLiteral("/en-us.lm.bin")) ||
        !QFile::link(english + QStringLiteral("cmudict-en-us.dict"),
                     model + QStringLiteral("/cmudict-en-us.dict"))) {
        std::fprintf(stderr, "cannot lay out the English model (pocketsphinx-en-us installed?)\n");
        co_return 1;
    }

    Source sources[2];
    const AudioFormat format{48000, 1, SampleType::float32, false};
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> samples = speech(dir.path(), i);
        if (samples.empty()) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            co_return 1;
        }
        sources[i].seconds = double(samples.size()) / format.sampleRate;
        // 960 mono samples at 48 kHz are 20 ms. The last buffer takes what is left: 2000 samples
        // give buffers of 960, 960 and 80.
        for (std::size_t done = 0; done < samples.size(); done += 960) {
            PcmBuffer buffer(format, std::int64_t(std::min<std::size_t>(960, samples.size() - done)));
            std::memcpy(buffer.floatPlane(0), samples.data() + done,
                        std::size_t(buffer.frames()) * sizeof(float));
            sources[i].buffers.push_back(std::move(buffer));
        }
    }

    // Read after the audio has been prepared, so that its buffers don't count as recognizer
    // memory.
    const long rssBefore = rssKilobytes();
    QElapsedTimer loading;
    loading.start();
    for (Source &source : sources) {
        source.speech = std::make_unique<LiveSpeech>(std::vector<std::filesystem::path>{model.toStdString()});
        Source *s = &source;
        if (!co_await source.speech->start([s](const QString &text, bool isFinal, double) {
                // Only final results count; counting the others too would count words more than
                // once.
                if (isFinal) {
                    ++s->finals;
                    s->words += int(text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
                }
            })) {
            std::fprintf(stderr, "the recognizer did not start\n");
            co_return 1;
        }
    }
    const double loadSeconds = loading.elapsed() / 1000.0;
    const long rssLoaded = rssKilobytes();

    // Sample memory and the recognizers' CPU while they work.
    long rssPeak = rssLoaded;
    std::map<int, double> cpu;
    QTimer sampler;
    // A later reading replaces the earlier one, so a thread that has ended keeps the last value
    // seen.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        rssPeak = std::max(rssPeak, rssKilobytes());
        for (const auto &[tid, seconds] : speechThreadCpu())
            cpu[tid] = seconds;
    });
    sampler.start(50);

    // The threads loaded the models: count only what they spend from here on.
    const std::map<int, double> cpuAtStart = speechThreadCpu();
    QElapsedTimer wall;
    wall.start();
    std::thread feeders[2];
    for (int i = 0; i < 2; ++i) {
        feeders[i] = std::thread([&source = sources[i], paced] {
            const auto begin = std::chrono::steady_clock::now();
            for (std::size_t b = 0; b < source.buffers.size(); ++b) {
                // Deadlines are counted from the common start, so one late wake-up doesn't delay
                // the rest: buffer 50 is due at 1000 ms whatever happened before.
                if (paced)
                    std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * b));
                source.speech->append(source.buffers[b]);
            }
        });
    }
    // Both feeders must have ended before stop(), so that no append() comes after it.
    for (std::thread &feeder : feeders)
        feeder.join();
    const double fed = wall.elapsed() / 1000.0;
    // The sources are stopped in turn, so the second one's time includes the wait for the first.
    for (Source &source : sources) {
        co_await source.speech->stop();
        source.wall = wall.elapsed() / 1000.0;
    }
    sampler.stop();

    std::printf("model: free-form English (en-us.lm.bin, cmudict-en-us.dict), %s\n",
                paced ? "buffers handed over in real time" : "buffers handed over all at once");
    std::printf("load of both recognizers: %.2f s (includes the trial load in a child process)\n",
                loadSeconds);
    int n = 0;
    double cpuTotal = 0;
    // The map runs in order of thread id, so the lower id is matched with source 0, which was
    // started first. The pair is a copy; subtracting the load time leaves the map as it was.
    for (auto [tid, seconds] : cpu) {
        seconds -= cpuAtStart.count(tid) ? cpuAtStart.at(tid) : 0;
        const double audio = sources[std::min(n, 1)].seconds;
        std::printf("recognizer thread %d: CPU %.2f s for %.1f s of audio: CPU/audio %.3f\n", tid, seconds,
                    audio, seconds / audio);
        cpuTotal += seconds;
        ++n;
    }
    for (int i = 0; i < 2; ++i) {
        std::printf(
            "source %d: %.1f s of audio, done after %.2f s: wall/audio %.3f; %d final results, %d words\n", i,
            sources[i].seconds, sources[i].wall, sources[i].wall / sources[i].seconds,
            sources[i].finals.load(), sources[i].words.load());
        if (paced)
            std::printf("source %d: done %.2f s after the last buffers were handed over\n", i,
                        sources[i].wall - fed);
    }
    // Dividing by 2048 turns kilobytes into megabytes and halves them between the two recognizers:
    // 409600 KB more is 200 MB each.
    std::printf(
        "memory: %ld MB before, %ld MB with both loaded (+%ld MB each), peak %ld MB while decoding (+%ld MB "
        "each)\n",
        rssBefore / 1024, rssLoaded / 1024, (rssLoaded - rssBefore) / 2048, rssPeak / 1024,
        (rssPeak - rssBefore) / 2048);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // stop() is to wait for the whole backlog here, not cut it off after the usual guard.
    Clock::setSpeedUp(0.001);
    const bool paced = argc > 1 && std::strcmp(argv[1], "--paced") == 0;
    int result = 1;
    // Deferred until the event loop runs, because quit() has no effect before exec().
    QTimer::singleShot(0, [&] {
        // The coroutine takes parameters instead of captures: they live in its frame, while
        // captures would go with the temporary lambda at the first suspension. The result
        // reference stays valid because main() waits in exec().
        [](bool paced, int &result) -> QCoro::Task<> {
            result = co_await run(paced);
            QCoreApplication::quit();
        }(paced, result);
    });
    app.exec();
    return result;
}
