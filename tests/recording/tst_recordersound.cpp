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

#include "DevService.h"
#include "SpeechCorpus.h"
#include "WhisperTestModel.h"
#include "speech/LiveSpeech.h"
#include "speech/SpeechEngine.h"
#include "speech/WhisperModel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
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
        // The environment is what leads paplay to the caller's server; it has to be set before
        // start(), since a running process keeps the one it was given.
        m_player.setProcessEnvironment(std::move(env));
        m_player.setProgram(QStringLiteral("paplay"));
        m_player.setArguments({QStringLiteral("-d"), std::move(sink), std::move(file)});
        m_player.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        endWithParent(m_player);
        // The pause of 100 ms keeps a player that fails at once from being respawned in a tight
        // loop while the server is down. With m_player as the timer's context, a restart still
        // pending when the loop is destroyed is dropped.
        QObject::connect(&m_player, &QProcess::finished, &m_player, [this] {
            if (!m_stopping)
                QTimer::singleShot(100, &m_player, [this] { m_player.start(); });
        });
        m_player.start();
    }
    ~PlayerLoop()
    {
        // Set before the kill, because waitForFinished() lets the finished signal through and its
        // handler would otherwise schedule another start.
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
    // At this rate a half-second window is 8000 samples and one millisecond is 16.
    constexpr int rate = 16000;
    std::vector<float> timeline;
    int n = 0;
    for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
        const auto parts = parseFormData(upload);
        if (!parts || parts->at("source").data != source)
            continue;
        // The counter gives each decoded chunk of a call its own file name. A later call for the
        // other source starts again at 0 and overwrites them, which is harmless because each file
        // is decoded right after it is written.
        const QString path = QDir(scratch).filePath(QStringLiteral("chunk%1.m4a").arg(n++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(QByteArray::fromStdString(parts->at("audio").data));
        // Closed before decoding, so that the buffered bytes are on disk when the file is read
        // again by its path.
        file.close();
        const std::vector<float> samples = decodeMono(path, rate);
        // Milliseconds become a sample index, multiplied before dividing so nothing is lost early:
        // a startMs of 1500 gives 1500 * 16000 / 1000 = 24000. Placing by start rather than
        // appending makes the order of arrival irrelevant and keeps gaps between chunks.
        const auto start = std::size_t(std::stoll(parts->at("startMs").data) * rate / 1000);
        // Grows only when needed, and resize fills the new samples with zeros, so a stretch no
        // chunk covers reads as silence. Where chunks overlap, the one received later wins.
        if (timeline.size() < start + samples.size())
            timeline.resize(start + samples.size());
        std::copy(samples.begin(), samples.end(), timeline.begin() + std::ptrdiff_t(start));
    }
    std::vector<double> windows;
    // Only whole windows count. With 20000 samples there are windows at 0 and 8000; the last 4000
    // samples are left out.
    for (std::size_t at = 0; at + rate / 2 <= timeline.size(); at += rate / 2) {
        double sum = 0;
        for (std::size_t i = at; i < at + rate / 2; ++i)
            sum += double(timeline[i]) * timeline[i];
        windows.push_back(std::sqrt(sum / (rate / 2)));
    }
    return windows;
}

// Words of one list that the other does not have: what tells two speakers' sentences apart ("a", "o", "para"
// are in both).
QStringList ownWords(const QStringList &sentences, const QStringList &others)
{
    const QStringList theirs = transcriptWords(others.join(u' '));
    QStringList own;
    for (const QString &word : transcriptWords(sentences.join(u' ')))
        if (!theirs.contains(word))
            own << word;
    return own;
}

// Sentences said one after another by one espeak-ng voice after a second of silence, with a pause of 1.2 s
// between them as people make; empty when it could not be made.
QString spokenSentences(const QString &dir, const QString &name, const QStringList &sentences,
                        const QString &voice)
{
    const auto run = [](const QStringList &arguments) {
        QProcess sox;
        sox.start(QStringLiteral("sox"), arguments);
        return sox.waitForFinished(20000) && sox.exitCode() == 0;
    };
    // espeak-ng's own format: 22 050 Hz, mono, 16 bits.
    const QString gap = QDir(dir).filePath(name + QStringLiteral("-gap.wav"));
    if (!run({QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("22050"), QStringLiteral("-c"),
              QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), gap, QStringLiteral("trim"),
              QStringLiteral("0"), QStringLiteral("1.2")}))
        return {};
    QStringList parts;
    for (int i = 0; i < sentences.size(); ++i) {
        const QString part = makeSpeech(dir, QStringLiteral("%1-%2").arg(name).arg(i), sentences[i], voice);
        if (part.isEmpty())
            return {};
        parts << gap;
        parts << part;
    }
    const QString path = QDir(dir).filePath(name + QStringLiteral(".wav"));
    return run(parts << path) ? path : QString();
}

