#include "SpeechStreams.h"
#include "WhisperTestModel.h"
#include "support/TestAsync.h"

#include "audio/AudioFile.h"
#include "common/Clock.h"
#include "speech/LiveSpeech.h"
#include "speech/SpeechEngine.h"
#include "speech/WhisperModel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(nuvra::AudioFormat)

using namespace nuvra;
using namespace nuvra::test;

namespace {

constexpr int rate = SpeechStretches::sampleRate;

struct Heard
{
    QString text;
    bool isFinal = false;
    double start = 0;
};

// What a recognizer said, from whichever thread it said it.
class Results
{
public:
    SpeechRecognizer::OnText callback()
    {
        return [this](const QString &text, bool isFinal, double start) {
            std::lock_guard lock(m_mutex);
            m_heard.push_back({text, isFinal, start});
        };
    }
    std::vector<Heard> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }
    std::vector<Heard> finals() const
    {
        std::vector<Heard> finals;
        for (const Heard &heard : all())
            if (heard.isFinal)
                finals.push_back(heard);
        return finals;
    }
    QString describe() const
    {
        QStringList lines;
        for (const Heard &heard : all())
            lines << QStringLiteral("%1 %2 s “%3”")
                         .arg(heard.isFinal ? QStringLiteral("final") : QStringLiteral("provisional"))
                         .arg(heard.start, 0, 'f', 2)
                         .arg(heard.text);
        return lines.join(u'\n');
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Heard> m_heard;
};

// Mono 16 kHz samples in the layout a source may deliver: the rate converted by linear interpolation (the
// recognizer's own converter does better; this only has to keep the speech), the channels alike.
std::vector<PcmBuffer> asSource(const std::vector<float> &samples, const AudioFormat &format, int frames)
{
    const double step = double(rate) / format.sampleRate;
    const auto total = static_cast<std::int64_t>(double(samples.size()) / step);
    std::vector<PcmBuffer> buffers;
    for (std::int64_t at = 0; at < total; at += frames) {
        const int count = static_cast<int>(std::min<std::int64_t>(frames, total - at));
        PcmBuffer buffer(format, count);
        for (int i = 0; i < count; ++i) {
            const double position = double(at + i) * step;
            const auto index = static_cast<std::size_t>(position);
            const double fraction = position - double(index);
            const float next = index + 1 < samples.size() ? samples[index + 1] : samples[index];
            const float value = float(samples[index] * (1 - fraction) + next * fraction);
            for (int channel = 0; channel < format.channels; ++channel) {
                const int plane = format.interleaved ? 0 : channel;
                const int slot = format.interleaved ? i * format.channels + channel : i;
                if (format.sampleType == SampleType::float32)
                    buffer.floatPlane(plane)[slot] = value;
                else
                    buffer.int16Plane(plane)[slot] =
                        static_cast<std::int16_t>(std::clamp(value, -1.f, 1.f) * 32767.f);
            }
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// Hands the buffers over from another thread, as a source's delivery thread does; `pace` > 0 plays them at
// that many times real time.
void deliverFromThread(SpeechRecognizer &recognizer, const std::vector<PcmBuffer> &buffers, double pace = 0)
{
    std::thread thread([&] {
        const auto begin = std::chrono::steady_clock::now();
        double seconds = 0;
        for (const PcmBuffer &buffer : buffers) {
            recognizer.append(buffer);
            seconds += double(buffer.frames()) / buffer.format().sampleRate;
            if (pace > 0)
                std::this_thread::sleep_until(begin + std::chrono::duration<double>(seconds / pace));
        }
    });
    thread.join();
}

const AudioFormat mono16k{rate, 1, SampleType::float32, true};

} // namespace

class LiveSpeechTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sentences_finalEachWithItsStart_data();
    void sentences_finalEachWithItsStart();
    void longStretch_provisionalTextBeforeItsFinal();
    void soundsThatAreNotSpeech_giveNoText_data();
    void soundsThatAreNotSpeech_giveNoText();
    void stop_deliversTheOpenStretchsFinalBeforeReturning();
    void stop_stuckEngine_guardEndsStopWithNothingAfter();
    void append_beforeStartAndAfterStop_dropped();
    void twoSources_oneEngine_eachGetsItsOwnSentences();
    void engine_overBudget_skipsProvisionalsButNeverFinals();
    void engine_backlogOverItsBound_refusesAndSaysSo();
    void engine_threadsRunBelowTheRestOfTheProgram();

private:
    std::shared_ptr<SpeechEngine> engine(const SpeechEngineOptions &options = {});

    std::vector<Sentence> m_sentences;
    std::shared_ptr<const WhisperModel> m_model;
    QTemporaryDir m_dir;
};

void LiveSpeechTest::initTestCase()
{
    NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
    auto model = WhisperModel::load(folder);
    QVERIFY2(model, model ? "" : model.error().c_str());
    m_model = *model;
    const CorpusRendering rendering = renderCorpus(QStringLiteral(NUVRA_CORPUS_DIR));
    QVERIFY2(rendering.ok(), qPrintable(rendering.error));
    QString error;
    m_sentences = corpusSentencesSpoken(rendering, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(m_sentences.size() >= 20);
    QVERIFY(m_dir.isValid());
}

void LiveSpeechTest::cleanup()
{
    SpeechEngine::setBeforeDecodeHook(nullptr);
    Clock::setSpeedUp(1);
}

std::shared_ptr<SpeechEngine> LiveSpeechTest::engine(const SpeechEngineOptions &options)
{
    return SpeechEngine::start(m_model, options);
}

void LiveSpeechTest::sentences_finalEachWithItsStart_data()
{
    QTest::addColumn<AudioFormat>("format");
    QTest::addColumn<int>("first");
    QTest::newRow("16 kHz float mono") << mono16k << 0;
    QTest::newRow("44.1 kHz int16 stereo") << AudioFormat{44100, 2, SampleType::int16, true} << 8;
    QTest::newRow("48 kHz float planar stereo") << AudioFormat{48000, 2, SampleType::float32, false} << 16;
}

void LiveSpeechTest::sentences_finalEachWithItsStart()
{
    QFETCH(AudioFormat, format);
    QFETCH(int, first);
    const std::vector<Sentence> sentences(m_sentences.begin() + first, m_sentences.begin() + first + 4);
    const Stream stream = joined(sentences, {1.5, 1.5, 1.5});
    const auto speech = engine();
    LiveSpeech live(speech, QStringLiteral("mic"));
    Results results;
    QCOMPARE(await(live.start(results.callback())), std::optional<bool>(true));
    deliverFromThread(live, asSource(stream.samples, format, format.sampleRate / 50));
    QVERIFY(await(live.stop()));

    // At most one final per sentence (tiny judges some silent), in order, each starting just before its
    // sentence.
    const std::vector<Heard> finals = results.finals();
    QVERIFY2(!finals.empty() && finals.size() <= sentences.size(), qPrintable(results.describe()));
    QStringList references;
    QString hypothesis;
    for (const Sentence &sentence : sentences)
        references << sentence.text;
    double previous = -1;
    for (const Heard &heard : finals) {
        QVERIFY2(!heard.text.isEmpty() && heard.text == heard.text.trimmed(), qPrintable(results.describe()));
        QVERIFY2(heard.start > previous, qPrintable(results.describe()));
        previous = heard.start;
        const bool atASentence =
            std::any_of(stream.speech.begin(), stream.speech.end(), [&](const Placed &p) {
                const double start = double(p.start) / rate;
                return heard.start <= start + 0.05 && heard.start >= start - 0.6;
            });
        QVERIFY2(atASentence, qPrintable(results.describe()));
        hypothesis += heard.text + u' ';
    }
    const double heard = wordsHeard(references, hypothesis);
    QVERIFY2(heard >= 0.10,
             qPrintable(QStringLiteral("%1 of the words heard:\n%2").arg(heard).arg(results.describe())));
    // Every provisional line belongs to a stretch whose final came after it.
    const std::vector<Heard> all = results.all();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!all[i].isFinal)
            QVERIFY2(std::any_of(
                         all.begin() + std::ptrdiff_t(i) + 1, all.end(),
                         [&](const Heard &later) { return later.isFinal && later.start == all[i].start; }) ||
                         all[i].text.isEmpty(),
                     qPrintable(results.describe()));
}

void LiveSpeechTest::longStretch_provisionalTextBeforeItsFinal()
{
    // Three sentences joined by short pauses make one stretch of about 10 s, played at half its pace: the
    // stretch so far is decoded as it grows, also where a sanitizer build on a loaded machine takes seconds
    // over each decode.
    const std::vector<Sentence> sentences(m_sentences.begin() + 24, m_sentences.begin() + 27);
    const Stream stream = joined(sentences, {0.3, 0.3});
    // How fast this machine decodes is not what this judges: provisional text is never over its budget here,
    // and the stop's guard against a stuck engine (4 s, the product's pace slowed down four times) does not
    // take a sanitizer build on a loaded machine, slow on a whole stretch, for stuck.
    SpeechEngineOptions options;
    options.provisionalBudget = options.threads;
    Clock::setSpeedUp(0.25);
    const auto speech = engine(options);
    LiveSpeech live(speech, QStringLiteral("tab"));
    Results results;
    QVERIFY(await(live.start(results.callback())).value_or(false));
    deliverFromThread(live, asSource(stream.samples, mono16k, 320), 0.5);
    QVERIFY(await(live.stop()));

    const std::vector<Heard> all = results.all();
    const auto final = std::find_if(all.begin(), all.end(), [](const Heard &heard) { return heard.isFinal; });
    QVERIFY2(final != all.end() && final + 1 == all.end(), qPrintable(results.describe()));
    const auto provisionals = std::count_if(all.begin(), final, [&](const Heard &heard) {
        return !heard.isFinal && !heard.text.isEmpty() && heard.start == final->start;
    });
    QVERIFY2(provisionals >= 2, qPrintable(results.describe()));
    QVERIFY2(final->start <= double(stream.speech.front().start) / rate, qPrintable(results.describe()));
}

void LiveSpeechTest::soundsThatAreNotSpeech_giveNoText_data()
{
    QTest::addColumn<QStringList>("sound");
    QTest::newRow("digital silence") << QStringList{QStringLiteral("trim"), QStringLiteral("0"),
                                                    QStringLiteral("12")};
    QTest::newRow("room hiss") << QStringList{QStringLiteral("synth"), QStringLiteral("12"),
                                              QStringLiteral("pinknoise"), QStringLiteral("vol"),
                                              QStringLiteral("0.01")};
    // Breaths: brown noise swelling and fading every 3 s.
    QTest::newRow("breathing") << QStringList{QStringLiteral("synth"),      QStringLiteral("12"),
                                              QStringLiteral("brownnoise"), QStringLiteral("synth"),
                                              QStringLiteral("12"),         QStringLiteral("sine"),
                                              QStringLiteral("amod"),       QStringLiteral("0.33"),
                                              QStringLiteral("vol"),        QStringLiteral("0.1")};
    // Typing: 5 ms clicks of white noise, 7 a second.
    QTest::newRow("keyboard") << QStringList{QStringLiteral("synth"),      QStringLiteral("0.005"),
                                             QStringLiteral("whitenoise"), QStringLiteral("vol"),
                                             QStringLiteral("0.3"),        QStringLiteral("pad"),
                                             QStringLiteral("0"),          QStringLiteral("0.138"),
                                             QStringLiteral("repeat"),     QStringLiteral("85")};
}

void LiveSpeechTest::soundsThatAreNotSpeech_giveNoText()
{
    QFETCH(QStringList, sound);
    const std::vector<float> samples = synthesized(m_dir.path(), sound);
    QVERIFY(samples.size() > std::size_t(10 * rate));
    const auto speech = engine();
    LiveSpeech live(speech, QStringLiteral("mic"));
    Results results;
    QVERIFY(await(live.start(results.callback())).value_or(false));
    deliverFromThread(live, asSource(samples, mono16k, 480));
    QVERIFY(await(live.stop()));
    QVERIFY2(results.all().empty(), qPrintable(results.describe()));
}

void LiveSpeechTest::stop_deliversTheOpenStretchsFinalBeforeReturning()
{
    // The sentence ends with the stream: its stretch is still open when the stop comes.
    Stream stream = joined({m_sentences[0]}, {});
    stream.samples.resize(std::size_t(stream.speech.back().end));
    const auto speech = engine();
    LiveSpeech live(speech, QStringLiteral("mic"));
    Results results;
    QVERIFY(await(live.start(results.callback())).value_or(false));
    deliverFromThread(live, asSource(stream.samples, mono16k, 320));
    QVERIFY(await(live.stop()));
    const std::vector<Heard> finals = results.finals();
    QVERIFY2(finals.size() == 1 && !finals.front().text.isEmpty(), qPrintable(results.describe()));
    QVERIFY(std::abs(finals.front().start - double(stream.speech.front().start) / rate) < 0.4);
    const std::size_t count = results.all().size();
    QTest::qWait(300);
    QCOMPARE(results.all().size(), count);
}

void LiveSpeechTest::stop_stuckEngine_guardEndsStopWithNothingAfter()
{
    Clock::setSpeedUp(20);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    SpeechEngine::setBeforeDecodeHook([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    const auto speech = engine();
    LiveSpeech live(speech, QStringLiteral("mic"));
    Results results;
    QVERIFY(await(live.start(results.callback())).value_or(false));
    deliverFromThread(live, asSource(joined({m_sentences[5]}, {}).samples, mono16k, 320));
    const auto begin = std::chrono::steady_clock::now();
    QVERIFY(await(live.stop(), std::chrono::seconds(30)));
    // The guard's 4 s at twenty times the pace: ended before the 4 s themselves had passed.
    QVERIFY(std::chrono::steady_clock::now() - begin < LiveSpeech::stopGuard);
    QCOMPARE(live.state(), LiveSpeech::State::stopped);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(speech->stats().decoded, std::uint64_t(1), 10000);
    QVERIFY2(results.all().empty(), qPrintable(results.describe()));
}

void LiveSpeechTest::append_beforeStartAndAfterStop_dropped()
{
    const auto speech = engine();
    LiveSpeech live(speech, QStringLiteral("mic"));
    const auto buffers = asSource(joined({m_sentences[1]}, {}).samples, mono16k, 320);
    deliverFromThread(live, buffers);
    Results results;
    QVERIFY(await(live.start(results.callback())).value_or(false));
    QVERIFY(await(live.stop()));
    deliverFromThread(live, buffers);
    QTest::qWait(500);
    QVERIFY2(results.all().empty(), qPrintable(results.describe()));
    QCOMPARE(speech->stats().decoded, std::uint64_t(0));
}

void LiveSpeechTest::twoSources_oneEngine_eachGetsItsOwnSentences()
{
    // Different sentences (and voices) at once, as the microphone and the computer's sound are heard.
    const std::vector<Sentence> mine{m_sentences[0], m_sentences[4], m_sentences[8]};
    const std::vector<Sentence> theirs{m_sentences[11], m_sentences[15], m_sentences[19]};
    const Stream micStream = joined(mine, {1.2, 1.2});
    const Stream tabStream = joined(theirs, {1.2, 1.2});
    const auto speech = engine();
    LiveSpeech mic(speech, QStringLiteral("mic"));
    LiveSpeech tab(speech, QStringLiteral("tab"));
    Results micResults, tabResults;
    QVERIFY(await(mic.start(micResults.callback())).value_or(false));
    QVERIFY(await(tab.start(tabResults.callback())).value_or(false));
    const auto micBuffers = asSource(micStream.samples, mono16k, 480);
    const auto tabBuffers = asSource(tabStream.samples, mono16k, 480);
    std::thread other([&] { deliverFromThread(tab, tabBuffers, 8); });
    deliverFromThread(mic, micBuffers, 8);
    other.join();
    QVERIFY(await(mic.stop()));
    QVERIFY(await(tab.stop()));

    const auto textOf = [](const Results &results) {
        QString text;
        for (const Heard &heard : results.finals())
            text += heard.text + u' ';
        return text;
    };
    QStringList mineText, theirsText;
    for (const Sentence &sentence : mine)
        mineText << sentence.text;
    for (const Sentence &sentence : theirs)
        theirsText << sentence.text;
    const QString micText = textOf(micResults), tabText = textOf(tabResults);
    const QString both =
        QStringLiteral("mic:\n%1\ntab:\n%2").arg(micResults.describe(), tabResults.describe());
    QVERIFY2(wordsHeard(mineText, micText) > wordsHeard(theirsText, micText), qPrintable(both));
    QVERIFY2(wordsHeard(theirsText, tabText) > wordsHeard(mineText, tabText), qPrintable(both));
}

void LiveSpeechTest::engine_overBudget_skipsProvisionalsButNeverFinals()
{
    SpeechEngineOptions options;
    options.provisionalBudget = 0; // always over it
    const auto speech = engine(options);
    std::mutex mutex;
    std::vector<SpeechText> texts;
    const auto lane = speech->openLane("mic", [&](const SpeechText &text) {
        std::lock_guard lock(mutex);
        texts.push_back(text);
    });
    const std::vector<float> &audio = m_sentences[3].samples;
    for (int i = 0; i < 3; ++i) {
        lane->provisional(i * 100000, std::span(audio).first(audio.size() / 2));
        lane->final(i * 100000, audio);
    }
    QTRY_VERIFY_WITH_TIMEOUT(lane->idle(), 120000); // sanitizer builds on a loaded machine decode slowly
    std::lock_guard lock(mutex);
    QCOMPARE(texts.size(), std::size_t(3));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(texts[std::size_t(i)].isFinal);
        QCOMPARE(texts[std::size_t(i)].startSample, i * 100000);
    }
    QCOMPARE(speech->stats().provisionalsSkipped, std::uint64_t(3));
}

void LiveSpeechTest::engine_backlogOverItsBound_refusesAndSaysSo()
{
    SpeechEngineOptions options;
    options.backlogBoundSeconds = 5;
    const auto speech = engine(options);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    SpeechEngine::setBeforeDecodeHook([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    std::atomic<int> finals = 0;
    const auto lane = speech->openLane("tab", [&](const SpeechText &text) { finals += text.isFinal; });
    const std::vector<float> twoSeconds(std::size_t(2 * rate), 0.f);
    // The first is taken by a thread at once; two more wait (4 s); the fourth would make 6 s.
    lane->final(0, twoSeconds);
    QTRY_COMPARE(speech->stats().finalsWaiting, std::size_t(0));
    lane->final(40000, twoSeconds);
    lane->final(80000, twoSeconds);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("tab: speech recognition is .* behind")));
    lane->final(120000, twoSeconds);
    QCOMPARE(speech->stats().finalsRefused, std::uint64_t(1));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    QTRY_VERIFY_WITH_TIMEOUT(lane->idle(), 120000); // sanitizer builds on a loaded machine decode slowly
    QCOMPARE(finals.load(), 3);
    QCOMPARE(speech->stats().backlogSeconds, 0.0);
}

void LiveSpeechTest::engine_threadsRunBelowTheRestOfTheProgram()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    const auto named = [&](const QString &tid) {
        QFile comm(tasks.filePath(tid) + QStringLiteral("/comm"));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    };
    // The threads of the engines of earlier tests may still be on their way out: only this engine's count.
    QStringList earlier;
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (named(tid) == "nuvra.speech")
            earlier << tid;
    SpeechEngineOptions options;
    options.threads = 2;
    const auto speech = engine(options);
    // Each thread's nice value, the 19th field of its stat line (after the name in parentheses).
    const auto niceOf = [](const QString &task) {
        QFile stat(task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -100;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 16 ? fields[16].toInt() : -100;
    };
    QList<int> speechNice;
    int mainNice = -100;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            speechNice.clear();
            for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (named(tid) == "nuvra.speech" && !earlier.contains(tid))
                    speechNice << niceOf(tasks.filePath(tid));
                else if (tid.toLongLong() == QCoreApplication::applicationPid())
                    mainNice = niceOf(tasks.filePath(tid));
            }
            return speechNice.size() == 2 && !speechNice.contains(mainNice);
        }(),
        20000);
    for (const int nice : speechNice)
        QVERIFY2(nice >= mainNice + 10,
                 qPrintable(QStringLiteral("nice %1 against %2").arg(nice).arg(mainNice)));
}

QTEST_GUILESS_MAIN(LiveSpeechTest)
#include "tst_livespeech.moc"
