#include "chunks/ChunkWriter.h"
#include "common/Clock.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/FormData.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <mutex>
#include <vector>

using namespace nuvra;
using namespace nuvra::test;

namespace {

// A 440 Hz tone (or silence) at a given RMS, in buffers of `frames` frames of any format.
std::vector<PcmBuffer> tone(AudioFormat format, double seconds, int frames, double rms, std::int64_t phase = 0)
{
    std::vector<PcmBuffer> buffers;
    const std::int64_t total = std::llround(seconds * format.sampleRate);
    const double amplitude = rms * std::sqrt(2.0);
    for (std::int64_t done = 0; done < total; done += frames) {
        PcmBuffer buffer(format, std::min<std::int64_t>(frames, total - done));
        for (std::int64_t i = 0; i < buffer.frames(); ++i) {
            const double x = amplitude * std::sin(2 * M_PI * 440 * double(phase + done + i) / format.sampleRate);
            for (int c = 0; c < format.channels; ++c) {
                const int plane = format.interleaved ? 0 : c;
                const std::int64_t index = format.interleaved ? i * format.channels + c : i;
                if (format.sampleType == SampleType::float32)
                    buffer.floatPlane(plane)[index] = float(x);
                else
                    buffer.int16Plane(plane)[index] = std::int16_t(std::lround(x * 32767));
            }
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

const AudioFormat speech{16000, 1, SampleType::float32, false};

struct Uploaded
{
    std::string source;
    std::int64_t startMs;
    std::int64_t durationMs;
    std::string fileName;
    std::string contentType;
    std::string audio;
};

} // namespace

class TestChunkWriter : public QObject, public ServiceFixture
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_temp;

    std::unique_ptr<ChunkWriter> startedWriter(const QString &source = "mic",
                                               std::function<void(QString)> onLimit = {})
    {
        auto writer = std::make_unique<ChunkWriter>(*m_client, m_temp->path());
        writer->start("m1", source, std::move(onLimit));
        return writer;
    }

    static void feed(ChunkWriter &writer, const std::vector<PcmBuffer> &buffers)
    {
        for (const auto &b : buffers)
            writer.append(b);
    }

    // The uploads the service received, in the order of their start.
    std::vector<Uploaded> uploads() const
    {
        std::vector<Uploaded> result;
        for (const auto &request : m_service.requests("POST", "/api/meetings/m1/chunks")) {
            const auto parts = parseFormData(request);
            if (!parts) {
                qWarning("not form data");
                continue;
            }
            const auto &p = *parts;
            result.push_back({p.at("source").data, std::stoll(p.at("startMs").data), std::stoll(p.at("durationMs").data),
                              p.at("audio").filename, p.at("audio").contentType, p.at("audio").data});
        }
        std::stable_sort(result.begin(), result.end(), [](auto &a, auto &b) { return a.startMs < b.startMs; });
        return result;
    }

    using Chunks = std::vector<std::pair<std::int64_t, std::int64_t>>;
    Chunks chunkTimes() const
    {
        Chunks times;
        for (const auto &u : uploads())
            times.emplace_back(u.startMs, u.durationMs);
        return times;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
    }

    void init()
    {
        m_service.reset();
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(200, "{}")});
        m_temp = std::make_unique<QTemporaryDir>();
        Clock::setSpeedUp(1);
    }

    void cleanup()
    {
        // No chunk file outlives its writer's finish, uploaded or not.
        if (m_temp)
            QCOMPARE(QDir(m_temp->path()).entryList(QDir::Files), QStringList());
    }

