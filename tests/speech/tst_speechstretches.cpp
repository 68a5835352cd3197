#include "SpeechStreams.h"

#include "audio/AudioFile.h"
#include "speech/SpeechStretches.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <random>

using namespace nuvra;
using namespace nuvra::test;

namespace {

constexpr int rate = SpeechStretches::sampleRate;

struct Recorded
{
    StretchEvent event;
    std::vector<float> audio;
};

std::vector<Recorded> stretchesOf(std::span<const float> samples, std::size_t chunk = 0)
{
    std::vector<Recorded> events;
    SpeechStretches stretches([&](const StretchEvent &event, std::span<const float> audio) {
        events.push_back({event, std::vector<float>(audio.begin(), audio.end())});
    });
    if (chunk == 0)
        chunk = samples.size();
    for (std::size_t at = 0; at < samples.size(); at += chunk)
        stretches.append(samples.subspan(at, std::min(chunk, samples.size() - at)));
    stretches.flush();
    return events;
}

std::vector<StretchEnded> endsOf(const std::vector<Recorded> &events)
{
    std::vector<StretchEnded> ends;
    for (const Recorded &recorded : events)
        if (const auto *ended = std::get_if<StretchEnded>(&recorded.event))
            ends.push_back(*ended);
    return ends;
}

QString describe(const std::vector<StretchEnded> &ends)
{
    QStringList parts;
    for (const StretchEnded &end : ends)
        parts << QStringLiteral("%1–%2 s")
                     .arg(double(end.startSample) / rate, 0, 'f', 2)
                     .arg(double(end.endSample) / rate, 0, 'f', 2);
    return parts.join(QStringLiteral(", "));
}

} // namespace

class SpeechStretchesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pauses_separateStretches_data();
    void pauses_separateStretches();
    void longSpeech_isCutWithoutLosingAudio();
    void chunkSize_doesNotChangeEvents_data();
    void chunkSize_doesNotChangeEvents();
    void shortBurst_opensNoStretch_data();
    void shortBurst_opensNoStretch();
    void soundsThatAreNotSpeech_openNoStretch_data();
    void soundsThatAreNotSpeech_openNoStretch();
    void skip_endsTheStretchAndCountsTheLostTime();

private:
    std::vector<Sentence> m_sentences;
    QTemporaryDir m_dir;
};

void SpeechStretchesTest::initTestCase()
{
    const CorpusRendering rendering = renderCorpus(QStringLiteral(NUVRA_CORPUS_DIR));
    QVERIFY2(rendering.ok(), qPrintable(rendering.error));
    QString error;
    m_sentences = corpusSentencesSpoken(rendering, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(m_sentences.size() >= 12);
    QVERIFY(m_dir.isValid());
}

void SpeechStretchesTest::pauses_separateStretches_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<std::vector<double>>("pauses");
    // Which sentences make one stretch: the ones joined by short pauses.
    QTest::addColumn<std::vector<int>>("groups");
    QTest::addColumn<float>("hiss");

    QTest::newRow("1.5 s apart") << 0 << std::vector<double>{1.5, 1.5, 1.5} << std::vector<int>{1, 1, 1, 1}
                                 << 0.0005f;
    QTest::newRow("0.3 s apart") << 4 << std::vector<double>{0.3, 0.3} << std::vector<int>{3} << 0.0005f;
    QTest::newRow("mixed") << 8 << std::vector<double>{0.3, 1.5, 0.3, 1.0, 1.5}
                           << std::vector<int>{2, 2, 1, 1} << 0.0005f;
    QTest::newRow("mixed, noisy room")
        << 14 << std::vector<double>{0.3, 1.5, 0.3, 1.0, 1.5} << std::vector<int>{2, 2, 1, 1} << 0.01f;
}

void SpeechStretchesTest::pauses_separateStretches()
{
    QFETCH(int, first);
    QFETCH(std::vector<double>, pauses);
    QFETCH(std::vector<int>, groups);
    QFETCH(float, hiss);
    const std::vector<Sentence> sentences(m_sentences.begin() + first,
                                          m_sentences.begin() + first +
                                              static_cast<std::ptrdiff_t>(pauses.size()) + 1);
    const Stream stream = joined(sentences, pauses, hiss);
    const std::vector<StretchEnded> ends = endsOf(stretchesOf(stream.samples));

    QVERIFY2(ends.size() == groups.size(), qPrintable(describe(ends)));
    const std::int64_t preRoll = samplesOf(StretchParameters().preRollSeconds);
    std::size_t sentence = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const Placed &opening = stream.speech[sentence];
        const Placed &closing = stream.speech[sentence + static_cast<std::size_t>(groups[i]) - 1];
        const QString where = QStringLiteral("stretch %1 of %2").arg(i).arg(describe(ends));
        // Whole first syllables, and the onset found within 0.3 s.
        QVERIFY2(ends[i].startSample <= opening.start, qPrintable(where));
        QVERIFY2(ends[i].startSample + preRoll >= opening.start - samplesOf(0.3), qPrintable(where));
        QVERIFY2(ends[i].endSample >= closing.end, qPrintable(where));
        if (i + 1 < ends.size())
            QVERIFY2(ends[i].endSample <= stream.speech[sentence + static_cast<std::size_t>(groups[i])].start,
                     qPrintable(where));
        sentence += static_cast<std::size_t>(groups[i]);
    }
}

