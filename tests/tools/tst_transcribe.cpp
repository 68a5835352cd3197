#include "SpeechCorpus.h"
#include "WhisperTestModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra;
using namespace nuvra::test;

namespace {

// What whisper-tiny does on this corpus with the audio-only encoder window (bench/whisperbench.sh), with a
// margin for other machines' arithmetic. espeak-ng's voices are hard for the smallest model: it hears about
// one word in six, and its loops insert more words than it gets right, so the rate passes 100 %. An engine
// that hears nothing scores 100 % with no word heard, which the second bound catches.
constexpr double tinyWordErrorBound = NUVRA_TINY_WER_BOUND;
constexpr double tinyWordsHeardBound = NUVRA_TINY_HEARD_BOUND;

struct Run
{
    int exitCode = -1;
    QList<QJsonObject> lines;
    QString errors;
};

Run transcribe(const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral(NUVRA_TRANSCRIBE));
    // One matrix thread: what is judged is the text, and the library's threads, woken for every product, wait
    // behind every busy process of a loaded machine (12 s of speech took 37 s with 8 of them beside twelve
    // busy loops, 0.8 s with one; the corpus ran past the test's 10 minutes).
    process.setArguments(QStringList{QStringLiteral("--threads"), QStringLiteral("1")} + arguments);
    process.start();
    Run run;
    if (!process.waitForFinished(600'000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            run.lines.append(QJsonDocument::fromJson(line).object());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A sound of the given length made by sox from a synth line, 16 kHz mono.
QString synthesize(const QString &dir, const QString &name, const QStringList &synth)
{
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".wav");
    QStringList arguments{QStringLiteral("-q"),    QStringLiteral("-n"), QStringLiteral("-r"),
                          QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                          QStringLiteral("-b"),    QStringLiteral("16"), file};
    arguments += synth;
    return QProcess::execute(QStringLiteral("sox"), arguments) == 0 ? file : QString();
}

} // namespace

class TranscribeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void corpus_wordsMatchWhatWasSaid();
    void corpus_stretchesStartWhereTheSpeechStarts();
    void noSpeech_givesNoText_data();
    void noSpeech_givesNoText();
    void exitCode_saysWhatWentWrong_data();
    void exitCode_saysWhatWentWrong();

private:
    QTemporaryDir m_scratch;
    std::filesystem::path m_model;
    QList<CorpusItem> m_items;
    Run m_corpus;
};

void TranscribeTest::initTestCase()
{
    NUVRA_REQUIRE_MODEL(model, "openai/whisper-tiny");
    m_model = model;
    // The rendered corpus is kept beside the build, as espeak-ng renders it the same every time.
    const CorpusRendering rendering = renderCorpus(QStringLiteral(NUVRA_CORPUS_DIR));
    QVERIFY2(rendering.ok(), qPrintable(rendering.error));
    m_items = rendering.items;
    QStringList arguments{QStringLiteral("--model"), QString::fromStdString(m_model.string()),
                          QStringLiteral("--json")};
    for (const CorpusItem &item : m_items)
        arguments << item.wavPath;
    m_corpus = transcribe(arguments);
    // 1 when the model heard no speech in one of the files: the word error rate counts that.
    QVERIFY2(m_corpus.exitCode == 0 || m_corpus.exitCode == 1, qPrintable(m_corpus.errors));
    QCOMPARE(m_corpus.lines.size(), m_items.size());
}

void TranscribeTest::corpus_wordsMatchWhatWasSaid()
{
    QStringList hypotheses;
    WordErrors errors;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        QCOMPARE(m_corpus.lines[i][QStringLiteral("file")].toString(), m_items[i].wavPath);
        hypotheses << m_corpus.lines[i][QStringLiteral("text")].toString();
        errors += wordErrors(m_items[i].text, hypotheses.last());
    }
    const double heard =
        double(errors.referenceWords - errors.substitutions - errors.deletions) / errors.referenceWords;
    qInfo("whisper-tiny on %lld files: word error rate %.1f %%, words heard %.1f %%",
          static_cast<long long>(m_items.size()), 100 * errors.rate(), 100 * heard);
    QVERIFY2(errors.rate() <= tinyWordErrorBound,
             qPrintable(QStringLiteral("%1 %").arg(100 * errors.rate(), 0, 'f', 1)));
    QVERIFY2(heard >= tinyWordsHeardBound, qPrintable(QStringLiteral("%1 %").arg(100 * heard, 0, 'f', 1)));

    // Accents survive the whole way: the corpus's accented words come back with them.
    const QString all = hypotheses.join(QLatin1Char(' '));
    for (const QString &word : {QStringLiteral("você"), QStringLiteral("não")})
        QVERIFY2(all.contains(word), qPrintable(word));
}

