#include "DevService.h"

#include "chunks/ChunkFile.h"
#include "chunks/PendingChunks.h"
#include "common/Clock.h"
#include "recording/CrashRecovery.h"
#include "recording/RecordingJournal.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/ServiceFixture.h"
#include "support/SmallDisk.h"
#include "support/TestAsync.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cmath>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Used both to set up the service and to sign in to it; if the two differed, init would fail
// before any test ran.
const QString password = QStringLiteral("uma senha de teste");
// Compared as a whole with recovery.error(), so it must match that message to the letter.
const QString nobodyHeard = QStringLiteral("Não deu para ouvir ninguém falando, então nada foi salvo.");

// The amplitude is the peak here, unlike the rms that toneBuffers takes; 0 gives digital silence.
std::vector<float> tone(double seconds, double amplitude)
{
    std::vector<float> samples(std::size_t(seconds * ChunkFile::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(amplitude * std::sin(2 * M_PI * 440 * double(i) / ChunkFile::sampleRate));
    return samples;
}

// A chunk as a writer leaves it: closed and whole, or (cut) as a kill leaves it while it is written: the
// empty .m4a that holds its name and the stream as far as it was flushed.
bool writeChunk(const QString &path, double seconds, bool cut, double amplitude = 0.2)
{
    auto file = ChunkFile::create(path);
    if (!file)
        return false;
    const std::vector<float> audio = tone(seconds, amplitude);
    // Blocks of 1600 samples, the last one shorter when the length is not a multiple of that.
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        file->write(audio.data() + at, std::min<std::int64_t>(1600, std::int64_t(audio.size() - at)));
    if (!cut)
        return file->close();
    // The order matters: the stream is copied aside while it still exists, discard() then clears
    // the writer's own files, and only then does the copy take the stream's name, because
    // QFile::rename refuses to replace an existing file. Opening the placeholder for writing
    // leaves it at zero bytes.
    const QString stream = ChunkFile::streamPath(path);
    const QString aside = path + QStringLiteral(".aside");
    if (!QFile::copy(stream, aside))
        return false;
    file->discard();
    QFile placeholder(path);
    return QFile::rename(aside, stream) && placeholder.open(QIODevice::WriteOnly);
}

// What a kill after `seconds` of tone leaves of a chunk, in ms: the whole seconds flushed, less the encoder's
// delay and priming.
std::int64_t cutMs(double seconds)
{
    // The cast drops the unfinished second, so 3.5 s counts as 3. Were the rate 16000 Hz, that
    // would be 48000 samples or 46 full frames of 1024; less 2 that leaves 44 frames, 2816 ms.
    const std::int64_t flushed = std::int64_t(seconds) * ChunkFile::sampleRate;
    return (flushed / 1024 - 2) * 1024 * 1000 / ChunkFile::sampleRate;
}

// Hidden files are listed too, so a leftover cannot escape the checks for an empty directory. A
// root that does not exist gives an empty list. The order is not defined, so callers compare the
// size or emptiness.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

} // namespace

// Recordings that a crash interrupted, finished against the development service in this process.
class TestCrashRecovery : public QObject
{
    Q_OBJECT

    std::unique_ptr<CredentialStore> m_store;
    // Members are destroyed in reverse order, so the client goes before the service it talks to
    // and before the store it was given.
    std::unique_ptr<dev::DevService> m_service;
    std::unique_ptr<APIClient> m_client;
    std::unique_ptr<QTemporaryDir> m_dir;

    // The three directories lie under one temporary root, so listing m_dir shows at once whether a
    // recovery left anything behind.
    QString journals() const { return m_dir->filePath("state/recordings"); }
    QString kept() const { return m_dir->filePath("cache/chunks"); }
    QString chunks() const { return m_dir->filePath("tmp"); }
    // The fresh UUID keeps two chunks of the same source apart, as with the two mic chunks of the
    // first test.
    QString chunkPath(const QString &source) const
    {
        return QDir(chunks()).filePath(source + "-" +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a");
    }

    // Gives an empty id when the call fails. The two checks are for the optional that await
    // returns and for the call's own result inside it.
    QString newMeeting(const QString &title)
    {
        const auto meeting = await(m_client->createMeeting(title, "Mac", "meeting"));
        return meeting && *meeting ? (*meeting)->id : QString();
    }

    // Asks the service anew on each call, so the status is the current one. A failed call and a
    // meeting that is not in the list both give nullopt.
    std::optional<MeetingSummary> meeting(const QString &id)
    {
        const auto list = await(m_client->call<std::vector<MeetingSummary>>("GET", "/api/meetings"));
        if (list && *list)
            for (const auto &m : **list)
                if (m.id == id)
                    return m;
        return std::nullopt;
    }

    // The service's transcript as "speaker start-end" in ms.
    QStringList heard(const QString &id)
    {
        QStringList pieces;
        const auto tail = await(m_client->transcript(id));
        if (tail && *tail)
            for (const auto &s : (*tail)->segments)
                pieces << QString("%1 %2-%3")
                              .arg(s.name.value_or("tab"))
                              .arg(std::llround(s.start * 1000))
                              .arg(std::llround(s.end * 1000));
        // Sorted as text, not by time, so the expected lists must be in that order too: "Você"
        // comes before "tab" because capitals sort first.
        pieces.sort();
        return pieces;
    }

    // The account matches the one init signs in with; a test that needs another one overwrites it.
    // Chunks, mode and heard are left for the test to fill in.
    JournalRecord journalOf(const QString &id, const QString &title)
    {
        JournalRecord record;
        record.meetingId = id;
        record.title = title;
        record.account = "demo@nuvra.local";
        record.startedAt = 1'700'000'000'000;
        return record;
    }

private slots:
    void initTestCase()
    {
        // Comes before the store is opened, because init saves a "session" entry in it and cleanup
        // removes that entry.
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        m_store = secretServiceStore();
        Clock::setSpeedUp(100); // upload retries and the pause between attempts
    }

    void init()
    {
        dev::DevServiceOptions options;
        // The profile gives the address as typed at sign-up; the journal has it in lower case.
        options.email = "Demo@Nuvra.Local";
        options.password = password.toStdString();
        m_client.reset();
        m_service = std::make_unique<dev::DevService>(options);
        const int port = m_service->start();
        QVERIFY(port > 0);
        m_client = std::make_unique<APIClient>(QUrl(QString("http://127.0.0.1:%1").arg(port)), *m_store);
        nlohmann::json body{{"email", "demo@nuvra.local"}, {"password", password.toStdString()}};
        const auto auth = await(m_client->call<AuthResponse>("POST", "/api/auth/login", body));
        QVERIFY(auth && *auth);
        // The service calls that follow need this session: the client was given the store, not the
        // key. It is saved before any test creates a meeting.
        m_store->save((*auth)->key, "session");
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(chunks()));
    }

    void cleanup()
    {
        m_client.reset();
        m_service.reset();
        m_store->remove("session");
    }

    void recovery_sendsWhatWasRecordedWithItsTimesAndEndsTheMeeting()
    {
        const QString id = newMeeting("Planejamento semanal");
        JournalRecord record = journalOf(id, "Planejamento semanal");
        const QString micClosed = chunkPath("mic"), micCut = chunkPath("mic"), tabCut = chunkPath("tab");
        QVERIFY(writeChunk(micClosed, 6, false));
        QVERIFY(writeChunk(micCut, 3.5, true));
        QVERIFY(writeChunk(tabCut, 2.5, true));
        // Source, file, start and end in ms. A chunk that was still being written has no end yet,
        // so recovery has to find its length from the audio itself.
        record.chunks = {{"mic", micClosed, 0, 6000},
                         {"mic", micCut, 6000, std::nullopt},
                         {"tab", tabCut, 0, std::nullopt}};
        QVERIFY(RecordingJournal::write(journals(), record));
        // Kept before the crash, when an upload failed.
        const QString keptTab = chunkPath("tab");
        QVERIFY(writeChunk(keptTab, 6, false));
        // Start and length, not start and end: this chunk covers 10000 to 16000 ms.
        QVERIFY(PendingChunks(kept(), id).keep(keptTab, "tab", 10000, 6000));

        CrashRecovery recovery(*m_client, journals(), kept());
        // Adoption works on the disk alone; the status checked below is still "recording" and
        // nothing has been sent.
        recovery.adopt();
        QCOMPARE(recovery.meetingIds(), QStringList{id});
        // Finished and moved among the kept chunks: the launch's clean-up finds nothing of them.
        QCOMPARE(filesUnder(chunks()), QStringList());
        // Three chunks from the journal, the one kept earlier and the account file make 5.
        QCOMPARE(filesUnder(kept()).size(), 5); // and the account they belong to
        QCOMPARE(meeting(id)->status, QString("recording"));

        // Must be in place before start(), or a signal sent early would be missed.
        QSignalSpy done(&recovery, &CrashRecovery::recovered);
        recovery.start();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);

        QCOMPARE(done.at(0).at(0).toString(), id);
        QCOMPARE(meeting(id)->status, QString("done"));
        QCOMPARE(meeting(id)->hasNotes, std::optional<bool>(true));
        // The service counts what it decodes: a whole chunk's last AAC frame in full (6 s: 6016 ms).
        QCOMPARE(heard(id),
                 (QStringList{QString("Você 0-6016"), QString("Você 6000-%1").arg(6000 + cutMs(3.5)),
                              QString("tab 0-%1").arg(cutMs(2.5)), QString("tab 10000-16016")}));
        QCOMPARE(recovery.notice(),
                 std::optional<QString>("A gravação de “Planejamento semanal” foi interrompida "
                                        "quando o Nuvra IA fechou. O que foi gravado foi enviado e "
                                        "a ata está sendo preparada."));
        QCOMPARE(recovery.error(), std::nullopt);
        QVERIFY(recovery.meetingIds().isEmpty());
        // The journal, the chunks and the account file are all gone once the meeting is finished.
        QCOMPARE(filesUnder(m_dir->path()), QStringList());
    }

    // A crash left a chunk half written, and the disk it lies on is full at the next launch: nothing corrupt
    // is made or sent, the stream stays named by the journal, and once the disk has room the chunk goes and
    // the meeting ends.
    void recovery_onAFullDiskWaitsForRoomAndThenSendsTheChunk()
    {
        test::SmallDisk disk(256);
        NUVRA_REQUIRE_SMALL_DISK(disk);
        const QString id = newMeeting("Revisão");
        JournalRecord record = journalOf(id, "Revisão");
        const QString cut =
            disk.filePath("mic-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a");
        QVERIFY(writeChunk(cut, 3.5, true));
        record.chunks = {{"mic", cut, 0, std::nullopt}};
        QVERIFY(RecordingJournal::write(journals(), record));
        QVERIFY(disk.fill());

        CrashRecovery recovery(*m_client, journals(), kept());
        recovery.adopt();
        QCOMPARE(recovery.meetingIds(), QStringList{id});
        QVERIFY(QFileInfo(ChunkFile::streamPath(cut)).size() > 0);
        QCOMPARE(RecordingJournal::readAll(journals()).at(0).chunks.size(), std::size_t(1));
        // The service cannot have the chunk yet: the meeting stays open.
        QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(true));
        QCOMPARE(meeting(id)->status, QString("recording"));

        disk.free();
        QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(false));
        QCOMPARE(meeting(id)->status, QString("done"));
        QCOMPARE(heard(id), QStringList{QString("Você 0-%1").arg(cutMs(3.5))});
        QVERIFY(!QFileInfo::exists(ChunkFile::streamPath(cut)));
        QVERIFY(RecordingJournal::readAll(journals()).empty());
    }

    // In server mode the outcome hangs on the audio that was sent, in live mode on whether lines
    // were seen and the kept captions went out. captionsSent is true in the server rows just so
    // that no retry is expected; the sender is not called there.
    void recovery_endsTheMeetingByWhatTheServiceHeard_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("linesSeen");
        QTest::addColumn<double>("silentSeconds"); // a cut chunk of digital silence
        QTest::addColumn<bool>("captionsSent");
        QTest::addColumn<QString>("status"); // afterwards, or "deleted"
        QTest::addColumn<bool>("notice");
        QTest::newRow("server mode, nothing recorded")
            << "server" << false << 0.0 << true << "deleted" << false;
        QTest::newRow("server mode, only silence") << "server" << false << 2.5 << true << "deleted" << false;
        QTest::newRow("live mode, lines seen") << "live" << true << 0.0 << true << "done" << true;
        QTest::newRow("live mode, nothing seen") << "live" << false << 0.0 << true << "deleted" << false;
        QTest::newRow("live mode, captions still kept")
            << "live" << true << 0.0 << false << "recording" << false;
    }

    void recovery_endsTheMeetingByWhatTheServiceHeard()
    {
        QFETCH(QString, mode);
        QFETCH(bool, linesSeen);
        QFETCH(double, silentSeconds);
        QFETCH(bool, captionsSent);
        QFETCH(QString, status);
        QFETCH(bool, notice);
        const QString id = newMeeting("Retro");
        JournalRecord record = journalOf(id, "Retro");
        record.mode = mode;
        record.heard = linesSeen;
        if (silentSeconds > 0) {
            const QString path = chunkPath("mic");
            // Amplitude 0 makes a chunk that exists and gets sent but holds nothing to hear.
            QVERIFY(writeChunk(path, silentSeconds, true, 0));
            record.chunks = {{"mic", path, 0, std::nullopt}};
        }
        QVERIFY(RecordingJournal::write(journals(), record));

        CrashRecovery recovery(*m_client, journals(), kept());
        QStringList captionsAskedFor;
        // The id is taken by value so that the coroutine owns its copy. What it returns tells
        // recovery whether the captions went out.
        recovery.setKeptCaptionsSender([&](QString meetingId) -> QCoro::Task<bool> {
            captionsAskedFor << meetingId;
            co_return captionsSent;
        });
        recovery.adopt();
        const auto again = await(recovery.recoverOnce());

        // True asks for another attempt later. Only the row with unsent captions expects it, and
        // there the meeting stays open and its journal stays on disk.
        QCOMPARE(again, std::optional<bool>(!captionsSent));
        QCOMPARE(captionsAskedFor, mode == "live" ? QStringList{id} : QStringList());
        // A meeting missing from the service's list counts as "deleted", the word the data rows
        // use.
        QCOMPARE(meeting(id) ? meeting(id)->status : QString("deleted"), status);
        QCOMPARE(recovery.notice().has_value(), notice);
        QCOMPARE(recovery.error(), status == "deleted" ? std::optional(nobodyHeard) : std::nullopt);
        // The comparison turns into a count: 1 journal while the meeting is still "recording",
        // otherwise 0.
        QCOMPARE(RecordingJournal::readAll(journals()).size(), std::size_t(status == "recording"));
        QCOMPARE(filesUnder(chunks()), QStringList());
    }

    void recovery_dropsAJournalWhoseMeetingTheServiceNoLongerKnows()
    {
        // This id was never created in the service that init started, so the service does not know
        // it.
        JournalRecord record = journalOf("dev-9999", "Antiga");
        const QString cut = chunkPath("tab");
        QVERIFY(writeChunk(cut, 2.5, true));
        record.chunks = {{"tab", cut, 0, std::nullopt}};
        QVERIFY(RecordingJournal::write(journals(), record));

        CrashRecovery recovery(*m_client, journals(), kept());
        recovery.adopt();
        QCOMPARE(filesUnder(kept()).size(), 2); // the chunk and its account
        // False means there is nothing to try again: the chunk is dropped along with the journal,
        // and the user gets neither a notice nor an error.
        QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(false));

        QVERIFY(recovery.meetingIds().isEmpty());
        QCOMPARE(recovery.notice(), std::nullopt);
        QCOMPARE(recovery.error(), std::nullopt);
        QCOMPARE(filesUnder(m_dir->path()), QStringList());
    }

    void recovery_waitsForTheAccountThatRecordedAndForTheService()
    {
        const QString id = newMeeting("Comitê");
        JournalRecord ofAnother = journalOf(id, "Comitê");
        ofAnother.account = "outra@conta.com.br";
        const QString cut = chunkPath("mic");
        QVERIFY(writeChunk(cut, 2.5, true));
        ofAnother.chunks = {{"mic", cut, 0, std::nullopt}};
        QVERIFY(RecordingJournal::write(journals(), ofAnother));

        // Signed in as someone else: nothing is sent and nothing goes, launch after launch.
        for (int launch = 0; launch < 2; ++launch) {
            CrashRecovery recovery(*m_client, journals(), kept());
            recovery.adopt();
            QCOMPARE(recovery.meetingIds(), QStringList{id});
            // False although the meeting is still listed: another attempt in the same launch would
            // not help while the account differs.
            QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(false));
            QCOMPARE(recovery.meetingIds(), QStringList{id});
        }
        QCOMPARE(meeting(id)->status, QString("recording"));
        QVERIFY(heard(id).isEmpty());
        QCOMPARE(filesUnder(kept()).size(), 2);

        // The right account, while the service cannot be reached: tried again later, nothing lost.
        JournalRecord ours = RecordingJournal::readAll(journals()).at(0);
        ours.account = "demo@nuvra.local";
        QVERIFY(RecordingJournal::write(journals(), ours));
        // Listening without a port number lets the system pick a free one; after closing, nothing
        // answers there and connections are refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        // Shares the store, and so the session, with m_client; only the address differs, which
        // leaves the connection as the one cause of failure.
        APIClient unreachable(QUrl(QString("http://127.0.0.1:%1").arg(port)), *m_store);
        {
            CrashRecovery recovery(unreachable, journals(), kept());
            recovery.adopt();
            // Unlike the wrong account, an unreachable service asks for another attempt.
            QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(true));
            QCOMPARE(recovery.meetingIds(), QStringList{id});
        }
        QCOMPARE(filesUnder(kept()).size(), 2);

        // The service can be reached and the account fits, so the chunk that waited through three
        // launches is sent with its time intact.
        CrashRecovery recovery(*m_client, journals(), kept());
        recovery.adopt();
        QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(false));
        QCOMPARE(meeting(id)->status, QString("done"));
        QCOMPARE(heard(id), QStringList{QString("Você 0-%1").arg(cutMs(2.5))});
        QCOMPARE(filesUnder(m_dir->path()), QStringList());
    }
};

// Runs on QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestCrashRecovery)
#include "tst_crashrecovery.moc"
