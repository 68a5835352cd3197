#include "recording/RecordingJournal.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace nuvra;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky, so a stray special bit also
// fails a comparison. A path that can't be read gives -1, which equals no real mode.
int modeOf(const QString &path)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

JournalRecord daily()
{
    JournalRecord record;
    record.meetingId = QStringLiteral("m-42");
    record.title = QStringLiteral("Reunião “diária”");
    record.account = QStringLiteral("ana@exemplo.com.br");
    record.startedAt = 1'700'000'000'000;
    return record;
}

// Restores the umask a test changed.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    // The umask belongs to the whole process, so without this the mask of one row would carry over
    // into later tests, even when a check returns early.
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

} // namespace

class TestRecordingJournal : public QObject
{
    Q_OBJECT

private slots:
    void note_followsTheWritersChunksOnDisk()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("state/recordings");
        RecordingJournal journal(folder, daily());
        // Flushes first so that the read sees the events noted so far. Anything but exactly one
        // journal gives an empty record, which then fails the comparison.
        const auto onDisk = [&] {
            journal.flush();
            const auto all = RecordingJournal::readAll(folder);
            return all.size() == 1 ? all.front() : JournalRecord{};
        };
        QCOMPARE(onDisk(), daily());

        using K = ChunkEvent::Kind;
        journal.setMode(JournalRecord::liveMode());
        journal.setAccount("Bia@Exemplo.com.br");
        // Source starts are kept relative to startedAt: 1'700'000'000'250 less 1'700'000'000'000
        // gives the 250 expected for mic below.
        journal.note({K::audioBegan, "mic", {}, 0, 0, 1'700'000'000'250});
        journal.note({K::audioBegan, "mic", {}, 0, 0, 1'700'000'009'999}); // the first audio counts
        journal.note({K::audioBegan, "tab", {}, 0, 0, 1'700'000'000'400});
        journal.note({K::opened, "mic", "/tmp/mic-1.m4a", 0});
        journal.note({K::opened, "tab", "/tmp/tab-1.m4a", 0});
        journal.note({K::closed, "mic", "/tmp/mic-1.m4a", 0, 6099});
        journal.note({K::opened, "mic", "/tmp/mic-2.m4a", 6099});
        // Settling a chunk takes it off the list, so tab-1 is missing from the expected chunks; a
        // path the journal doesn't hold changes nothing.
        journal.note({K::settled, "tab", "/tmp/tab-1.m4a"});
        journal.note({K::settled, "tab", "/tmp/unknown.m4a"});
        journal.setHeard();

        JournalRecord expected = daily();
        expected.mode = "live";
        expected.account = "bia@exemplo.com.br";
        expected.sourceStarts = {{"mic", 250}, {"tab", 400}};
        // mic-1 got its 6099 from the closed event, while mic-2 is still open and so has no value
        // there.
        expected.chunks = {{"mic", "/tmp/mic-1.m4a", 0, 6099}, {"mic", "/tmp/mic-2.m4a", 6099, std::nullopt}};
        expected.heard = true;
        QCOMPARE(journal.record(), expected);
        QCOMPARE(onDisk(), expected);
        // Whole rewrites leave nothing beside the journal.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"m-42.json"});