    void chunks_areCutAtSixThenEveryTwelveSecondsAndUploadedInOrder()
    {
        auto writer = startedWriter("tab");
        feed(*writer, tone(speech, 24, 1600, 0.1));
        QVERIFY(await(writer->finish()));

        const auto sent = uploads();
        QCOMPARE(chunkTimes(), (Chunks{{0, 6000}, {6000, 12000}, {18000, 6000}}));
        for (const auto &u : sent) {
            QCOMPARE(u.source, std::string("tab"));
            QCOMPARE(u.fileName, "tab-" + std::to_string(u.startMs) + ".m4a");
            QCOMPARE(u.contentType, std::string("audio/mp4"));
        }
        // The uploaded bytes are a real AAC chunk of the stated length.
        const QString ffprobe = QStandardPaths::findExecutable("ffprobe");
        if (ffprobe.isEmpty())
            QSKIP("ffprobe is not installed");
        QFile file(m_temp->filePath("probe.m4a"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(sent[1].audio));
        file.close();
        QProcess probe;
        probe.start(ffprobe, {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration",
                              "-of", "default=noprint_wrappers=1", file.fileName()});
        QVERIFY(probe.waitForFinished());
        const QString info = probe.readAllStandardOutput();
        file.remove();
        QVERIFY2(info.contains("codec_name=aac") && info.contains("sample_rate=16000") && info.contains("channels=1") &&
                     info.contains("duration=12.000000"),
                 qPrintable(info));
    }

    void chunk_thatOvershootsTheLimitKeepsItsLengthAndTheNextStartsThere()
    {
        auto writer = startedWriter();
        feed(*writer, tone(speech, 4 * 32533 / 16000.0, 32533, 0.1)); // 3 buffers reach 97599 frames
        QVERIFY(await(writer->finish()));
        QCOMPARE(chunkTimes(), (Chunks{{0, 6099}, {6099, 2033}}));
    }

    void silentSource_uploadsNothing()
    {
        auto writer = startedWriter();
        feed(*writer, tone(speech, 10, 1600, 0));
        feed(*writer, tone(speech, 10, 1600, 0.0025)); // under the silence threshold
        QVERIFY(await(writer->finish()));
        QCOMPARE(m_service.requestCount(), 0);
    }

    void silentFirstChunk_theSecondStillLastsTwelveSeconds()
    {
        auto writer = startedWriter();
        feed(*writer, tone(speech, 6, 1600, 0));
        feed(*writer, tone(speech, 14, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        QCOMPARE(chunkTimes(), (Chunks{{6000, 12000}, {18000, 2000}}));
    }

    void finish_rightAfterStartUploadsNothing()
    {
        auto writer = startedWriter();
        QVERIFY(await(writer->finish(), std::chrono::seconds(5)));
        QCOMPARE(m_service.requestCount(), 0);
    }

    void finish_waitsForUploadsThatAreStillRetrying()
    {
        // Every chunk is refused twice before it is taken.
        std::map<std::string, int> attempts;
        std::mutex mutex;
        m_service.reset();
        m_service.setFallback([&](const RecordedRequest &request) {
            const auto parts = parseFormData(request);
            std::lock_guard lock(mutex);
            return ++attempts[parts->at("startMs").data] < 3 ? ScriptedReply::json(503, "{}")
                                                              : ScriptedReply::json(200, "{}");
        });
        Clock::setSpeedUp(10);
        auto writer = startedWriter();
        feed(*writer, tone(speech, 18.5, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        // Nothing is left in flight when finish returns: 3 chunks × 3 attempts have been answered.
        QCOMPARE(m_service.requestCount(), 9);
        QCOMPARE(chunkTimes().size(), std::size_t(9));
    }

    void lastChunk_ofHalfASecondIsUploadedWithItsTrueLength()
    {
        auto writer = startedWriter();
        feed(*writer, tone(speech, 0.5, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        QCOMPARE(chunkTimes(), (Chunks{{0, 500}}));
    }

    void limitReached_callsOnLimitForEveryChunk()
    {
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(402, R"({"error":"acabou"})")});
        QStringList limits;
        auto writer = startedWriter("mic", [&](QString message) { limits << message; });
        feed(*writer, tone(speech, 10, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        const QString fixed = "Você chegou ao limite de minutos deste mês. A transcrição volta no próximo mês.";
        QCOMPARE(limits, (QStringList{fixed, fixed}));
    }

    void buffersBeforeStartAndAfterFinish_changeNothing()
    {
        auto writer = std::make_unique<ChunkWriter>(*m_client, m_temp->path());
        feed(*writer, tone(speech, 10, 1600, 0.1));
        writer->start("m1", "mic", {});
        feed(*writer, tone(speech, 0.5, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        feed(*writer, tone(speech, 10, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        QCOMPARE(chunkTimes(), (Chunks{{0, 500}}));
    }

    void formatChange_midRecordingGetsANewConverter()
    {
        auto writer = startedWriter();
        feed(*writer, tone({48000, 2, SampleType::float32, true}, 3, 4800, 0.1));
        feed(*writer, tone({44100, 1, SampleType::int16, true}, 4, 2048, 0.1));
        QVERIFY(await(writer->finish()));
        const auto times = chunkTimes();
        QCOMPARE(times.size(), std::size_t(2));
        QCOMPARE(times[0].first, std::int64_t(0));
        QVERIFY2(times[0].second >= 6000 && times[0].second < 6200, qPrintable(QString::number(times[0].second)));
        // Only what the converters still held back is lost (tens of milliseconds), not the second format.
        const std::int64_t total = times[0].second + times[1].second;
        QVERIFY2(total > 6900 && total <= 7000, qPrintable(QString::number(total)));
    }

    void writer_destroyedMidRecordingLeavesItsChunkWholeForTheNextLaunch_data()
    {
        QTest::addColumn<double>("rms");
        QTest::addColumn<bool>("left");
        QTest::newRow("speech") << 0.1 << true;
        QTest::newRow("silence") << 0.0 << false;
    }

    // A quit that skips the finish (the session manager's, at logout) destroys the writer in the middle of a
    // recording: the chunk being written is closed whole, as the journal then names it, and nothing is sent.
    void writer_destroyedMidRecordingLeavesItsChunkWholeForTheNextLaunch()
    {
        QFETCH(double, rms);
        QFETCH(bool, left);
        auto writer = std::make_unique<ChunkWriter>(*m_client, m_temp->path());
        std::vector<ChunkEvent> events;
        std::mutex eventsMutex;
        writer->setOnChunkEvent([&](const ChunkEvent &event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event);
        });
        writer->start("m1", "mic", {});
        feed(*writer, tone(speech, 2.5, 1600, rms));
        writer.reset();
        QCOMPARE(m_service.requestCount(), 0);

        std::vector<ChunkEvent::Kind> kinds;
        for (const auto &event : events)
            if (event.kind != ChunkEvent::Kind::audioBegan)
                kinds.push_back(event.kind);
        const QStringList files = QDir(m_temp->path()).entryList(QDir::Files);
        if (!left) {
            QCOMPARE(kinds, (std::vector{ChunkEvent::Kind::opened, ChunkEvent::Kind::settled}));
            QCOMPARE(files, QStringList());
            return;
        }
        QCOMPARE(kinds, (std::vector{ChunkEvent::Kind::opened, ChunkEvent::Kind::closed}));
        QCOMPARE(events.back().durationMs, 2500);
        QCOMPARE(files, QStringList{QFileInfo(events.back().path).fileName()});
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                                "default=noprint_wrappers=1", events.back().path});
        QVERIFY(probe.waitForFinished());
        const QString info = probe.readAllStandardOutput();
        QVERIFY2(info.contains("codec_name=aac") && info.contains("duration=2.5"), qPrintable(info));
        QVERIFY(QFile::remove(events.back().path));
    }

    // What a crash would leave: each batch is in the chunk's stream on disk once it is written, also the part
    // of a batch that began a new chunk (which has not reached a flush of its own).
    void crashCopy_holdsEveryBatchAlsoWhereANewChunkBeganInsideIt()
    {
        auto writer = startedWriter();
        // 66 buffers of 1500 frames: six batches of eleven; the first chunk ends at the 64th, and the last
        // 3000 frames begin the second.
        feed(*writer, tone(speech, 66 * 1500 / 16000.0, 1500, 0.1));
        const auto secondStream = [&] {
            const QFileInfoList streams = QDir(m_temp->path()).entryInfoList({"*.adts"}, QDir::Files);
            return m_service.requestCount() == 1 && streams.size() == 1 ? streams.front().size() : qint64(-1);
        };
        QTRY_VERIFY_WITH_TIMEOUT(secondStream() > 0, 5000);
        QVERIFY(await(writer->finish()));
        QCOMPARE(chunkTimes(), (Chunks{{0, 6000}, {6000, 187}}));
    }

    void writer_keepsItsFilesInAFolderOnlyTheUserCanEnter()
    {
        QTemporaryDir runtime;
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString folder = runtime.filePath("nuvra");
        {
            ChunkWriter writer(*m_client); // the program's own folder
            writer.start("m1", "mic", {});
            feed(writer, tone(speech, 1, 1600, 0.1));
            // The chunk and the stream beside it that a crash would leave readable.
            QStringList files;
            QTRY_VERIFY2((files = QDir(folder).entryList(QDir::Files)).size() == 2, qPrintable(files.join(' ')));
            QCOMPARE(QFileInfo(folder).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            for (const QString &file : files) {
                QCOMPARE(QFileInfo(QDir(folder).filePath(file)).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                         QFile::ReadOwner | QFile::WriteOwner);
                // What a crash would leave there goes at the next launch, from the same folder.
                QVERIFY(QFile::copy(QDir(folder).filePath(file), QDir(folder).filePath("tab-" + file.mid(4))));
            }
            QVERIFY(await(writer.finish()));
        }
        QCOMPARE(ChunkWriter::removeStaleChunkFiles(), 2);
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
        qputenv("XDG_RUNTIME_DIR", previous);
    }

    void level_data()
    {
        QTest::addColumn<double>("rms");
        QTest::addColumn<float>("level");
        QTest::newRow("silence") << 0.0 << 0.0f;
        QTest::newRow("-50 dB") << 0.00316 << 0.0f;
        QTest::newRow("-20 dB") << 0.1 << 0.6f;
        QTest::newRow("-6 dB") << 0.5012 << 0.88f;
        QTest::newRow("full scale square-ish") << 1.0 << 1.0f;
    }

    void level()
    {
        QFETCH(double, rms);
        QFETCH(float, level);
        PcmBuffer buffer(speech, 1600);
        for (std::int64_t i = 0; i < buffer.frames(); ++i)
            buffer.floatPlane(0)[i] = float(i % 2 ? rms : -rms); // a square wave has RMS = amplitude
        QVERIFY2(std::abs(ChunkWriter::level(buffer) - level) < 0.005f, qPrintable(QString::number(ChunkWriter::level(buffer))));
        m_temp.reset();
    }

    void onLevel_receivesOneValuePerConvertedBuffer()
    {
        auto writer = startedWriter();
        std::atomic_int count = 0;
        writer->setOnLevel([&](float) { ++count; });
        feed(*writer, tone(speech, 1, 1600, 0.1));
        QVERIFY(await(writer->finish()));
        QCOMPARE(count.load(), 10);
    }
};

QTEST_GUILESS_MAIN(TestChunkWriter)
#include "tst_chunkwriter.moc"
