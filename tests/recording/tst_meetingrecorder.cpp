#include "chunks/ChunkFile.h"
#include "chunks/PendingChunks.h"
#include "echo/EchoCanceller.h"
#include "recording/CaptionEvent.h"
#include "recording/CrashRecovery.h"
#include "recording/KeptDelivery.h"
#include "recording/MeetingRecorder.h"
#include "recording/PendingCaptions.h"
#include "recording/RecordingJournal.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/SmallDisk.h"
#include "support/TestAsync.h"
#include "tests/recording/RecorderFakes.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <mutex>

#include <set>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

const std::string meetingReply = R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})";
const std::string threeSegments =
    R"({"status":"recording","segments":[{"start":3,"end":4,"text":"um"},{"start":1.5,"end":2,"name":"Você","text":"dois"},{"start":7,"end":8,"name":null,"text":"três"}]})";
const std::string noSegments = R"({"status":"recording","segments":[]})";
// The same transcript a little later: the second segment corrected, a fourth one come.
const std::string laterSegments =
    R"({"status":"recording","segments":[{"start":3,"end":4,"text":"um"},)"
    R"({"start":1.5,"end":2,"name":"Você","text":"dois, corrigido"},{"start":7,"end":8,"name":null,"text":"três"},)"
    R"({"start":9,"end":10,"text":"quatro"}]})";
const QString nothingHeard = "Não deu para ouvir ninguém falando, então nada foi salvo.";
const AudioFormat micFormat{48000, 1, SampleType::float32, true};

// Joins the ids with commas so that a single comparison checks both which events were sent and
// their order. An event without an id throws.
QString eventIds(const nlohmann::json &events)
{
    QStringList ids;
    for (const auto &e : events)
        ids << QString::fromStdString(e.at("id").get<std::string>());
    return ids.join(',');
}

// The texts of the caption events a request carried, in order.
QStringList captionTexts(const RecordedRequest &request)
{
    // The body has to be a JSON object with an "events" array; anything else throws, which also
    // ends the test.
    QStringList texts;
    const auto body = nlohmann::json::parse(request.body);
    for (const auto &e : body.at("events"))
        texts << QString::fromStdString(e.at("text").get<std::string>());
    return texts;
}

// Threads of this process with that name.
int threadsNamed(const QString &name)
{
    // Linux only: each thread of the process has a folder under /proc/self/task. The kernel cuts
    // thread names to 15 characters, so a longer name would never match. The comm file ends in a
    // line break, hence the trimming, and a thread that ends between the listing and the open is
    // simply not counted.
    int count = 0;
    for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

// The most this process has had resident since resetPeakMemory(), and what it had then, in KiB.
qint64 statusKiB(const char *field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 resetPeakMemory()
{
    QFile refs("/proc/self/clear_refs");
    if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1)
        return -1;
    refs.close();
    return statusKiB("VmRSS:");
}

} // namespace

