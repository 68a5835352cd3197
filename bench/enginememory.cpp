// Keep the weights between recordings, or free them? What each costs: resident memory after a recording with
// the model kept (mapped, working buffers gone) and after freeing it, and the delay of the first final line
// of a recording that has to load it again, with the file in the page cache and without.
//
// usage: enginememory MODEL_DIR CORPUS_DIR   (CORPUS_DIR: the tests' rendered corpus, build/speech-corpus)

#include "SpeechStreams.h"

#include "speech/LiveSpeech.h"
#include "speech/SpeechEngine.h"
#include "speech/WhisperModel.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace nuvra;
using namespace nuvra::test;

namespace {

using Clock = std::chrono::steady_clock;

// VmRSS, RssAnon and RssFile in MiB.
QString resident()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    QStringList parts;
    for (const QByteArray &line : status.readAll().split('\n'))
        for (const char *key : {"VmRSS:", "RssAnon:", "RssFile:"})
            if (line.startsWith(key))
                parts << QStringLiteral("%1 %2 MiB")
                             .arg(QString::fromLatin1(key).chopped(1))
                             .arg(line.mid(int(strlen(key))).trimmed().split(' ').first().toDouble() / 1024,
                                  0, 'f', 0);
    return parts.join(QStringLiteral(", "));
}

void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Seconds from the start of loading to the first final line of one sentence, fed at once.
double firstLine(const char *folder, const Sentence &sentence, std::shared_ptr<const WhisperModel> *kept,
                 std::shared_ptr<SpeechEngine> *engine)
{
    const auto begin = Clock::now();
    if (!*engine) {
        auto model = WhisperModel::load(folder);
        if (!model)
            return -1;
        *kept = *model;
        *engine = SpeechEngine::start(*kept);
    }
    LiveSpeech live(*engine, QStringLiteral("mic"));
    std::atomic<double> at = -1;
    const bool started = QCoro::waitFor(live.start([&](const QString &, bool isFinal, double) {
        if (isFinal && at < 0)
            at = std::chrono::duration<double>(Clock::now() - begin).count();
    }));
    std::vector<float> audio = sentence.samples;
    audio.resize(audio.size() + 16000, 0.0005f); // the pause that ends the stretch
    PcmBuffer buffer(AudioFormat{16000, 1, SampleType::float32, true}, int(audio.size()));
    std::copy(audio.begin(), audio.end(), buffer.floatPlane(0));
    live.append(buffer);
    QCoro::waitFor(live.stop());
    return started ? at.load() : -1;
}

void dropFromPageCache(const char *folder)
{
    const std::string file = std::string(folder) + "/model.safetensors";
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: enginememory MODEL_DIR CORPUS_DIR\n");
        return 2;
    }
    const CorpusRendering rendering = renderCorpus(QString::fromLocal8Bit(argv[2]));
    QString error;
    const std::vector<Sentence> sentences = corpusSentencesSpoken(rendering, &error);
    if (sentences.empty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const Sentence &sentence = sentences.front();
    std::printf("before loading: %s\n", qPrintable(resident()));

    std::shared_ptr<const WhisperModel> model;
    std::shared_ptr<SpeechEngine> engine;
    std::printf("first recording (file in the page cache): first final line %.2f s after the start\n",
                firstLine(argv[1], sentence, &model, &engine));
    std::printf("  while it ran: %s\n", qPrintable(resident()));
    settle(1000);
    std::printf("between recordings, weights kept: %s\n", qPrintable(resident()));
    std::printf("next recording, weights kept: first final line %.2f s\n",
                firstLine(argv[1], sentence, &model, &engine));
    settle(1000);

    engine.reset();
    model.reset();
    settle(2000); // the engine's threads let go of the weights as they end
    std::printf("between recordings, weights freed: %s\n", qPrintable(resident()));
    std::printf("next recording, weights loaded again (page cache): first final line %.2f s\n",
                firstLine(argv[1], sentence, &model, &engine));
    engine.reset();
    model.reset();
    settle(2000);
    dropFromPageCache(argv[1]);
    std::printf(
        "next recording, weights loaded again (dropped from the page cache): first final line %.2f s\n",
        firstLine(argv[1], sentence, &model, &engine));
    return 0;
}