// The development service, signed in: it checks caption events as the real one does, and keeps any chunk's
// audio where a test can see it.
struct SignedInService
{
    QTemporaryDir audio;
    std::unique_ptr<dev::DevService> service;
    std::shared_ptr<CredentialStore> store = secretServiceStore();
    std::unique_ptr<APIClient> client;

    bool start()
    {
        dev::DevServiceOptions options;
        options.password = "senha-de-teste";
        options.keepAudioDir = audio.path().toStdString();
        service = std::make_unique<dev::DevService>(options);
        const int port = service->start();
        if (port <= 0)
            return false;
        client = std::make_unique<APIClient>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), *store);
        const nlohmann::json body{{"email", options.email}, {"password", options.password}};
        const auto auth = await(client->call<AuthResponse>("POST", "/api/auth/login", body));
        if (!auth || !*auth)
            return false;
        store->save((*auth)->key, "session");
        return true;
    }
    ~SignedInService()
    {
        client.reset();
        service.reset();
        store->remove("session");
    }
    QStringList keptAudio() const
    {
        QStringList files;
        QDirIterator it(audio.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }
};

} // namespace

// The whole server-mode road on real parts: the private sound server's virtual microphone and speakers, real
// capture, real chunk files, real uploads to the loopback service.
class TestRecorderSound : public QObject
{
    Q_OBJECT

    QTemporaryDir m_settings;

    // The service of one meeting, "m1", that is recording and has heard something.
    static void scriptMeeting(LoopbackService &service)
    {
        // Answers whatever has no script of its own, here the chunk uploads and the stop request,
        // with success and an empty JSON object.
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
        // The echo canceller's switch is read from the settings: this run's own, neither the user's nor those
        // of another run beside it.
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    }

    void speechIntoBothSources_endsWithChunksOfBothAtTheService()
    {
        LoopbackService service;
        scriptMeeting(service);
        const auto store = secretServiceStore();
        APIClient client(service.baseUrl(), *store);
        // Two directories, so that the speech files never show up in the check that the recorder
        // left its chunk directory empty.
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
        // Both players are started before either is waited for, so the two voices overlap. The
        // speech for the microphone goes to the sink "micfeed", the other one to the default sink,
        // as no device is named.
        QProcess mic, speakers;
        mic.start("paplay", {"-d", "micfeed", you});
        speakers.start("paplay", {them});
        QVERIFY(mic.waitForFinished(20000) && mic.exitCode() == 0);
        QVERIFY(speakers.waitForFinished(20000) && speakers.exitCode() == 0);

        QVERIFY(await(recorder.finish()));

        // A set, because only which sources arrived matters here, not how many chunks each was cut
        // into.
        std::set<std::string> sources;
        for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto parts = parseFormData(upload);
            QVERIFY(parts);
            sources.insert(parts->at("source").data);
            // A source name alone is not enough: an upload of 1000 bytes or less fails the test.
            QVERIFY(parts->at("audio").data.size() > 1000);
        }
        QCOMPARE(sources, (std::set<std::string>{"mic", "tab"}));
        QCOMPARE(recorder.finishedTitle(), std::optional<QString>("Teste de som"));
        // Once finish() is done no chunk file may be left behind in the recorder's directory.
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
            // Five seconds of speech on both before the server goes, counted from when the recorder hears it.
            const auto bothHeard = [&] {
                return recorder.level("mic") >= 0.01 && recorder.level("tab") >= 0.01;
            };
            QTRY_VERIFY_WITH_TIMEOUT(bothHeard(), 15000);
            QTest::qWait(5000);
            const double killedAt = seconds();
            server.kill();
            QTRY_COMPARE_WITH_TIMEOUT(
                recorder.notice(),
                std::optional<QString>("O servidor de som do computador parou. Tentando reconectar…"), 10000);
            QTest::qWait(2000); // the server stays away this long
            QVERIFY(server.restart());
            // Answering, and then recordable: a new PulseAudio's null sinks stall their monitors for a few
            // seconds until their feeds flow, for every client.
            const double answeredAt = seconds(server.answeredAt());
            const double backAt = seconds();
            qInfo("server gone from %.1f s, answering at %.1f s, recordable at %.1f s", killedAt, answeredAt, backAt);
            QTRY_VERIFY_WITH_TIMEOUT(recorder.notice().value_or("").startsWith("O som ficou fora do ar por "),
                                     15000);
            qInfo("%s", qPrintable(*recorder.notice()));
            // Both heard again (the level of what came before the kill has long fallen), then three seconds
            // more of their speech.
            QTRY_VERIFY_WITH_TIMEOUT(bothHeard(), 15000);
            QTest::qWait(3000);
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

