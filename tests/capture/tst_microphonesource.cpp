#include "capture/PulseMicrophoneSource.h"
#include "support/CapturedAudio.h"
#include "support/PrivateSoundServer.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;
using State = PulseCapture::State;
using Kind = MicrophoneSource::Failure::Kind;

namespace {

enum class Setup { nothingListening, serverWithoutInputs, defaultInputIsAMonitor };

} // namespace

class TestMicrophoneSource : public QObject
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
                              QStringLiteral("Eu acho que podemos fechar o orçamento até sexta-feira."));
        QVERIFY(!m_speech.isEmpty());
    }

    void permission_isGrantedWithoutAsking()
    {
        PulseMicrophoneSource microphone;
        QCOMPARE(await(microphone.requestPermission()), std::optional<bool>(true));
    }

    void capture_givesTheDefaultInputInItsOwnFormatAtItsLevelAndLength_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("48000 Hz mono") << 48000 << 1;
        QTest::newRow("44100 Hz stereo") << 44100 << 2;
        QTest::newRow("16000 Hz mono") << 16000 << 1;
    }

    void capture_givesTheDefaultInputInItsOwnFormatAtItsLevelAndLength()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        PrivateSoundServer server;
        QVERIFY(server.start(PrivateSoundServer::standardLayout(rate, channels)));
        QVERIFY(server.keepAlive(QStringLiteral("micfeed"), rate, channels));
        ScopedPulseServer pointed(server.address());
        SoundLevel expected = measureSound(readMono(m_speech, rate), rate);

        CapturedAudio captured;
        PulseMicrophoneSource microphone;
        QElapsedTimer clock;
        clock.start();
        const auto started = await(microphone.start(captured.receiver()));
        QVERIFY(started && started->hasValue());
        qInfo("start took %lld ms", clock.elapsed());
        // The input's own format is what the server says it is: PulseAudio keeps the feed's, PipeWire's pulse
        // server gives its graph's rate.
        QString sources;
        QVERIFY(server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources));
        const QRegularExpression line(QStringLiteral("\\tvirtmic\\t.*\\t\\S+ (\\d+)ch (\\d+)Hz"));
        const QRegularExpressionMatch said = line.match(sources);
        QVERIFY2(said.hasMatch(), qPrintable(sources));
        const AudioFormat own{said.captured(2).toInt(), said.captured(1).toInt(), SampleType::float32, true};
        if (!PrivateSoundServer::onPipeWire())
            QCOMPARE(own, (AudioFormat{rate, channels, SampleType::float32, true}));
        QCOMPARE(started->value(), own);
        QCOMPARE(microphone.state(), State::capturing);

        auto player = play(m_speech, QStringLiteral("micfeed"), server.clientEnvironment());
        QTRY_VERIFY_WITH_TIMEOUT(player->state() == QProcess::NotRunning &&
                                     captured.secondsSinceFirstLoud() > expected.seconds + 0.3,
                                 30000);
        QCOMPARE(player->exitCode(), 0);
        QVERIFY(await(microphone.stop()));
        QCOMPARE(microphone.state(), State::idle);

        QCOMPARE(captured.formats(), std::vector<AudioFormat>{own});
        QVERIFY(captured.onOneThread());
        QCOMPARE(captured.threadNames(), std::vector<std::string>{"nuvra.mic-tap"});
        const SoundLevel heard = measureSound(captured.samples(), own.sampleRate);
        if (own.sampleRate != rate)
            expected = measureSound(readMono(m_speech, own.sampleRate), own.sampleRate);
        qInfo("level %.4f over %.3f s (file: %.4f over %.3f s)", heard.rms, heard.seconds, expected.rms,
              expected.seconds);
        QVERIFY2(std::abs(heard.rms / expected.rms - 1) < 0.1, qPrintable(QString::number(heard.rms)));
        QVERIFY2(std::abs(heard.seconds - expected.seconds) < 0.05, qPrintable(QString::number(heard.seconds)));

        // About 2048 frames a buffer, whatever the rate.
        auto arrivals = captured.arrivals();
        std::vector<std::int64_t> frames;
        for (const auto &a : arrivals)
            frames.push_back(a.frames);
        std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
        const auto median = frames[frames.size() / 2];
        qInfo("%zu buffers, median %lld frames", arrivals.size(), static_cast<long long>(median));
        QVERIFY2(median >= 1024 && median <= 4096, qPrintable(QString::number(median)));
    }

    void start_failsFastWithADescriptionWhenThereIsNoMicrophone_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("no sound server") << Setup::nothingListening << Kind::noServer << "servidor de som";
        QTest::newRow("server without inputs") << Setup::serverWithoutInputs << Kind::noInput << "nenhum microfone";
        QTest::newRow("default input is an output's monitor")
            << Setup::defaultInputIsAMonitor << Kind::noInput << "não é um microfone";
    }

    void start_failsFastWithADescriptionWhenThereIsNoMicrophone()
    {
        QFETCH(Setup, setup);
        QFETCH(Kind, kind);
        QFETCH(QString, says);
        QTemporaryDir dir(QStringLiteral("/tmp/nuvra-tst.XXXXXX"));
        PrivateSoundServer server;
        QString address;
        switch (setup) {
        case Setup::nothingListening:
            address = deadServerAddress(dir.path());
            break;
        case Setup::serverWithoutInputs:
            QVERIFY(server.start({}));
            address = server.address();
            if (PrivateSoundServer::onPipeWire()) {
                // Its session manager soon puts a dummy output where there is none, and that output's monitor
                // becomes the default input: no microphone either, said as such.
                QTRY_VERIFY_WITH_TIMEOUT(server.pactl({QStringLiteral("get-default-source")}, &says) &&
                                             says.endsWith(QLatin1String(".monitor")),
                                         5000);
                says = QStringLiteral("não é um microfone");
            }
            break;
        case Setup::defaultInputIsAMonitor:
            QVERIFY(server.start({QStringLiteral("load-module module-null-sink sink_name=speakers"),
                                  QStringLiteral("set-default-source speakers.monitor")}));
            address = server.address();
            // Judged once the server itself names the default: PipeWire applies it a moment later, and under
            // a loaded machine the start asked for the default before it had.
            {
                QString current;
                QTRY_VERIFY_WITH_TIMEOUT(server.pactl({QStringLiteral("get-default-source")}, &current) &&
                                             current.trimmed() == QLatin1String("speakers.monitor"),
                                         5000);
            }
            break;
        }
        ScopedPulseServer pointed(address);

        PulseMicrophoneSource microphone;
        QElapsedTimer clock;
        clock.start();
        const auto started = await(microphone.start([](const PcmBuffer &) {}), 10s);
        const auto took = clock.elapsed();
        QVERIFY(started && !started->hasValue());
        const MicrophoneSource::Failure failure = started->error();
        qInfo("failed in %lld ms: %s (%s)", took, qPrintable(failure.description), qPrintable(failure.detail));
        QCOMPARE(failure.kind, kind);
        QVERIFY2(failure.description.contains(says), qPrintable(failure.description));
        // Without waiting out the start's own 5 s bound, however loaded the machine.
        QVERIFY2(took < 4000, qPrintable(QString::number(took)));
        QCOMPARE(microphone.state(), State::failedStart);
        QVERIFY(await(microphone.stop()));
        QCOMPARE(microphone.state(), State::idle);
    }
};

QTEST_GUILESS_MAIN(TestMicrophoneSource)
#include "tst_microphonesource.moc"