void SpeechStretchesTest::longSpeech_isCutWithoutLosingAudio()
{
    std::vector<Sentence> sentences;
    std::vector<double> pauses;
    std::size_t length = 0;
    for (std::size_t i = 0; length < static_cast<std::size_t>(samplesOf(45)); ++i) {
        sentences.push_back(m_sentences[i % m_sentences.size()]);
        length += sentences.back().samples.size() + static_cast<std::size_t>(samplesOf(0.3));
        pauses.push_back(0.3);
    }
    const Stream stream = joined(sentences, pauses);
    const std::vector<Recorded> events = stretchesOf(stream.samples);
    const std::vector<StretchEnded> ends = endsOf(events);

    QVERIFY2(ends.size() >= 3, qPrintable(describe(ends)));
    QVERIFY(ends.front().startSample <= stream.speech.front().start);
    QVERIFY(ends.back().endSample >= stream.speech.back().end);
    std::int64_t reportedUntil = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Recorded &recorded = events[i];
        std::int64_t from = 0;
        std::int64_t to = 0;
        if (const auto *ended = std::get_if<StretchEnded>(&recorded.event)) {
            from = ended->startSample;
            to = ended->endSample;
            QVERIFY2(to - from <= samplesOf(20) + SpeechStretches::frameSamples, qPrintable(describe(ends)));
        } else if (const auto *update = std::get_if<StretchUpdate>(&recorded.event)) {
            from = update->startSample;
            to = from + update->samplesSoFar;
            // About once a second: an update a second after the event before it in the same stretch.
            QVERIFY(i > 0);
            const auto *before = std::get_if<StretchUpdate>(&events[i - 1].event);
            const auto *started = std::get_if<StretchStarted>(&events[i - 1].event);
            QVERIFY(before || started);
            if (before)
                QCOMPARE(to - (before->startSample + before->samplesSoFar), samplesOf(1));
        } else {
            from = std::get<StretchStarted>(recorded.event).startSample;
            to = from + static_cast<std::int64_t>(recorded.audio.size());
            // Cut stretches follow each other without a gap or an overlap.
            if (reportedUntil >= 0)
                QCOMPARE(from, reportedUntil);
        }
        QCOMPARE(static_cast<std::int64_t>(recorded.audio.size()), to - from);
        QVERIFY(std::equal(recorded.audio.begin(), recorded.audio.end(), stream.samples.begin() + from));
        if (std::holds_alternative<StretchEnded>(recorded.event))
            reportedUntil = to;
    }
    int updates = 0;
    for (const Recorded &recorded : events)
        updates += std::holds_alternative<StretchUpdate>(recorded.event);
    const double seconds = double(ends.back().endSample - ends.front().startSample) / rate;
    QVERIFY2(updates >= int(seconds) - 2 * int(ends.size()) && updates <= int(seconds) + 1,
             qPrintable(QStringLiteral("%1 updates in %2 s").arg(updates).arg(seconds)));
}

void SpeechStretchesTest::chunkSize_doesNotChangeEvents_data()
{
    QTest::addColumn<int>("chunk");
    QTest::newRow("1 sample") << 1;
    QTest::newRow("a frame") << 160;
    QTest::newRow("4097 samples") << 4097;
}

void SpeechStretchesTest::chunkSize_doesNotChangeEvents()
{
    QFETCH(int, chunk);
    const std::vector<Sentence> sentences(m_sentences.begin(), m_sentences.begin() + 4);
    const Stream stream = joined(sentences, {0.3, 1.5, 0.7});
    const std::vector<Recorded> whole = stretchesOf(stream.samples);
    const std::vector<Recorded> chunked = stretchesOf(stream.samples, static_cast<std::size_t>(chunk));
    QVERIFY(!whole.empty());
    QCOMPARE(chunked.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        QVERIFY(chunked[i].event == whole[i].event);
        QVERIFY(chunked[i].audio == whole[i].audio);
    }
}

void SpeechStretchesTest::shortBurst_opensNoStretch_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("stretches");
    QTest::newRow("0.15 s") << 0.15 << 0;
    QTest::newRow("0.6 s") << 0.6 << 1;
}

// The first syllables of a sentence alone, as a cough or a word cut short would be.
void SpeechStretchesTest::shortBurst_opensNoStretch()
{
    QFETCH(double, seconds);
    QFETCH(int, stretches);
    Sentence burst = m_sentences[2];
    burst.samples.resize(static_cast<std::size_t>(samplesOf(seconds)));
    const Stream stream = joined({burst, burst}, {2.0});
    const std::vector<StretchEnded> ends = endsOf(stretchesOf(stream.samples));
    QVERIFY2(ends.size() == static_cast<std::size_t>(2 * stretches), qPrintable(describe(ends)));
}

