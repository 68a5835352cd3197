#include "SpeechCorpus.h"
#include "WhisperTestModel.h"

#include "audio/AudioFile.h"
#include "speech/WhisperTranscriber.h"

#include <QTest>

#include <memory>

using namespace nuvra;
using namespace nuvra::test;

class WhisperDecodingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loop_isDecodedAgainUntilTheTextStopsRepeating();
    void tokenLimit_endsTheWindowOpen();
    void withoutTimestamps_theWindowIsOneStretch();

private:
    std::vector<float> take(const QString &id);

    std::unique_ptr<WhisperTranscriber> m_transcriber;
    QList<CorpusItem> m_items;
};

void WhisperDecodingTest::initTestCase()
{
    NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
    auto model = WhisperModel::load(folder);
    QVERIFY2(model.hasValue(), model ? "" : model.error().c_str());
    // One matrix thread, as the engine uses: the library's threads, woken for every product, wait behind
    // every busy process of a loaded machine, and the decoding is judged here, not its pace.
    setInferenceThreads(1);
    m_transcriber = std::make_unique<WhisperTranscriber>(*model);
    const CorpusRendering rendering = renderCorpus(QStringLiteral(NUVRA_CORPUS_DIR));
    QVERIFY2(rendering.ok(), qPrintable(rendering.error));
    m_items = rendering.items;
}

std::vector<float> WhisperDecodingTest::take(const QString &id)
{
    for (const CorpusItem &item : m_items)
        if (item.id == id) {
            auto samples = readAudioFile(item.wavPath.toStdString());
            return samples ? std::move(samples).value() : std::vector<float>();
        }
    return {};
}

// A take on which whisper-tiny's greedy decoding falls into a loop: the retries at higher
// temperatures must end with a text that does not repeat itself.
void WhisperDecodingTest::loop_isDecodedAgainUntilTheTextStopsRepeating()
{
    int loops = 0;
    for (const QString &id : {QStringLiteral("s20-slow")}) {
        const std::vector<float> audio = take(id);
        QVERIFY2(!audio.empty(), qPrintable(id));
        TranscriptionOptions greedyOnly;
        greedyOnly.decoding.temperatures = {0.f};
        const WindowTranscript greedy = m_transcriber->transcribeWindow(audio, greedyOnly);
        if (greedy.compressionRatio <= greedyOnly.decoding.compressionRatioLimit)
            continue;
        ++loops;
        const WindowTranscript guarded = m_transcriber->transcribeWindow(audio, TranscriptionOptions());
        QVERIFY2(guarded.attempts > 1, qPrintable(id));
        QVERIFY2(guarded.temperature > 0, qPrintable(id));
        QVERIFY2(guarded.compressionRatio <= greedyOnly.decoding.compressionRatioLimit,
                 qPrintable(QStringLiteral("%1: %2").arg(id).arg(guarded.compressionRatio)));
    }
    // The fixture must show the fault it guards against, or this test proves nothing.
    QVERIFY2(loops > 0, "none of the takes loops with greedy decoding any more: pick others");
}

void WhisperDecodingTest::tokenLimit_endsTheWindowOpen()
{
    TranscriptionOptions options;
    options.decoding.maximumTokens = 6;
    options.decoding.temperatures = {0.f};
    const WindowTranscript result =
        m_transcriber->transcribeWindow(take(QStringLiteral("s04-slow")), options);
    QVERIFY(result.tokens.size() <= 6);
    QVERIFY(!result.complete);
    QVERIFY(!result.stretches.empty());
}

void WhisperDecodingTest::withoutTimestamps_theWindowIsOneStretch()
{
    const std::vector<float> audio = take(QStringLiteral("s04-slow"));
    TranscriptionOptions options;
    options.decoding.timestamps = false;
    const WindowTranscript result = m_transcriber->transcribeWindow(audio, options);
    QCOMPARE(result.stretches.size(), std::size_t(1));
    QVERIFY(std::none_of(result.tokens.begin(), result.tokens.end(), [&](int token) {
        return m_transcriber->network().model().tokens().isTimestamp(token);
    }));
    QVERIFY(QString::fromStdString(result.stretches.front().text).contains(QStringLiteral("contrato")));
}

QTEST_GUILESS_MAIN(WhisperDecodingTest)
#include "tst_whisperdecoding.moc"
