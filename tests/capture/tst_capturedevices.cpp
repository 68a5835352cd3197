#include "capture/CaptureTimeline.h"
#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "support/CapturedAudio.h"
#include "support/PrivateSoundServer.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>
#include <memory>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;
using State = PulseCapture::State;

namespace {

enum class Source { system, microphone };
enum class Change { defaultSwitched, defaultRemoved };

// Either source behind one face, so that what both must do is one table.
class AnySource
{
public:
    explicit AnySource(Source source)
    {
        if (source == Source::system)
            m_system = std::make_unique<PulseSystemAudio>();
        else
            m_microphone = std::make_unique<PulseMicrophoneSource>();
    }

    QCoro::Task<bool> start(std::function<void(const PcmBuffer &)> onBuffer)
    {
        if (m_system)
            co_return (co_await m_system->start(std::move(onBuffer))).hasValue();
        co_return (co_await m_microphone->start(std::move(onBuffer))).hasValue();
    }
    QCoro::Task<> stop() { return m_system ? m_system->stop() : m_microphone->stop(); }
    State state() const { return m_system ? m_system->state() : m_microphone->state(); }

private:
    std::unique_ptr<PulseSystemAudio> m_system;
    std::unique_ptr<PulseMicrophoneSource> m_microphone;
};

// Names on a private server: where a source's sound is played, and a second device of the same kind.
struct Devices
{
    QString playInto;     // the sink whose sound reaches the source
    QString defaultName;  // what set-default-sink/-source takes
    QString defaultVerb;
};

Devices standardDevices(Source source)
{
    if (source == Source::system)
        return {QStringLiteral("speakers"), QStringLiteral("speakers"), QStringLiteral("set-default-sink")};
    return {QStringLiteral("micfeed"), QStringLiteral("virtmic"), QStringLiteral("set-default-source")};
}

// Loads a second output (or microphone) on the server; gives its names and the module that makes the device.
std::optional<std::pair<Devices, QString>> addHeadset(PrivateSoundServer &server, Source source)
{
    QString module;
    if (source == Source::system) {
        if (!server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                           QStringLiteral("sink_name=headset"), QStringLiteral("rate=48000"),
                           QStringLiteral("channels=2")},
                          &module) ||
            !server.keepAlive(QStringLiteral("headset"), 48000, 2))
            return std::nullopt;
        return std::pair{Devices{QStringLiteral("headset"), QStringLiteral("headset"),
                                 QStringLiteral("set-default-sink")},
                         module};
    }
    if (!server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                       QStringLiteral("sink_name=headsetfeed"), QStringLiteral("rate=48000"),
                       QStringLiteral("channels=1")}) ||
        !server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                       QStringLiteral("master=headsetfeed.monitor"), QStringLiteral("source_name=headsetmic"),
                       QStringLiteral("master_channel_map=mono"), QStringLiteral("channel_map=mono")},
                      &module) ||
        !server.keepAlive(QStringLiteral("headsetfeed"), 48000, 1) ||
        !waitUntil([&] { return server.sources().contains(QLatin1String("headsetmic")); }))
        return std::nullopt;
    return std::pair{Devices{QStringLiteral("headsetfeed"), QStringLiteral("headsetmic"),
                             QStringLiteral("set-default-source")},
                     module};
}

// Makes the device the server's default, and returns once the server names it.
bool makeDefault(PrivateSoundServer &server, const Devices &devices)
{
    return devices.defaultVerb == QLatin1String("set-default-sink")
               ? server.setDefaultSink(devices.defaultName)
               : server.setDefaultSource(devices.defaultName);
}

