#include "LiveSpeechFixtures.h"

#include "common/Clock.h"
#include "speech/LiveSpeech.h"
#include "speech/SphinxDecoder.h"
#include "speech/SphinxModel.h"
#include "support/TestAsync.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <future>
#include <map>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(nuvra::AudioFormat)

using namespace nuvra;
using namespace nuvra::test;
namespace fs = std::filesystem;

namespace {

const QStringList sentences{
    QStringLiteral("the weather is nice today in the city"),
    QStringLiteral("please open the door for my friend"),
    QStringLiteral("we will meet again next week at noon"),
};

// How far a reported start may be from where the sentence's sound begins.
constexpr double startTolerance = 0.15;

struct Heard
{
    QString text;
    bool isFinal = false;
    double start = 0;

    bool operator==(const Heard &) const = default;
};

// What a recognizer reported, from whichever thread it called.
struct Collected
{
    mutable std::mutex mutex;
    std::vector<Heard> results;     // guarded by mutex
    bool calledOnGuiThread = false; // guarded by mutex

    std::vector<Heard> snapshot() const
    {
        std::lock_guard lock(mutex);
        return results;
    }
    int finals() const
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(results.begin(), results.end(), [](const Heard &h) { return h.isFinal; }));
    }
};

SpeechRecognizer::OnText collectInto(std::shared_ptr<Collected> collected)
{
    return [collected](const QString &text, bool isFinal, double start) {
        std::lock_guard lock(collected->mutex);
        collected->results.push_back({text, isFinal, start});
        if (QThread::currentThread() == qApp->thread())
            collected->calledOnGuiThread = true;
    };
}

// Hands the buffers over from a thread of their own, as a source's delivery thread does.
void deliverFromThread(SpeechRecognizer &recognizer, const std::vector<PcmBuffer> &buffers)
{
    std::thread source([&] {
        for (const PcmBuffer &buffer : buffers)
            recognizer.append(buffer);
    });
    source.join();
}

// Speech with silences, and where each sentence's sound begins, in seconds.
struct Stream
{
    std::vector<float> samples;
    std::vector<double> onsets;
};

const AudioFormat mono48k{48000, 1, SampleType::float32, false};

} // namespace

class TestLiveSpeech : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cleanHypothesis_data();
    void cleanHypothesis();
    void isFillerWord_data();
    void isFillerWord();
    void searchPath_followsEnvironment_data();
    void searchPath_followsEnvironment();
    void sampleRate_readFromFeatParams_data();
    void sampleRate_readFromFeatParams();
    void find_takesFirstUsableDirectory();
    void start_withoutUsableModel_returnsFalseAtOnce_data();
    void start_withoutUsableModel_returnsFalseAtOnce();
    void start_damagedModel_returnsFalseAndProcessSurvives_data();
    void start_damagedModel_returnsFalseAndProcessSurvives();
    void sentences_provisionalThenFinalEach_data();
    void sentences_provisionalThenFinalEach();
    void append_beforeStartAndAfterStop_dropped();
    void stop_deliversLastFinalBeforeReturning();
    void stop_hangingFinish_guardEndsStop();
    void stop_recognizesWhatIsStillQueuedBehindTheDecoder();
    void stop_whenNotRunning_returnsAtOnce_data();
    void stop_whenNotRunning_returnsAtOnce();
    void parallel_twoRecognizers_sameResultsAsOne();

private:
    const std::vector<float> &sentence(int index, int sampleRate);
    Stream stream(const std::vector<int> &order, int sampleRate, double trailingSilence);
    QString damagedModel(const QString &name, const QString &file, const QByteArray &contents);
    // Starts a recognizer, feeds it, waits for `finals` final results (or none), stops it.
    std::vector<Heard> recognize(const Stream &input, const AudioFormat &format, int finals,
                                 bool *calledOnGuiThread = nullptr);
    void verifySentences(const std::vector<Heard> &results, const Stream &input,
                         const std::vector<int> &order);

    QTemporaryDir m_dir;
    QString m_model;
    std::map<std::pair<int, int>, std::vector<float>> m_sentences; // (sentence, rate) → samples
};

