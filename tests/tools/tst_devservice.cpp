#include "DevService.h"

#include "chunks/ChunkFile.h"
#include "common/Clock.h"
#include "copilot/CopilotRecords.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Lower case matters here: the sign-in test types the address in mixed case and expects the
// profile to give back this form.
const QString email = QStringLiteral("demo@nuvra.local");
const QString password = QStringLiteral("uma senha de teste");

// Gives each test a fresh copy with only the account filled in, so a test sets just the options it
// is about.
dev::DevServiceOptions demoOptions()
{
    dev::DevServiceOptions options;
    options.email = email.toStdString();
    options.password = password.toStdString();
    return options;
}

// A real chunk as the program writes it: a tone through the program's own encoder.
QByteArray encodedChunk(const QString &dir, double seconds)
{
    // The length is part of the name, so the 6 s and 12 s chunks of one test become chunk-6.m4a
    // and chunk-12.m4a.
    const QString path = dir + QStringLiteral("/chunk-%1.m4a").arg(seconds);
    auto file = ChunkFile::create(path);
    if (!file)
        return {};
    // At 16000 Hz, the rate the service insists on, 6.0 s makes 96000 samples; the cast drops any
    // fraction of a sample.
    std::vector<float> samples(std::size_t(seconds * ChunkFile::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / ChunkFile::sampleRate));
    // The file is read back only once both write and close have succeeded. A failure gives an
    // empty array instead of a half-written chunk.
    if (!file->write(samples.data(), std::int64_t(samples.size())) || !file->close())
        return {};
    QFile read(path);
    return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
}

// Makes two seconds of a 300 Hz tone with the ffmpeg program, in the format that outputOptions ask
// for. Every call writes to the same path, which the -y option allows, so the bytes are returned
// rather than the file name.
QByteArray ffmpegChunk(const QString &dir, const QStringList &outputOptions)
{
    const QString path = dir + QStringLiteral("/other.m4a");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                       "sine=frequency=300:duration=2"} +
                                               outputOptions + QStringList{path});
    // An ffmpeg that cannot start, runs longer than 30 s or exits with an error gives an empty
    // array, which the calling test checks for.
    if (!ffmpeg.waitForFinished(30000) || ffmpeg.exitCode() != 0)
        return {};
    QFile read(path);
    return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// was wrongly accepted.
QString errorText(const ServiceResult<void> &result)
{
    return result ? QString() : result.error().description();
}

} // namespace

// The development service driven by the program's own client, so that every reply is read by the decoders the
// program uses.
class TestDevService : public QObject
{
    Q_OBJECT

    std::unique_ptr<CredentialStore> m_store;
    // Members are destroyed in reverse order: the client goes first, then the service it talks to,
    // and last the store that the client was given.
    std::unique_ptr<dev::DevService> m_service;
    std::unique_ptr<APIClient> m_client;
    QTemporaryDir m_dir;