// How far a capture's frames are from the wall clock (positive: ahead): how much less a buffer's arrival lags
// behind the audio delivered up to it at the end of the capture than at its start. Buffers arrive in batches,
// so each end takes the least lag of its last (or first) second: the arrival closest to the device.
double wallClockOffsetMs(const CapturedAudio &captured, int rate)
{
    const auto arrivals = captured.arrivals();
    if (arrivals.empty())
        return 0;
    constexpr double stretchMs = 1000;
    const double firstMs = double(arrivals.front().atMs);
    const double lastMs = double(arrivals.back().atMs);
    double audioMs = 0;
    double leastAtStart = std::numeric_limits<double>::infinity();
    double leastAtEnd = std::numeric_limits<double>::infinity();
    for (const auto &a : arrivals) {
        audioMs += double(a.frames) * 1000 / rate;
        const double lag = double(a.atMs) - audioMs;
        if (double(a.atMs) <= firstMs + stretchMs)
            leastAtStart = std::min(leastAtStart, lag);
        if (double(a.atMs) >= lastMs - stretchMs)
            leastAtEnd = std::min(leastAtEnd, lag);
    }
    return leastAtStart - leastAtEnd;
}

// Whether the capture has handed audio on for the last spanMs without a pause longer than its delivery's own
// (PipeWire's monitors wander by up to 200 ms): a device that stalled has come back.
bool deliveringFor(const CapturedAudio &captured, qint64 spanMs)
{
    constexpr qint64 longestPauseMs = 400;
    const auto arrivals = captured.arrivals();
    qint64 later = captured.elapsedMs();
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
        if (later - it->atMs > longestPauseMs)
            return false;
        if (it->atMs <= captured.elapsedMs() - spanMs)
            return true;
        later = it->atMs;
    }
    return false;
}

// Whether the capture has delivered from its last device, the last stream it began, for spanMs without a
// pause longer than its delivery's own.
bool deliveringFromItsLastDeviceFor(const CapturedAudio &captured, qint64 spanMs)
{
    const auto arrivals = captured.arrivals();
    const auto lastStart =
        std::find_if(arrivals.rbegin(), arrivals.rend(), [](const auto &a) { return a.startsStream; });
    return lastStart != arrivals.rend() && captured.elapsedMs() - lastStart->atMs >= spanMs &&
           deliveringFor(captured, spanMs);
}

enum class Interruption { deviceSwitch, suspended };

} // namespace

