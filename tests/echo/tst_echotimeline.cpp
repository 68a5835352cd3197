#include "echo/EchoCanceller.h"
#include "support/CapturedAudio.h"
#include "support/TestAsync.h"

#include <QTest>

#include <algorithm>
#include <mutex>
#include <random>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Keeps the first sample of every far-end frame the canceller feeds it; passes the microphone through.
class RecordingEngine final : public EchoEngine
{
public:
    explicit RecordingEngine(std::shared_ptr<std::vector<float>> fed) : m_fed(std::move(fed)) {}
    void farEnd(const float *frame) override { m_fed->push_back(frame[0]); }
    void nearEnd(float *, int) override {}
    void reset() override {}

private:
    std::shared_ptr<std::vector<float>> m_fed;
};

// Notes which moment each call was given: frames carry their moment in their first sample, in thousandths
// of a second so that it does not change their loudness.
class JournalEngine final : public EchoEngine
{
public:
    enum class Call { farEnd, nearEnd, reset };
    struct Entry
    {
        Call call;
        double moment = 0; // seconds from the start
    };
    explicit JournalEngine(std::shared_ptr<std::vector<Entry>> journal) : m_journal(std::move(journal)) {}
    void farEnd(const float *frame) override { m_journal->push_back({Call::farEnd, frame[0] * 1000.0}); }
    void nearEnd(float *frame, int) override { m_journal->push_back({Call::nearEnd, frame[0] * 1000.0}); }
    void reset() override { m_journal->push_back({Call::reset}); }

private:
    std::shared_ptr<std::vector<Entry>> m_journal;
};

constexpr int rate = EchoEngine::sampleRate;
constexpr int bufferFrames = 640; // 40 ms
constexpr auto bufferTime = 40ms;

// A buffer whose every sample holds the time it claims to have been captured at, in seconds from the start.
PcmBuffer stampedBuffer(PcmBuffer::TimePoint start, std::chrono::milliseconds claimed, bool silent = false)
{
    PcmBuffer buffer(EchoCanceller::outputFormat, bufferFrames);
    for (int i = 0; i < bufferFrames; ++i)
        buffer.floatPlane(0)[i] = silent ? 0.0f : float(double(claimed.count()) / 1000 + double(i) / rate);
    buffer.setCaptured(start + claimed);
    return buffer;
}

// Loudnesses of 10 ms steps, at random.
std::vector<float> loudnesses(int steps, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0.05f, 0.4f);
    std::vector<float> values(std::size_t(steps), 0.0f);
    for (float &value : values)
        value = level(random);
    return values;
}

// 40 ms of 10 ms steps from the given one on, of the loudness given for each step; each frame's first sample
// holds its moment in thousandths of a second, for JournalEngine.
template<typename Loudness>
PcmBuffer steppedBuffer(int first, const Loudness &loudness)
{
    PcmBuffer buffer(EchoCanceller::outputFormat, bufferFrames);
    float *samples = buffer.floatPlane(0);
    for (int i = 0; i < bufferFrames; ++i) {
        const int step = first + i / EchoEngine::frameSamples;
        samples[i] = i % EchoEngine::frameSamples == 0 ? float(step) / 100 / 1000
                                                      : loudness(step) * (i % 2 ? 1.0f : -1.0f);
    }
    return buffer;
}

// What a canceller with a JournalEngine made of 10 s of stepped audio.
struct Journaled
{
    bool flushed = false;
    std::vector<JournalEngine::Entry> calls;
    std::vector<float> sent; // the microphone that went in
    std::vector<float> out;  // and what came out
};

// How far, in seconds a second, the capture times each capture claims move away from its samples' true
// moments.
struct Wander
{
    double microphone = 0;
    double reference = 0;
};

// Both captures, of the loudnesses given for each 10 ms step, 40 ms at a time, stamped with their moments
// (moved by the wander) and arriving 50 ms after them; the reference starts a stream anew at restartStep
// (never when it is negative).
template <typename Played, typename Heard>
Journaled journal(int steps, const Played &played, const Heard &heard, int restartStep = -1,
                  Wander wander = {})
{
    Journaled result;
    auto calls = std::make_shared<std::vector<JournalEngine::Entry>>();
    CapturedAudio out;
    const auto start = std::chrono::steady_clock::now();
    {
        EchoCanceller canceller(out.receiver(), std::make_unique<JournalEngine>(calls));
        for (int first = 0; first < steps; first += bufferFrames / EchoEngine::frameSamples) {
            const auto moment = std::chrono::milliseconds(first * 10);
            PcmBuffer reference = steppedBuffer(first, played);
            const auto claimed = [&](double rate) {
                return start + moment + std::chrono::duration_cast<std::chrono::microseconds>(moment * rate);
            };
            reference.setCaptured(claimed(wander.reference));
            reference.setStartsStream(first == restartStep);
            PcmBuffer microphone = steppedBuffer(first, heard);
            microphone.setCaptured(claimed(wander.microphone));
            result.sent.insert(result.sent.end(), microphone.floatPlane(0),
                               microphone.floatPlane(0) + bufferFrames);
            canceller.appendReference(reference, start + moment + 50ms);
            canceller.appendMicrophone(microphone, start + moment + 50ms);
        }
        result.flushed = await(canceller.flush());
    }
    result.calls = *calls;
    result.out = out.samples();
    return result;
}

} // namespace