    // Qt Test runs the test of the same name once for each row. The second row is the control:
    // with cancelling off the microphone must upload too, which shows that the echo really reaches
    // it and that the first row's silence is the canceller's doing.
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
        // Written before the recorder is built, so the row's value is in place whenever the
        // canceller reads it.
        QSettings().setValue(QString::fromLatin1(EchoCanceller::settingKey), cancelling);
        EchoRig rig;
        QVERIFY(rig.start(EchoRig::Path::loopback, 80));
        ScopedPulseServer pointed(rig.server().address());
        LoopbackService service;
        // Differs from scriptMeeting in that the transcript has no script and gets the empty
        // object of the fallback.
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
        // A player that failed would leave nothing to cancel, and the comparison of sources would
        // say nothing about echo.
        QCOMPARE(speakers->exitCode(), 0);
        QVERIFY(await(recorder.finish()));
        // Removed only after finish(), so the whole recording ran under the row's value and later
        // tests find the default again.
        QSettings().remove(QString::fromLatin1(EchoCanceller::settingKey));

        std::set<std::string> sources;
        for (const auto &upload : service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto parts = parseFormData(upload);
            QVERIFY(parts);
            sources.insert(parts->at("source").data);
        }
        // Printed before the comparison, because a failing QCOMPARE returns from the test at once.
        // The levels show whether a wrong source carried faint residue or clear speech; an RMS of
        // 0.0123 prints as 12.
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

    // Live mode on real parts: the two sources speak at once in different voices, whisper-tiny on this
    // computer hears them, the lines show as they speak, and only caption events reach the service.
    void liveMode_speechIntoBothSources_linesOfEachAndCaptionsAtTheService()
    {
        NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
        auto model = WhisperModel::load(folder);
        QVERIFY2(model, model ? "" : model.error().c_str());
        const auto engine = SpeechEngine::start(*model);
        SignedInService dev;
        QVERIFY(dev.start());
        QTemporaryDir chunks, kept, sounds;
        MeetingRecorder recorder(
            *dev.client, std::make_unique<PulseMicrophoneSource>(), std::make_unique<PulseSystemAudio>(),
            [engine](const QString &source) { return std::make_unique<LiveSpeech>(engine, source); },
            chunks.path(), kept.path());

        // Recognition is what this test is about: the microphone's sound as it was played, not as the echo
        // canceller makes it while it learns (it has tests of its own).
        QSettings().setValue(QString::fromLatin1(EchoCanceller::settingKey), false);
        const auto restoreCanceller =
            qScopeGuard([] { QSettings().remove(QString::fromLatin1(EchoCanceller::settingKey)); });
        // Sentences tiny hears in these voices at all: it takes some of espeak's for silence.
        const QStringList mine{QStringLiteral("Bom dia a todos, vamos começar a reunião de planejamento."),
                               QStringLiteral("Não sei se temos tempo para isso hoje."),
                               QStringLiteral("Obrigado, a equipe de vendas já revisou o contrato.")};
        const QStringList theirs{QStringLiteral("João, você conseguiu falar com o cliente sobre o contrato?"),
                                 QStringLiteral("Podemos marcar a próxima reunião para terça-feira.")};
        const QString you = spokenSentences(sounds.path(), "voce", mine, QStringLiteral("pt-br+m3"));
        const QString them = spokenSentences(sounds.path(), "eles", theirs, QStringLiteral("pt-br+f2"));
        QVERIFY(!you.isEmpty() && !them.isEmpty());

        QVERIFY(await(recorder.start("Reunião no computador")));
        QVERIFY2(recorder.running(), qPrintable(recorder.error().value_or("no error")));
        QVERIFY(recorder.appleSpeech());
        QProcess mic, speakers;
        mic.start("paplay", {"-d", "micfeed", you});
        speakers.start("paplay", {them});
        // Lines come while they speak, not only at the end.
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.lines().empty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            mic.state() == QProcess::NotRunning && speakers.state() == QProcess::NotRunning, 60000);
        QVERIFY(mic.exitCode() == 0 && speakers.exitCode() == 0);
        // The last sentences have just ended: their stretches are still open or being decoded.
        const std::size_t finalsBeforeStop = recorder.finals().size();
        // The stop waits for as long as recognition gets on, which a busy machine (its threads are below all
        // others') can make a minute or more: judged is the text, not the pace.
        QVERIFY(await(recorder.finish(), std::chrono::minutes(4)));
        QStringList finals;
        for (const SpokenLine &line : recorder.finals())
            finals << QStringLiteral("%1 %2 s: %3").arg(line.name).arg(line.start, 0, 'f', 2).arg(line.text);
        QVERIFY2(recorder.finals().size() > finalsBeforeStop,
                 qPrintable(QStringLiteral("the stop delivered no final line; %1 before it:\n%2")
                                .arg(finalsBeforeStop)
                                .arg(finals.join(u'\n'))));