class TestMeetingRecorder : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_settings;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_kept; // chunks waiting for the service
    // Apart from the chunk folders, so that journal() finds only what the recorder or the test
    // wrote as a journal.
    std::unique_ptr<QTemporaryDir> m_journals;
    // Buffers are delivered through this state, and it counts the starts and stops the recorder
    // asked of the microphone.
    std::shared_ptr<FakeSourceState> m_mic;
    std::shared_ptr<FakeSourceState> m_sys;
    // Gains an entry with every call of the factory, in call order. A second start in the same
    // test adds further ones behind the first.
    std::vector<std::shared_ptr<FakeRecognizerState>> m_recognizers;
    bool m_recognition = false; // whether this computer "has" on-device recognition
    // What each fake recognizer answers when started. It is looked up when the factory runs, so a
    // test may change it until start() is called.
    std::map<QString, bool> m_recognizerStarts{{"mic", true}, {"tab", true}};

    // Builds a recorder on the current fake states and folders without starting it. m_recognition
    // has to be set before this call: with it off the factory stays empty and the recording runs
    // in server mode.
    std::unique_ptr<MeetingRecorder> makeRecorder()
    {
        MeetingRecorder::RecognizerFactory factory;
        if (m_recognition)
            factory = [this](const QString &source) -> std::unique_ptr<SpeechRecognizer> {
                auto state = std::make_shared<FakeRecognizerState>();
                state->source = source;
                // The lookup by operator[] adds a missing source as false, so an unknown source
                // gets a recognizer that refuses to start.
                state->startResult = m_recognizerStarts[source];
                m_recognizers.push_back(state);
                return std::make_unique<FakeRecognizer>(state);
            };
        auto recorder = std::make_unique<MeetingRecorder>(*m_client, std::make_unique<FakeMicrophone>(m_mic),
                                                          std::make_unique<FakeSystemAudio>(m_sys), factory,
                                                          m_temp->path(), m_kept->path());
        recorder->setJournalFolder(m_journals->path());
        // Kept data and journals are tied to this address, and the sendKept() calls further down
        // have to pass the same one to deliver them.
        recorder->setAccount(QString("ana@exemplo.com"));
        return recorder;
    }

    // The journal of the recording in progress, as a crash would leave it.
    JournalRecord journal() const
    {
        // None and several journals both give a default record. Comparing its meeting id then
        // fails, where picking one of several could pass by chance.
        const auto all = RecordingJournal::readAll(m_journals->path());
        return all.size() == 1 ? all.front() : JournalRecord{};
    }

    // Searches the subfolders too, since each meeting keeps its data in a folder of its own, and
    // returns bare names. The order of a directory walk is not defined, so the list is sorted
    // before it is compared.
    QStringList keptFiles() const
    {
        QStringList files;
        QDirIterator it(m_kept->path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QFileInfo(it.next()).fileName();
        files.sort();
        return files;
    }

    // The kept chunks as source-startMs (their length depends on what the converter held back).
    QStringList keptChunks() const
    {
        // The first number is the start, padded with zeros, and the last the length. A name like
        // 0000006000-tab-5980.m4a becomes tab-6000. For a start of all zeros the pattern gives one
        // back to the group, so the result is mic-0 and not an empty number.
        static const QRegularExpression name(R"(^0*(\d+)-([a-z]+)-\d+\.m4a$)");
        QStringList chunks;
        for (const QString &file : keptFiles()) {
            if (file == "account") // whose meeting it is
                continue;
            const auto match = name.match(file);
            // A name that does not fit goes in unchanged, so an unexpected file such as
            // captions.json makes the comparison fail instead of being overlooked.
            chunks << (match.hasMatch() ? match.captured(2) + "-" + match.captured(1) : file);
        }
        return chunks;
    }

    // Returns the first recognizer made for the source, or null when the factory was never asked
    // for it. Callers use the result at once, so the recording must have been started with
    // recognition on; after a second start this would still be the one of the first.
    std::shared_ptr<FakeRecognizerState> recognizer(const QString &source)
    {
        for (auto &r : m_recognizers)
            if (r->source == source)
                return r;
        return nullptr;
    }

    // Starts a recording and waits until it runs. Scripts and fake settings that matter to the
    // start have to be in place before this call.
    std::unique_ptr<MeetingRecorder> runningRecorder(const QString &title = "Daily")
    {
        auto recorder = makeRecorder();
        // QVERIFY leaves the function around it with a plain return, which does not compile where
        // a value is returned, hence the lambda. A failed check ends only the lambda: the test is
        // marked as failed but goes on with the recorder returned.
        [&] {
            QVERIFY(await(recorder->start(title)));
            QVERIFY(recorder->running());
        }();
        return recorder;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // The settings the recorder reads (the echo canceller's switch) are this run's own: neither the
        // user's, nor those of another run beside it, which turn the canceller off in its own tests (the
        // microphone then reached the recognizer at 48 kHz, past its canceller).
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
        setUpKeyringClient();
    }

    // Runs before each test function and again before each row of its data, so nothing set here
    // carries over from one row to the next.
    void init()
    {
        // Comes first, so that the scripts below are not wiped and none of the previous test's are
        // left to answer.
        m_service.reset();
        // One reply serves any number of requests: a test that starts two recordings gets "m1" for
        // both unless it scripts more replies.
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(201, meetingReply)});
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, threeSegments)});
        // Everything without a script succeeds with an empty object: chunk uploads, captions, stop
        // and delete. A test that wants a failure has to ask for it.
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_temp = std::make_unique<QTemporaryDir>();
        m_kept = std::make_unique<QTemporaryDir>();
        m_journals = std::make_unique<QTemporaryDir>();
        m_mic = std::make_shared<FakeSourceState>();
        m_sys = std::make_shared<FakeSourceState>();
        m_recognizers.clear();
        m_recognition = false;
        m_recognizerStarts = {{"mic", true}, {"tab", true}};
        // Requests need a saved key. endOfMeeting_nothingIsLost takes it out again because it has
        // to begin signed out.
        m_store->save("chave", "session");
        // Ten times as fast: the transcript poll every 2.5 s comes every 250 ms. Tests that need
        // another pace set it themselves, before or after the start as the case requires.
        Clock::setSpeedUp(10);
    }

    // Runs after each test, failed ones included, and so adds two checks to all of them: no chunk
    // file left in the working folder and nothing left waiting for the service.
    void cleanup()
    {
        // Polled, since the last files may go a moment after finish() returned. The kept folder is
        // compared once, so a test has to wait by itself until its kept data has been delivered.
        QTRY_COMPARE(QDir(m_temp->path()).entryList(QDir::Files), QStringList());
        QCOMPARE(keptFiles(), QStringList());
        Clock::setSpeedUp(1);
    }

    // Transcript assembly, in a server-mode recording (no offsets: results sit at their raw time).
    void heard_assemblesTheTranscript()
    {
        auto recorder = runningRecorder();
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(500, "{}")}); // the loop leaves lines alone
        using L = SpokenLine;

        // The arguments are source, text, whether the result is final, and start in seconds. The
        // line's id joins the source and the start in milliseconds, 3.5 giving mic-3500, and its
        // last field says that it is still provisional.
        recorder->heard("mic", "olá", false, 3.5);
        QCOMPARE(recorder->lines(), (std::vector<L>{{"mic-3500", 3.5, "Você", "olá", true}}));
        // A source has one provisional line at a time: a newer result replaces it instead of
        // adding a second.
        recorder->heard("mic", "olá pessoal", false, 3.5);
        QCOMPARE(recorder->lines(), (std::vector<L>{{"mic-3500", 3.5, "Você", "olá pessoal", true}}));
        // The id cuts the start to whole milliseconds, 0.0009 s giving tab-0, while the line keeps
        // the exact value and is sorted by it, ahead of the microphone's line at 3.5.
        recorder->heard("tab", "oi", false, 0.0009);
        QCOMPARE(recorder->lines().front(), (L{"tab-0", 0.0009, "Participantes", "oi", true}));
        // An empty provisional result takes the source's provisional line back and leaves the
        // other source's alone, hence one line.
        recorder->heard("tab", "", false, 1);
        QCOMPARE(recorder->lines().size(), std::size_t(1));
        // A final result takes the place of the provisional line even though its start differs,
        // and is queued for sending. 12.3456 s gives 12345: cut, not rounded to 12346.
        recorder->heard("mic", "olá pessoal", true, 12.3456);
        QCOMPARE(recorder->lines(), (std::vector<L>{{"mic-12345", 12.3456, "Você", "olá pessoal", false}}));
        QCOMPARE(recorder->pending().size(), std::size_t(1));
        // An empty final result adds neither a line nor anything to send.
        recorder->heard("mic", "", true, 14);
        QCOMPARE(recorder->finals().size(), std::size_t(1));
        QCOMPARE(recorder->pending().size(), std::size_t(1));

        // A final and a provisional line of the same start: the final one first.
        recorder->heard("tab", "depois", false, 9);
        recorder->heard("mic", "antes", true, 9);
        recorder->heard("tab", "no meio", false, 7); // replaces the provisional "depois"
        QStringList order;
        for (const auto &line : recorder->lines())
            order << line.text + (line.live ? "*" : "");
        // The asterisk marks provisional lines. Sorted by start: 7 provisional, 9 final, 12.3456
        // final.
        QCOMPARE(order, (QStringList{"no meio*", "antes", "olá pessoal"}));
        // Takes the place of the provisional line at 7 and now ties with the final one at 9, where
        // the final line has to win.
        recorder->heard("tab", "mesmo início", false, 9);
        order.clear();
        for (const auto &line : recorder->lines())
            order << line.text + (line.live ? "*" : "");
        QCOMPARE(order, (QStringList{"antes", "mesmo início*", "olá pessoal"}));

        QVERIFY(await(recorder->finish()));
        // Counted after finish() and not before, because the end of a recording can itself turn an
        // open provisional line into a final one.
        const auto count = recorder->finals().size();
        recorder->heard("mic", "tarde demais", true, 20); // after the end
        QCOMPARE(recorder->finals().size(), count);
    }

    void heard_keepsTheLast200Lines()
    {
        auto recorder = runningRecorder();
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(500, "{}")});
        // Fed from the latest start to the earliest, so the limit has to go by start and not by
        // arrival: of 1 to 250, lines() keeps 51 to 250 although 1 to 50 came last. finals() is
        // not cut.
        for (int i = 250; i > 0; --i)
            recorder->heard(i % 2 ? "mic" : "tab", QString("linha %1").arg(i), true, i);
        QCOMPARE(recorder->finals().size(), std::size_t(250));
        QCOMPARE(recorder->lines().size(), std::size_t(200));
        QCOMPARE(recorder->lines().front().start, 51.0);
        QCOMPARE(recorder->lines().back().start, 250.0);
        QVERIFY(await(recorder->finish()));
    }

    void captionEvent_data()
    {
        // The expected ends fit 0.4 s a word with a minimum of 1.5 s: four words from 2.5 end at
        // 2.5 + 1.6 = 4.1, while two words would need 0.8 and get the minimum, 10.0 + 1.5 = 11.5.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::newRow("four words") << "mic" << "vamos falar do orçamento" << 2.5 << 4.1;
        QTest::newRow("two words") << "tab" << "bom dia" << 10.0 << 11.5;
        // Runs of spaces count as one gap: four words, 1.6 s. Splitting at every single space
        // would give seven parts and an end at 2.8.
        QTest::newRow("double spaces") << "tab" << "um  dois   três quatro" << 0.0 << 1.6;
        QTest::newRow("line breaks do not split") << "mic" << "um\ndois\tsão" << 1.0 << 2.5;
        QTest::newRow("ten words") << "mic" << "a b c d e f g h i j" << 0.0 << 4.0;
    }

    void captionEvent()
    {
        QFETCH(QString, source);
        QFETCH(QString, text);
        QFETCH(double, start);
        QFETCH(double, end);
        // The id says 2500 whatever the start of the row, which shows that the event's id is made
        // from the line's id and not worked out again from its start.
        const SpokenLine line{source + "-2500", start, source == "mic" ? "Você" : "Participantes", text, false};
        const auto event = nuvra::captionEvent(line, source);
        // The exact number of fields: a new one in the event has to be added to the checks here as
        // well.
        QCOMPARE(event.size(), std::size_t(6));
        QCOMPARE(event.at("id").get<std::string>(), ("mac-" + source + "-2500").toStdString());
        QCOMPARE(event.at("name").get<std::string>(), line.name.toStdString());
        QCOMPARE(event.at("text").get<std::string>(), text.toStdString());
        QCOMPARE(event.at("start").get<double>(), start);
        // Products of 0.4 are not exact in binary, so the end is compared with a tolerance, while
        // the start is passed through and has to be equal.
        QVERIFY(std::abs(event.at("end").get<double>() - end) < 1e-9);
        QCOMPARE(event.at("self").get<bool>(), source == "mic");
    }

    void serverMode_endToEnd_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        // An empty title is replaced before the meeting is created, and the replacement is also
        // what the finished recording shows.
        QTest::newRow("empty title") << "" << "Reunião no computador";
        // The spaces around a typed title are neither cut for the service nor for the finished
        // title.
        QTest::newRow("typed title") << "  Planejamento " << "  Planejamento ";
    }

    void serverMode_endToEnd()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        auto recorder = makeRecorder();
        QVERIFY(await(recorder->start(typed)));

        QVERIFY(recorder->running());
        QVERIFY(!recorder->appleSpeech());
        QVERIFY(recorder->systemAudioOn());
        QCOMPARE(recorder->meetingId(), std::optional<QString>("m1"));
        const auto create = m_service.requests("POST", "/api/meetings").at(0);
        // Compares the whole object, so an additional field in the creation request fails as much
        // as a wrong value.
        QVERIFY(nlohmann::json::parse(create.body) ==
                (nlohmann::json{{"title", sent.toStdString()}, {"platform", "Mac"}, {"kind", "meeting"}}));
        // Server mode announces the system audio with its position in the recording;
        // liveMode_endToEnd checks that live mode does not.
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/tab-audio").at(0).body, std::string(R"({"startMs":0})"));

        // Two and three seconds of sound stay below the 6 s at which a chunk closes, so it is
        // finish() that closes the only chunk of each source. Hence exactly mic-0 and tab-0 below.
        m_mic->deliver(toneBuffers(micFormat, 2, 2048, 0.1));
        m_sys->deliver(toneBuffers(micFormat, 3, 4800, 0.1));
        QTRY_COMPARE(recorder->lines().size(), std::size_t(3)); // polled every 2.5 s (sped up)
        // Lines from the service get an id of start and name. A segment without a name leaves the
        // part after the dash empty and is shown as coming from the participants.
        QCOMPARE(recorder->lines()[0], (SpokenLine{"3.0-", 3.0, "Participantes", "um", false}));
        QCOMPARE(recorder->lines()[1].id, QString("1.5-Você"));

        QVERIFY(await(recorder->finish()));

        QVERIFY(!recorder->running());
        QVERIFY(!recorder->finishing());
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>(sent));
        QCOMPARE(recorder->error(), std::nullopt);
        QCOMPARE(recorder->meetingId(), std::nullopt);
        QVERIFY(!recorder->systemAudioOn());
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
        QVERIFY(m_service.requests("DELETE", "/api/meetings/m1").empty());
        // A set, because an upload that had to be repeated would carry the same file name and is
        // no mistake here.
        std::set<std::string> names;
        for (const auto &upload : m_service.requests("POST", "/api/meetings/m1/chunks"))
            names.insert(parseFormData(upload)->at("audio").filename);
        QCOMPARE(names, (std::set<std::string>{"mic-0.m4a", "tab-0.m4a"}));
        QCOMPARE(m_mic->stops, 1);
        QCOMPARE(m_sys->stops, 1);
        // With the consumer gone, a buffer that arrives late has no way into the finished
        // recording.
        QVERIFY(!m_mic->hasConsumer());
    }

    // Each poll brings the whole transcript: held lines keep their texts, only what changed is new.
    void serverMode_pollKeepsTheLinesItHoldsAsTheyAre()
    {
        auto recorder = runningRecorder();
        QTRY_COMPARE(recorder->lines().size(), std::size_t(3));
        const std::vector<SpokenLine> before = recorder->lines();
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, laterSegments)});
        QTRY_COMPARE(recorder->lines().size(), std::size_t(4));

        const std::vector<SpokenLine> &after = recorder->lines();
        QCOMPARE(after[1].text, QString("dois, corrigido"));
        QCOMPARE(after[3].text, QString("quatro"));
        QVERIFY(!after[1].text.isSharedWith(before[1].text));
        for (const std::size_t row : {0, 2}) {
            QCOMPARE(after[row], before[row]);
            QVERIFY(after[row].text.isSharedWith(before[row].text));
            QVERIFY(after[row].id.isSharedWith(before[row].id));
        }
        QVERIFY(await(recorder->finish()));
    }

    void journal_namesWhatACrashWouldLeaveUntilTheRecordingEnds()
    {
        auto recorder = makeRecorder();
        // Capitals on purpose: the journal is expected to hold the address in lower case, so that
        // later comparisons do not depend on how it was typed.
        recorder->setAccount("Ana@Exemplo.com");
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(await(recorder->start("Daily")));

        JournalRecord record = journal();
        QCOMPARE(record.meetingId, QString("m1"));
        QCOMPARE(record.title, QString("Daily"));
        QCOMPARE(record.mode, QString("server"));
        QCOMPARE(record.account, QString("ana@exemplo.com"));
        QVERIFY(record.startedAt >= before && record.startedAt <= QDateTime::currentMSecsSinceEpoch());
        // Both sources have an open chunk in the journal before any sound has arrived. It has no
        // duration yet, because that is known only when the chunk closes.
        QCOMPARE(record.chunks.size(), std::size_t(2));
        for (const auto &chunk : record.chunks) {
            QCOMPARE(chunk.startMs, 0);
            QCOMPARE(chunk.durationMs, std::nullopt);
            QCOMPARE(QFileInfo(chunk.path).absolutePath(), QDir(m_temp->path()).absolutePath());
            // While a chunk is being written its data is looked for under the stream path derived
            // from the journaled one, so that is the file whose existence counts after a crash.
            QVERIFY(QFileInfo::exists(ChunkFile::streamPath(chunk.path)));
        }

        // Seven seconds go past the 6 s limit, so the first microphone chunk closes and a second
        // one is opened. The system audio gets nothing and keeps its first.
        m_mic->deliver(toneBuffers(micFormat, 7, 4800, 0.1));
        // The first chunk went up and left the journal; the next one is being written.
        const auto nextMicChunkOnly = [&] {
            std::vector<JournalChunk> mic;
            for (const auto &chunk : journal().chunks)
                if (chunk.source == "mic")
                    mic.push_back(chunk);
            // The cut does not fall on exactly 6000 ms, so a range is accepted. A missing duration
            // tells the open chunk from the closed one, and with an empty journal the count is 0
            // and the polling goes on.
            return mic.size() == 1 && mic[0].startMs >= 6000 && mic[0].startMs < 6200 && !mic[0].durationMs;
        };
        QTRY_VERIFY(nextMicChunkOnly());
        record = journal();
        // A source gets a start time only once its first buffer has arrived, which is why the
        // microphone has one here and the system audio does not.
        QVERIFY(record.sourceStarts.count("mic") && record.sourceStarts.at("mic") >= 0 &&
                record.sourceStarts.at("mic") < 10000);
        QVERIFY(!record.sourceStarts.count("tab")); // no audio yet

        // The account that records is named as soon as it is known (on disk a moment later, off the GUI thread).
        recorder->setAccount("bia@exemplo.com");
        QTRY_COMPARE(journal().account, QString("bia@exemplo.com"));

        QVERIFY(await(recorder->finish()));
        // A journal left behind after a normal end would look like a crash to the next launch.
        QVERIFY(RecordingJournal::readAll(m_journals->path()).empty());
    }

    // Time both captures lost (a sound server away for that long) goes through the canceller and the writers
    // as a gap: the audio after it reaches the service in the chunk of its own moment, and the silence costs
    // no memory of its length.
    void lostTime_anHourCostsNoMoreMemoryThanAMinute()
    {
        std::map<int, qint64> grewKiB;
        // A first recording warms up what every recording needs once (threads, encoders, the allocator's
        // pools).
        for (const auto &[gapSeconds, chunkAfter] :
             {std::pair{1, std::string("0")}, std::pair{60, std::string("54000")},
              std::pair{3600, std::string("3594000")}}) {
            m_service.clearRequests();
            auto recorder = runningRecorder();
            const auto around = [&, gap = gapSeconds](double rms) {
                std::vector<PcmBuffer> buffers = toneBuffers(micFormat, 2, 4800, rms);
                buffers.push_back(PcmBuffer::gap(micFormat, std::int64_t(gap) * micFormat.sampleRate));
                for (auto &b : toneBuffers(micFormat, 2, 4800, rms))
                    buffers.push_back(std::move(b));
                return buffers;
            };
            const qint64 before = resetPeakMemory();
            QVERIFY(before > 0);
            m_mic->deliver(around(0.1));
            m_sys->deliver(around(0.05));
            QVERIFY(await(recorder->finish()));
            grewKiB[gapSeconds] = statusKiB("VmHWM:") - before;

            std::set<std::string> names;
            for (const auto &upload : m_service.requests("POST", "/api/meetings/m1/chunks"))
                names.insert(parseFormData(upload)->at("audio").filename);
            const std::set<std::string> expected{"mic-0.m4a", "mic-" + chunkAfter + ".m4a", "tab-0.m4a",
                                                 "tab-" + chunkAfter + ".m4a"};
            QCOMPARE(names, expected);
        }
        qInfo("the peak resident memory grew by %lld KiB for a minute's gap, %lld KiB for an hour's",
              grewKiB[60], grewKiB[3600]);
        // As zeros, a minute of both sources took 25 MB more, an hour 1.5 GB.
        QVERIFY2(grewKiB[3600] <= grewKiB[60] + 4 * 1024,
                 qPrintable(QString("%1 KiB against %2 KiB").arg(grewKiB[3600]).arg(grewKiB[60])));
    }

    // The disk fills (the runtime folder with the chunks being written, the kept chunks' folder and the
    // journal's, each a real small file system) while the service cannot be reached: the audio waits in
    // memory, the recorder says so and says when it is over, and every second recorded reaches the service.
    void fullDisk_duringAnOutageLosesNothingAndSaysSo()
    {
        test::SmallDisk temp(512), kept(512), journals(256);
        NUVRA_REQUIRE_SMALL_DISK(temp);
        QVERIFY(kept.isMounted() && journals.isMounted());
        std::atomic_bool outage = false;
        m_service.setFallback([&](const RecordedRequest &request) {
            const bool chunk = request.path.find("/chunks") != std::string::npos;
            return chunk && outage ? ScriptedReply::json(503, "{}") : ScriptedReply::json(200, "{}");
        });
        // The sources deliver many seconds at once here, which real captures never do: the echo canceller,
        // which places audio by when it arrives, has its own tests.
        QSettings().setValue(QString::fromLatin1(EchoCanceller::settingKey), false);
        const auto restoreCanceller =
            qScopeGuard([] { QSettings().remove(QString::fromLatin1(EchoCanceller::settingKey)); });
        MeetingRecorder recorder(*m_client, std::make_unique<FakeMicrophone>(m_mic),
                                 std::make_unique<FakeSystemAudio>(m_sys), {}, temp.path(), kept.path());
        recorder.setJournalFolder(journals.path());
        recorder.setAccount(QString("ana@exemplo.com"));
        QVERIFY(await(recorder.start("Daily")));
        const auto speak = [&](double seconds) {
            m_mic->deliver(toneBuffers(micFormat, seconds, 4800, 0.1));
            m_sys->deliver(toneBuffers(micFormat, seconds, 4800, 0.05));
        };
        speak(8);
        QTRY_COMPARE(m_service.requests("POST", "/api/meetings/m1/chunks").size(), std::size_t(2));

        outage = true;
        QVERIFY(temp.fill() && kept.fill() && journals.fill());
        speak(36);
        const QString full =
            "O disco do computador está cheio: o áudio está sendo guardado na memória até liberar "
            "espaço.";
        QTRY_COMPARE(recorder.notice(), std::optional<QString>(full));
        // Three chunks of each source closed meanwhile; their uploads fail and neither disk takes them.
        QTRY_COMPARE_WITH_TIMEOUT(PendingChunks::heldChunks(), 6, 30000);

        temp.free();
        kept.free();
        journals.free();
        outage = false;
        QTRY_COMPARE_WITH_TIMEOUT(
            recorder.notice(),
            std::optional<QString>("O disco tem espaço de novo, e nenhum áudio se perdeu."), 10000);
        speak(4);
        QVERIFY(await(recorder.finish()));
        QCOMPARE(recorder.error(), std::nullopt);
        QCOMPARE(PendingChunks::heldChunks(), 0);

        // Each source's chunks reached the service end to end, from 0 to all that was said.
        std::map<std::string, std::map<qint64, qint64>> chunks; // source, start, duration
        for (const auto &upload : m_service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto form = parseFormData(upload);
            QVERIFY(form);
            const std::string name = form->at("audio").filename;
            const qint64 start = QString::fromStdString(name.substr(4, name.size() - 8)).toLongLong();
            chunks[name.substr(0, 3)][start] =
                QString::fromStdString(form->at("durationMs").data).toLongLong();
        }
        QCOMPARE(chunks.size(), std::size_t(2));
        for (const auto &[source, timeline] : chunks) {
            qint64 end = 0;
            for (const auto &[start, duration] : timeline) {
                QVERIFY2(std::abs(start - end) <= 1, qPrintable(QString("%1 at %2, expected %3")
                                                                    .arg(QString::fromStdString(source))
                                                                    .arg(start)
                                                                    .arg(end)));
                end = start + duration;
            }
            QVERIFY2(end > 48000 - 200 && end <= 48000, qPrintable(QString::number(end)));
        }
        QCOMPARE(QDir(temp.path()).entryList(QDir::Files), QStringList());
        QDirIterator left(kept.path(), QDir::Files, QDirIterator::Subdirectories);
        QStringList leftFiles;
        while (left.hasNext())
            leftFiles << QFileInfo(left.next()).fileName();
        QCOMPARE(leftFiles.filter(".m4a"), QStringList());
        QCOMPARE(RecordingJournal::readAll(journals.path()).size(), std::size_t(0));
    }

    void finish_sendsTheKeptChunksBeforeReadingTheTranscript()
    {
        std::atomic_bool outage = true;
        // Only the uploads of chunks fail while the outage lasts. Creation, polling and stop still
        // succeed, so the kept chunks are the one thing finish() has to catch up on.
        m_service.setFallback([&](const RecordedRequest &request) {
            const bool chunk = request.path.find("/chunks") != std::string::npos;
            return chunk && outage ? ScriptedReply::json(503, "{}") : ScriptedReply::json(200, "{}");
        });
        auto recorder = runningRecorder();
        m_mic->deliver(toneBuffers(micFormat, 7, 4800, 0.1));
        m_sys->deliver(toneBuffers(micFormat, 7, 4800, 0.1));
        // The first chunk of each source is kept once its four attempts have failed.
        QTRY_COMPARE_WITH_TIMEOUT(keptChunks(), (QStringList{"mic-0", "tab-0"}), 20000);

        // Drops the failed attempts, so that the uploads examined below are those made after the
        // service came back.
        m_service.clearRequests();
        outage = false;
        QVERIFY(await(recorder->finish()));

        std::set<std::string> names;
        const auto chunks = m_service.requests("POST", "/api/meetings/m1/chunks");
        for (const auto &upload : chunks)
            names.insert(parseFormData(upload)->at("audio").filename);
        // The two kept ones and the last chunk of each source (its start depends on the converter).
        QCOMPARE(names.size(), std::size_t(4));
        QVERIFY(names.count("mic-0.m4a") && names.count("tab-0.m4a"));
        // Two of the four names belong to the microphone: the kept mic-0 and the chunk that
        // finish() closed, somewhere after 6000 ms.
        QCOMPARE(std::count_if(names.begin(), names.end(), [](const std::string &n) { return n.rfind("mic-", 0) == 0; }),
                 2);
        const auto transcripts = m_service.requests("GET", "/api/meetings/m1/transcript");
        QVERIFY(!transcripts.empty());
        // The last transcript read decides between stop and delete. Read before a kept chunk
        // arrived, it could miss speech the service had not yet been given.
        for (const auto &upload : chunks)
            QVERIFY(upload.receivedAt <= transcripts.back().receivedAt);
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
        QCOMPARE(keptFiles(), QStringList());
    }

    void finish_withChunksStillKeptStopsTheMeetingInsteadOfDeletingIt()
    {
        // An empty transcript would normally have the meeting deleted. With audio still
        // undelivered it proves nothing, and that has to win.
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, noSegments)});
        // Every attempt gets this answer until the script is replaced further down.
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(503, "{}")});
        Clock::setSpeedUp(200); // the two minutes of waiting for the service last 0.6 s
        auto recorder = runningRecorder("Retro");
        m_mic->deliver(toneBuffers(micFormat, 2, 4800, 0.1));

        QVERIFY(await(recorder->finish()));

        // The minutes wait for the audio: neither stopped nor deleted yet, and the journal says so.
        QVERIFY(m_service.requests("POST", "/api/meetings/m1/stop").empty());
        QVERIFY(m_service.requests("DELETE", "/api/meetings/m1").empty());
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>("Retro"));
        QVERIFY(recorder->stopPending());
        QTRY_VERIFY(journal().stopPending);
        QCOMPARE(keptChunks(), QStringList{"mic-0"});
        // No CrashRecovery runs in this test to carry out the pending stop, so its journal is
        // taken away by hand.
        RecordingJournal::remove(m_journals->path(), "m1");

        // The next launch delivers it (or a pass still under way does).
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, threeSegments)});
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(200, "{}")});
        // The comma runs a whole delivery pass before each check. A pass that delivers nothing is
        // not an error here; the next poll tries again until the folder is empty.
        QTRY_VERIFY_WITH_TIMEOUT((await(PendingChunks::sendKept(*m_client, "ana@exemplo.com", m_kept->path())), keptFiles().isEmpty()),
                                 10000);
    }

    // Only a transcript that could be read and has no segments gets the meeting deleted. A failed
    // request or a body of the wrong shape says nothing about what was heard, so the meeting is
    // stopped and kept.
    void finish_decidesStopOrDeleteFromTheLastTranscript_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("kept");
        QTest::newRow("segments") << 200 << QString::fromStdString(threeSegments) << true;
        QTest::newRow("nobody heard") << 200 << QString::fromStdString(noSegments) << false;
        QTest::newRow("unreadable") << 500 << "{}" << true;
        QTest::newRow("not a transcript") << 200 << "[]" << true;
    }

    void finish_decidesStopOrDeleteFromTheLastTranscript()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, kept);
        auto recorder = runningRecorder("Retro");
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(status, body.toStdString())});

        QVERIFY(await(recorder->finish()));

        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(kept ? 1 : 0));
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/m1").size(), std::size_t(kept ? 0 : 1));
        // The two outcomes exclude each other: a kept meeting shows its title and no error, a
        // deleted one the message and no title.
        QCOMPARE(recorder->finishedTitle(), kept ? std::optional<QString>("Retro") : std::nullopt);
        QCOMPARE(recorder->error(), kept ? std::nullopt : std::optional<QString>(nothingHeard));
        QVERIFY(!recorder->running());
    }

    // The end of a meeting whatever happens around it: a sign-out, a stop the service refuses, no connection,
    // another account's kept data. The service checks every request's key as the real one does; each row
    // checks what it finally holds.
    void endOfMeeting_nothingIsLost_data()
    {
        // The test compares these texts word for word, so a changed one has to be changed there
        // too; otherwise its row quietly takes the general path.
        QTest::addColumn<QString>("scenario");
        QTest::newRow("sign-out during the recording") << "sign-out while recording";
        QTest::newRow("sign-out during a kept-data pass") << "sign-out during a pass";
        QTest::newRow("stop answered 503") << "stop 503";
        QTest::newRow("no connection at the stop") << "no connection";
        QTest::newRow("another account's kept folder") << "another account";
    }

    void endOfMeeting_nothingIsLost()
    {
        QFETCH(QString, scenario);
        Clock::setSpeedUp(200);
        // Begins signed out: the service below accepts only keys it gave out itself at a login.
        m_store->remove("session");
        // What the pretended service knows and has taken. The request handler holds its own shared
        // pointer to it, so the state lives as long as the handler may be called.
        struct Held
        {
            std::mutex mutex;
            // A login adds a key and a logout removes it, so a request sent after the sign-out is
            // refused even if it still carries the old key.
            std::set<std::string> keys;
            std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> chunks; // taken, by name
            std::set<std::string> tried;                                                       // chunk names
            std::vector<std::chrono::steady_clock::time_point> stops;
            // Has to stay 0: an upload without a valid key would mean that delivery went on after
            // the sign-out.
            int unsignedChunks = 0;
            // How many stop requests are still to be refused. Refused ones do not enter the list
            // of stops, which is how the test can ask for exactly one.
            int stopFailures = 0;
            bool outage = false;
            std::chrono::milliseconds chunkDelay{0};
        };
        auto held = std::make_shared<Held>();
        if (scenario == "stop 503")
            held->stopFailures = 2;
        // Removes the scripts of init(), which answer without looking at the key and would take
        // the creation and the transcript away from the handler.
        m_service.reset();
        m_service.setFallback([held](const RecordedRequest &request) {
            std::lock_guard lock(held->mutex);
            const std::string &path = request.path;
            const std::string auth = request.header("authorization");
            // "Bearer " has seven characters and the key follows. The prefix is tested first
            // because substr(7) throws on a shorter header.
            const bool signedIn = auth.rfind("Bearer ", 0) == 0 && held->keys.count(auth.substr(7));
            if (path == "/api/auth/login") {
                held->keys.insert("k-ana");
                return ScriptedReply::json(200, R"({"key":"k-ana"})");
            }
            if (path == "/api/auth/logout") {
                held->keys.erase(auth.size() > 7 ? auth.substr(7) : std::string());
                return ScriptedReply::json(200, "{}");
            }
            // Compares the last seven characters with "/chunks". The length is tested first, since
            // the subtraction would wrap around on a shorter path.
            const bool chunk = path.size() > 7 && path.compare(path.size() - 7, 7, "/chunks") == 0;
            // Login and logout are answered above this point; everything below needs a valid key.
            if (!signedIn) {
                if (chunk)
                    ++held->unsignedChunks;
                return ScriptedReply::json(401, R"({"error":"Sessão expirada"})");
            }
            // The address comes back with capitals while the kept data carries it in lower case,
            // so the two match only if case is ignored.
            if (path == "/api/me")
                return ScriptedReply::json(200, R"({"name":"Ana","email":"Ana@Exemplo.com"})");
            if (path == "/api/meetings" && request.method == "POST")
                return ScriptedReply::json(201, meetingReply);
            if (path == "/api/meetings")
                return ScriptedReply::json(200, "[]");
            // Ana does not see Bia's meeting.
            if (path.rfind("/api/meetings/m0", 0) == 0)
                return ScriptedReply::json(404, R"({"error":"não existe"})");
            // Comes after sign-in, account and meeting creation, so during an outage those still
            // work, while chunks, transcripts and the stop find the connection cut.
            if (held->outage)
                return ScriptedReply::dropped();
            if (chunk) {
                const auto form = parseFormData(request);
                const std::string name = form ? form->at("audio").filename : std::string("?");
                held->tried.insert(name);
                held->chunks.emplace_back(name, request.receivedAt);
                ScriptedReply ok = ScriptedReply::json(200, "{}");
                // Holds back only the answer. The chunk was recorded as taken when the request
                // arrived, which leaves a window in which the service has it and the program does
                // not know yet.
                ok.delay = held->chunkDelay;
                return ok;
            }
            if (path == "/api/meetings/m1/stop") {
                if (held->stopFailures > 0) {
                    --held->stopFailures;
                    return ScriptedReply::json(503, "{}");
                }
                held->stops.push_back(request.receivedAt);
                return ScriptedReply::json(200, "{}");
            }
            if (path == "/api/meetings/m1/transcript")
                return ScriptedReply::json(200, threeSegments);
            return ScriptedReply::json(200, "{}");
        });

        // The program's parts, wired as it wires them.
        MacSession session(*m_client, *m_store);
        CrashRecovery recovery(*m_client, m_journals->path(), m_kept->path());
        KeptDelivery delivery(*m_client, m_kept->path());
        auto recorder = makeRecorder();
        recorder->setCrashRecovery(&recovery);
        // A sign-out step may run or resume when the recorder is already gone; the pointer is null
        // then and the step ends.
        QPointer<MeetingRecorder> recording(recorder.get());
        // Registered ahead of the step that stops the deliveries, since the end of a recording may
        // still have something to hand over. A coroutine lambda keeps its captures in the lambda
        // object, which therefore has to outlive the step.
        session.addSignOutStep([recording]() -> QCoro::Task<> {
            if (recording && recording->running())
                co_await recording->finish();
            // finish() returns at once when another call is already ending the recording, so that
            // the call returned is no proof that the recording is over. The loop waits until it
            // is.
            while (recording && recording->running())
                co_await qCoro(recording.data(), &MeetingRecorder::runningChanged);
        });
        // Waits for both deliveries to come to rest, so that no upload is under way when the key
        // is given up.
        session.addSignOutStep([&]() -> QCoro::Task<> {
            co_await recovery.stopAndWait();
            co_await delivery.stop();
        });
        // Signing in starts both deliveries, which is how data kept while signed out gets its next
        // chance. Losing the session by any route stops the recovery.
        connect(&session, &MacSession::loggedInChanged, this, [&](bool in) {
            if (in) {
                recovery.start();
                delivery.start();
            } else {
                recovery.stop();
            }
        });

        QStringList bias; // Bia's kept folder: never sent, never deleted
        if (scenario == "another account") {
            // A folder for meeting "m0" under a second account. Ana's session must leave it alone,
            // neither sending it nor clearing it as unknown.
            PendingChunks bia(m_kept->path(), "m0");
            bia.setAccount("bia@exemplo.com");
            const QString file = m_temp->filePath("bia.m4a");
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write("audio da Bia") > 0);
            out.close();
            // keep() takes the file out of the working folder, which cleanup() wants to find
            // empty.
            QVERIFY(bia.keep(file, "mic", 0, 6000));
            bias = QDir(m_kept->filePath("m0")).entryList(QDir::Files);
        }
        if (scenario == "sign-out during a pass") {
            // An earlier run ended a recording of Ana's without its stop, with two chunks kept.
            JournalRecord record;
            record.meetingId = "m1";
            record.title = "Daily";
            record.account = "ana@exemplo.com";
            record.stopPending = true;
            QVERIFY(RecordingJournal::write(m_journals->path(), record));
            PendingChunks kept(m_kept->path(), "m1");
            kept.setAccount("ana@exemplo.com");
            // Two chunks of 6 s in a row, so that there is still one to go when the sign-out
            // interrupts the first.
            for (int start : {0, 6000}) {
                const QString file = m_temp->filePath(QString("kept-%1.m4a").arg(start));
                QFile out(file);
                QVERIFY(out.open(QIODevice::WriteOnly) && out.write("audio") > 0);
                out.close();
                QVERIFY(kept.keep(file, "mic", start, 6000));
            }
            // Has to come after the journal and the chunks are on disk and before the sign-in,
            // which starts the recovery.
            recovery.adopt();
            held->chunkDelay = 100ms; // under the transfer timeout, which the clock shortens too
        }

        QVERIFY(await(session.signIn("ana@exemplo.com", "segredo")));
        QVERIFY(session.loggedIn());

        if (scenario == "sign-out during a pass") {
            // Out while the recovery sends the first kept chunk: the pass ends, nothing goes unsigned.
            QTRY_VERIFY_WITH_TIMEOUT(m_service.requests("POST", "/api/meetings/m1/chunks").size() >= 1, 10000);
            QVERIFY(await(session.signOut()));
            QVERIFY(!session.loggedIn());
            // Nothing may be lost or doubled: each of the two chunks is either still kept or was
            // taken by the service, for example one and one.
            QCOMPARE(keptChunks().size() + held->chunks.size(), std::size_t(2));
            // At least one stayed behind, which proves that the sign-out really cut the pass
            // short.
            QVERIFY(!keptChunks().isEmpty());
            QTRY_VERIFY(journal().stopPending);
            held->chunkDelay = 0ms;
            // The second sign-in starts the recovery again, which has to send the rest and then
            // stop the meeting.
            QVERIFY(await(session.signIn("ana@exemplo.com", "segredo")));
        } else {
            QVERIFY(await(recorder->start("Daily")));
            QVERIFY(recorder->running());
            // Seven seconds close the first chunk of each source, and both are uploaded while the
            // recording goes on.
            m_mic->deliver(toneBuffers(micFormat, 7, 4800, 0.1));
            m_sys->deliver(toneBuffers(micFormat, 7, 4800, 0.1));
            // The first chunk of each source went up.
            QTRY_VERIFY_WITH_TIMEOUT((std::lock_guard(held->mutex), held->chunks.size() >= 2), 10000);
            if (scenario == "no connection") {
                held->outage = true;
                // More sound after the connection has gone: the chunks that finish() closes can
                // then only be kept.
                m_mic->deliver(toneBuffers(micFormat, 2, 4800, 0.1));
            }
            if (scenario == "sign-out while recording") {
                // No call of finish() here: the first sign-out step has to end the recording while
                // the key still holds.
                QVERIFY(await(session.signOut()));
                QVERIFY(!session.loggedIn());
                QVERIFY(!recorder->running());
            } else {
                QVERIFY(await(recorder->finish()));
            }
            if (scenario == "stop 503" || scenario == "no connection") {
                // The truth on the panel, and the meeting stays this program's until its stop.
                QVERIFY(recorder->stopPending());
                QCOMPARE(recorder->finishedTitle(), std::optional<QString>("Daily"));
                QTRY_VERIFY(journal().stopPending);
                // From here on nothing is called any more; the deliveries started at the sign-in
                // have to finish the meeting by themselves.
                held->outage = false;
            }
        }

        // Whatever was kept goes and the meeting is stopped once, then nothing is left behind.
        if (scenario != "another account")
            QTRY_VERIFY_WITH_TIMEOUT(RecordingJournal::readAll(m_journals->path()).empty(), 20000);
        // The list covers the folders of all meetings, so the second account's untouched chunk
        // still shows up as mic-0.
        QTRY_COMPARE_WITH_TIMEOUT(keptChunks(), scenario == "another account" ? QStringList{"mic-0"} : QStringList(),
                                  20000);
        QTest::qWait(100); // anything still to come would come now
        std::lock_guard lock(held->mutex);
        QCOMPARE(held->unsignedChunks, 0);
        std::set<std::string> taken;
        // insert() reports false for a name already there, so a chunk delivered twice fails here
        // under its own name.
        for (const auto &[name, at] : held->chunks)
            QVERIFY2(taken.insert(name).second, name.c_str()); // every chunk exactly once
        QCOMPARE(taken, held->tried);
        QVERIFY(taken.size() >= 2);
        // Checked before the loop, which calls front(), and that is undefined on an empty list.
        QCOMPARE(held->stops.size(), std::size_t(1));
        for (const auto &[name, at] : held->chunks)
            QVERIFY2(at <= held->stops.front(), name.c_str()); // the minutes come after the last chunk
        QVERIFY(!recorder->stopPending());
        if (scenario == "another account") {
            QCOMPARE(QDir(m_kept->filePath("m0")).entryList(QDir::Files), bias);
            QVERIFY(m_service.requests("POST", "/api/meetings/m0/chunks").empty());
            // Left there on purpose until now; cleanup() would fail on it.
            QDir(m_kept->filePath("m0")).removeRecursively();
        }
        // The row with the second account does not wait for the journal to go, so one that is
        // still there is removed here.
        RecordingJournal::remove(m_journals->path(), "m1");
    }

    void liveMode_endToEnd()
    {
        // Has to be set before the recorder is built, since makeRecorder() reads it once.
        m_recognition = true;
        auto recorder = runningRecorder();

        QVERIFY(recorder->appleSpeech());
        QTRY_COMPARE(journal().mode, QString("live"));
        // Nothing has been recognized yet. Once a line has appeared the journal must say so, which
        // is checked further down.
        QVERIFY(!journal().heard);
        QVERIFY(m_service.requests("POST", "/api/meetings/m1/tab-audio").empty());
        m_mic->deliver(toneBuffers(micFormat, 1, 2048, 0.1));
        m_sys->deliver(toneBuffers(micFormat, 1, 4800, 0.1));
        // The microphone through the echo canceller's thread, at 16 kHz in buffers of its own: all of it but
        // the last part of a 10 ms frame and what the resampler holds (under 100 ms together).
        constexpr std::int64_t micFrames = 24 * 2048 / 3;
        // 48000 frames in buffers of 2048 make 24 buffers, or 49152 frames, and a third of that at
        // 16 kHz is 16384. The last 1600 frames, 100 ms, may still be held back, so anything above
        // 14784 will do; more than 16384 would mean sound passed on twice.
        QTRY_VERIFY(recognizer("mic")->appendedFrames.load() > micFrames - 1600);
        QVERIFY(recognizer("mic")->appendedFrames.load() <= micFrames);
        // The system audio reaches its recognizer buffer by buffer: one second in buffers of 100
        // ms makes ten calls.
        QCOMPARE(recognizer("tab")->appended.load(), 10);

        // Both sources are shifted by the same offset.
        recognizer("mic")->say("bom dia", true, 1.0);
        recognizer("tab")->say("bom dia a todos", true, 1.0);
        QTRY_COMPARE(recorder->finals().size(), std::size_t(2));
        QTRY_VERIFY(journal().heard); // lines the user saw: the meeting is never deleted after a crash
        const auto &finals = recorder->finals();
        QCOMPARE(finals[0].start, finals[1].start);
        // The recognizers count from their own beginning, so 1.0 is moved by the time that passed
        // before they started, here less than a second.
        QVERIFY(finals[0].start >= 1.0 && finals[0].start < 2.0);

        // The loop delivers them as caption events.
        QTRY_COMPARE(m_service.requests("POST", "/api/meetings/m1/captions").size(), std::size_t(1));
        const auto events = nlohmann::json::parse(m_service.requests("POST", "/api/meetings/m1/captions").at(0).body);
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events.at("events").size(), std::size_t(2));
        QCOMPARE(events.at("events")[0].at("name").get<std::string>(), std::string("Você"));
        QVERIFY(recorder->pending().empty());

        // A provisional line still open at the end is made final and flushed; the last result of the
        // recognizer's stop still counts.
        recognizer("mic")->say("e aí", false, 5.0);
        QTRY_VERIFY(!recorder->lines().empty() && recorder->lines().back().live);
        // The fake gives this result only while it is being stopped, so it has to be set before
        // finish().
        recognizer("tab")->lastResult = std::make_tuple(QString("tchau"), true, 6.0);
        QVERIFY(await(recorder->finish()));

        QCOMPARE(recognizer("mic")->stops, 1);
        QCOMPARE(recognizer("tab")->stops, 1);
        QVERIFY(RecordingJournal::readAll(m_journals->path()).empty());
        QStringList lastEvents;
        for (const auto &request : m_service.requests("POST", "/api/meetings/m1/captions")) {
            const auto body = nlohmann::json::parse(request.body);
            for (const auto &e : body.at("events"))
                lastEvents << QString::fromStdString(e.at("text").get<std::string>());
        }
        // This is the order of queueing, not of start times: the result that came with the
        // recognizer's stop, at 6.0, goes ahead of the provisional line at 5.0, which is made
        // final only afterwards.
        QCOMPARE(lastEvents, (QStringList{"bom dia", "bom dia a todos", "tchau", "e aí"}));
        // With recognition on this computer only the text goes to the service, never the sound.
        QVERIFY(m_service.requests("POST", "/api/meetings/m1/chunks").empty());
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>("Daily"));
    }

    void captions_failedFlushGoesBackInFront()
    {
        m_recognition = true;
        auto recorder = runningRecorder();
        Clock::setSpeedUp(1); // the loop stays out of the way: this test flushes by hand
        // The first flush fails in a way that may pass, the second one succeeds.
        m_service.script("POST", "/api/meetings/m1/captions", {ScriptedReply::json(503, "{}"), ScriptedReply::json(200, "{}")});
        recorder->heard("mic", "A", true, 1);
        recorder->heard("mic", "B", true, 2);
        // The coroutine runs up to its first wait before it returns, so the queue is already empty
        // on the next line although no reply has come.
        auto flush = recorder->sendCaptions(); // takes A and B, then waits for the reply
        QVERIFY(recorder->pending().empty());
        recorder->heard("tab", "C", true, 3);
        QVERIFY(await(std::move(flush)));
        // The failed batch has to go back ahead of C, which was queued while it was under way; put
        // behind, the service would get C, A, B.
        QCOMPARE(recorder->pending().size(), std::size_t(3));
        QVERIFY(await(recorder->sendCaptions()));

        const auto sent = m_service.requests("POST", "/api/meetings/m1/captions");
        QCOMPARE(sent.size(), std::size_t(2));
        const auto retried = nlohmann::json::parse(sent[1].body);
        const auto &finals = recorder->finals();
        // Compared with the ids of the lines and not with fixed texts, because live mode shifts
        // the starts the ids are made from. The repeated request has to use the same ids as the
        // first.
        QCOMPARE(eventIds(retried.at("events")),
                 "mac-" + finals[0].id + ",mac-" + finals[1].id + ",mac-" + finals[2].id);
        QStringList texts;
        for (const auto &e : retried.at("events"))
            texts << QString::fromStdString(e.at("text").get<std::string>());
        QCOMPARE(texts, (QStringList{"A", "B", "C"}));
        QVERIFY(recorder->pending().empty());
        QVERIFY(await(recorder->sendCaptions())); // nothing queued: nothing sent
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/captions").size(), std::size_t(2));
        QVERIFY(await(recorder->finish()));
    }

    void liveMode_captionsTheServiceDidNotTakeAtTheStopArriveLater_data()
    {
        // Two failures are got over within the wait at the stop. A thousand are more than that
        // wait leaves time for, so the captions have to outlast the program on disk.
        QTest::addColumn<int>("failures"); // caption requests that fail before the service takes them again
        QTest::addColumn<bool>("keptForNextLaunch");
        QTest::newRow("delivered at the stop") << 0 << false;
        QTest::newRow("service back within the stop's wait") << 2 << false;
        QTest::newRow("service back at the next launch") << 1000 << true;
    }

    void liveMode_captionsTheServiceDidNotTakeAtTheStopArriveLater()
    {
        QFETCH(int, failures);
        QFETCH(bool, keptForNextLaunch);
        m_recognition = true;
        Clock::setSpeedUp(200); // the two minutes of waiting for the service last 0.6 s
        // The service has not transcribed anything of its own: only the captions carry the meeting.
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, noSegments)});
        // One counter runs down to the service's recovery, the other counts the refusals, so that
        // the check of the deliveries can skip them.
        std::atomic_int failing = failures, failed = 0;
        m_service.setFallback([&](const RecordedRequest &request) {
            if (request.path.find("/captions") == std::string::npos || failing <= 0)
                return ScriptedReply::json(200, "{}");
            --failing;
            ++failed;
            return ScriptedReply::json(503, "{}");
        });
        auto recorder = makeRecorder();
        QVERIFY(await(recorder->start("Retro")));
        recorder->heard("mic", "bom dia", true, 1);
        recorder->heard("tab", "bom dia a todos", true, 2);
        recorder->heard("mic", "vamos começar", false, 4); // still provisional at the stop

        QVERIFY(await(recorder->finish()));

        // Lines the user saw: stopped, with the minutes, never deleted; with captions still kept, the stop waits
        // for them.
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(keptForNextLaunch ? 0 : 1));
        QCOMPARE(recorder->stopPending(), keptForNextLaunch);
        if (keptForNextLaunch)
            RecordingJournal::remove(m_journals->path(), "m1");
        QVERIFY(m_service.requests("DELETE", "/api/meetings/m1").empty());
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>("Retro"));
        QCOMPARE(recorder->error(), std::nullopt);
        const QString kept = m_kept->filePath("m1/captions.json");
        // Polled, because the file may be written or removed a moment after finish() has returned.
        QTRY_COMPARE(QFileInfo::exists(kept), keptForNextLaunch);
        if (keptForNextLaunch) {
            // Only the user can read them.
            QCOMPARE(QFileInfo(kept).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                     QFile::ReadOwner | QFile::WriteOwner);
            // The folder needs the execute bit as well, or its owner could not open the files in
            // it.
            QCOMPARE(QFileInfo(m_kept->filePath("m1")).permissions() &
                         ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            // The next launch: this program and its flushes are gone.
            recorder.reset();
            failing = 0;
            QTRY_VERIFY_WITH_TIMEOUT(
                (await(PendingCaptions::sendKept(*m_client, m_kept->path(), "ana@exemplo.com")), !QFileInfo::exists(kept)),
                10000);
        }

        // Every line once, in order, to its meeting.
        QStringList texts;
        std::chrono::steady_clock::time_point lastDelivered;
        const auto sent = m_service.requests("POST", "/api/meetings/m1/captions");
        // Requests are listed in order of arrival, so the refused ones fill the first places. With
        // two failures the delivered ones begin at index 2.
        for (std::size_t i = std::size_t(failed.load()); i < sent.size(); ++i) { // the failed ones came first
            lastDelivered = std::max(lastDelivered, sent[i].receivedAt);
            texts << captionTexts(sent[i]);
        }
        QCOMPARE(texts, (QStringList{"bom dia", "bom dia a todos", "vamos começar"}));
        if (!keptForNextLaunch) // before the service was asked for what it heard
            QVERIFY(lastDelivered <=
                    m_service.requests("GET", "/api/meetings/m1/transcript").back().receivedAt);
        // The meeting's folder has to go too, not just the captions file in it.
        QTRY_VERIFY(!QFileInfo::exists(m_kept->filePath("m1")));
    }

    void captions_aFailingFlushThatSpansANewStartSendsNothingToTheNewMeeting()
    {
        m_recognition = true;
        Clock::setSpeedUp(200);
        // One reply for each recording, so that the two meetings have different ids and their
        // captions different paths.
        m_service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, meetingReply),
             ScriptedReply::json(201, R"({"id":"m2","title":"y","createdAt":"c","status":"recording"})")});
        // The first meeting's captions fail, slowly: the last flush is still waiting when the next recording
        // runs.
        std::atomic_bool firstMeetingDown = true;
        m_service.setFallback([&](const RecordedRequest &request) {
            // The refusal takes 1.5 s, while two minutes of waiting last 0.6 s at this speed, so
            // finish() is done before the answer comes.
            if (request.path == "/api/meetings/m1/captions" && firstMeetingDown)
                return ScriptedReply{503, "{}", "application/json", 1500ms};
            return ScriptedReply::json(200, "{}");
        });
        auto recorder = makeRecorder();
        QVERIFY(await(recorder->start("primeira")));
        recorder->heard("mic", "da primeira", true, 1);
        QVERIFY(await(recorder->finish()));
        QCOMPARE(recorder->meetingId(), std::nullopt);

        QVERIFY(await(recorder->start("segunda")));
        QCOMPARE(recorder->meetingId(), std::optional<QString>("m2"));
        recorder->heard("mic", "da segunda", true, 1);
        // The first meeting's flush fails now, during the second recording (its batch is queued again)…
        QTRY_VERIFY_WITH_TIMEOUT(PendingCaptions::open("m1", m_kept->path())->queued().size() == 1, 10000);
        // Flushed by hand just when the first meeting's batch is waiting again. A queue shared by
        // both recordings would send it to "m2" here.
        QVERIFY(await(recorder->sendCaptions()));
        QVERIFY(await(recorder->finish()));

        // …and what it carried stays with the first meeting.
        QStringList toSecond;
        for (const auto &request : m_service.requests("POST", "/api/meetings/m2/captions"))
            toSecond << captionTexts(request);
        QCOMPARE(toSecond, QStringList{"da segunda"});
        firstMeetingDown = false;
        QTRY_VERIFY_WITH_TIMEOUT((await(PendingCaptions::sendKept(*m_client, m_kept->path(), "ana@exemplo.com")),
                                  !QFileInfo::exists(m_kept->filePath("m1"))),
                                 10000);
        // The last request is the one that was taken; those before it were refused.
        QCOMPARE(captionTexts(m_service.requests("POST", "/api/meetings/m1/captions").back()),
                 QStringList{"da primeira"});
    }

    void captions_aBatchRefusedForGoodHoldsBackOnlyTheEventsRefused()
    {
        m_recognition = true;
        auto recorder = runningRecorder();
        Clock::setSpeedUp(1); // the loop stays out of the way: this test flushes by hand
        // Refuses the whole request if one event in it is bad, as 422 says the content is at fault
        // and repeating it will not help. To get the others through, they have to be sent without
        // the bad one.
        m_service.setFallback([](const RecordedRequest &request) {
            if (request.path.find("/captions") != std::string::npos &&
                request.body.find("recusado") != std::string::npos)
                return ScriptedReply::json(422, R"({"error":"invalid event"})");
            return ScriptedReply::json(200, "{}");
        });
        // The number of finals so far gives starts from 1 to 5, so each line has an id of its own
        // and the order is fixed.
        for (const QString text : {"um", "dois", "recusado", "três", "quatro"})
            recorder->heard("mic", text, true, recorder->finals().size() + 1.0);
        QVERIFY(await(recorder->sendCaptions()));
        // Empty although one event was refused: queued again, it would hold up everything after
        // it, "cinco" included.
        QVERIFY(recorder->pending().empty());
        recorder->heard("mic", "cinco", true, 9);
        QVERIFY(await(recorder->sendCaptions()));
        QVERIFY(recorder->pending().empty());

        QStringList taken;
        // Counts only requests without the refused text, which are the ones the service took.
        for (const auto &request : m_service.requests("POST", "/api/meetings/m1/captions"))
            if (request.body.find("recusado") == std::string::npos)
                taken << captionTexts(request);
        QCOMPARE(taken, (QStringList{"um", "dois", "três", "quatro", "cinco"}));
        QVERIFY(await(recorder->finish()));
    }

    void finish_ofAMeetingWhoseIdWasRefusedEndsWithAnError()
    {
        // The id becomes part of request paths, and one with "../" in it would lead them to a
        // different place.
        m_service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"../m1","title":"x","createdAt":"c","status":"recording"})")});
        auto recorder = runningRecorder("Retro");
        m_mic->deliver(toneBuffers(micFormat, 1, 2048, 0.1));
        QVERIFY(await(recorder->finish()));
        QVERIFY(!recorder->running());
        QCOMPARE(recorder->finishedTitle(), std::nullopt);
        QCOMPARE(
            recorder->error(),
            std::optional<QString>("O serviço mandou um identificador de reunião inválido. Tente de novo."));
        QCOMPARE(m_service.requestCount(), 1); // only the creation: nothing can reach such a meeting
    }

    void liveMode_fallsBackWhenTheMicRecognizerFails()
    {
        m_recognition = true;
        // A microphone without a recognizer is enough to give up live mode for both sources.
        m_recognizerStarts["mic"] = false;
        auto recorder = runningRecorder();
        QVERIFY(!recorder->appleSpeech());
        // The microphone's recognizer is tried first and the other one never started after that
        // failure, yet both are stopped once.
        QCOMPARE(recognizer("mic")->starts, 1);
        QCOMPARE(recognizer("tab")->starts, 0);
        QCOMPARE(recognizer("tab")->stops, 1);
        QCOMPARE(recognizer("mic")->stops, 1);
        // The announcement of server mode, sent although the recording was begun in live mode.
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/tab-audio").size(), std::size_t(1));
        m_mic->deliver(toneBuffers(micFormat, 1, 2048, 0.1));
        // The abandoned recognizer must get no more sound; the second of audio goes up as a chunk
        // instead.
        QCOMPARE(recognizer("mic")->appended.load(), 0);
        QVERIFY(await(recorder->finish()));
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/chunks").size(), std::size_t(1));
    }

    void start_failures_data()
    {
        // The meeting is created before the microphone is started. A failed creation therefore
        // leaves nothing to delete, while a failed microphone does.
        QTest::addColumn<int>("createStatus");
        QTest::addColumn<QString>("micFailure");
        QTest::addColumn<int>("micChannels");
        QTest::addColumn<QString>("error"); // a prefix
        QTest::addColumn<bool>("deleted");
        QTest::newRow("create fails") << 500 << "" << 1 << "Erro 500. Tente de novo." << false;
        QTest::newRow("limit at create") << 402 << "" << 1 << "Você chegou ao limite" << false;
        QTest::newRow("microphone refused") << 201 << "O servidor de som recusou o microfone." << 1
                                            << "Não deu para ligar o microfone: O servidor de som recusou o microfone."
                                            << true;
        // The source itself starts, but a format with no channels cannot be recorded and has to
        // end like a refusal.
        QTest::newRow("input without channels") << 201 << "" << 0 << "Não deu para ligar o microfone: " << true;
    }

    void start_failures()
    {
        QFETCH(int, createStatus);
        QFETCH(QString, micFailure);
        QFETCH(int, micChannels);
        QFETCH(QString, error);
        QFETCH(bool, deleted);
        if (createStatus != 201)
            m_service.script("POST", "/api/meetings", {ScriptedReply::json(createStatus, "{}")});
        if (!micFailure.isEmpty())
            m_mic->failure = micFailure;
        m_mic->format.channels = micChannels;
        auto recorder = makeRecorder();

        QVERIFY(await(recorder->start("x")));

        QVERIFY(!recorder->running());
        // Only the beginning is compared, since some messages go on after the part given in the
        // row.
        QVERIFY(recorder->error() && recorder->error()->startsWith(error));
        QCOMPARE(recorder->meetingId(), std::nullopt);
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/m1").size(), std::size_t(deleted ? 1 : 0));
        // The system audio is started after the microphone, so none of these failures may get that
        // far.
        QCOMPARE(m_sys->starts, 0);
        QCOMPARE(m_mic->running, 0);
        // Nothing of the attempt is left: no callback, no writer thread, no chunk file.
        QVERIFY(!m_mic->hasConsumer());
        // Counted once and not polled: the writer thread has to be gone by the time start() has
        // returned.
        QCOMPARE(threadsNamed("nuvra.chunks"), 0);
        QCOMPARE(QDir(m_temp->path()).entryList(QDir::Files), QStringList());
        QVERIFY(RecordingJournal::readAll(m_journals->path()).empty());
        QVERIFY(await(recorder->finish())); // nothing to end
        QVERIFY(m_service.requests("POST", "/api/meetings/m1/stop").empty());
    }

    void start_withSystemAudioRefusedRecordsTheMicrophoneAlone()
    {
        m_sys->failure = "no monitor";
        auto recorder = runningRecorder();
        QVERIFY(!recorder->systemAudioOn());
        QCOMPARE(recorder->notice(), std::optional<QString>("Gravando só o seu microfone. Não deu para gravar o som do "
                                                            "computador (as outras pessoas): confira se o som do sistema "
                                                            "está funcionando e grave de novo."));
        m_mic->deliver(toneBuffers(micFormat, 1, 2048, 0.1));
        QVERIFY(await(recorder->finish()));
        std::set<std::string> sources;
        for (const auto &upload : m_service.requests("POST", "/api/meetings/m1/chunks"))
            sources.insert(parseFormData(upload)->at("source").data);
        QCOMPARE(sources, std::set<std::string>{"mic"});
        QVERIFY(recorder->notice().has_value()); // kept after the end
    }

    void limit_duringTheRecordingShowsItAndEndsNormally()
    {
        // 402 says that the account's minutes are used up, so trying again or keeping the chunk
        // makes no sense; cleanup() checks that none is kept.
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(402, "{}")});
        auto recorder = runningRecorder("Aula");
        m_mic->deliver(toneBuffers(micFormat, 7, 4800, 0.1)); // the first chunk closes at 6 s
        // The test never calls finish(): the refused upload has to end the recording.
        QTRY_VERIFY_WITH_TIMEOUT(!recorder->running(), 10000);
        QCOMPARE(recorder->error(), std::optional<QString>("Você chegou ao limite de minutos deste mês. A transcrição "
                                                           "volta no próximo mês."));
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>("Aula"));
        // What was recorded before the limit stays the user's, so the meeting is stopped in the
        // normal way.
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
    }

    void start_secondStartWhileStartingIsIgnored()
    {
        m_mic->startDelay = 3000ms; // 300 ms sped up
        auto recorder = makeRecorder();
        // Not awaited: it runs to its first wait and stays in the middle of starting while the
        // second call is made.
        auto first = recorder->start("a");
        QVERIFY(await(recorder->start("b")));
        QVERIFY(await(std::move(first)));
        QVERIFY(recorder->running());
        QCOMPARE(m_mic->starts, 1);
        // At no moment were two captures open, which the number of starts alone would not show.
        QCOMPARE(m_mic->maxRunning, 1);
        QCOMPARE(m_service.requests("POST", "/api/meetings").size(), std::size_t(1));
        QVERIFY(await(recorder->start("c"))); // ignored while running, too
        QCOMPARE(m_mic->starts, 1);
        QVERIFY(await(recorder->finish()));
    }

    void finish_secondFinishWhileFinishingReturnsAtOnce()
    {
        m_service.script("POST", "/api/meetings/m1/stop", {ScriptedReply{200, "{}", "application/json", 500ms}});
        auto recorder = runningRecorder();
        auto first = recorder->finish();
        QVERIFY(recorder->finishing());
        // The time limit of 200 ms is below the 500 ms the stop takes, so a second call that
        // waited for the first would fail here.
        QVERIFY(await(recorder->finish(), 200ms));
        // The second call has returned while the first is still at work, so its return does not
        // mean that the recording has ended.
        QVERIFY(recorder->finishing());
        QVERIFY(await(std::move(first)));
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
        QCOMPARE(m_mic->stops, 1);
    }

    void start_afterARecordingClearsTheMessagesFirst()
    {
        m_recognition = true;
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, noSegments)});
        auto recorder = runningRecorder();
        recorder->heard("mic", "x", false, 1); // provisional and taken back: nobody was heard
        recorder->heard("mic", "", false, 1);
        QVERIFY(await(recorder->finish()));
        QCOMPARE(recorder->error(), std::optional<QString>(nothingHeard));
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/m1").size(), std::size_t(1));

        // The service has no segments yet, but the user saw a line ("z", made final at the stop): kept.
        QVERIFY(await(recorder->start("de novo")));
        QCOMPARE(recorder->error(), std::nullopt);
        recorder->heard("mic", "z", false, 3);
        QVERIFY(await(recorder->finish()));
        QCOMPARE(recorder->error(), std::nullopt);
        QCOMPARE(recorder->finishedTitle(), std::optional<QString>("de novo"));
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
        // Still the one from the first recording: the counts run over the whole test.
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/m1").size(), std::size_t(1));
        QVERIFY(!recorder->lines().empty());

        // The slow reply opens a gap between the call of start() and the new meeting, in which the
        // next two checks are made.
        m_service.script("POST", "/api/meetings", {ScriptedReply{201, meetingReply, "application/json", 300ms}});
        auto third = recorder->start("mais uma");
        QCOMPARE(recorder->finishedTitle(), std::nullopt); // before the permission is even asked
        QVERIFY(!recorder->lines().empty());               // emptied only once the new meeting exists
        QVERIFY(await(std::move(third)));
        QVERIFY(recorder->lines().empty());
        QVERIFY(await(recorder->finish()));
    }

    void ticker_updatesElapsed()
    {
        auto recorder = runningRecorder();
        QSignalSpy elapsed(recorder.get(), &MeetingRecorder::elapsedChanged);
        QTRY_VERIFY(elapsed.count() >= 3);
        QVERIFY(recorder->elapsed() > 0);
        QVERIFY(await(recorder->finish()));
        const double last = recorder->elapsed();
        // Three ticks' time: none comes after the finish.
        QTest::qWait(int(3 * Clock::timerInterval(MeetingRecorder::tickInterval).count()));
        QCOMPARE(recorder->elapsed(), last);
    }

    void silence_warnsAboutAQuietMicrophoneAndClearsAgain()
    {
        Clock::setSpeedUp(120); // a minute lasts half a second
        // Without system audio there is a notice from the start, which lets the test see that the
        // warning gives way to that notice and not to none.
        m_sys->failure = "no monitor";
        auto recorder = runningRecorder();
        const auto startNotice = recorder->notice();
        QVERIFY(startNotice);
        std::atomic_bool sound = false, stop = false;
        std::thread feeder([&] {
            // 0.04 s are 1920 frames, which fit in a single buffer of 2048, hence the first
            // element.
            const auto silent = toneBuffers(micFormat, 0.04, 2048, 0)[0];
            const auto loud = toneBuffers(micFormat, 0.04, 2048, 0.1)[0];
            while (!stop) {
                {
                    // Held over both the test and the call, so that the consumer cannot be taken
                    // away between the two.
                    std::lock_guard lock(m_mic->mutex);
                    if (m_mic->onBuffer)
                        m_mic->onBuffer(sound ? loud : silent);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        QTRY_COMPARE_WITH_TIMEOUT(recorder->notice(), std::optional<QString>("O microfone não manda som há 1 minuto: "
                                                                             "confira se ele está mudo ou desconectado."),
                                  5000);
        sound = true;
        // The warning only covers the notice from the start. Once there is sound, that notice is
        // still true and has to come back.
        QTRY_COMPARE(recorder->notice(), startNotice);
        stop = true;
        // The feeder uses local variables by reference, so it has to end before they do.
        feeder.join();
        QVERIFY(await(recorder->finish()));
    }

    void silence_warnsAboutTheComputerOutputOnlyWhileTheMicrophoneHearsSpeech()
    {
        Clock::setSpeedUp(240); // two minutes last half a second
        auto recorder = runningRecorder();
        // Both sources started, so unlike in the test before there is no notice to return to.
        QCOMPARE(recorder->notice(), std::nullopt);
        std::atomic_bool outputSound = false, micSound = true, stop = false;
        std::thread feeder([&] {
            const auto silent = toneBuffers(micFormat, 0.04, 2048, 0)[0];
            const auto loud = toneBuffers(micFormat, 0.04, 2048, 0.1)[0];
            while (!stop) {
                for (auto *source : {m_mic.get(), m_sys.get()}) {
                    std::lock_guard lock(source->mutex);
                    // Each source has its own switch: speech at the microphone with a silent
                    // output is the case that has to warn.
                    const bool on = source == m_mic.get() ? micSound.load() : outputSound.load();
                    if (source->onBuffer)
                        source->onBuffer(on ? loud : silent);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        const std::optional<QString> warning("Não estou ouvindo o som do computador há 2 minutos: confira a saída de som.");
        QTRY_COMPARE_WITH_TIMEOUT(recorder->notice(), warning, 5000);
        outputSound = true;
        QTRY_COMPARE(recorder->notice(), std::nullopt);
        // Nobody speaks anywhere: a quiet output is then no sign of trouble.
        micSound = false;
        outputSound = false;
        // At this speed 1.2 s stand for 288 s, well beyond the two minutes after which the warning
        // would come.
        QTest::qWait(1200);
        // Not compared with an empty notice, because a silent microphone has a warning of its own
        // after a minute.
        QVERIFY(recorder->notice() != warning);
        stop = true;
        feeder.join();
        QVERIFY(await(recorder->finish()));
    }
};

// No display is needed: this main creates a QCoreApplication. The .moc file has to be included
// below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestMeetingRecorder)
#include "tst_meetingrecorder.moc"
