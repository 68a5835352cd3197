#include "capture/PulseSystemAudio.h"
#include "support/CapturedAudio.h"
#include "support/PrivateSoundServer.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;
using State = PulseCapture::State;
using Kind = SystemAudio::Failure::Kind;

namespace {

enum class Setup { nothingListening, noSocket, serverWithoutOutputs, outputsUnloaded, serverFrozen };

const AudioFormat mono48k{48000, 1, SampleType::float32, true};

} // namespace

class TestSystemAudio : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/nuvra-tst.XXXXXX")};
    QString m_speech;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_speech = makeSpeech(m_dir.path(), QStringLiteral("speech"),
                              QStringLiteral("Bom dia a todos. Vamos começar a reunião de planejamento da semana."));
        QVERIFY(!m_speech.isEmpty());
    }

    void capture_givesTheComputersOutputAsMono48kFloatAtItsLevelAndLength()
    {
        NUVRA_REQUIRE_SOUND_SERVER();
        const SoundLevel expected = measureSound(readMono(m_speech, 48000), 48000);
        QVERIFY(expected.seconds > 1);

        CapturedAudio captured;
        PulseSystemAudio system;
        QElapsedTimer clock;
        clock.start();
        const auto started = await(system.start(captured.receiver()));
        QVERIFY(started && started->hasValue());
        qInfo("start took %lld ms", clock.elapsed());
        QCOMPARE(system.state(), State::capturing);

        auto player = play(m_speech);
        // Done when as much audio as the speech lasts, and a bit more, has come in since it began.
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning &&
                                     captured.secondsSinceFirstLoud() > expected.seconds + 0.3,
                                 30000);
        QCOMPARE(player->exitCode(), 0);
        QVERIFY(await(system.stop()));
        QCOMPARE(system.state(), State::idle);

        QCOMPARE(captured.formats(), std::vector<AudioFormat>{mono48k});
        QVERIFY(captured.onOneThread());
        QCOMPARE(captured.threadNames(), std::vector<std::string>{"nuvra.system-au"});

        const SoundLevel heard = measureSound(captured.samples(), 48000);
        qInfo("level %.4f over %.3f s (file: %.4f over %.3f s)", heard.rms, heard.seconds, expected.rms,
              expected.seconds);
        QVERIFY2(std::abs(heard.rms / expected.rms - 1) < 0.1, qPrintable(QString::number(heard.rms)));
        QVERIFY2(std::abs(heard.seconds - expected.seconds) < 0.05, qPrintable(QString::number(heard.seconds)));

        // Buffers of about 2048 frames (43 ms), not the server's default 2-second bursts.
        auto arrivals = captured.arrivals();
        std::vector<std::int64_t> frames;
        for (const auto &a : arrivals)
            frames.push_back(a.frames);
        std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
        const auto median = frames[frames.size() / 2];
        qInfo("%zu buffers, median %lld frames, %.1f ms apart on average", arrivals.size(),
              static_cast<long long>(median),
              double(arrivals.back().atMs - arrivals.front().atMs) / double(arrivals.size() - 1));
        QVERIFY2(median >= 1024 && median <= 4096, qPrintable(QString::number(median)));

        // Each buffer says when it was captured, one after the other as the audio runs, however late or in
        // whatever batches (200 ms) it was read. The server's timing wanders by a few milliseconds, more under
        // load. The computer's sound counts as captured when the output plays it, up to the output's latency
        // (12.5 ms configured here) after the monitor hands it on: a short last buffer can be dated after its
        // arrival (seen: 14.6 ms).
        constexpr auto playedAfterArrival = std::chrono::milliseconds(30);
        double audioMs = 0, least = 1e300, greatest = -1e300;
        for (const auto &a : arrivals) {
            QVERIFY(a.captured);
            QVERIFY2(*a.captured < a.arrived + playedAfterArrival,
                     qPrintable(QString::number(
                         std::chrono::duration<double, std::milli>(*a.captured - a.arrived).count())));
            const double atMs =
                std::chrono::duration<double, std::milli>(*a.captured - *arrivals.front().captured).count();
            least = std::min(least, atMs - audioMs);
            greatest = std::max(greatest, atMs - audioMs);
            audioMs += double(a.frames) * 1000 / 48000;
        }
        qInfo("capture times stray %.1f ms from the audio's own count", greatest - least);
        QVERIFY2(greatest - least < 40, qPrintable(QString::number(greatest - least)));
    }

    void start_failsFastWithADescriptionWhenNothingCanBeCaptured_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("withinMs");
        // Failing fast is failing without waiting out the start's own 5 s bound, however loaded the machine.
        QTest::newRow("socket with nobody listening") << Setup::nothingListening << Kind::noServer << 4000;
        QTest::newRow("no socket at all") << Setup::noSocket << Kind::noServer << 4000;
        QTest::newRow("server without outputs") << Setup::serverWithoutOutputs << Kind::noDisplay << 4000;
        QTest::newRow("outputs unloaded while running") << Setup::outputsUnloaded << Kind::noDisplay << 4000;
        // A hung server: the start gives up after its own bound instead of waiting forever.
        QTest::newRow("server that does not answer") << Setup::serverFrozen << Kind::noServer << 8000;
    }

    void start_failsFastWithADescriptionWhenNothingCanBeCaptured()
    {
        QFETCH(Setup, setup);
        QFETCH(Kind, kind);
        QFETCH(int, withinMs);
        QTemporaryDir dir(QStringLiteral("/tmp/nuvra-tst.XXXXXX"));
        if (PrivateSoundServer::onPipeWire() && kind == Kind::noDisplay)
            QSKIP("PipeWire's session manager puts a dummy output (auto_null) where there is none: an output can "
                  "always be recorded there");
        PrivateSoundServer server;
        QString address;
        switch (setup) {
        case Setup::nothingListening:
            address = deadServerAddress(dir.path());
            break;
        case Setup::noSocket:
            address = QStringLiteral("unix:%1/missing").arg(dir.path());
            break;
        case Setup::serverWithoutOutputs:
            QVERIFY(server.start({}));
            address = server.address();
            break;
        case Setup::outputsUnloaded:
            QVERIFY(server.start(PrivateSoundServer::standardLayout()));
            QVERIFY(server.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")}));
            QTRY_VERIFY_WITH_TIMEOUT(!server.sinks().contains(QLatin1String("speakers")) &&
                                         !server.sinks().contains(QLatin1String("micfeed")),
                                     10000);
            address = server.address();
            break;
        case Setup::serverFrozen:
            QVERIFY(server.start(PrivateSoundServer::standardLayout()));
            server.freeze();
            address = server.address();
            break;
        }
        ScopedPulseServer pointed(address);

        bool called = false;
        PulseSystemAudio system;
        QElapsedTimer clock;
        clock.start();
        const auto started = await(system.start([&](const PcmBuffer &) { called = true; }), 10s);
        const auto took = clock.elapsed();
        QVERIFY(started.has_value());
        QVERIFY(!started->hasValue());
        const SystemAudio::Failure failure = started->error();
        qInfo("failed in %lld ms: %s (%s)", took, qPrintable(failure.description), qPrintable(failure.detail));
        QCOMPARE(failure.kind, kind);
        QVERIFY(!failure.description.isEmpty());
        if (kind == Kind::noDisplay)
            QCOMPARE(failure.description, QStringLiteral("Não encontrei a saída de som do computador para gravar."));
        QVERIFY2(took < withinMs, qPrintable(QString::number(took)));
        // A failed start keeps the callback but has no stream; stop brings it back to idle.
        QCOMPARE(system.state(), State::failedStart);
        QVERIFY(await(system.stop()));
        QCOMPARE(system.state(), State::idle);
        QVERIFY(!called);
    }

    void stop_withoutARunningStreamReturnsAtOnce_data()
    {
        QTest::addColumn<bool>("afterFailedStart");
        QTest::newRow("never started") << false;
        QTest::newRow("after a failed start") << true;
    }

    void stop_withoutARunningStreamReturnsAtOnce()
    {
        QFETCH(bool, afterFailedStart);
        QTemporaryDir dir(QStringLiteral("/tmp/nuvra-tst.XXXXXX"));
        ScopedPulseServer pointed(deadServerAddress(dir.path()));
        PulseSystemAudio system;
        if (afterFailedStart) {
            const auto started = await(system.start([](const PcmBuffer &) {}));
            QVERIFY(started && !started->hasValue());
        }
        auto stopping = system.stop();
        // Completed without the event loop turning: nothing was waited for.
        QVERIFY(stopping.isReady());
        QCOMPARE(system.state(), State::idle);
    }

    void start_afterStopCapturesAgainAndTheFirstConsumerHearsNoMore()
    {
        NUVRA_REQUIRE_SOUND_SERVER();
        CapturedAudio first;
        CapturedAudio second;
        PulseSystemAudio system;
        auto started = await(system.start(first.receiver()));
        QVERIFY(started && started->hasValue());
        QTRY_VERIFY(first.bufferCount() > 3);
        QVERIFY(await(system.stop()));
        const int heardByFirst = first.bufferCount();

        started = await(system.start(second.receiver()));
        QVERIFY(started && started->hasValue());
        QCOMPARE(system.state(), State::capturing);
        QTRY_VERIFY(second.bufferCount() > 3);
        QVERIFY(await(system.stop()));
        QCOMPARE(first.bufferCount(), heardByFirst);
        QCOMPARE(second.threadNames(), first.threadNames());
    }

    void stop_whileStartingEndsTheStartWithNothingRunning()
    {
        NUVRA_REQUIRE_SOUND_SERVER();
        CapturedAudio captured;
        PulseSystemAudio system;
        auto starting = system.start(captured.receiver());
        QCOMPARE(system.state(), State::starting);
        QVERIFY(await(system.stop()));
        const auto started = await(std::move(starting));
        QVERIFY(started && !started->hasValue());
        QCOMPARE(started->error().kind, Kind::stopped);
        QCOMPARE(system.state(), State::idle);
    }
};

QTEST_GUILESS_MAIN(TestSystemAudio)
#include "tst_systemaudio.moc"
