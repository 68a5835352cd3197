#include "capture/CaptureTimeline.h"

#include <QTest>

#include <cmath>
#include <random>

using namespace nuvra;

namespace {

// A capture read every ~10 ms (with jitter) for `seconds`, whose device makes `rate` × (1 + drift) frames a
// second; nothing comes for `lostMs` from `lostAt` seconds on and that audio is never delivered (a device
// switch, data dropped), reads stall for `stallMs` at 8 s (the
// data waits and comes in one burst), and at 10 s the device changes to `laterRate`. The server holds its
// audio back by a delay that changes every 0.7 s, anywhere up to `wanderMs` (PipeWire's monitors).
// Corrections are applied as a capture applies them. Gives how far the frames handed on are from the clock
// of the audio delivered at the end, and how many corrections there were.
struct Outcome
{
    double offsetMs = 0;
    int corrections = 0;
};

Outcome simulate(double seconds, int rate, double drift, double lostMs, double stallMs, int laterRate,
                 double wanderMs, double lostAt = 5)
{
    CaptureTimeline timeline;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-3000, 3000);
    std::uniform_real_distribution<double> wander(0, wanderMs * 1000);
    double heldBack = 0, heldSince = 0;
    Outcome outcome;
    double handedSeconds = 0;
    std::int64_t skip = 0;
    double deviceSeconds = 0; // device time read so far
    const double stallStart = 8e6, stallEnd = 8e6 + stallMs * 1000;
    for (double now = 10000; now < seconds * 1e6; now += 10000) {
        if (now > stallStart && now < stallEnd)
            continue;
        const double readAt = now + jitter(random);
        const int currentRate = readAt >= 10e6 ? laterRate : rate;
        if (readAt - heldSince > 700000) {
            heldBack = wander(random);
            heldSince = readAt;
        }
        const double deviceNow = (readAt - heldBack) / 1e6 * (1 + drift);
        if (readAt >= lostAt * 1e6 && readAt < lostAt * 1e6 + lostMs * 1000) {
            deviceSeconds = deviceNow; // never delivered
            continue;
        }
        auto frames = std::int64_t((deviceNow - deviceSeconds) * currentRate);
        if (frames <= 0)
            continue;
        deviceSeconds += double(frames) / currentRate;
        timeline.advance(frames, currentRate);
        const std::int64_t skipped = std::min(frames, skip);
        skip -= skipped;
        frames -= skipped;
        handedSeconds += double(frames) / currentRate;
        const std::int64_t correction = timeline.correction(std::int64_t(readAt), currentRate);
        if (correction != 0)
            ++outcome.corrections;
        if (correction > 0) {
            handedSeconds += double(correction) / currentRate;
        } else {
            skip -= correction;
        }
        outcome.offsetMs = (handedSeconds - deviceSeconds / (1 + drift)) * 1000;
    }
    return outcome;
}

} // namespace

class TestCaptureTimeline : public QObject
{
    Q_OBJECT

private slots:
    void correction_keepsTheFramesOnTheClock_data()
    {
        QTest::addColumn<double>("drift");
        QTest::addColumn<double>("lostMs");
        QTest::addColumn<double>("stallMs");
        QTest::addColumn<int>("laterRate");
        QTest::addColumn<double>("wanderMs");
        QTest::addColumn<int>("corrections");
        QTest::addColumn<double>("lostAt");
        QTest::addColumn<double>("seconds"); // how long the capture runs
        QTest::newRow("in step, jittery reads") << 0.0 << 0.0 << 0.0 << 48000 << 0.0 << 0 << 5.0 << 60.0;
        QTest::newRow("a late read and its burst") << 0.0 << 0.0 << 300.0 << 48000 << 0.0 << 0 << 5.0 << 60.0;
        QTest::newRow("audio lost") << 0.0 << 500.0 << 0.0 << 48000 << 0.0 << 1 << 5.0 << 60.0;
        QTest::newRow("audio lost, then another rate") << 0.0 << 200.0 << 0.0 << 44100 << 0.0 << 1 << 5.0 << 60.0;
        QTest::newRow("a device clock 0.5 % fast") << 0.005 << 0.0 << 0.0 << 48000 << 0.0 << -1 << 5.0 << 60.0;
        QTest::newRow("a device clock 0.5 % slow") << -0.005 << 0.0 << 0.0 << 48000 << 0.0 << -1 << 5.0 << 60.0;
        // Measured on PipeWire 0.3.65: a monitor's least lag per window wandered over 170 ms.
        QTest::newRow("a delivery that wanders by 170 ms") << 0.0 << 0.0 << 0.0 << 48000 << 170.0 << 0 << 5.0 << 60.0;
        QTest::newRow("audio lost in a wandering delivery") << 0.0 << 500.0 << 0.0 << 48000 << 170.0 << 1 << 5.0 << 60.0;
        // Lost in the first window, put back at the end of the second: of two windows' spreads, the middle
        // is the one that lost audio, and a delivery's wander never excuses a second (seen on device switches
        // right after the start).
        QTest::newRow("1.2 s lost in the first window") << 0.0 << 1200.0 << 0.0 << 48000 << 0.0 << 1 << 1.0 << 5.5;
    }

    void correction_keepsTheFramesOnTheClock()
    {
        QFETCH(double, drift);
        QFETCH(double, lostMs);
        QFETCH(double, stallMs);
        QFETCH(int, laterRate);
        QFETCH(double, wanderMs);
        QFETCH(int, corrections);
        QFETCH(double, lostAt);
        QFETCH(double, seconds);
        const Outcome outcome = simulate(seconds, 48000, drift, lostMs, stallMs, laterRate, wanderMs, lostAt);
        qInfo("%.1f ms from the clock after %.0f s, %d corrections", outcome.offsetMs, seconds, outcome.corrections);
        // Within the tolerance, plus a read's jitter, the delivery's wander and what a drift adds up to in one
        // window.
        QVERIFY2(std::abs(outcome.offsetMs) < CaptureTimeline::tolerance / 1000.0 + wanderMs + 25,
                 qPrintable(QString::number(outcome.offsetMs)));
        if (corrections >= 0)
            QCOMPARE(outcome.corrections, corrections);
        else
            QVERIFY(outcome.corrections >= 2); // 300 ms over a minute, in steps
    }
};

QTEST_GUILESS_MAIN(TestCaptureTimeline)
#include "tst_capturetimeline.moc"