Q_DECLARE_METATYPE(Wander)

class TestEchoTimeline : public QObject
{
    Q_OBJECT

private slots:
    // Where a capture's timeline jumps (its times go back; a stream that restarted: they leap ahead) or the
    // capture adds silence for time it lost (no capture time: its times already passed over it), the engine
    // must still get the reference as one signal, 10 ms a frame, or the echo moves away from where the engine
    // learnt it.
    void canceller_feedsTheReferenceAsOneUnbrokenSignalAcrossTimelineJumps()
    {
        auto fed = std::make_shared<std::vector<float>>();
        CapturedAudio out;
        const auto start = std::chrono::steady_clock::now();
        {
            EchoCanceller canceller(out.receiver(), std::make_unique<RecordingEngine>(fed));
            std::chrono::milliseconds claimed{0};
            for (int k = 0; k < 150; ++k) {
                const auto now = k * bufferTime;
                if (k == 40)
                    claimed -= 200ms; // the same moments again
                if (k == 90)
                    claimed += 300ms; // a moment lost
                const auto arrival = start + now + 50ms;
                if (k == 120) // the 300 ms lost at k == 90, made up as silence in the sample count
                    canceller.appendReference(PcmBuffer(EchoCanceller::outputFormat, rate * 3 / 10), arrival);
                canceller.appendReference(stampedBuffer(start, claimed), arrival);
                canceller.appendMicrophone(stampedBuffer(start, now, true), arrival);
                claimed += bufferTime;
            }
            QVERIFY(await(canceller.flush()));
        }

        QVERIFY(fed->size() > 400);
        // Frame i of what the engine got is the moment first + 10 ms × i, or silence where nothing was
        // captured; no moment comes twice and none is skipped.
        const float first = fed->front();
        int silent = 0;
        for (std::size_t i = 0; i < fed->size(); ++i) {
            const float value = (*fed)[i];
            if (value == 0.0f) {
                ++silent;
                continue;
            }
            const float expected = first + float(i) * 0.01f;
            QVERIFY2(std::abs(value - expected) < 1e-4f,
                     qPrintable(QStringLiteral("frame %1: %2 s, not %3 s").arg(i).arg(value).arg(expected)));
        }
        // The lost moment, 300 ms, as silence; the 200 ms that came again not at all.
        QVERIFY2(silent >= 29 && silent <= 31, qPrintable(QString::number(silent)));
    }

    void canceller_endingWhileTheMicrophoneIsHeld_losesNothing_data()
    {
        QTest::addColumn<bool>("flushed");
        QTest::newRow("the recording's finish") << true;
        QTest::newRow("a quit that skips the finish") << false;
    }

    // While it is not yet known whether the computer's sound reaches the microphone, the microphone is held:
    // when the recording ends first (in the first seconds of the computer's sound), what is held still goes
    // out, in order, also when the canceller is simply destroyed.
    void canceller_endingWhileTheMicrophoneIsHeld_losesNothing()
    {
        QFETCH(bool, flushed);
        auto fed = std::make_shared<std::vector<float>>();
        CapturedAudio out;
        const auto start = std::chrono::steady_clock::now();
        std::vector<float> sent;
        {
            EchoCanceller canceller(out.receiver(), std::make_unique<RecordingEngine>(fed));
            for (int k = 0; k < 25; ++k) { // 1 s: too little to tell
                const auto now = k * bufferTime;
                const PcmBuffer mic = stampedBuffer(start, now);
                sent.insert(sent.end(), mic.floatPlane(0), mic.floatPlane(0) + mic.frames());
                // The computer's sound is read a little ahead of the microphone's.
                canceller.appendReference(stampedBuffer(start, now + 100ms), start + now + 50ms);
                canceller.appendMicrophone(mic, start + now + 50ms);
            }
            if (flushed)
                QVERIFY(await(canceller.flush()));
        }
        const auto samples = out.samples();
        QCOMPARE(samples.size(), sent.size());
        QVERIFY(samples == sent);
    }

