#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "echo/EchoCanceller.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/EchoRig.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/PrivateSoundServer.h"
#include "support/ServiceFixture.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

using namespace nuvra;
using namespace nuvra::test;

namespace {

// Plays a sound file into a sink over and over, starting again each time the player ends (also when the server
// is gone and it fails at once), until it is destroyed.
class PlayerLoop
{
public:
    PlayerLoop(QString sink, QString file, QProcessEnvironment env)
    {
        m_player.setProcessEnvironment(std::move(env));
        m_player.setProgram(QStringLiteral("paplay"));
        m_player.setArguments({QStringLiteral("-d"), std::move(sink), std::move(file)});
        m_player.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        endWithParent(m_player);
        QObject::connect(&m_player, &QProcess::finished, &m_player, [this] {
            if (!m_stopping)
                QTimer::singleShot(100, &m_player, [this] { m_player.start(); });
        });
        m_player.start();
    }
    ~PlayerLoop()
    {
        m_stopping = true;
        m_player.kill();
        m_player.waitForFinished();
    }

private:
    QProcess m_player;
    bool m_stopping = false;
};

// One source's audio as the service received it: every chunk decoded and put at its start, in RMS per
// half-second.
std::vector<double> receivedHalfSeconds(const LoopbackService &service, const std::string &source,
                                        const QString &scratch)
{
    constexpr int rate = 16000;
    std::vector<float> timeline;
    int n = 0;
    for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
        const auto parts = parseFormData(upload);
        if (!parts || parts->at("source").data != source)
            continue;
        const QString path = QDir(scratch).filePath(QStringLiteral("chunk%1.m4a").arg(n++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(QByteArray::fromStdString(parts->at("audio").data));
        file.close();
        const std::vector<float> samples = decodeMono(path, rate);
        const auto start = std::size_t(std::stoll(parts->at("startMs").data) * rate / 1000);
        if (timeline.size() < start + samples.size())
            timeline.resize(start + samples.size());
        std::copy(samples.begin(), samples.end(), timeline.begin() + std::ptrdiff_t(start));
    }
    std::vector<double> windows;
    for (std::size_t at = 0; at + rate / 2 <= timeline.size(); at += rate / 2) {
        double sum = 0;
        for (std::size_t i = at; i < at + rate / 2; ++i)
            sum += double(timeline[i]) * timeline[i];
        windows.push_back(std::sqrt(sum / (rate / 2)));
    }
    return windows;
}

} // namespace

// The whole server-mode road on real parts: the private sound server's virtual microphone and speakers, real
// capture, real chunk files, real uploads to the loopback service.
class TestRecorderSound : public QObject
{
    Q_OBJECT

    // The service of one meeting, "m1", that is recording and has heard something.
    static void scriptMeeting(LoopbackService &service)
    {
        service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        service.script("GET", "/api/meetings/m1/transcript",
                       {ScriptedReply::json(
                           200, R"({"status":"recording","segments":[{"start":0,"end":1,"text":"oi"}]})")});
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the private sound server of scripts/with-sound-server");
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // The echo canceller's switch is read from the settings: the tests' own, not the user's.
        QStandardPaths::setTestModeEnabled(true);
    }

    void speechIntoBothSources_endsWithChunksOfBothAtTheService()
    {
        LoopbackService service;
        scriptMeeting(service);
        const auto store = secretServiceStore();
        APIClient client(service.baseUrl(), *store);
        QTemporaryDir chunks, sounds;
        MeetingRecorder recorder(client, std::make_unique<PulseMicrophoneSource>(),
                                 std::make_unique<PulseSystemAudio>(), {}, chunks.path());

        QVERIFY(await(recorder.start("Teste de som")));
        QVERIFY2(recorder.running(), qPrintable(recorder.error().value_or("no error")));
        QVERIFY2(recorder.systemAudioOn(), qPrintable(recorder.notice().value_or("")));

        const QString you = makeSpeech(sounds.path(), "voce", "Bom dia, eu sou a voz do microfone.");
        const QString them =
            makeSpeech(sounds.path(), "eles", "E nós somos as pessoas do outro lado da chamada.");
        QVERIFY(!you.isEmpty() && !them.isEmpty());
        QProcess mic, speakers;
        mic.start("paplay", {"-d", "micfeed", you});
        speakers.start("paplay", {them});
        QVERIFY(mic.waitForFinished(20000) && mic.exitCode() == 0);
        QVERIFY(speakers.waitForFinished(20000) && speakers.exitCode() == 0);

        QVERIFY(await(recorder.finish()));

        std::set<std::string> sources;
        for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto parts = parseFormData(upload);
            QVERIFY(parts);
            sources.insert(parts->at("source").data);
            QVERIFY(parts->at("audio").data.size() > 1000);
        }
        QCOMPARE(sources, (std::set<std::string>{"mic", "tab"}));
        QCOMPARE(recorder.finishedTitle(), std::optional<QString>("Teste de som"));
        QCOMPARE(QDir(chunks.path()).entryList(QDir::Files), QStringList());
    }