        journal.remove();
        journal.note({K::opened, "tab", "/tmp/tab-2.m4a", 6000}); // late events write nothing
        QVERIFY(QDir(folder).isEmpty());
    }

    // The disk fills under the journal: what a crash would find is its last whole version, never a cut one,
    // and once the disk has room the record as it stands is written.
    void note_onAFullDiskKeepsTheLastWholeVersionAndCatchesUp()
    {
        test::SmallDisk disk(64);
        NUVRA_REQUIRE_SMALL_DISK(disk);
        const QString folder = disk.filePath("recordings");
        RecordingJournal journal(folder, daily());
        journal.flush();
        using K = ChunkEvent::Kind;
        journal.note({K::opened, "mic", "/tmp/mic-1.m4a", 0});
        const JournalRecord before = journal.record();
        QCOMPARE(RecordingJournal::readAll(folder), std::vector<JournalRecord>{before});

        QVERIFY(disk.fill());
        journal.note({K::closed, "mic", "/tmp/mic-1.m4a", 0, 6099});
        journal.note({K::opened, "mic", "/tmp/mic-2.m4a", 6099});
        journal.flush();
        QCOMPARE(RecordingJournal::readAll(folder), std::vector<JournalRecord>{before});
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"m-42.json"});

        disk.free();
        journal.flush();
        QCOMPARE(RecordingJournal::readAll(folder), std::vector<JournalRecord>{journal.record()});
        QCOMPARE(journal.record().chunks.size(), std::size_t(2));
        journal.remove();
    }

    void write_isTheUsersAloneWhateverTheUmask_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("folderExisted");
        QTest::newRow("usual umask") << 022 << false;
        QTest::newRow("no umask") << 0 << false;
        QTest::newRow("a folder left open by something else") << 0 << true;
    }

    void write_isTheUsersAloneWhateverTheUmask()
    {
        QFETCH(int, mask);
        QFETCH(bool, folderExisted);
        QTemporaryDir dir;
        const QString folder = dir.filePath("nuvra/recordings");
        Umask umask(mode_t(mask & 0777));
        if (folderExisted) {
            QVERIFY(QDir().mkpath(folder));
            // Qt's flags use one hex digit each for owner, user, group and others, so this opens
            // the folder to everyone, and 0x6666 below lets everyone read and write the old file.
            // The journal has to narrow them to 0700 and 0600.
            QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
            QFile old(RecordingJournal::filePath(folder, "m-42"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            QVERIFY(old.setPermissions(QFileDevice::Permissions(0x6666)));
        }
        RecordingJournal journal(folder, daily());
        journal.setHeard();
        journal.flush();
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(journal.path()), 0600);
        QCOMPARE(RecordingJournal::readAll(folder).size(), std::size_t(1));
    }

    void journal_ofAnUnsafeMeetingIdWritesNothing_data()
    {
        QTest::addColumn<QString>("meetingId");
        QTest::newRow("parent folder") << "..";
        QTest::newRow("a path") << "../outside";
        QTest::newRow("empty") << "";
    }

    void journal_ofAnUnsafeMeetingIdWritesNothing()
    {
        QFETCH(QString, meetingId);
        QTemporaryDir dir;
        const QString folder = dir.filePath("recordings");
        JournalRecord record = daily();
        record.meetingId = meetingId;
        RecordingJournal journal(folder, record);
        journal.note({ChunkEvent::Kind::opened, "mic", "/tmp/mic-1.m4a", 0});
        QVERIFY(journal.path().isEmpty());
        QVERIFY(!RecordingJournal::write(folder, record));
        // Not even the recordings folder may appear, and a file written through ../outside would
        // land here too.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void readAll_leavesOutWhatIsNotAJournal()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        QVERIFY(RecordingJournal::write(folder, daily()));
        // The file closes when the lambda returns, so its content is on disk before readAll runs.
        const auto put = [&](const QString &name, const QByteArray &content) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        put("broken.json", "{\"meetingId\": \"broken\", ");
        put("other.json", R"({"meetingId": "m-7", "title": "x", "mode": "server"})"); // not its own name
        put("list.json", "[]");
        put("m-8.json.tmp", R"({"meetingId": "m-8", "title": "x", "mode": "server"})");
        put("m-9.json", R"({"meetingId": "m-9", "title": "Sem áudio", "mode": "server"})");

        const auto all = RecordingJournal::readAll(folder);
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0], daily());
        QCOMPARE(all[1].meetingId, QString("m-9"));
        QCOMPARE(all[1].title, QString("Sem áudio"));
        QVERIFY(all[1].chunks.empty());

        RecordingJournal::remove(folder, "m-42");
        QCOMPARE(RecordingJournal::readAll(folder).size(), std::size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestRecordingJournal)
#include "tst_recordingjournal.moc"
