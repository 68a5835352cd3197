#include "CapturedAudio.h"
#include "audio/EchoCanceller.h"
#include "support/TestAsync.h"

#include <QTest>

#include <mutex>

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

} // namespace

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

    // While it is not yet known whether the computer's sound reaches the microphone, the microphone is held:
    // when the recording ends first (in the first seconds of the computer's sound), what is held still goes
    // out, in order.
    void canceller_endingWhileTheMicrophoneIsHeld_losesNothing()
    {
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
            QVERIFY(await(canceller.flush()));
        }
        const auto samples = out.samples();
        QCOMPARE(samples.size(), sent.size());
        QVERIFY(samples == sent);
    }
};

QTEST_GUILESS_MAIN(TestEchoTimeline)
#include "tst_echotimeline.moc"