class TestCaptureDevices : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/nuvra-tst.XXXXXX")};
    QString m_tone;

    static bool startStandardServer(PrivateSoundServer &server)
    {
        return server.start(PrivateSoundServer::standardLayout()) &&
               server.keepAlive(QStringLiteral("speakers"), 48000, 2) &&
               server.keepAlive(QStringLiteral("micfeed"), 48000, 1);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_tone = makeTone(m_dir.path(), QStringLiteral("tone"), 30, 0.5);
        QVERIFY(!m_tone.isEmpty());
    }

    void capture_followsTheDefaultDeviceWithoutStopping_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addColumn<Change>("change");
        QTest::newRow("system audio, other speakers picked") << Source::system << Change::defaultSwitched;
        QTest::newRow("system audio, headset gone") << Source::system << Change::defaultRemoved;
        QTest::newRow("microphone, other one picked") << Source::microphone << Change::defaultSwitched;
        QTest::newRow("microphone, headset gone") << Source::microphone << Change::defaultRemoved;
    }

    void capture_followsTheDefaultDeviceWithoutStopping()
    {
        QFETCH(Source, source);
        QFETCH(Change, change);
        PrivateSoundServer server;
        QVERIFY(startStandardServer(server));
        ScopedPulseServer pointed(server.address());
        const Devices standard = standardDevices(source);
        const auto headset = addHeadset(server, source);
        QVERIFY(headset);
        const auto &[other, module] = *headset;

        // Switched: capture starts on the standard device and the tone plays on the headset that gets picked.
        // Removed: capture starts on the headset, the tone plays on the standard device it falls back to.
        if (change == Change::defaultRemoved)
            QVERIFY(makeDefault(server, other));
        CapturedAudio captured;
        AnySource capture(source);
        QVERIFY(await(capture.start(captured.receiver())).value_or(false));
        QTRY_VERIFY(captured.bufferCount() > 5);
        auto tone = play(m_tone, change == Change::defaultSwitched ? other.playInto : standard.playInto,
                         server.clientEnvironment());
        QVERIFY(tone->waitForStarted());

        const qint64 changedAt = captured.elapsedMs();
        if (change == Change::defaultSwitched)
            QVERIFY(server.pactl({other.defaultVerb, other.defaultName}));
        else
            QVERIFY(server.pactl({QStringLiteral("unload-module"), module}));
        // The server's own answer first: PipeWire's session manager applies a new default in its own time, and
        // that time is not the capture's.
        const QString getVerb = other.defaultVerb == QLatin1String("set-default-sink")
                                    ? QStringLiteral("get-default-sink")
                                    : QStringLiteral("get-default-source");
        const QString expected = change == Change::defaultSwitched ? other.defaultName : standard.defaultName;
        const auto serverDefault = [&] {
            QString name;
            server.pactl({getVerb}, &name);
            return name.trimmed();
        };
        QTRY_COMPARE_WITH_TIMEOUT(serverDefault(), expected, 10000);
        qInfo("the server names the new default %lld ms after the change", captured.elapsedMs() - changedAt);
        if (change == Change::defaultRemoved) {
            const auto listed = [&] {
                return (source == Source::system ? server.sinks() : server.sources())
                    .contains(other.defaultName);
            };
            QTRY_VERIFY_WITH_TIMEOUT(!listed(), 10000);
        }
        // How soon is not what this judges: a loaded machine may take seconds.
        QTRY_VERIFY_WITH_TIMEOUT(captured.loudSince(changedAt), 10000);
        // The first buffer of each device says so, for consumers that depend on its latency.
        std::vector<qint64> starts;
        for (const auto &a : captured.arrivals()) {
            if (a.startsStream)
                starts.push_back(a.atMs);
        }
        QCOMPARE(starts.size(), std::size_t(2));
        QCOMPARE(starts.front(), captured.arrivals().front().atMs);
        QVERIFY(starts.back() >= changedAt);
        for (const auto &a : captured.arrivals()) {
            if (a.atMs >= changedAt && a.rms > 0.05) {
                QVERIFY(a.atMs >= starts.back());
                qInfo("loud buffers from the new device %lld ms after the change", a.atMs - changedAt);
                break;
            }
        }
        QCOMPARE(capture.state(), State::capturing);
        QVERIFY(captured.onOneThread());
        QVERIFY(await(capture.stop()));
        tone->kill();
        tone->waitForFinished();
    }

    void capture_bothSourcesStayOnTheWallClock_data()
    {
        QTest::addColumn<Interruption>("interruption");
        QTest::newRow("default devices switched") << Interruption::deviceSwitch;
        QTest::newRow("devices suspended for a second") << Interruption::suspended;
    }

    void capture_bothSourcesStayOnTheWallClock()
    {
        QFETCH(Interruption, interruption);
        // Both captures keep to the wall clock, give or take what their delivery wanders, through three
        // default-device switches 300 ms apart or a second with their devices suspended, and deliver again
        // without stalls: the timeline fills what never came with silence and leaves out the audio a new
        // monitor hands over from before it opened, and what a server hands over only a little at a time
        // (PipeWire's pulse server; PulseAudio on a busy machine after quick switches) is read as it comes,
        // not ever later.
        PrivateSoundServer server;
        QVERIFY(startStandardServer(server));
        ScopedPulseServer pointed(server.address());
        const auto otherOutput = addHeadset(server, Source::system);
        const auto otherMicrophone = addHeadset(server, Source::microphone);
        QVERIFY(otherOutput && otherMicrophone);

        CapturedAudio fromMicrophone, fromSystem;
        PulseMicrophoneSource microphone;
        PulseSystemAudio system;
        const auto micStarted = await(microphone.start(fromMicrophone.receiver()));
        QVERIFY(micStarted && micStarted->hasValue());
        const auto systemStarted = await(system.start(fromSystem.receiver()));
        QVERIFY(systemStarted && systemStarted->hasValue());
        // Past the window that sets what "in step" means, without a stall (a loaded machine's can go on for a
        // while).
        const int windowMs = int(CaptureTimeline::window / 1000);
        QTRY_VERIFY_WITH_TIMEOUT(deliveringFor(fromSystem, windowMs + 500) &&
                                     deliveringFor(fromMicrophone, windowMs + 500),
                                 60000);

        if (interruption == Interruption::deviceSwitch) {
            const auto serverDefault = [&](const char *verb) {
                QString name;
                server.pactl({verb}, &name);
                return name.trimmed();
            };
            for (int i = 0; i < 3; ++i) {
                const bool toHeadset = i % 2 == 0;
                const QString sink = toHeadset ? "headset" : "speakers";
                const QString source = toHeadset ? "headsetmic" : "virtmic";
                QElapsedTimer sinceSwitch;
                sinceSwitch.start();
                QVERIFY(server.pactl({"set-default-sink", sink}));
                QVERIFY(server.pactl({"set-default-source", source}));
                // Each switch is one the server made (PipeWire's session manager applies a default in its own
                // time, and a switch it has not made yet would just be replaced by the next).
                QTRY_COMPARE_WITH_TIMEOUT(serverDefault("get-default-sink"), sink, 10000);
                QTRY_COMPARE_WITH_TIMEOUT(serverDefault("get-default-source"), source, 10000);
                // The pace of the switches, not a wait for a result.
                QTest::qWait(int(std::max<qint64>(0, 300 - sinceSwitch.elapsed())));
            }
        } else {
            QVERIFY(server.pactl({"suspend-sink", "speakers", "1"}));
            QVERIFY(server.pactl({"suspend-source", "virtmic", "1"}));
            QTest::qWait(1000);
            QVERIFY(server.pactl({"suspend-sink", "speakers", "0"}));
            QVERIFY(server.pactl({"suspend-source", "virtmic", "0"}));
        }
        // A stray is put back once it has held for a whole window, which the window under way when it came
        // may not show, and the end is measured over the last second: judged once both captures have
        // delivered from their last device, without a stall, for three windows. A loaded machine's own pauses
        // can put that off for more than half a minute (35.7 s beside a heavy job, on PipeWire).
        const qint64 judgedAfterMs = 3 * windowMs;
        QTRY_VERIFY_WITH_TIMEOUT(deliveringFromItsLastDeviceFor(fromSystem, judgedAfterMs) &&
                                     deliveringFromItsLastDeviceFor(fromMicrophone, judgedAfterMs),
                                 120000);
        QVERIFY(await(microphone.stop()));
        QVERIFY(await(system.stop()));

        const double micOffset = wallClockOffsetMs(fromMicrophone, micStarted->value().sampleRate);
        const double systemOffset = wallClockOffsetMs(fromSystem, 48000);
        qInfo("offset from the wall clock: microphone %.0f ms, system audio %.0f ms", micOffset,
              systemOffset);
        // PipeWire's monitors wander by up to 200 ms of themselves, and the timeline lets that much be.
        const double bound = PrivateSoundServer::onPipeWire() ? CaptureTimeline::longestWander / 1000.0 : 150;
        QVERIFY2(std::abs(micOffset) < bound, qPrintable(QString::number(micOffset)));
        QVERIFY2(std::abs(systemOffset) < bound, qPrintable(QString::number(systemOffset)));
    }

    void capture_endsWithoutHarmWhenTheServerDies_data()
    {
        QTest::addColumn<Source>("source");
        QTest::newRow("system audio") << Source::system;
        QTest::newRow("microphone") << Source::microphone;
    }

    void capture_endsWithoutHarmWhenTheServerDies()
    {
        QFETCH(Source, source);
        PrivateSoundServer server;
        QVERIFY(startStandardServer(server));
        ScopedPulseServer pointed(server.address());
        CapturedAudio captured;
        AnySource capture(source);
        QVERIFY(await(capture.start(captured.receiver())).value_or(false));
        QTRY_VERIFY(captured.bufferCount() > 5);

        server.kill();
        QVERIFY(await(capture.stop(), 5s));
        QCOMPARE(capture.state(), State::idle);
        const int heard = captured.bufferCount();
        // The server is gone: a new start fails instead of hanging.
        QCOMPARE(await(capture.start(captured.receiver()), 5s), std::optional<bool>(false));
        QCOMPARE(captured.bufferCount(), heard);
        QVERIFY(await(capture.stop()));
    }

    void capture_bothSourcesAtOnceHearOnlyTheirOwnSound()
    {
        NUVRA_REQUIRE_SOUND_SERVER();
        const QString others = makeSpeech(m_dir.path(), QStringLiteral("others"),
                                          QStringLiteral("Certo, então o relatório fica para a próxima semana e "
                                                         "a apresentação para o cliente na quinta."));
        const QString mine = makeSpeech(m_dir.path(), QStringLiteral("mine"), QStringLiteral("Combinado."));
        QVERIFY(!others.isEmpty() && !mine.isEmpty());

        CapturedAudio fromMicrophone;
        CapturedAudio fromSystem;
        PulseMicrophoneSource microphone;
        PulseSystemAudio system;
        const auto micStarted = await(microphone.start(fromMicrophone.receiver()));
        QVERIFY(micStarted && micStarted->hasValue());
        const auto systemStarted = await(system.start(fromSystem.receiver()));
        QVERIFY(systemStarted && systemStarted->hasValue());

        const int micRate = micStarted->value().sampleRate;
        const SoundLevel expectedOthers = measureSound(readMono(others, 48000), 48000);
        const SoundLevel expectedMine = measureSound(readMono(mine, micRate), micRate);
        auto playingOthers = play(others);
        auto playingMine = play(mine, QStringLiteral("micfeed"));
        QTRY_VERIFY_WITH_TIMEOUT(playingOthers->state() == QProcess::NotRunning &&
                                     playingMine->state() == QProcess::NotRunning &&
                                     fromSystem.secondsSinceFirstLoud() > expectedOthers.seconds + 0.3 &&
                                     fromMicrophone.secondsSinceFirstLoud() > expectedMine.seconds + 0.3,
                                 30000);
        QVERIFY(await(microphone.stop()));
        QVERIFY(await(system.stop()));

        const SoundLevel heardOthers = measureSound(fromSystem.samples(), 48000);
        const SoundLevel heardMine = measureSound(fromMicrophone.samples(), micRate);
        qInfo("system %.3f s (file %.3f s), microphone %.3f s (file %.3f s)", heardOthers.seconds,
              expectedOthers.seconds, heardMine.seconds, expectedMine.seconds);
        QVERIFY2(std::abs(heardOthers.seconds - expectedOthers.seconds) < 0.05,
                 qPrintable(QString::number(heardOthers.seconds)));
        QVERIFY2(std::abs(heardMine.seconds - expectedMine.seconds) < 0.05,
                 qPrintable(QString::number(heardMine.seconds)));
        QVERIFY2(std::abs(heardOthers.rms / expectedOthers.rms - 1) < 0.1, qPrintable(QString::number(heardOthers.rms)));
        QVERIFY2(std::abs(heardMine.rms / expectedMine.rms - 1) < 0.1, qPrintable(QString::number(heardMine.rms)));
        QCOMPARE(fromSystem.formats(), (std::vector<AudioFormat>{{48000, 1, SampleType::float32, true}}));
        QCOMPARE(fromMicrophone.formats(), std::vector<AudioFormat>{micStarted->value()});
        QVERIFY(fromSystem.threadNames() != fromMicrophone.threadNames());
    }
};

QTEST_GUILESS_MAIN(TestCaptureDevices)
#include "tst_capturedevices.moc"