        QString micText, tabText;
        QStringList lines;
        for (const SpokenLine &line : recorder.lines()) {
            QVERIFY(!line.live);
            QCOMPARE(line.text, line.text.trimmed());
            QVERIFY(line.name == "Você" || line.name == "Participantes");
            (line.name == "Você" ? micText : tabText) += line.text + u' ';
            lines << line.name + QStringLiteral(": ") + line.text;
        }
        const QString shown = lines.join(u'\n');
        qInfo("the panel's lines:\n%s", qPrintable(shown));
        // Tiny hears about a word in six of espeak's voices (the engine's own corpus test measures it); each
        // source's lines are its own sentences, not the other's.
        QVERIFY2(wordsHeard(mine, micText) >= 0.10, qPrintable(shown));
        QVERIFY2(wordsHeard(theirs, tabText) >= 0.10, qPrintable(shown));
        const QStringList mineOnly = ownWords(mine, theirs), theirsOnly = ownWords(theirs, mine);
        QVERIFY2(wordsHeard(mineOnly, micText) > wordsHeard(theirsOnly, micText), qPrintable(shown));
        QVERIFY2(wordsHeard(theirsOnly, tabText) > wordsHeard(mineOnly, tabText), qPrintable(shown));

        // Every line reached the service as a caption event it accepted, and no audio did.
        QCOMPARE(recorder.finishedTitle(), std::optional<QString>("Reunião no computador"));
        const auto transcript = await(dev.client->transcript(*recorder.meetingId()));
        QVERIFY(transcript && *transcript);
        QStringList received;
        for (const auto &segment : (*transcript)->segments)
            received << segment.name.value_or(QString()) + QStringLiteral(": ") + segment.text;
        QCOMPARE(received, lines);
        QCOMPARE(dev.keptAudio(), QStringList());
        QCOMPARE(QDir(chunks.path()).entryList(QDir::Files), QStringList());
    }

    void liveMode_onlySilence_givesNoLineAndSendsNothing()
    {
        NUVRA_REQUIRE_MODEL(folder, "openai/whisper-tiny");
        auto model = WhisperModel::load(folder);
        QVERIFY(model);
        const auto engine = SpeechEngine::start(*model);
        SignedInService dev;
        QVERIFY(dev.start());
        QTemporaryDir chunks, kept;
        MeetingRecorder recorder(
            *dev.client, std::make_unique<PulseMicrophoneSource>(), std::make_unique<PulseSystemAudio>(),
            [engine](const QString &source) { return std::make_unique<LiveSpeech>(engine, source); },
            chunks.path(), kept.path());
        QVERIFY(await(recorder.start("Silêncio")));
        QVERIFY(recorder.running() && recorder.appleSpeech());
        const std::uint64_t decodedBefore = engine->stats().decoded;
        QTest::qWait(6000);
        QVERIFY(await(recorder.finish()));
        QVERIFY(recorder.lines().empty());
        QVERIFY(recorder.pending().empty());
        // The gate kept the model from even looking at the quiet.
        QCOMPARE(engine->stats().decoded, decodedBefore);
        QCOMPARE(dev.keptAudio(), QStringList());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRecorderSound)
#include "tst_recordersound.moc"
