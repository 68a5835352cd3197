#include "recording/SourceActivity.h"

#include <QTest>

#include <cmath>

using namespace nuvra;
using namespace std::chrono_literals;

namespace {

using TimePoint = SourceActivity::TimePoint;
const TimePoint t0 = TimePoint(1000s);

// A sine of the given peak amplitude, in every channel: its root mean square is amplitude / sqrt(2).
PcmBuffer tone(double amplitude, SampleType type = SampleType::float32, int channels = 1,
               bool interleaved = true)
{
    PcmBuffer buffer(AudioFormat{48000, channels, type, interleaved}, 2048);
    const std::int64_t perPlane = interleaved ? buffer.frames() * channels : buffer.frames();
    for (int plane = 0; plane < buffer.planeCount(); ++plane) {
        for (std::int64_t i = 0; i < perPlane; ++i) {
            const std::int64_t frame = interleaved ? i / channels : i;
            const double x = amplitude * std::sin(2 * M_PI * 440 * double(frame) / 48000);
            if (type == SampleType::float32)
                buffer.floatPlane(plane)[i] = float(x);
            else
                buffer.int16Plane(plane)[i] = std::int16_t(std::lround(x * 32767));
        }
    }
    return buffer;
}

} // namespace

class TestSourceActivity : public QObject
{
    Q_OBJECT

private slots:
    void level_isTheBuffersRootMeanSquare_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("interleaved");
        QTest::newRow("float mono") << int(SampleType::float32) << 1 << true;
        QTest::newRow("float stereo interleaved") << int(SampleType::float32) << 2 << true;
        QTest::newRow("float stereo planar") << int(SampleType::float32) << 2 << false;
        QTest::newRow("int16 stereo interleaved") << int(SampleType::int16) << 2 << true;
    }

    void level_isTheBuffersRootMeanSquare()
    {
        QFETCH(int, type);
        QFETCH(int, channels);
        QFETCH(bool, interleaved);
        SourceActivity activity;
        activity.reset(t0);
        QCOMPARE(activity.level(t0), 0.0);
        activity.observe(tone(0.4, SampleType(type), channels, interleaved), t0);
        QVERIFY2(std::abs(activity.level(t0) - 0.4 / std::sqrt(2.0)) < 0.002,
                 qPrintable(QString::number(activity.level(t0))));
    }

    // Read a few times a second, a meter still sees a short sound, which then falls by 20 dB per levelFall
    // (also when the source sends nothing more: a capture that stopped shows silence); a louder buffer lifts
    // the level at once, a quieter one does not cut it short.
    void level_fallsFromTheLoudestBuffer()
    {
        SourceActivity activity;
        activity.reset(t0);
        activity.observe(tone(0.4), t0);
        const double loud = activity.level(t0);
        QVERIFY(std::abs(activity.level(t0 + SourceActivity::levelFall) - loud / 10) < 1e-6);
        QVERIFY(std::abs(activity.level(t0 + 2 * SourceActivity::levelFall) - loud / 100) < 1e-6);
        QVERIFY(activity.level(t0 + 5s) < SourceActivity::soundThreshold);

        activity.observe(tone(0.01), t0 + 100ms);
        const double held = activity.level(t0 + 100ms);
        QVERIFY2(held > 0.5 * loud, qPrintable(QString::number(held)));
        QVERIFY(activity.level(t0 + 200ms) < held);
        activity.observe(tone(0.6), t0 + 200ms);
        QVERIFY(std::abs(activity.level(t0 + 200ms) - 0.6 / std::sqrt(2.0)) < 0.002);
    }

    void reset_startsAgainFromSilence()
    {
        SourceActivity activity;
        activity.reset(t0);
        activity.observe(tone(0.4), t0);
        activity.reset(t0 + 10ms);
        QCOMPARE(activity.level(t0 + 10ms), 0.0);
        activity.observe(tone(0.0), t0 + 20ms);
        QCOMPARE(activity.level(t0 + 20ms), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestSourceActivity)
#include "tst_sourceactivity.moc"
