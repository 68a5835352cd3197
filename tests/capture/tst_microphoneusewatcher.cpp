#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseMicrophoneUseWatcher.h"
#include "common/Clock.h"
#include "support/PrivateSoundServer.h"
#include "support/TestAsync.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// What the watcher said, in order, as "taken X", "lasted X", "released X" or "released X (lasted)".
class Heard
{
public:
    explicit Heard(MicrophoneUseWatcher &watcher)
    {
        QObject::connect(&watcher, &MicrophoneUseWatcher::microphoneTaken, &m_context,
                         [this](const QString &program) { m_events << QStringLiteral("taken ") + program; });
        QObject::connect(&watcher, &MicrophoneUseWatcher::useLasted, &m_context,
                         [this](const QString &program) {
                             m_events << QStringLiteral("lasted ") + program;
                             m_lastedAfterMs = m_sinceTaken.elapsed();
                         });
        QObject::connect(&watcher, &MicrophoneUseWatcher::microphoneReleased, &m_context,
                         [this](const QString &program, bool lasted) {
                             m_events << QStringLiteral("released ") + program +
                                             (lasted ? QStringLiteral(" (lasted)") : QString());
                         });
        QObject::connect(&watcher, &MicrophoneUseWatcher::microphoneTaken, &m_context,
                         [this] { m_sinceTaken.start(); });
    }
    const QStringList &events() const { return m_events; }
    qint64 lastedAfterMs() const { return m_lastedAfterMs; }

private:
    QObject m_context;
    QStringList m_events;
    QElapsedTimer m_sinceTaken;
    qint64 m_lastedAfterMs = -1;
};

} // namespace

class TestMicrophoneUseWatcher : public QObject
{
    Q_OBJECT

    PrivateSoundServer m_server;
    std::unique_ptr<ScopedPulseServer> m_pointed;