    // Puts a new service with its own options, and a client for its port, in place of those of the
    // previous test. The store stays the same, so a key saved there outlives the change unless
    // cleanup removes it.
    void startService(dev::DevServiceOptions options)
    {
        // The old client must go before the service it is connected to is replaced.
        m_client.reset();
        m_service = std::make_unique<dev::DevService>(std::move(options));
        // The port is known only after the start, so the client cannot be made earlier.
        const int port = m_service->start();
        QVERIFY(port > 0);
        m_client =
            std::make_unique<APIClient>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), *m_store);
    }

    // Signs in through the real endpoint and stores the key, after which the client's calls are
    // made as this user. Gives nothing when the call did not end or the service refused it, and
    // then leaves the store unchanged.
    std::optional<QString> signIn(const QString &givenEmail, const QString &givenPassword)
    {
        nlohmann::json body = nlohmann::json::object();
        body["email"] = givenEmail.toStdString();
        body["password"] = givenPassword.toStdString();
        auto reply = await(
            m_client->call<AuthResponse>(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login"), body));
        // Two layers are checked: the outer optional is absent when await timed out or the
        // coroutine threw, and the inner result holds an error when the call itself failed.
        if (!reply || !*reply)
            return std::nullopt;
        // The key comes first and the account name second; cleanup removes it under the same name.
        m_store->save((*reply)->key, QStringLiteral("session"));
        return (*reply)->key;
    }

    // Gives the new meeting's id, or an empty string on any failure, so tests check the id before
    // they build paths from it.
    QString newMeeting()
    {
        const auto meeting = await(m_client->createMeeting(
            QStringLiteral("Planejamento"), QStringLiteral("Linux"), QStringLiteral("meeting")));
        return meeting && *meeting ? (*meeting)->id : QString();
    }

    // Sends one chunk as an MP4 file named after its source. The 6000 is the same for every chunk,
    // even the 12-second one, whose segment is still expected to span 12 s.
    ServiceResult<void> upload(const QString &meetingId, const QByteArray &audio, const QString &source,
                               qint64 startMs = 0)
    {
        // A call that timed out or threw is turned into a network error, so callers handle a
        // single kind of result.
        return await(m_client->uploadChunk(meetingId, audio, source + QStringLiteral("-x.m4a"),
                                           QStringLiteral("audio/mp4"), startMs, 6000, source))
            .value_or(unexpected(ServiceError(APIError::network())));
    }

    // Gives the list as the service orders it. A failed call also gives an empty list, so front()
    // is for use only where a meeting is known to exist.
    std::vector<MeetingSummary> meetings()
    {
        auto list = await(m_client->call<std::vector<MeetingSummary>>(QByteArrayLiteral("GET"),
                                                                      QStringLiteral("/api/meetings")));
        return list && *list ? **list : std::vector<MeetingSummary>{};
    }

private slots:
    // The skip comes first because everything after it needs the keyring; in initTestCase it keeps
    // all the test functions from running.
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        QVERIFY(m_dir.isValid());
        m_store = secretServiceStore();
        Clock::setSpeedUp(100); // the upload's retry waits
    }

    // Runs after every test function and every data row, so the key of one service is never
    // carried over to the next.
    void cleanup()
    {
        if (m_store)
            m_store->remove(QStringLiteral("session"));
    }

    // The speed-up is static state of Clock, not of this object, so it is put back by hand.
    void cleanupTestCase() { Clock::setSpeedUp(1); }

    void signIn_checksTheDemoAccount()
    {
        startService(demoOptions());
        // Called directly rather than through signIn, which would drop the error that is compared
        // below.
        const auto wrong = await(m_client->call<AuthResponse>(
            QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login"),
            nlohmann::json{{"email", email.toStdString()}, {"password", "outra"}}));
        // The call must have ended, and ended with a refusal; a timeout would leave the outer
        // optional absent and fail here.
        QVERIFY(wrong && !*wrong);
        QCOMPARE(wrong->error().description(), QStringLiteral("E-mail ou senha incorretos."));

        // The e-mail as a person may type it.
        QVERIFY(signIn(QStringLiteral("Demo@Nuvra.Local"), password));
        const auto profile = await(
            m_client->call<std::optional<UserProfile>>(QByteArrayLiteral("GET"), QStringLiteral("/api/me")));
        // One check for each layer: the await ended, the call succeeded, and the reply held a
        // profile rather than null.
        QVERIFY(profile && *profile && **profile);
        QCOMPARE((**profile)->email, email);
        QVERIFY((**profile)->supportsAvatar);

        // After sign-out the key is refused, which the client reports as an expired session.
        await(m_client->call<std::optional<Empty>>(
            QByteArrayLiteral("POST"), QStringLiteral("/api/auth/logout"), nlohmann::json::object()));
        // The spy starts after the sign-out and before the refused call, so it counts only the
        // signal that this call causes.
        QSignalSpy expired(&SessionEvents::instance(), &SessionEvents::sessionExpired);
        const auto after = await(
            m_client->call<std::optional<UserProfile>>(QByteArrayLiteral("GET"), QStringLiteral("/api/me")));
        QVERIFY(after && !*after);
        QVERIFY(after->error().is(APIError::Case::expired));
        // Runs the event loop while it waits, so a signal that comes a little after the reply
        // still counts.
        QTRY_COMPARE(expired.count(), 1);
    }

    // Follows one meeting through its states: recording with two chunks and a caption, done with
    // notes, then deleted. After the last two steps it repeats a call that was allowed before and
    // expects a refusal.
    void meeting_recordedStoppedAndDeleted()
    {
        startService(demoOptions());
        QVERIFY(signIn(email, password));
        const QString id = newMeeting();
        QVERIFY(!id.isEmpty());
        QCOMPARE(meetings().front().status, QStringLiteral("recording"));

        const QByteArray sixSeconds = encodedChunk(m_dir.path(), 6.0);
        const QByteArray twelveSeconds = encodedChunk(m_dir.path(), 12.0);
        QVERIFY(!sixSeconds.isEmpty() && !twelveSeconds.isEmpty());
        // The later audio is sent first: this chunk covers 6 s to 18 s, the next one 0 s to 6 s,
        // and the caption begins at 20 s. Sorting by arrival would put this segment at index 0.
        QVERIFY(upload(id, twelveSeconds, QStringLiteral("tab"), 6000));
        QVERIFY(upload(id, sixSeconds, QStringLiteral("mic")));
        // The nested braces build an array with one event object, since nlohmann::json reads a
        // list of name and value pairs as an object and other lists as arrays.
        QVERIFY(await(m_client->call<Empty>(QByteArrayLiteral("POST"),
                                            QStringLiteral("/api/meetings/%1/captions").arg(id),
                                            nlohmann::json{{"events",
                                                            {{{"id", "mac-1"},
                                                              {"name", "Você"},
                                                              {"text", "Bom dia"},
                                                              {"start", 20.0},
                                                              {"end", 21.5},
                                                              {"self", true}}}}}))
                    ->hasValue());

        const auto tail = await(m_client->transcript(id));
        QVERIFY(tail && *tail);
        QCOMPARE((*tail)->status, QStringLiteral("recording"));
        const std::vector<Segment> &segments = (*tail)->segments;
        QCOMPARE(segments.size(), std::size_t(3));
        // In time order, whichever arrived first.
        QCOMPARE(segments[0].text, QStringLiteral("Trecho de 6,0 s recebido do microfone."));
        QCOMPARE(segments[0].name, std::optional<QString>(QStringLiteral("Você")));
        QCOMPARE(segments[1].text, QStringLiteral("Trecho de 12,0 s recebido do som do computador."));
        // Only the microphone is known to be the user, so sound from the computer carries no name.
        QCOMPARE(segments[1].name, std::nullopt);
        QCOMPARE(segments[1].start, 6.0);
        // AAC codes blocks of 1024 samples. Twelve seconds are 192000 samples, or 187.5 blocks,
        // and 188 whole blocks last 12.032 s, so the end may lie slightly past 18 s.
        QVERIFY(std::abs(segments[1].end - 18.0) < 0.1);
        QCOMPARE(segments[2].text, QStringLiteral("Bom dia"));

        QVERIFY(await(m_client->stopMeeting(id))->hasValue());
        const MeetingSummary stopped = meetings().front();
        QCOMPARE(stopped.status, QStringLiteral("done"));
        QCOMPARE(stopped.hasNotes, std::optional<bool>(true));
        // The two chunks and the caption count alike as segments.
        QCOMPARE(stopped.segmentCount, std::optional<qint64>(3));
        // The same audio was accepted while the meeting was recording, so only the stop can
        // explain this refusal.
        QCOMPARE(errorText(upload(id, sixSeconds, QStringLiteral("mic"))),
                 QStringLiteral("Esta reunião já foi encerrada."));

        QVERIFY(await(m_client->deleteMeeting(id))->hasValue());
        QVERIFY(meetings().empty());
        // The await itself must succeed here, because value() throws on an absent optional; the
        // refusal is in the result inside it.
        QCOMPARE(errorText(await(m_client->deleteMeeting(id)).value()),
                 QStringLiteral("Reunião não encontrada."));
    }

    // Each row names a kind of audio, the source to send it as and the exact message expected. The
    // test function below runs once per row and turns the kind into bytes.
    void chunk_refusesWhatIsNotAacAt16kHzMono_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("error");
        // This audio is wrong in both rate and channels, but the message names only the rate, so
        // the rate has to be checked first.
        QTest::newRow("44.1 kHz stereo") << "stereo"
                                         << "mic"
                                         << "Áudio recusado: o áudio tem 44100 Hz em vez de 16000 Hz.";
        // With the rate right, the same two channels now reach the channel check.
        QTest::newRow("16 kHz stereo") << "stereo16"
                                       << "mic"
                                       << "Áudio recusado: o áudio tem 2 canais em vez de 1.";
        // The container is a valid MP4 with the right rate and one channel, so only the codec can
        // be the reason.
        QTest::newRow("MP3 in MP4") << "mp3"
                                    << "mic"
                                    << "Áudio recusado: o áudio não é AAC.";
        QTest::newRow("not audio") << "text"
                                   << "mic"
                                   << "Áudio recusado: o áudio não é um arquivo que o FFmpeg reconheça.";
        // The message differs from that of the row above: the shortened file is still recognised
        // as AAC audio and fails only when it is decoded.
        QTest::newRow("cut in the middle") << "cut"
                                           << "tab"
                                           << "Áudio recusado: o áudio AAC não decodifica.";
        QTest::newRow("empty") << "empty"
                               << "tab"
                               << "Áudio recusado: o arquivo de áudio está vazio.";
        // The audio is good here, so the refusal can come only from the source field.
        QTest::newRow("unknown source") << "good"
                                        << "screen"
                                        << "O campo \"source\" deve ser \"mic\" ou \"tab\".";
    }

    void chunk_refusesWhatIsNotAacAt16kHzMono()
    {
        QFETCH(QString, kind);
        QFETCH(QString, source);
        QFETCH(QString, error);
        startService(demoOptions());
        QVERIFY(signIn(email, password));
        const QString id = newMeeting();
        const QByteArray good = encodedChunk(m_dir.path(), 6.0);
        QByteArray audio;
        // The kind "empty" matches no branch and leaves the array as it is. For "cut", two thirds
        // of the good file are kept, so 30000 bytes would become 20000.
        if (kind == u"stereo")
            audio = ffmpegChunk(m_dir.path(), {"-ar", "44100", "-ac", "2", "-c:a", "aac"});
        else if (kind == u"stereo16")
            audio = ffmpegChunk(m_dir.path(), {"-ar", "16000", "-ac", "2", "-c:a", "aac"});
        else if (kind == u"mp3")
            audio =
                ffmpegChunk(m_dir.path(), {"-ar", "16000", "-ac", "1", "-c:a", "libmp3lame", "-f", "mp4"});
        else if (kind == u"text")
            audio = QByteArrayLiteral("isto não é áudio");
        else if (kind == u"cut")
            audio = good.left(good.size() * 2 / 3);
        else if (kind == u"good")
            audio = good;
        // Without this check, a missing ffmpeg or a failed encoder would send an empty file and
        // test the wrong refusal.
        QVERIFY(kind == u"empty" || !audio.isEmpty());

        const auto result = upload(id, audio, source);
        QVERIFY(!result);
        // The service must have answered with an error of its own; a broken connection would be
        // the network case.
        QVERIFY(result.error().is(APIError::Case::server));
        QCOMPARE(result.error().description(), error);
        // A refused chunk must leave nothing behind in the transcript.
        const auto tail = await(m_client->transcript(id));
        QVERIFY((*tail)->segments.empty());
    }

    // The limit is one minute, yet only 12 s of audio are accepted before the refusal. Usage
    // therefore has to follow the point the meeting has reached, not the sum of the chunk lengths.
    void limit_402OnceTheMinutesAreUsed()
    {
        auto options = demoOptions();
        options.minutesLimit = 1;
        startService(options);
        QVERIFY(signIn(email, password));
        const QString id = newMeeting();
        const QByteArray chunk = encodedChunk(m_dir.path(), 6.0);
        QVERIFY(upload(id, chunk, QStringLiteral("mic"), 50000)); // reaches 56 s
        // Accepted although it ends past 60 s, because only 56 s were used when it arrived. The
        // next upload finds 62 s used and is refused.
        QVERIFY(upload(id, chunk, QStringLiteral("tab"), 56000)); // reaches 62 s

        const auto refused = upload(id, chunk, QStringLiteral("mic"), 62000);
        QVERIFY(!refused);
        QVERIFY(refused.error().is(APIError::Case::limitReached));
        QCOMPARE((*await(m_client->transcript(id)))->limitReached, std::optional<bool>(true));
        // The limit belongs to the account, so a new meeting is refused as well.
        const auto another = await(m_client->createMeeting(QStringLiteral("Outra"), QStringLiteral("Linux"),
                                                           QStringLiteral("meeting")));
        QVERIFY(another && !*another && another->error().is(APIError::Case::limitReached));
        const auto profile = await(
            m_client->call<std::optional<UserProfile>>(QByteArrayLiteral("GET"), QStringLiteral("/api/me")));
        // The 62 s used are reported as 1 minute, not rounded up to 2.
        QCOMPARE((**profile)->plan->minutesUsed, std::optional<qint64>(1));
        QCOMPARE((**profile)->plan->minutesLimit, std::optional<qint64>(1));
    }

    // Every failure the flag makes is one the client sees as a refusal (503) or a broken transfer.
    void failures_are503OrDroppedConnections()
    {
        // With a failShare of 1 no call can succeed, a sign-in included, so this test goes
        // straight to the transcript.
        auto options = demoOptions();
        options.seed = 7;
        options.failShare = 1;
        startService(options);
        int refused = 0;
        int broken = 0;
        for (int i = 0; i < 16; ++i) {
            const auto tail = await(m_client->transcript(QStringLiteral("dev-0001")));
            QVERIFY(tail && !*tail);
            // A failure of any other sort raises neither counter, and the sum checked after the
            // loop then falls short of 16.
            if (tail->error().is(APIError::Case::network))
                ++broken;
            else if (tail->error().description() == u"Serviço indisponível (falha simulada).")
                ++refused;
        }
        QCOMPARE(refused + broken, 16);
        // Both kinds of failure must turn up among the 16 calls, since one kind alone would also
        // give the right sum.
        QVERIFY(refused > 0);
        QVERIFY(broken > 0);
    }

    // Covers the saved context, which starts absent and is read back after a PUT, and then the
    // assistant's answers before and after the meeting has any speech.
    void assistant_contextAndAnswers()
    {
        startService(demoOptions());
        QVERIFY(signIn(email, password));
        const auto none = await(m_client->call<std::optional<AssistantConfig>>(
            QByteArrayLiteral("GET"), QStringLiteral("/api/assistant")));
        QVERIFY(none && *none && **none);
        QCOMPARE((**none)->context, std::nullopt);
        // The PUT is built in steps, with request, setJsonBody and perform, so that the test can
        // see the HTTP status itself.
        auto put = await(m_client->request(QStringLiteral("/api/assistant"), QByteArrayLiteral("PUT")));
        QVERIFY(put && *put);
        QVERIFY(APIClient::setJsonBody(**put, nlohmann::json{{"context", "Sou gerente de produto."}}));
        // The request is moved into perform, so put must not be used again after this line.
        const auto written = await(m_client->perform(std::move(**put)));
        QVERIFY(written && *written && (*written)->status == 200);
        const auto read = await(m_client->call<std::optional<AssistantConfig>>(
            QByteArrayLiteral("GET"), QStringLiteral("/api/assistant")));
        QCOMPARE((**read)->context, std::optional<QString>(QStringLiteral("Sou gerente de produto.")));

        const QString id = newMeeting();
        const QString assistPath = QStringLiteral("/api/meetings/%1/assist").arg(id);
        const nlohmann::json question{{"context", ""}, {"question", "E o prazo?"}};
        // Nothing has been said in the new meeting yet, so the reply is marked empty and has no
        // text at all, rather than an empty one.
        const auto empty =
            await(m_client->call<AssistReply>(QByteArrayLiteral("POST"), assistPath, question));
        QCOMPARE((*empty)->empty, std::optional<bool>(true));
        QCOMPARE((*empty)->text, std::nullopt);

        QVERIFY(upload(id, encodedChunk(m_dir.path(), 6.0), QStringLiteral("tab")));
        const auto answer =
            await(m_client->call<AssistReply>(QByteArrayLiteral("POST"), assistPath, question));
        QVERIFY(answer && *answer && (*answer)->text);
        // The answer quotes the transcript: the chunk sent as "tab" is attributed to the
        // participants.
        QVERIFY((*answer)->text->contains(
            QStringLiteral("Participantes: Trecho de 6,0 s recebido do som do computador.")));
        QVERIFY((*answer)->text->contains(QStringLiteral("“E o prazo?”")));
    }

    // The meeting appears by itself, without a call to createMeeting, and gains segments until it
    // is stopped.
    void extensionMeeting_growsUntilStopped()
    {
        auto options = demoOptions();
        options.extensionMeeting = true;
        options.extensionInterval = 50ms;
        startService(options);
        QVERIFY(signIn(email, password));
        // The list may still be empty at first, so front() is reached only after the empty()
        // check, and an absent count is taken as 0.
        QTRY_VERIFY(!meetings().empty() && meetings().front().segmentCount.value_or(0) >= 3);
        const MeetingSummary extension = meetings().front();
        QCOMPARE(extension.status, QStringLiteral("recording"));
        QVERIFY(await(m_client->stopMeeting(extension.id))->hasValue());
        // Read after the stop, because segments may have been added since the meeting was fetched
        // above.
        const qint64 atStop = *meetings().front().segmentCount;
        // Four intervals of 50 ms pass, time enough for a meeting that had not really stopped to
        // grow.
        QTest::qWait(200);
        QCOMPARE(meetings().front().segmentCount, std::optional<qint64>(atStop));
        QCOMPARE(meetings().front().status, QStringLiteral("done"));
    }
};

// Makes a QCoreApplication, which gives await its event loop without needing a display.
QTEST_GUILESS_MAIN(TestDevService)
#include "tst_devservice.moc"