void TestLiveSpeech::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(englishAcousticModel() + QStringLiteral("/mdef")),
             "pocketsphinx-en-us is not installed");
    m_model = makeSentenceModel(m_dir.filePath(QStringLiteral("pt-br")), sentences);
    QVERIFY(!m_model.isEmpty());
    qputenv("NUVRA_SPEECH_MODEL", m_model.toUtf8());
}

void TestLiveSpeech::init()
{
    // The tests wait for results before stopping; a slow shared machine must not make the guard cut them.
    Clock::setSpeedUp(0.25);
}

void TestLiveSpeech::cleanup()
{
    Clock::setSpeedUp(1);
    LiveSpeech::setBeforeFinishHook(nullptr);
    QVERIFY(QTest::qWaitFor([] { return LiveSpeech::runningThreads() == 0; }, 30000));
}

const std::vector<float> &TestLiveSpeech::sentence(int index, int sampleRate)
{
    auto &samples = m_sentences[{index, sampleRate}];
    if (samples.empty())
        samples = englishSpeech(m_dir.path(), QStringLiteral("s%1-%2").arg(index).arg(sampleRate),
                                sentences[index], sampleRate);
    return samples;
}

Stream TestLiveSpeech::stream(const std::vector<int> &order, int sampleRate, double trailingSilence)
{
    Stream result;
    const auto silence = [&](double seconds) {
        result.samples.insert(result.samples.end(), std::size_t(seconds * sampleRate), 0.0f);
    };
    silence(1.5);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0)
            silence(2.0);
        const std::vector<float> &speech = sentence(order[i], sampleRate);
        result.onsets.push_back(double(result.samples.size() + speechOnset(speech)) / sampleRate);
        result.samples.insert(result.samples.end(), speech.begin(), speech.end());
    }
    silence(trailingSilence);
    return result;
}

std::vector<Heard> TestLiveSpeech::recognize(const Stream &input, const AudioFormat &format, int finals,
                                             bool *calledOnGuiThread)
{
    LiveSpeech speech;
    auto collected = std::make_shared<Collected>();
    if (!await(speech.start(collectInto(collected))).value_or(false)) {
        qWarning("the recognizer did not start");
        return {};
    }
    deliverFromThread(speech, toBuffers(input.samples, format, format.sampleRate / 50));
    if (!QTest::qWaitFor([&] { return collected->finals() >= finals; }, 120000))
        qWarning("not every final result came");
    await(speech.stop());
    if (calledOnGuiThread) {
        std::lock_guard lock(collected->mutex);
        *calledOnGuiThread = collected->calledOnGuiThread;
    }
    return collected->snapshot();
}

void TestLiveSpeech::verifySentences(const std::vector<Heard> &results, const Stream &input,
                                     const std::vector<int> &order)
{
    QString all;
    for (const Heard &heard : results)
        all += QStringLiteral("\n  %1 %2 '%3'")
                   .arg(heard.isFinal ? "final" : "provisional")
                   .arg(heard.start)
                   .arg(heard.text);
    // Each sentence: provisional results, then its final one, all placed where the sentence begins.
    std::size_t next = 0;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const QString expected = sentences[order[s]];
        const QString context =
            QStringLiteral("'%1' spoken at %2; heard:%3").arg(expected).arg(input.onsets[s]).arg(all);
        std::size_t provisional = 0;
        for (; next < results.size() && !results[next].isFinal; ++next, ++provisional) {
            // Empty provisional text only takes back earlier text of the same stretch.
            QVERIFY2(!results[next].text.isEmpty() || provisional > 0, qPrintable(context));
            QVERIFY2(std::abs(results[next].start - input.onsets[s]) <= startTolerance, qPrintable(context));
        }
        QVERIFY2(provisional > 0, qPrintable(context));
        QVERIFY2(next < results.size(), qPrintable(context));
        const Heard &final = results[next++];
        QVERIFY2(final.text == expected, qPrintable(context));
        QVERIFY2(std::abs(final.start - input.onsets[s]) <= startTolerance, qPrintable(context));
    }
    QVERIFY2(next == results.size(), qPrintable(all));
}