    // When the computer's sound moves to another output, its echo takes another way: from the moment the
    // capture starts over, the microphone is held until the new path is known, and none of it is processed
    // for real with the reference of the old delay. The engine keeps what it learnt (taken at the new delay,
    // the echo lies where it learnt it).
    void canceller_takesTheNewPathFromACaptureRestartOn()
    {
        using Call = JournalEngine::Call;
        constexpr double restart = 5.0;
        constexpr double delayBefore = 0.05, delayAfter = 0.15;
        constexpr int steps = 1000; // 10 s in 10 ms steps
        const std::vector<float> played = loudnesses(steps, 7);
        const auto echo = [&](int step) {
            const int delay = int(std::lround((step < restart * 100 ? delayBefore : delayAfter) * 100));
            return step >= delay ? 0.3f * played[std::size_t(step - delay)] : 0.0f;
        };

        const Journaled run = journal(
            steps, [&](int step) { return played[std::size_t(step)]; }, echo, int(restart * 100));
        QVERIFY(run.flushed);
        QVERIFY(run.out == run.sent);

        // Every frame from shortly after the restart on (the first ones still wait for reference the hold
        // did not keep) is processed with the reference of its echo on the new path, and the lead.
        double latestFarEnd = -1;
        int checked = 0;
        for (const auto &entry : run.calls) {
            QVERIFY(entry.call != Call::reset);
            if (entry.call == Call::farEnd)
                latestFarEnd = entry.moment;
            if (entry.call != Call::nearEnd || entry.moment < restart + 0.2)
                continue;
            const double expected = entry.moment - delayAfter + 0.06;
            QVERIFY2(std::abs(latestFarEnd - expected) < 0.015,
                     qPrintable(QStringLiteral("%1 s processed with the reference at %2 s, not %3 s")
                                    .arg(entry.moment)
                                    .arg(latestFarEnd)
                                    .arg(expected)));
            ++checked;
        }
        QVERIFY(checked > 400);
    }

    void canceller_keepsTheEchoInPlaceWhileTheServersTimingWanders_data()
    {
        QTest::addColumn<Wander>("wander");
        QTest::newRow("the microphone's times run early") << Wander{-0.02, 0};
        QTest::newRow("the reference's times run early") << Wander{0, -0.02};
        QTest::newRow("the microphone's times run late") << Wander{0.02, 0};
    }

    // A loaded sound server's timing reports can wander by 20 ms a second, one stream's and not the other's,
    // while the samples of both stay in step: the echo lies as many samples after its reference as ever. The
    // engine must go on getting the reference of each frame's echo, not start over chasing a path that seems
    // to move.
    void canceller_keepsTheEchoInPlaceWhileTheServersTimingWanders()
    {
        QFETCH(Wander, wander);
        using Call = JournalEngine::Call;
        constexpr int steps = 1000;
        constexpr int delaySteps = 8;
        const std::vector<float> played = loudnesses(steps, 7);
        const auto echo = [&](int step) {
            return step >= delaySteps ? 0.3f * played[std::size_t(step - delaySteps)] : 0.0f;
        };
        const Journaled run = journal(
            steps, [&](int step) { return played[std::size_t(step)]; }, echo, -1, wander);
        QVERIFY(run.flushed);

        double latestFarEnd = -1;
        double worst = 0;
        int checked = 0;
        for (const auto &entry : run.calls) {
            QVERIFY(entry.call != Call::reset);
            if (entry.call == Call::farEnd)
                latestFarEnd = entry.moment;
            if (entry.call != Call::nearEnd || entry.moment < 2.5)
                continue;
            const double expected = entry.moment - delaySteps * 0.01 + 0.06;
            worst = std::max(worst, std::abs(latestFarEnd - expected));
            ++checked;
        }
        QVERIFY2(checked > 600,
                 qPrintable(QStringLiteral("only %1 frames processed after 2.5 s").arg(checked)));
        // Within the engine's own tolerance of a path that has not moved.
        QVERIFY2(worst <= 0.025,
                 qPrintable(QStringLiteral("reference off by up to %1 ms").arg(worst * 1000)));
    }

    // With headphones the computer's sound never reaches the microphone: once that is known, the microphone
    // is not processed (most of the canceller's cost), and the voice goes on as it is.
    void canceller_withoutAnEcho_stopsProcessingTheMicrophone()
    {
        using Call = JournalEngine::Call;
        constexpr int steps = 1000;
        const std::vector<float> played = loudnesses(steps, 7);
        const std::vector<float> spoken = loudnesses(steps, 11);
        const Journaled run = journal(steps, [&](int step) { return played[std::size_t(step)]; },
                                      [&](int step) { return spoken[std::size_t(step)]; });
        QVERIFY(run.flushed);
        QVERIFY(run.out == run.sent);
        const auto late = std::count_if(run.calls.begin(), run.calls.end(), [](const JournalEngine::Entry &entry) {
            return entry.call == Call::nearEnd && entry.moment >= 5.0;
        });
        QCOMPARE(late, 0);
    }
};

QTEST_GUILESS_MAIN(TestEchoTimeline)
#include "tst_echotimeline.moc"
