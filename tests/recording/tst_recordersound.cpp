#include "audio/EchoCanceller.h"
#include "audio/PulseMicrophoneSource.h"
#include "audio/PulseSystemAudio.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "tests/audio/EchoRig.h"
#include "tests/audio/SoundFiles.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace nuvra;
using namespace nuvra::test;

// The whole server-mode road on real parts: the private sound server's virtual microphone and speakers, real
// capture, real chunk files, real uploads to the loopback service.
class TestRecorderSound : public QObject
{
    Q_OBJECT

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
        service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        service.script("GET", "/api/meetings/m1/transcript",
                       {ScriptedReply::json(
                           200, R"({"status":"recording","segments":[{"start":0,"end":1,"text":"oi"}]})")});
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
        QCOMPARE(sources, uploaded);
    }
};

QTEST_GUILESS_MAIN(TestRecorderSound)
#include "tst_recordersound.moc"