void TestLiveSpeech::cleanHypothesis_data()
{
    QTest::addColumn<QString>("hypothesis");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "open the door"
                           << "open the door";
    QTest::newRow("spaces and line breaks") << "  open\tthe \n door \r\n"
                                            << "open the door";
    QTest::newRow("variants") << "the(2) door(12) a(3)"
                              << "the door a";
    QTest::newRow("not a variant") << "(2) r(x) x()"
                                   << "(2) r(x) x()";
    QTest::newRow("accented words pass") << "reunião amanhã(2)"
                                         << "reunião amanhã";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only space") << " \n "
                                << "";
}

void TestLiveSpeech::cleanHypothesis()
{
    QFETCH(QString, hypothesis);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(nuvra::cleanHypothesis(hypothesis.toStdString())), expected);
}

void TestLiveSpeech::isFillerWord_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("filler");
    QTest::newRow("sentence start") << "<s>" << true;
    QTest::newRow("sentence end") << "</s>" << true;
    QTest::newRow("silence") << "<sil>" << true;
    QTest::newRow("noise") << "[NOISE]" << true;
    QTest::newRow("old-style noise") << "++BREATH++" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("word") << "door" << false;
    QTest::newRow("variant") << "the(2)" << false;
    QTest::newRow("angle inside") << "a<b>" << false;
}

void TestLiveSpeech::isFillerWord()
{
    QFETCH(QString, word);
    QFETCH(bool, filler);
    QCOMPARE(nuvra::isFillerWord(word.toStdString()), filler);
}

void TestLiveSpeech::searchPath_followsEnvironment_data()
{
    QTest::addColumn<QByteArray>("own");
    QTest::addColumn<QByteArray>("dataHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QStringList>("expected");
    const QString local = QStringLiteral("/usr/local/share/pocketsphinx/model/pt-br");
    const QString system = QStringLiteral("/usr/share/pocketsphinx/model/pt-br");
    QTest::newRow("all set") << QByteArray("/m") << QByteArray("/d") << QByteArray("/h")
                             << QStringList{"/m", "/d/nuvra/speech/pt-br", local, system};
    QTest::newRow("no own model") << QByteArray() << QByteArray("/d") << QByteArray("/h")
                                  << QStringList{"/d/nuvra/speech/pt-br", local, system};
    QTest::newRow("data home defaults")
        << QByteArray("/m") << QByteArray() << QByteArray("/h")
        << QStringList{"/m", "/h/.local/share/nuvra/speech/pt-br", local, system};
}

void TestLiveSpeech::searchPath_followsEnvironment()
{
    QFETCH(QByteArray, own);
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, home);
    QFETCH(QStringList, expected);
    const QByteArray saved[] = {qgetenv("NUVRA_SPEECH_MODEL"), qgetenv("XDG_DATA_HOME"), qgetenv("HOME")};
    const auto set = [](const char *name, const QByteArray &value) {
        value.isEmpty() ? qunsetenv(name) : qputenv(name, value);
    };
    set("NUVRA_SPEECH_MODEL", own);
    set("XDG_DATA_HOME", dataHome);
    set("HOME", home);
    QStringList path;
    for (const fs::path &dir : speechModelSearchPath())
        path << QString::fromStdString(dir.string());
    set("NUVRA_SPEECH_MODEL", saved[0]);
    set("XDG_DATA_HOME", saved[1]);
    set("HOME", saved[2]);
    QCOMPARE(path, expected);
}