void TranscribeTest::corpus_stretchesStartWhereTheSpeechStarts()
{
    // The takes the model judged silent have no stretch to time; the others must all be placed right.
    qsizetype timed = 0;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        const QJsonArray stretches = m_corpus.lines[i][QStringLiteral("stretches")].toArray();
        if (stretches.isEmpty())
            continue;
        ++timed;
        const double start = stretches.first().toObject()[QStringLiteral("start")].toDouble();
        QVERIFY2(std::abs(start - m_items[i].speechStart) <= 0.3,
                 qPrintable(QStringLiteral("%1: the text starts at %2 s, the speech at %3 s")
                                .arg(m_items[i].id)
                                .arg(start)
                                .arg(m_items[i].speechStart)));
        double previousEnd = 0;
        for (const auto &value : stretches) {
            const QJsonObject stretch = value.toObject();
            QVERIFY(stretch[QStringLiteral("start")].toDouble() >= previousEnd - 1e-9);
            QVERIFY(stretch[QStringLiteral("end")].toDouble() >= stretch[QStringLiteral("start")].toDouble());
            previousEnd = stretch[QStringLiteral("end")].toDouble();
        }
        QVERIFY(previousEnd <= m_items[i].duration + 0.05);
    }
    QVERIFY2(timed >= m_items.size() / 2, qPrintable(QStringLiteral("%1 takes with text").arg(timed)));
}

void TranscribeTest::noSpeech_givesNoText_data()
{
    QTest::addColumn<QStringList>("synth");
    QTest::newRow("silence") << QStringList{"trim", "0", "8"};
    QTest::newRow("low white noise") << QStringList{"synth", "8", "whitenoise", "vol", "0.01"};
    QTest::newRow("hum and rumble") << QStringList{"synth", "8", "brownnoise", "sine", "60",
                                                   "remix", "-", "vol",        "0.05"};
    QTest::newRow("a chord") << QStringList{"synth", "6",   "sine",  "262", "sine", "330",
                                            "sine",  "392", "remix", "-",   "vol",  "0.3"};
    QTest::newRow("a melody") << QStringList{
        "synth", "0.4", "pluck", "C4",    ":",   "synth", "0.4", "pluck",  "E4", ":",   "synth", "0.4",
        "pluck", "G4",  ":",     "synth", "0.8", "pluck", "C5",  "repeat", "4",  "vol", "0.5"};
}

void TranscribeTest::noSpeech_givesNoText()
{
    QFETCH(QStringList, synth);
    const QString file =
        synthesize(m_scratch.path(), QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'), synth);
    QVERIFY(!file.isEmpty());
    const Run run = transcribe({QStringLiteral("--model"), QString::fromStdString(m_model.string()),
                                QStringLiteral("--json"), file});
    QCOMPARE(run.lines.size(), 1);
    QCOMPARE(run.lines[0][QStringLiteral("text")].toString(), QString());
    QVERIFY(run.lines[0][QStringLiteral("stretches")].toArray().isEmpty());
    QCOMPARE(run.exitCode, 1);
}

void TranscribeTest::exitCode_saysWhatWentWrong_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("lines");
    QTest::newRow("no such model") << QStringLiteral("/nonexistent/model")
                                   << QStringList{QStringLiteral("speech")} << 2
                                   << QStringLiteral("não é uma pasta de modelo") << 0;
    QTest::newRow("a file that is not audio")
        << QString() << QStringList{QStringLiteral("speech"), QStringLiteral("text")} << 3
        << QStringLiteral("não é um áudio que o FFmpeg reconheça") << 2;
    QTest::newRow("a missing file") << QString() << QStringList{QStringLiteral("/nonexistent.wav")} << 3
                                    << QStringLiteral("o arquivo não existe") << 1;
    QTest::newRow("speech and silence")
        << QString() << QStringList{QStringLiteral("speech"), QStringLiteral("silence")} << 1 << QString()
        << 2;
}

void TranscribeTest::exitCode_saysWhatWentWrong()
{
    QFETCH(QString, model);
    QFETCH(QStringList, files);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(int, lines);
    const QString text = m_scratch.filePath(QStringLiteral("notes.txt"));
    QFile notes(text);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("isto não é áudio\n");
    notes.close();
    const QString silence = synthesize(m_scratch.path(), QStringLiteral("quiet"), {"trim", "0", "3"});
    for (QString &file : files)
        file = file == QLatin1String("speech")    ? m_items.first().wavPath
               : file == QLatin1String("text")    ? text
               : file == QLatin1String("silence") ? silence
                                                  : file;

    const Run run = transcribe(QStringList{QStringLiteral("--model"),
                                           model.isEmpty() ? QString::fromStdString(m_model.string()) : model,
                                           QStringLiteral("--json")} +
                               files);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
    QCOMPARE(run.lines.size(), lines);
    for (int i = 0; i < lines; ++i)
        QCOMPARE(run.lines[i][QStringLiteral("file")].toString(), files[i]);
}

QTEST_GUILESS_MAIN(TranscribeTest)
#include "tst_transcribe.moc"