void SpeechStretchesTest::soundsThatAreNotSpeech_openNoStretch_data()
{
    QTest::addColumn<QStringList>("synth");
    const auto words = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    QTest::newRow("digital silence") << words("synth 6 sine 440 vol 0");
    QTest::newRow("low white noise") << words("synth 8 whitenoise vol 0.01");
    QTest::newRow("brown noise and hum") << words("synth 8 brownnoise sine 60 remix - vol 0.05");
    QTest::newRow("held chord") << words("synth 6 sine 262 sine 330 sine 392 remix - vol 0.3");
    QTest::newRow("plucked melody") << words(
        "synth 0.4 pluck C4 : synth 0.4 pluck E4 : synth 0.4 pluck G4 : synth 0.8 pluck C5 repeat 4 vol 0.5");
    QTest::newRow("keyboard clicks") << QStringList();
}

void SpeechStretchesTest::soundsThatAreNotSpeech_openNoStretch()
{
    QFETCH(QStringList, synth);
    std::vector<float> samples;
    if (synth.isEmpty()) {
        // 5 ms bursts of noise every 150 to 250 ms, loud against a quiet room.
        std::mt19937 random(11);
        std::uniform_int_distribution<int> spacing(samplesOf(0.15), samplesOf(0.25));
        std::normal_distribution<float> noise(0.f, 0.0005f);
        std::normal_distribution<float> click(0.f, 0.2f);
        samples.resize(static_cast<std::size_t>(samplesOf(8)));
        for (float &sample : samples)
            sample = noise(random);
        for (std::size_t at = static_cast<std::size_t>(samplesOf(0.2)); at + 80 < samples.size();
             at += static_cast<std::size_t>(spacing(random)))
            for (std::size_t k = 0; k < 80; ++k)
                samples[at + k] += click(random);
    } else {
        samples = synthesized(m_dir.path(), synth);
        QVERIFY(samples.size() > static_cast<std::size_t>(rate));
    }
    const std::vector<Recorded> events = stretchesOf(samples);
    QVERIFY2(events.empty(), qPrintable(describe(endsOf(events))));
}

// Time lost in the middle of a sentence: its stretch ends there, and the next sentence opens a stretch at its
// own place on the timeline after an hour, holding its own audio.
void SpeechStretchesTest::skip_endsTheStretchAndCountsTheLostTime()
{
    const Stream before = joined({m_sentences[0]}, {}, 0.0005f);
    const Stream after = joined({m_sentences[1]}, {}, 0.0005f);
    const std::int64_t cut =
        before.speech.front().start + (before.speech.front().end - before.speech.front().start) / 2;
    const std::int64_t lost = std::int64_t(3600) * rate + 37;

    std::vector<Recorded> events;
    SpeechStretches stretches([&](const StretchEvent &event, std::span<const float> audio) {
        events.push_back({event, std::vector<float>(audio.begin(), audio.end())});
    });
    stretches.append(std::span(before.samples).first(std::size_t(cut)));
    QVERIFY(stretches.inStretch());
    stretches.skip(lost);
    QVERIFY(!stretches.inStretch());
    QCOMPARE(stretches.samplesSeen(), cut + lost);
    stretches.append(after.samples);
    stretches.flush();

    const std::vector<StretchEnded> ends = endsOf(events);
    QCOMPARE(ends.size(), std::size_t(2));
    QVERIFY2(ends[0].endSample <= cut, qPrintable(describe(ends)));
    // Where the sentence alone makes its stretch, within a frame: the silence before it held nothing.
    const std::vector<StretchEnded> alone = endsOf(stretchesOf(after.samples));
    QCOMPARE(alone.size(), std::size_t(1));
    const QString seen = describe(ends) + QStringLiteral(" against ") + describe(alone);
    QVERIFY2(std::abs(ends[1].startSample - (cut + lost) - alone[0].startSample) <=
                 SpeechStretches::frameSamples,
             qPrintable(seen));
    QVERIFY2(std::abs(ends[1].endSample - (cut + lost) - alone[0].endSample) <= SpeechStretches::frameSamples,
             qPrintable(seen));
    // The stretch's audio is the sentence's own, from the samples after the gap.
    const Recorded &last = events.back();
    QVERIFY(std::holds_alternative<StretchEnded>(last.event));
    const std::int64_t offset = ends[1].startSample - (cut + lost);
    QVERIFY(offset >= 0);
    QCOMPARE(last.audio.size(), std::size_t(ends[1].endSample - ends[1].startSample));
    QVERIFY(std::equal(last.audio.begin(), last.audio.end(), after.samples.begin() + offset));
}

QTEST_GUILESS_MAIN(SpeechStretchesTest)
#include "tst_speechstretches.moc"