void TestLiveSpeech::sampleRate_readFromFeatParams_data()
{
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<int>("rate");
    QTest::newRow("given") << QByteArray("-lowerf 130\n-samprate 8000\n-nfilt 25\n") << 8000;
    QTest::newRow("given as a real number") << QByteArray("-samprate 11025.0\n") << 11025;
    QTest::newRow("not given") << QByteArray("-lowerf 130\n-nfilt 25\n") << 16000;
    QTest::newRow("nonsense") << QByteArray("-samprate 3\n") << 16000;
    QTest::newRow("no value") << QByteArray("-samprate") << 16000;
}

void TestLiveSpeech::sampleRate_readFromFeatParams()
{
    QFETCH(QByteArray, params);
    QFETCH(int, rate);
    const QString path = m_dir.filePath(QStringLiteral("feat.params"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(params), params.size());
    file.close();
    QCOMPARE(sampleRateFromFeatParams(path.toStdString()), rate);
}

void TestLiveSpeech::find_takesFirstUsableDirectory()
{
    const QString second = makeSentenceModel(m_dir.filePath(QStringLiteral("second")), sentences);
    QVERIFY(!second.isEmpty());
    const fs::path first = m_model.toStdString();
    const std::optional<SphinxModel> found = findSphinxModel(
        {m_dir.filePath(QStringLiteral("absent")).toStdString(), first, second.toStdString()});
    QVERIFY(found.has_value());
    QCOMPARE(found->acousticModel, first / "acoustic");
    QCOMPARE(found->languageModel, first / "sentences.lm");
    QCOMPARE(found->dictionary, first / "sentences.dict");
    QCOMPARE(found->sampleRate, 16000);
}

void TestLiveSpeech::start_withoutUsableModel_returnsFalseAtOnce_data()
{
    QTest::addColumn<QStringList>("searchPath");
    QTest::addColumn<QString>("removed");    // a file of the model left out
    QTest::addColumn<QByteArray>("written"); // …or written over with these bytes
    QFile sendumpFile(englishAcousticModel() + QStringLiteral("/sendump"));
    QVERIFY(sendumpFile.open(QIODevice::ReadOnly));
    const QByteArray sendump = sendumpFile.readAll();
    const QString empty = m_dir.filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty));
    QTest::newRow("no directory") << QStringList{} << QString() << QByteArray();
    QTest::newRow("missing directory")
        << QStringList{m_dir.filePath(QStringLiteral("absent"))} << QString() << QByteArray();
    QTest::newRow("empty directory") << QStringList{empty} << QString() << QByteArray();
    QTest::newRow("no language model") << QStringList{} << QStringLiteral("sentences.lm") << QByteArray();
    QTest::newRow("no dictionary") << QStringList{} << QStringLiteral("sentences.dict") << QByteArray();
    QTest::newRow("no mdef") << QStringList{} << QStringLiteral("acoustic/mdef") << QByteArray();
    QTest::newRow("no mixture weights")
        << QStringList{} << QStringLiteral("acoustic/sendump") << QByteArray();
    QTest::newRow("empty means") << QStringList{} << QStringLiteral("acoustic/means") << QByteArray("");
    QTest::newRow("unknown mdef") << QStringList{} << QStringLiteral("acoustic/mdef") << QByteArray("HTML");
    // The library exits on the first and would load the second, then score with stray memory.
    QTest::newRow("sendump cut in its header")
        << QStringList{} << QStringLiteral("acoustic/sendump") << sendump.left(100);
    QTest::newRow("sendump cut after its header")
        << QStringList{} << QStringLiteral("acoustic/sendump") << sendump.left(sendump.size() / 2);
    QTest::newRow("language model without header")
        << QStringList{} << QStringLiteral("sentences.lm") << QByteArray("-1.0 word\n");
}