    // A stand-in for a call program: parec recording source under the client name given (none: no option).
    std::unique_ptr<QProcess> record(const QString &source, const std::optional<QString> &name = std::nullopt)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_server.clientEnvironment());
        process->setStandardOutputFile(QProcess::nullDevice());
        endWithParent(*process);
        QStringList arguments{QStringLiteral("-d"), source, QStringLiteral("--raw")};
        if (name)
            arguments << QStringLiteral("--client-name=") + *name;
        process->start(QStringLiteral("parec"), arguments);
        return process;
    }

    // The indexes of the recording streams of clients (not the server's own, which have no client: "-").
    QStringList clientStreams() const
    {
        QString streams;
        m_server.pactl({"list", "short", "source-outputs"}, &streams);
        QStringList indexes;
        for (const QString &line : streams.split('\n'))
            if (line.count('\t') >= 3 && line.section('\t', 2, 2) != "-")
                indexes << line.section('\t', 0, 0);
        return indexes;
    }

    // The name of the source a recording stream records, as the server says it.
    QString sourceOf(const QString &stream) const
    {
        QString streams, sources;
        m_server.pactl({"list", "short", "source-outputs"}, &streams);
        m_server.pactl({"list", "short", "sources"}, &sources);
        QString index;
        for (const QString &line : streams.split('\n'))
            if (line.section('\t', 0, 0) == stream)
                index = line.section('\t', 1, 1);
        for (const QString &line : sources.split('\n'))
            if (!index.isEmpty() && line.section('\t', 0, 0) == index)
                return line.section('\t', 1, 1);
        return {};
    }

    static void end(QProcess &process)
    {
        process.kill();
        process.waitForFinished();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.start(PrivateSoundServer::standardLayout()));
        QVERIFY(m_server.keepAlive(QStringLiteral("micfeed"), 48000, 1));
        m_pointed = std::make_unique<ScopedPulseServer>(m_server.address());
    }

    void init() { Clock::setSpeedUp(5); }

    void use_lastingOneIsNamedAndCountsAfterTheThreshold_data()
    {
        QTest::addColumn<std::optional<QString>>("clientName");
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("runningBeforeWatching");
        QTest::newRow("its application name")
            << std::optional<QString>("Chamada Teste") << "Chamada Teste" << false;
        QTest::newRow("no name: the process binary") << std::optional<QString>("") << "pacat" << false;
        QTest::newRow("already running when watching starts")
            << std::optional<QString>("Chamada Teste") << "Chamada Teste" << true;
    }

    void use_lastingOneIsNamedAndCountsAfterTheThreshold()
    {
        QFETCH(std::optional<QString>, clientName);
        QFETCH(QString, program);
        QFETCH(bool, runningBeforeWatching);
        PulseMicrophoneUseWatcher watcher;
        Heard heard(watcher);
        std::unique_ptr<QProcess> call;
        if (runningBeforeWatching) {
            call = record(QStringLiteral("virtmic"), clientName);
            QTRY_VERIFY(!clientStreams().isEmpty());
        }
        watcher.start();
        QTRY_VERIFY(watcher.isWatching());
        if (!call)
            call = record(QStringLiteral("virtmic"), clientName);

        QTRY_COMPARE(heard.events(), (QStringList{"taken " + program}));
        QCOMPARE(watcher.programsUsing(), QStringList{program});
        QVERIFY(watcher.lastingUses().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(heard.events(), (QStringList{"taken " + program, "lasted " + program}),
                                  10000);
        QVERIFY2(heard.lastedAfterMs() >= Clock::scaled(MicrophoneUseWatcher::lastingUse).count() - 20,
                 qPrintable(QString::number(heard.lastedAfterMs())));
        QCOMPARE(watcher.lastingUses(), QStringList{program});

        end(*call);
        QTRY_COMPARE(heard.events().size(), 3);
        QCOMPARE(heard.events().last(), "released " + program + " (lasted)");
        QVERIFY(watcher.programsUsing().isEmpty());
        QVERIFY(watcher.lastingUses().isEmpty());
    }

    void use_shortProbeIsTakenAndReleasedWithoutCounting()
    {
        PulseMicrophoneUseWatcher watcher;
        Heard heard(watcher);
        watcher.start();
        QTRY_VERIFY(watcher.isWatching());
        auto probe = record(QStringLiteral("virtmic"), QStringLiteral("Navegador"));
        QTRY_COMPARE(heard.events(), QStringList{"taken Navegador"});
        end(*probe);
        QTRY_COMPARE(heard.events(), (QStringList{"taken Navegador", "released Navegador"}));
        // The threshold's timer went with the use.
        QTest::qWait(int(Clock::scaled(MicrophoneUseWatcher::lastingUse).count() * 3 / 2));
        QCOMPARE(heard.events(), (QStringList{"taken Navegador", "released Navegador"}));
    }

    void use_notCounted_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("recording the speakers' monitor") << "monitor";
        QTest::newRow("this program's own microphone") << "own";
        QTest::newRow("a stream moved from the microphone to a monitor") << "moved";
    }

    void use_notCounted()
    {
        QFETCH(QString, what);
        PulseMicrophoneUseWatcher watcher;
        Heard heard(watcher);
        watcher.start();
        QTRY_VERIFY(watcher.isWatching());

        std::unique_ptr<QProcess> other;
        PulseMicrophoneSource own;
        if (what == "monitor") {
            other = record(QStringLiteral("speakers.monitor"), QStringLiteral("Gravador"));
        } else if (what == "own") {
            const auto started = await(own.start([](const PcmBuffer &) {}));
            QVERIFY(started && started->hasValue());
        } else {
            other = record(QStringLiteral("virtmic"), QStringLiteral("Gravador"));
            QTRY_COMPARE(heard.events(), QStringList{"taken Gravador"});
            const QStringList streams = clientStreams();
            QCOMPARE(streams.size(), 1);
            // Asked again every 2 s until the server has made it: on a loaded machine PipeWire's session
            // manager, still placing the new stream, put it back on the default microphone.
            QElapsedTimer sinceAsked;
            const auto movedToTheMonitor = [&] {
                if (sourceOf(streams.first()) == QLatin1String("speakers.monitor"))
                    return true;
                if (!sinceAsked.isValid() || sinceAsked.elapsed() >= 2000) {
                    m_server.pactl({"move-source-output", streams.first(), "speakers.monitor"});
                    sinceAsked.start();
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(movedToTheMonitor(), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(heard.events(), (QStringList{"taken Gravador", "released Gravador"}),
                                      20000);
        }
        // The server tells its events in order: once a later program is heard of, the earlier stream was
        // seen.
        auto later = record(QStringLiteral("virtmic"), QStringLiteral("Depois"));
        QTRY_VERIFY(heard.events().contains("taken Depois"));
        const QStringList before =
            what == "moved" ? QStringList{"taken Gravador", "released Gravador"} : QStringList();
        QCOMPARE(heard.events(), before + QStringList{"taken Depois"});
        QCOMPARE(watcher.programsUsing(), QStringList{"Depois"});
        end(*later);
        if (other)
            end(*other);
        QVERIFY(await(own.stop()));
    }

    void stop_forgetsEveryUseWithoutAnnouncingIt()
    {
        PulseMicrophoneUseWatcher watcher;
        Heard heard(watcher);
        QSignalSpy watching(&watcher, &MicrophoneUseWatcher::watchingChanged);
        watcher.start();
        QTRY_VERIFY(watcher.isWatching());
        auto call = record(QStringLiteral("virtmic"), QStringLiteral("Chamada"));
        QTRY_COMPARE(heard.events(), QStringList{"taken Chamada"});
        watcher.stop();
        QVERIFY(!watcher.isWatching());
        QVERIFY(watcher.programsUsing().isEmpty());
        QCOMPARE(watching.size(), 2);
        end(*call);
        QTest::qWait(int(Clock::scaled(MicrophoneUseWatcher::lastingUse).count() * 3 / 2));
        QCOMPARE(heard.events(), QStringList{"taken Chamada"});

        // Watching again finds what runs then.
        auto again = record(QStringLiteral("virtmic"), QStringLiteral("Outra"));
        watcher.start();
        QTRY_COMPARE(heard.events(), (QStringList{"taken Chamada", "taken Outra"}));
        end(*again);
    }

    // A sound server that restarts (an update, a crash): watching stops with it and starts again once it is back,
    // and a call that takes the microphone then is heard of.
    void serverRestart_watchingResumesOnceItIsBack()
    {
        PrivateSoundServer server;
        QVERIFY(server.start(PrivateSoundServer::standardLayout()));
        ScopedPulseServer pointed(server.address());
        PulseMicrophoneUseWatcher watcher;
        Heard heard(watcher);
        watcher.start();
        QTRY_VERIFY(watcher.isWatching());
        server.kill();
        QTRY_VERIFY(!watcher.isWatching());
        QTest::qWait(1500);
        QVERIFY(server.restart());
        // Its pauses between tries grow to 5 s, and they are not the test's to shorten.
        QTRY_VERIFY_WITH_TIMEOUT(watcher.isWatching(), 15000);
        QProcess call;
        call.setProcessEnvironment(server.clientEnvironment());
        call.setStandardOutputFile(QProcess::nullDevice());
        endWithParent(call);
        call.start(QStringLiteral("parec"), {"-d", "virtmic", "--raw", "--client-name=Chamada"});
        QTRY_COMPARE(heard.events(), QStringList{"taken Chamada"});
        end(call);
    }

    void start_withoutASoundServerWatchesNothingAndDoesNotHang()
    {
        QTemporaryDir dir(QStringLiteral("/tmp/nuvra-tst.XXXXXX"));
        ScopedPulseServer nowhere(deadServerAddress(dir.path()));
        PulseMicrophoneUseWatcher watcher;
        QSignalSpy watching(&watcher, &MicrophoneUseWatcher::watchingChanged);
        watcher.start();
        QTest::qWait(200);
        QVERIFY(!watcher.isWatching());
        QCOMPARE(watching.size(), 0);
        watcher.stop();
    }
};

QTEST_GUILESS_MAIN(TestMicrophoneUseWatcher)
#include "tst_microphoneusewatcher.moc"