    // The sound server dies in the middle of a meeting and comes back (an update, a crash, a restart of
    // PipeWire): both sources carry sound again within 3 s of its return, the time it was gone is silence on
    // their timelines (so what follows stays at its moment), the user is told, and the meeting ends as any other.
    void soundServerRestart_costsOnlyTheSecondsItWasGone()
    {
        PrivateSoundServer server;
        QVERIFY(server.start(PrivateSoundServer::standardLayout()));
        QVERIFY(server.keepAlive(QStringLiteral("speakers"), 48000, 2));
        QVERIFY(server.keepAlive(QStringLiteral("micfeed"), 48000, 1));
        ScopedPulseServer pointed(server.address());
        LoopbackService service;
        scriptMeeting(service);
        const auto store = secretServiceStore();
        APIClient client(service.baseUrl(), *store);
        QTemporaryDir chunks, sounds;
        const QString you = makeSpeech(sounds.path(), "voce",
                                       "Eu continuo falando no microfone, sem parar, enquanto o servidor de som cai "
                                       "e volta, e a reunião segue normalmente até o fim.");
        const QString them = makeSpeech(sounds.path(), "eles",
                                        "E nós do outro lado da chamada também falamos sem parar pelo alto-falante, "
                                        "com o servidor de som ou sem ele.");
        QVERIFY(!you.isEmpty() && !them.isEmpty());
        MeetingRecorder recorder(client, std::make_unique<PulseMicrophoneSource>(),
                                 std::make_unique<PulseSystemAudio>(), {}, chunks.path());
        QVERIFY(await(recorder.start("Servidor de som reiniciado")));
        QVERIFY2(recorder.running() && recorder.systemAudioOn(), qPrintable(recorder.error().value_or("")));
        // About where both timelines begin.
        const auto began = std::chrono::steady_clock::now();
        const auto seconds = [&](std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
            return std::chrono::duration<double>(at - began).count();
        };

        {
            PlayerLoop mic("micfeed", you, server.clientEnvironment());
            PlayerLoop speakers("speakers", them, server.clientEnvironment());
            QTest::qWait(5000);
            const double killedAt = seconds();
            server.kill();
            QTRY_COMPARE(recorder.notice(),
                         std::optional<QString>("O servidor de som do computador parou. Tentando reconectar…"));
            QTest::qWait(2000);
            QVERIFY(server.restart());
            // Answering, and then recordable: a new PulseAudio's null sinks stall their monitors for a few
            // seconds until their feeds flow, for every client.
            const double answeredAt = seconds(server.answeredAt());
            const double backAt = seconds();
            qInfo("server gone from %.1f s, answering at %.1f s, recordable at %.1f s", killedAt, answeredAt, backAt);
            QTRY_VERIFY_WITH_TIMEOUT(recorder.notice().value_or("").startsWith("O som ficou fora do ar por "), 5000);
            qInfo("%s", qPrintable(*recorder.notice()));
            QTest::qWait(5000);
            QVERIFY(await(recorder.finish()));
            QCOMPARE(recorder.finishedTitle(), std::optional<QString>("Servidor de som reiniciado"));
            QCOMPARE(service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));

            for (const std::string source : {"mic", "tab"}) {
                const std::vector<double> windows = receivedHalfSeconds(service, source, sounds.path());
                QVERIFY2(windows.size() > 20, source.c_str());
                const auto at = [](double second) { return std::size_t(second * 2); };
                const auto speaks = [](double rms) { return rms >= 0.01; };
                const std::size_t before = std::size_t(std::count_if(
                    windows.begin() + std::ptrdiff_t(at(killedAt - 3)), windows.begin() + std::ptrdiff_t(at(killedAt - 0.5)),
                    speaks));
                std::size_t silent = at(killedAt - 0.5);
                while (silent < windows.size() && speaks(windows[silent]))
                    ++silent;
                std::size_t resumed = silent;
                while (resumed < windows.size() && !speaks(windows[resumed]))
                    ++resumed;
                QVERIFY2(resumed < windows.size(), source.c_str());
                const double silentAt = double(silent) / 2, resumedAt = double(resumed) / 2;
                qInfo("%s: speech in %zu of the 5 half-seconds before the kill, silence from %.1f s, speech again "
                      "from %.1f s on",
                      source.c_str(), before, silentAt, resumedAt);
                QVERIFY2(before >= 4, source.c_str());
                // Sound again within 3 s of the server's return, after silence for the time it was gone: what came
                // after it stands at its own moment.
                QVERIFY2(resumedAt <= backAt + 3, qPrintable(QString::number(resumedAt)));
                QVERIFY2(resumedAt - silentAt >= answeredAt - killedAt - 1,
                         qPrintable(QString::number(resumedAt - silentAt)));
            }
        }
        QCOMPARE(QDir(chunks.path()).entryList(QDir::Files), QStringList());
    }

    void farEndThroughTheSpeakers_reachesTheServiceOnlyAsTheComputersSound_data()
    {
        QTest::addColumn<bool>("cancelling");
        QTest::addColumn<std::set<std::string>>("uploaded");
        QTest::newRow("echo cancelled") << true << std::set<std::string>{"tab"};
        QTest::newRow("cancelling turned off in the settings")
            << false << std::set<std::string>{"mic", "tab"};
    }

    // Speakers without headphones: the microphone hears the call through a real delayed path, and only the
    // computer's sound may carry it to the service.
    void farEndThroughTheSpeakers_reachesTheServiceOnlyAsTheComputersSound()
    {
        QFETCH(bool, cancelling);
        QFETCH(std::set<std::string>, uploaded);
        QSettings().setValue(QString::fromLatin1(EchoCanceller::settingKey), cancelling);
        EchoRig rig;
        QVERIFY(rig.start(EchoRig::Path::loopback, 80));
        ScopedPulseServer pointed(rig.server().address());
        LoopbackService service;
        service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        const auto store = secretServiceStore();
        APIClient client(service.baseUrl(), *store);
        QTemporaryDir chunks, sounds;
        MeetingRecorder recorder(client, std::make_unique<PulseMicrophoneSource>(),
                                 std::make_unique<PulseSystemAudio>(), {}, chunks.path());
        const QString them =
            makeSpeech(sounds.path(), "eles",
                       "Boa tarde, aqui quem fala são as pessoas do outro lado da chamada, pelo "
                       "alto-falante do computador.");
        QVERIFY(!them.isEmpty());

        QVERIFY(await(recorder.start("Só os participantes")));
        QVERIFY2(recorder.running() && recorder.systemAudioOn(), qPrintable(recorder.error().value_or("")));
        const auto speakers = rig.playOut(them);
        // The event loop turns meanwhile: the chunks are cut and uploaded from it.
        QTRY_VERIFY_WITH_TIMEOUT(speakers->state() == QProcess::NotRunning, 30000);
        QCOMPARE(speakers->exitCode(), 0);
        QVERIFY(await(recorder.finish()));
        QSettings().remove(QString::fromLatin1(EchoCanceller::settingKey));

        std::set<std::string> sources;
        for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto parts = parseFormData(upload);
            QVERIFY(parts);
            sources.insert(parts->at("source").data);
        }
        if (sources != uploaded) {
            for (const std::string source : {"mic", "tab"}) {
                QString line;
                for (double rms : receivedHalfSeconds(service, source, sounds.path()))
                    line += QString::number(int(rms * 1000)) + QLatin1Char(' ');
                qInfo("%s rms x1000 per half-second: %s", source.c_str(), qPrintable(line));
            }
        }
        QCOMPARE(sources, uploaded);
    }
};

QTEST_GUILESS_MAIN(TestRecorderSound)
#include "tst_recordersound.moc"