void TestLiveSpeech::start_withoutUsableModel_returnsFalseAtOnce()
{
    QFETCH(QStringList, searchPath);
    QFETCH(QString, removed);
    QFETCH(QByteArray, written);
    std::vector<fs::path> path;
    for (const QString &dir : searchPath)
        path.emplace_back(dir.toStdString());
    if (!removed.isEmpty()) {
        const QString model = damagedModel(QString::fromLatin1(QTest::currentDataTag()), removed, written);
        QVERIFY(!model.isEmpty());
        path.emplace_back(model.toStdString());
        QVERIFY(!inspectSphinxModel(path.back()).hasValue());
    }

    LiveSpeech speech(path);
    auto collected = std::make_shared<Collected>();
    QCoro::Task<bool> starting = speech.start(collectInto(collected));
    QVERIFY2(starting.isReady(), "start waited for something");
    QCOMPARE(await(std::move(starting)), std::optional<bool>(false));
    QCOMPARE(speech.state(), LiveSpeech::State::notStarted);
}

QString TestLiveSpeech::damagedModel(const QString &name, const QString &file, const QByteArray &contents)
{
    const QString dir = m_dir.filePath(QStringLiteral("damaged/") + name);
    if (makeSentenceModel(dir, sentences).isEmpty())
        return {};
    const QString path = QDir(dir).filePath(file);
    QFile::remove(path);
    if (!contents.isNull()) {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(contents) != contents.size())
            return {};
    }
    return dir;
}

void TestLiveSpeech::start_damagedModel_returnsFalseAndProcessSurvives_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("keptBytes"); // the real file cut to this length; -1: garbage of the same length
    // The library calls exit() on this one, and crashes on the cut mdef.
    QTest::newRow("corrupt transition_matrices") << QStringLiteral("acoustic/transition_matrices") << -1;
    QTest::newRow("truncated means") << QStringLiteral("acoustic/means") << 4096;
    QTest::newRow("truncated mdef") << QStringLiteral("acoustic/mdef") << 4096;
}

void TestLiveSpeech::start_damagedModel_returnsFalseAndProcessSurvives()
{
    QFETCH(QString, file);
    QFETCH(int, keptBytes);
    QFile original(englishAcousticModel() + file.mid(file.indexOf(QLatin1Char('/'))));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QByteArray contents = original.readAll();
    if (keptBytes < 0)
        contents.fill('\x7f');
    else
        contents.truncate(keptBytes);
    const QString model = damagedModel(QString::fromLatin1(QTest::currentDataTag()), file, contents);
    QVERIFY(!model.isEmpty());
    // The cheap checks pass: only loading tells.
    QVERIFY(inspectSphinxModel(model.toStdString()).hasValue());

    // Twice: the second answer comes from the verdict kept for the model.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LiveSpeech speech({model.toStdString()});
        auto collected = std::make_shared<Collected>();
        QCOMPARE(await(speech.start(collectInto(collected))), std::optional<bool>(false));
        QCOMPARE(speech.state(), LiveSpeech::State::notStarted);
        await(speech.stop());
    }
}

void TestLiveSpeech::sentences_provisionalThenFinalEach_data()
{
    QTest::addColumn<AudioFormat>("format");
    QTest::newRow("48 kHz float mono") << mono48k;
    QTest::newRow("44.1 kHz int16 stereo") << AudioFormat{44100, 2, SampleType::int16, true};
    QTest::newRow("16 kHz int16 mono") << AudioFormat{16000, 1, SampleType::int16, true};
}

void TestLiveSpeech::sentences_provisionalThenFinalEach()
{
    QFETCH(AudioFormat, format);
    const std::vector<int> order{0, 1, 2};
    const Stream input = stream(order, format.sampleRate, 1.5);
    QVERIFY(!input.samples.empty());
    bool calledOnGuiThread = true;
    const std::vector<Heard> results = recognize(input, format, 3, &calledOnGuiThread);
    QVERIFY2(!calledOnGuiThread, "results must come on the recognizer's thread");
    verifySentences(results, input, order);
}

