#include "chunks/ChunkFile.h"
#include "chunks/ChunkWriter.h"
#include "chunks/PendingChunks.h"
#include "common/Clock.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

const QString ana = QStringLiteral("ana@exemplo.com");
const AudioFormat speech{16000, 1, SampleType::float32, false};

// One second of a 440 Hz tone at 16 kHz, in 100-ms buffers, going on from where the last second ended.
std::vector<PcmBuffer> secondOfTone(std::int64_t second)
{
    std::vector<PcmBuffer> buffers;
    for (int b = 0; b < 10; ++b) {
        PcmBuffer buffer(speech, 1600);
        for (std::int64_t i = 0; i < 1600; ++i) {
            const std::int64_t n = second * 16000 + b * 1600 + i;
            buffer.floatPlane(0)[i] = float(0.14 * std::sin(2 * M_PI * 440 * double(n) / 16000));
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// A real AAC chunk of `seconds` of tone, as a writer would have closed it.
bool writeChunkFile(const QString &path, double seconds)
{
    auto file = ChunkFile::create(path);
    if (!file)
        return false;
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.1 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    return file->write(samples.data(), std::int64_t(samples.size())) && file->close();
}

// The chunks a writer cuts from `seconds` of sound: 6 s, then 12 s each, then what is left.
std::set<std::pair<std::int64_t, std::int64_t>> expectedChunks(std::int64_t seconds)
{
    std::set<std::pair<std::int64_t, std::int64_t>> chunks;
    std::int64_t start = 0;
    while (start < seconds * 1000) {
        const std::int64_t length = std::min<std::int64_t>(start == 0 ? 6000 : 12000, seconds * 1000 - start);
        chunks.insert({start, length});
        start += length;
    }
    return chunks;
}

struct ChunkKey
{
    std::string source;
    std::int64_t startMs = 0;
    std::int64_t durationMs = 0;
    auto operator<=>(const ChunkKey &) const = default;
};

std::optional<ChunkKey> keyOf(const RecordedRequest &request)
{
    const auto parts = parseFormData(request);
    if (!parts || !parts->count("source") || !parts->count("startMs") || !parts->count("durationMs"))
        return std::nullopt;
    return ChunkKey{parts->at("source").data, std::stoll(parts->at("startMs").data),
                    std::stoll(parts->at("durationMs").data)};
}

QCoro::Task<> finishBoth(ChunkWriter *a, ChunkWriter *b)
{
    auto first = a->finish();
    auto second = b->finish();
    co_await std::move(first);
    co_await std::move(second);
}

QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QString ourTempName(const QString &source)
{
    return source + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a";
}

} // namespace

class TestKeptChunks : public QObject, public ServiceFixture
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_cache;
    std::vector<Clock::Duration> m_sleeps;
    std::mutex m_sleepsMutex;

    std::vector<ChunkKey> uploaded(const std::string &meeting = "m1") const
    {
        std::vector<ChunkKey> keys;
        for (const auto &r : m_service.requests("POST", "/api/meetings/" + meeting + "/chunks"))
            if (const auto key = keyOf(r))
                keys.push_back(*key);
        return keys;
    }

    // Files kept for a meeting, made from real chunks, each under the name the store gives it.
    void keepChunks(PendingChunks &store, const std::vector<ChunkKey> &chunks, const QString &account = ana)
    {
        store.setAccount(account);
        for (const auto &c : chunks) {
            const QString file = m_temp->filePath(ourTempName(QString::fromStdString(c.source)));
            QVERIFY(writeChunkFile(file, double(c.durationMs) / 1000));
            QVERIFY(store.keep(file, QString::fromStdString(c.source), c.startMs, c.durationMs));
            QVERIFY(!QFile::exists(file));
        }
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
        m_store->save("chave", "session");
        Clock::setSleepObserver([this](Clock::Duration d) {
            std::lock_guard lock(m_sleepsMutex);
            m_sleeps.push_back(d);
        });
    }

    void cleanupTestCase() { Clock::setSleepObserver(nullptr); }

    void init()
    {
        m_service.reset();
        m_temp = std::make_unique<QTemporaryDir>();
        m_cache = std::make_unique<QTemporaryDir>();
        Clock::setSpeedUp(1);
        std::lock_guard lock(m_sleepsMutex);
        m_sleeps.clear();
    }

    void cleanup()
    {
        // Whatever happened to a chunk, nothing is left in the temporary directory.
        QCOMPARE(QDir(m_temp->path()).entryList(QDir::Files), QStringList());
        Clock::setSpeedUp(1);
    }

    void outage_ofAMinuteMidRecordingLosesNoChunkAndResendsInOrder()
    {
        static constexpr double speedUp = 20;
        constexpr std::int64_t seconds = 150;
        const auto outageFrom = 40s, outageTo = 100s; // of the Clock's time
        Clock::setSpeedUp(speedUp);

        const auto t0 = std::chrono::steady_clock::now();
        const auto clockNow = [t0] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::steady_clock::now() - t0) * speedUp);
        };
        std::mutex mutex;
        std::vector<ChunkKey> accepted; // guarded by mutex, in the order the service took them
        int refused = 0;                // guarded by mutex
        m_service.setFallback([&](const RecordedRequest &request) {
            const auto key = keyOf(request);
            const auto now = clockNow();
            std::lock_guard lock(mutex);
            if (!key)
                return ScriptedReply::json(400, "{}");
            if (now >= outageFrom && now < outageTo)
                return ++refused % 2 ? ScriptedReply::dropped() : ScriptedReply::json(503, "{}");
            accepted.push_back(*key);
            return ScriptedReply::json(200, "{}");
        });

        auto store = std::make_shared<PendingChunks>(m_cache->path(), "m1");
        ChunkWriter mic(*m_client, m_temp->path()), tab(*m_client, m_temp->path());
        mic.start("m1", "mic", {}, store);
        tab.start("m1", "tab", {}, store);

        // What the store held at any moment: the chunks that were kept for later.
        std::set<ChunkKey> everKept;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            for (const auto &c : store->chunks())
                everKept.insert({c.source.toStdString(), c.startMs, c.durationMs});
        });
        watch.start(2);

        // Both sources in step with the Clock, as a capture would deliver them.
        std::atomic_bool fed = false;
        std::thread feeder([&] {
            for (std::int64_t s = 0; s < seconds; ++s) {
                const auto buffers = secondOfTone(s);
                for (const auto &b : buffers) {
                    mic.append(b);
                    tab.append(b);
                }
                std::this_thread::sleep_until(t0 + std::chrono::duration<double>((s + 1) / speedUp));
            }
            fed = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(fed.load(), 120000);
        feeder.join();
        QVERIFY(await(finishBoth(&mic, &tab), 120s));
        watch.stop();

        std::lock_guard lock(mutex);
        QVERIFY2(refused > 10, qPrintable(QString::number(refused)));
        // Every chunk of both sources reached the service exactly once.
        std::map<std::string, std::set<std::pair<std::int64_t, std::int64_t>>> received;
        std::set<ChunkKey> distinct(accepted.begin(), accepted.end());
        QCOMPARE(distinct.size(), accepted.size());
        for (const auto &k : accepted)
            received[k.source].insert({k.startMs, k.durationMs});
        QCOMPARE(received["mic"], expectedChunks(seconds));
        QCOMPARE(received["tab"], expectedChunks(seconds));

        // The outage kept several chunks of each source, and they went out in the order of the timeline.
        QVERIFY2(everKept.size() >= 6, qPrintable(QString::number(everKept.size())));
        std::vector<ChunkKey> resent;
        for (const auto &k : accepted)
            if (everKept.count(k))
                resent.push_back(k);
        QCOMPARE(resent.size(), everKept.size());
        QVERIFY(std::is_sorted(resent.begin(), resent.end(), [](const ChunkKey &a, const ChunkKey &b) {
            return a.startMs != b.startMs ? a.startMs < b.startMs : a.source < b.source;
        }));

        QVERIFY(store->isEmpty());
        QCOMPARE(filesUnder(m_cache->path()), QStringList());
        QVERIFY(!QDir(store->folder()).exists());
    }

    void clientError_stillDropsTheChunk_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("400") << 400;
        QTest::newRow("402 limit") << 402;
        QTest::newRow("404 meeting gone") << 404;
    }

    // A 401 refuses the session, not the chunk: the chunks are kept for the next sign-in, and the finish does
    // not go on trying with the refused session.
    void sessionRefused_keepsTheChunksForTheNextSignIn()
    {
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(401, "{}")});
        auto store = std::make_shared<PendingChunks>(m_cache->path(), "m1");
        ChunkWriter writer(*m_client, m_temp->path());
        writer.start("m1", "mic", {}, store);
        for (std::int64_t s = 0; s < 10; ++s)
            for (const auto &b : secondOfTone(s))
                writer.append(b);
        QElapsedTimer finishing;
        finishing.start();
        QVERIFY(await(writer.finish(), 30s));
        QVERIFY2(finishing.elapsed() < 5000, qPrintable(QString::number(finishing.elapsed())));
        QCOMPARE(store->chunks().size(), std::size_t(2));
        store->discardAll();
    }

    void clientError_stillDropsTheChunk()
    {
        QFETCH(int, status);
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(status, "{}")});
        auto store = std::make_shared<PendingChunks>(m_cache->path(), "m1");
        ChunkWriter writer(*m_client, m_temp->path());
        int limits = 0;
        writer.start(
            "m1", "mic", [&](QString) { ++limits; }, store);
        for (std::int64_t s = 0; s < 10; ++s)
            for (const auto &b : secondOfTone(s))
                writer.append(b);
        QVERIFY(await(writer.finish(), 30s));

        // One attempt per chunk, nothing kept, nothing sent again.
        QCOMPARE(uploaded().size(), std::size_t(2));
        QCOMPARE(m_service.requestCount(), 2);
        QCOMPARE(filesUnder(m_cache->path()), QStringList());
        QCOMPARE(limits, status == 402 ? 2 : 0);
    }

    void withoutAStore_aChunkThatKeepsFailingIsLostAsBefore()
    {
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(503, "{}")});
        Clock::setSpeedUp(100);
        ChunkWriter writer(*m_client, m_temp->path());
        writer.start("m1", "mic", {});
        for (const auto &b : secondOfTone(0))
            writer.append(b);
        QVERIFY(await(writer.finish(), 30s));
        QCOMPARE(uploaded().size(), std::size_t(4));
        QCOMPARE(filesUnder(m_cache->path()), QStringList());
    }

    void finish_waitsTwoMinutesAtMostThenLeavesTheChunksForTheNextLaunch()
    {
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(503, "{}")});
        static constexpr double speedUp = 100;
        Clock::setSpeedUp(speedUp);
        auto store = std::make_shared<PendingChunks>(m_cache->path(), "m1");
        store->setAccount(ana);
        auto writer = std::make_unique<ChunkWriter>(*m_client, m_temp->path());
        writer->start("m1", "mic", {}, store);
        for (std::int64_t s = 0; s < 8; ++s)
            for (const auto &b : secondOfTone(s))
                writer->append(b);

        const auto started = std::chrono::steady_clock::now();
        QVERIFY(await(writer->finish(), 30s));
        const double clockSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * speedUp;
        {
            std::lock_guard lock(m_sleepsMutex);
            QVERIFY(std::count(m_sleeps.begin(), m_sleeps.end(), Clock::Duration(120000)) == 1);
        }
        // The uploads' own 15 s of retries come first, then at most the two minutes.
        QVERIFY2(clockSeconds >= 120 && clockSeconds < 200, qPrintable(QString::number(clockSeconds)));

        const auto kept = store->chunks();
        QCOMPARE(kept.size(), std::size_t(2));
        QCOMPARE(kept[0].source, QString("mic"));
        QCOMPARE(kept[0].startMs, std::int64_t(0));
        QCOMPARE(kept[0].durationMs, std::int64_t(6000));
        QCOMPARE(kept[1].startMs, std::int64_t(6000));
        QCOMPARE(kept[1].durationMs, std::int64_t(2000));
        QVERIFY(QFileInfo(kept[0].path).path().startsWith(m_cache->path()));
        const std::string firstAudio = parseFormData(m_service.requests().front())->at("audio").data;

        // A pass that was sending when the time was up ends on its own.
        QTRY_VERIFY_WITH_TIMEOUT(!store->isSending(), 10000);
        writer.reset();
        // The called-off pass lets go of the store on its next turn of the event loop; until then the folder
        // counts as in use and the next-launch pass below would rightly skip it.
        QTRY_VERIFY_WITH_TIMEOUT(store.use_count() == 1, 10000);
        store.reset();
        QCOMPARE(filesUnder(m_cache->path()).size(), 3); // and the account they belong to

        // The next launch: the service is back and still has the meeting.
        m_service.reset();
        m_service.script("GET", "/api/meetings/m1/transcript",
                         {ScriptedReply::json(200, R"({"status":"recording","segments":[]})")});
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(200, "{}")});
        QVERIFY(await(PendingChunks::sendKept(*m_client, ana, m_cache->path()), 30s));
        const auto sent = m_service.requests("POST", "/api/meetings/m1/chunks");
        QCOMPARE(sent.size(), std::size_t(2));
        const auto first = parseFormData(sent[0]);
        QCOMPARE(first->at("audio").data, firstAudio);
        QCOMPARE(first->at("audio").filename, std::string("mic-0.m4a"));
        QCOMPARE(first->at("audio").contentType, std::string("audio/mp4"));
        QCOMPARE(parseFormData(sent[1])->at("audio").filename, std::string("mic-6000.m4a"));
        QCOMPARE(filesUnder(m_cache->path()), QStringList());
        QCOMPARE(QDir(m_cache->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    }

    void nextLaunch_sendsTheChunksOfMeetingsThatExistAndDeletesTheOthers()
    {
        const QString root = m_cache->path();
        {
            PendingChunks m1(root, "m1"), m2(root, "m2"), m3(root, "m3");
            // Kept out of order, across both sources.
            keepChunks(m1, {{"tab", 6000, 12000}, {"mic", 6000, 12000}, {"tab", 0, 6000}, {"mic", 0, 6000}});
            keepChunks(m2, {{"mic", 0, 6000}});
            keepChunks(m3, {{"tab", 0, 6000}});
        }
        // A move that a crash cut short, and a folder whose name is no meeting id.
        QVERIFY(QFile(root + "/m1/000000018000-mic-2000.m4a.part").open(QIODevice::WriteOnly));
        QVERIFY(QDir(root).mkpath("a b"));
        QVERIFY(QFile(root + "/a b/000000000000-mic-6000.m4a").open(QIODevice::WriteOnly));
        // A meeting that this run records right now.
        auto live = std::make_shared<PendingChunks>(root, "m4");
        keepChunks(*live, {{"mic", 0, 6000}});
        // Another account's meeting, and one kept before accounts were written: neither is this account's to
        // send or to delete, whatever the service answers about it.
        {
            PendingChunks m5(root, "m5"), m6(root, "m6");
            keepChunks(m5, {{"mic", 0, 6000}}, "bia@exemplo.com");
            keepChunks(m6, {{"mic", 0, 6000}}, QString());
        }
        m_service.script("GET", "/api/meetings/m5/transcript", {ScriptedReply::json(404, "{}")});
        m_service.script("GET", "/api/meetings/m6/transcript", {ScriptedReply::json(404, "{}")});

        m_service.script("GET", "/api/meetings/m1/transcript",
                         {ScriptedReply::json(200, R"({"status":"done","segments":[]})")});
        m_service.script("GET", "/api/meetings/m2/transcript",
                         {ScriptedReply::json(404, R"({"error":"não existe"})")});
        m_service.script("GET", "/api/meetings/m3/transcript", {ScriptedReply::json(403, "{}")});
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        QVERIFY(await(PendingChunks::sendKept(*m_client, ana, root), 30s));

        QCOMPARE(uploaded("m1"),
                 (std::vector<ChunkKey>{
                     {"mic", 0, 6000}, {"tab", 0, 6000}, {"mic", 6000, 12000}, {"tab", 6000, 12000}}));
        QVERIFY(uploaded("m2").empty());
        QVERIFY(uploaded("m3").empty());
        QVERIFY(uploaded("m4").empty());
        QVERIFY(m_service.requests("GET", "/api/meetings/m4/transcript").empty());
        QVERIFY(uploaded("m5").empty());
        QVERIFY(m_service.requests("GET", "/api/meetings/m5/transcript").empty());
        QVERIFY(m_service.requests("GET", "/api/meetings/m6/transcript").empty());
        QCOMPARE(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 (QStringList{"a b", "m3", "m4", "m5", "m6"}));
        QCOMPARE(QDir(root + "/m5").entryList(QDir::Files), (QStringList{"000000000000-mic-6000.m4a", "account"}));
        QCOMPARE(QDir(root + "/m6").entryList(QDir::Files), QStringList{"000000000000-mic-6000.m4a"});
        QCOMPARE(QDir(root + "/m3").entryList(QDir::Files), (QStringList{"000000000000-tab-6000.m4a", "account"}));
        QCOMPARE(QDir(root + "/a b").entryList(QDir::Files), QStringList{"000000000000-mic-6000.m4a"});
        QCOMPARE(live->chunks().size(), std::size_t(1));
    }

    void nextLaunch_stopsWhileTheServiceCannotBeReached()
    {
        const QString root = m_cache->path();
        {
            PendingChunks m1(root, "m1"), m2(root, "m2");
            keepChunks(m1, {{"mic", 0, 6000}});
            keepChunks(m2, {{"mic", 0, 6000}});
        }
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(503, "{}"); });
        QVERIFY(await(PendingChunks::sendKept(*m_client, ana, root), 30s));
        QCOMPARE(m_service.requestCount(), 1);
        QCOMPARE(filesUnder(root).size(), 4); // each with its account
    }

    void unsafeMeetingId_keepsNothing_data()
    {
        QTest::addColumn<QString>("id");
        for (const char *id : {"", ".", "..", "../m1", "a/b", "a b"})
            QTest::newRow(id) << QString::fromUtf8(id);
    }

    void unsafeMeetingId_keepsNothing()
    {
        QFETCH(QString, id);
        PendingChunks store(m_cache->path(), id);
        QVERIFY(!store.isUsable());
        const QString file = m_temp->filePath(ourTempName("mic"));
        QVERIFY(writeChunkFile(file, 1));
        QVERIFY(!store.keep(file, "mic", 0, 1000));
        QVERIFY(QFile::exists(file));
        QVERIFY(QFile::remove(file));
        QCOMPARE(filesUnder(m_cache->path()), QStringList());
        QVERIFY(!QFile::exists(m_cache->path() + "/../m1/000000000000-mic-1000.m4a"));
    }

    void staleChunkFiles_onlyOursAreRemoved()
    {
        const QString dir = m_temp->path();
        // A chunk's stream, left by a kill while it was written, goes too.
        const QStringList ours{ourTempName("mic"), ourTempName("tab"), ourTempName("tab") + ".adts"};
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QStringList others{"mic-" + uuid.toLower() + ".m4a", "other-" + uuid + ".m4a",
                                 "mic-" + uuid + ".m4a.tmp",       "xmic-" + uuid + ".m4a",
                                 "mic-" + uuid.left(35) + ".m4a",  "mic-6000.m4a",
                                 "tab-" + uuid + ".mp4",           "notes.txt",
                                 "mic-" + uuid + ".adts"};
        for (const QString &name : ours + others)
            QVERIFY(QFile(dir + "/" + name).open(QIODevice::WriteOnly));
        // A folder and a link under our pattern are not chunk files.
        const QString folder = ourTempName("mic"), link = ourTempName("tab");
        QVERIFY(QDir(dir).mkdir(folder));
        QVERIFY(QFile::link(dir + "/notes.txt", dir + "/" + link));

        QCOMPARE(ChunkWriter::removeStaleChunkFiles(dir), 3);

        QStringList left =
            QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        QStringList expected = others + QStringList{folder, link};
        left.sort();
        expected.sort();
        QCOMPARE(left, expected);
        for (const QString &name : others + QStringList{link})
            QFile::remove(dir + "/" + name);
    }
};

QTEST_GUILESS_MAIN(TestKeptChunks)
#include "tst_keptchunks.moc"