void TestLiveSpeech::append_beforeStartAndAfterStop_dropped()
{
    const Stream before = stream({0}, 48000, 1.5);
    const Stream during = stream({1}, 48000, 1.5);
    const Stream after = stream({2}, 48000, 1.5);

    LiveSpeech speech;
    auto collected = std::make_shared<Collected>();
    deliverFromThread(speech, toBuffers(before.samples, mono48k, 960));
    QCOMPARE(await(speech.start(collectInto(collected))), std::optional<bool>(true));
    deliverFromThread(speech, toBuffers(during.samples, mono48k, 960));
    QVERIFY(QTest::qWaitFor([&] { return collected->finals() >= 1; }, 120000));
    QVERIFY(await(speech.stop()));
    QCOMPARE(speech.state(), LiveSpeech::State::stopped);
    deliverFromThread(speech, toBuffers(after.samples, mono48k, 960));

    // Only the middle sentence, timed from the first buffer after start.
    verifySentences(collected->snapshot(), during, {1});
}

void TestLiveSpeech::stop_deliversLastFinalBeforeReturning()
{
    // The speech runs to the very end: the decoder has not seen it end when stop comes.
    const Stream input = stream({2}, 48000, 0);
    LiveSpeech speech;
    auto collected = std::make_shared<Collected>();
    QCOMPARE(await(speech.start(collectInto(collected))), std::optional<bool>(true));
    deliverFromThread(speech, toBuffers(input.samples, mono48k, 960));
    QCOMPARE(collected->finals(), 0);
    QVERIFY(await(speech.stop()));
    verifySentences(collected->snapshot(), input, {2});
}

void TestLiveSpeech::stop_hangingFinish_guardEndsStop()
{
    // Long enough for the recognizer to reach its finish first, even on a busy machine.
    Clock::setSpeedUp(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto hookEntered = std::make_shared<std::atomic_bool>(false);
    LiveSpeech::setBeforeFinishHook([released, hookEntered] {
        *hookEntered = true;
        released.wait();
    });
    const Stream input = stream({0}, 48000, 0);

    LiveSpeech speech;
    auto collected = std::make_shared<Collected>();
    QCOMPARE(await(speech.start(collectInto(collected))), std::optional<bool>(true));
    deliverFromThread(speech, toBuffers(input.samples, mono48k, 960));
    QElapsedTimer elapsed;
    elapsed.start();
    QCoro::Task<> stopping = speech.stop();
    const bool hung = QTest::qWaitFor([&] { return hookEntered->load(); }, 30000);
    const bool stoppedBeforeHang = stopping.isReady();
    const bool stopped = await(std::move(stopping), std::chrono::seconds(30));
    const auto waited = std::chrono::milliseconds(elapsed.elapsed());
    const std::size_t deliveredBeforeReturn = collected->snapshot().size();
    release.set_value();
    QVERIFY(hung);
    QVERIFY(!stoppedBeforeHang);
    QVERIFY(stopped);
    QVERIFY2(waited >= Clock::scaled(LiveSpeech::stopGuard), qPrintable(QString::number(waited.count())));
    QCOMPARE(speech.state(), LiveSpeech::State::stopped);

    // The cut-off recognizer ends on its own and says nothing more: the sentence's final never comes.
    QVERIFY(QTest::qWaitFor([] { return LiveSpeech::runningThreads() == 0; }, 30000));
    const std::vector<Heard> results = collected->snapshot();
    QCOMPARE(results.size(), deliveredBeforeReturn);
    QVERIFY(std::none_of(results.begin(), results.end(), [](const Heard &h) { return h.isFinal; }));
}

void TestLiveSpeech::stop_recognizesWhatIsStillQueuedBehindTheDecoder()
{
    // A guard of 0.2 s, far less than decoding five sentences takes: only a decoder that keeps going is
    // waited for.
    Clock::setSpeedUp(20);
    const Stream input = stream({0, 1, 2, 1, 0}, 48000, 1.0);
    LiveSpeech speech;
    auto collected = std::make_shared<Collected>();
    QCOMPARE(await(speech.start(collectInto(collected))), std::optional<bool>(true));
    QElapsedTimer elapsed;
    elapsed.start();
    deliverFromThread(speech, toBuffers(input.samples, mono48k, 960));
    QVERIFY(await(speech.stop()));
    qInfo("stop returned %lld ms after the audio was queued (guard %lld ms)", elapsed.elapsed(),
          qint64(Clock::scaled(LiveSpeech::stopGuard).count()));
    verifySentences(collected->snapshot(), input, {0, 1, 2, 1, 0});
}

void TestLiveSpeech::stop_whenNotRunning_returnsAtOnce_data()
{
    QTest::addColumn<QString>("before");
    QTest::newRow("never started") << QStringLiteral("nothing");
    QTest::newRow("start failed") << QStringLiteral("failed start");
    QTest::newRow("stopped already") << QStringLiteral("start and stop");
}

void TestLiveSpeech::stop_whenNotRunning_returnsAtOnce()
{
    QFETCH(QString, before);
    std::unique_ptr<LiveSpeech> speech = before == QLatin1String("failed start")
                                             ? std::make_unique<LiveSpeech>(std::vector<fs::path>{})
                                             : std::make_unique<LiveSpeech>();
    auto collected = std::make_shared<Collected>();
    if (before != QLatin1String("nothing")) {
        const bool started = await(speech->start(collectInto(collected))).value_or(false);
        QCOMPARE(started, before == QLatin1String("start and stop"));
        if (started)
            QVERIFY(await(speech->stop()));
    }
    QCoro::Task<> stopping = speech->stop();
    QVERIFY2(stopping.isReady(), "stop waited for something");
    QVERIFY(await(std::move(stopping)));
    QVERIFY(collected->snapshot().empty());
}

void TestLiveSpeech::parallel_twoRecognizers_sameResultsAsOne()
{
    const Stream mic = stream({0, 1, 2}, 48000, 1.5);
    const Stream tab = stream({2, 0}, 48000, 1.5);
    const std::vector<Heard> micAlone = recognize(mic, mono48k, 3);
    const std::vector<Heard> tabAlone = recognize(tab, mono48k, 2);
    verifySentences(micAlone, mic, {0, 1, 2});
    verifySentences(tabAlone, tab, {2, 0});

    LiveSpeech micSpeech;
    LiveSpeech tabSpeech;
    auto micHeard = std::make_shared<Collected>();
    auto tabHeard = std::make_shared<Collected>();
    QCOMPARE(await(micSpeech.start(collectInto(micHeard))), std::optional<bool>(true));
    QCOMPARE(await(tabSpeech.start(collectInto(tabHeard))), std::optional<bool>(true));
    const std::vector<PcmBuffer> micBuffers = toBuffers(mic.samples, mono48k, 960);
    const std::vector<PcmBuffer> tabBuffers = toBuffers(tab.samples, mono48k, 960);
    // Buffer by buffer in turn from two threads, so both recognizers decode at the same time.
    std::thread micSource([&] {
        for (const PcmBuffer &buffer : micBuffers)
            micSpeech.append(buffer);
    });
    std::thread tabSource([&] {
        for (const PcmBuffer &buffer : tabBuffers)
            tabSpeech.append(buffer);
    });
    micSource.join();
    tabSource.join();
    QVERIFY(QTest::qWaitFor([&] { return micHeard->finals() >= 3 && tabHeard->finals() >= 2; }, 120000));
    QVERIFY(await(micSpeech.stop()));
    QVERIFY(await(tabSpeech.stop()));

    QVERIFY(micHeard->snapshot() == micAlone);
    QVERIFY(tabHeard->snapshot() == tabAlone);
}

QTEST_GUILESS_MAIN(TestLiveSpeech)
#include "tst_livespeech.moc"
