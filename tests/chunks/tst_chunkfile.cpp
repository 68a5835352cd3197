#include "audio/AudioConverter.h"
#include "chunks/ChunkFile.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <numbers>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nuvra;

Q_DECLARE_METATYPE(nuvra::AacCoder)

namespace {

struct Run
{
    bool ok = false;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    result.ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                process.exitCode() == 0;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// What ffprobe reads in a file: its one stream and its container.
struct Probe
{
    QJsonObject stream;
    QJsonObject format;
};

std::optional<Probe> probe(const QString &ffprobe, const QString &path)
{
    const Run r = run(ffprobe, {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
    const QJsonObject root = QJsonDocument::fromJson(r.out).object();
    const QJsonArray streams = root.value("streams").toArray();
    if (!r.ok || streams.size() != 1)
        return std::nullopt;
    return Probe{streams.first().toObject(), root.value("format").toObject()};
}

// The file decoded back to 16 kHz mono float, as the service would hear it.
std::vector<float> decode(const QString &ffmpeg, const QString &path)
{
    const Run r = run(ffmpeg, {"-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-ar", "16000", "-"});
    if (!r.ok)
        return {};
    std::vector<float> samples(static_cast<std::size_t>(r.out.size()) / sizeof(float));
    std::memcpy(samples.data(), r.out.constData(), samples.size() * sizeof(float));
    return samples;
}

// Broadband audio with a voiced tone in it, so the encoder has something to spend its bits on.
std::vector<float> busyAudio(std::int64_t frames)
{
    std::vector<float> samples(static_cast<std::size_t>(frames));
    std::uint32_t seed = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.2;
        double voice = 0;
        for (int h = 1; h <= 10; ++h)
            voice += 0.04 * std::sin(2 * std::numbers::pi * 180 * h * static_cast<double>(i) / 16000);
        samples[static_cast<std::size_t>(i)] = static_cast<float>(noise + voice);
    }
    return samples;
}

// The 16-bit mono samples and rate of a WAV file as espeak-ng writes it.
std::optional<PcmBuffer> readWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE")
        return std::nullopt;
    int rate = 0;
    for (qsizetype at = 12; at + 8 <= data.size();) {
        const QByteArray id = data.mid(at, 4);
        quint32 size = 0;
        std::memcpy(&size, data.constData() + at + 4, 4);
        const qsizetype body = at + 8;
        const qsizetype length = std::min<qsizetype>(size, data.size() - body);
        if (id == "fmt " && length >= 16) {
            quint16 tag = 0, channels = 0, bits = 0;
            std::memcpy(&tag, data.constData() + body, 2);
            std::memcpy(&channels, data.constData() + body + 2, 2);
            std::memcpy(&rate, data.constData() + body + 4, 4);
            std::memcpy(&bits, data.constData() + body + 14, 2);
            if (tag != 1 || channels != 1 || bits != 16)
                return std::nullopt;
        } else if (id == "data" && rate > 0) {
            PcmBuffer pcm(AudioFormat{rate, 1, SampleType::int16, true}, length / 2);
            std::memcpy(pcm.plane(0), data.constData() + body, pcm.planeBytes());
            return pcm;
        }
        at = body + length + (length & 1);
    }
    return std::nullopt;
}

PcmBuffer slice(const PcmBuffer &pcm, std::int64_t from, std::int64_t frames)
{
    PcmBuffer part(pcm.format(), frames);
    std::memcpy(part.plane(0), pcm.plane(0) + from * pcm.format().bytesPerSample(), part.planeBytes());
    return part;
}

double correlation(const std::vector<float> &a, const std::vector<float> &b, std::ptrdiff_t lag)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
        if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size()))
            continue;
        ab += double(a[i]) * b[static_cast<std::size_t>(j)];
        aa += double(a[i]) * a[i];
        bb += double(b[static_cast<std::size_t>(j)]) * b[static_cast<std::size_t>(j)];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The mode bits of a file or folder on disk.
int modeOf(const QString &path)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Writes `frames` of audio into a chunk at path in a process of its own, which then dies by SIGKILL, as the
// program does when it is killed: nothing is closed or flushed on the way out.
bool writeAndGetKilled(const QString &path, const std::vector<float> &audio, std::int64_t frames,
                       std::int64_t bufferFrames)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        auto file = ChunkFile::create(path);
        for (std::int64_t at = 0; file && at < frames; at += bufferFrames)
            file->write(audio.data() + at, std::min(bufferFrames, frames - at));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

double snrDb(const std::vector<float> &reference, const std::vector<float> &decoded)
{
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < std::min(reference.size(), decoded.size()); ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(decoded[i]) - reference[i]) * (double(decoded[i]) - reference[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

} // namespace

class TestChunkFile : public QObject
{
    Q_OBJECT

    QString m_ffprobe;
    QString m_ffmpeg;
    QString m_espeak;

private slots:
    void initTestCase()
    {
        m_ffprobe = QStandardPaths::findExecutable("ffprobe");
        m_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        m_espeak = QStandardPaths::findExecutable("espeak-ng");
    }

    void write_givesAacLcMonoAt16kHzHoldingEveryFrame_data()
    {
        QTest::addColumn<AacCoder>("coder");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("bufferFrames");
        QTest::addColumn<bool>("fullBitRate");
        QTest::newRow("six seconds in 100 ms buffers")
            << AacCoder::fast << qint64(96000) << qint64(1600) << true;
        QTest::newRow("twelve seconds, default coder")
            << AacCoder::twoloop << qint64(192000) << qint64(1600) << true;
        QTest::newRow("not a multiple of 1024") << AacCoder::fast << qint64(97599) << qint64(1600) << true;
        QTest::newRow("uneven writes") << AacCoder::twoloop << qint64(97599) << qint64(777) << true;
        QTest::newRow("one write") << AacCoder::fast << qint64(96000) << qint64(96000) << true;
        QTest::newRow("half a second") << AacCoder::fast << qint64(8000) << qint64(1600) << false;
        QTest::newRow("exactly one frame") << AacCoder::fast << qint64(1024) << qint64(1024) << false;
        QTest::newRow("shorter than one frame") << AacCoder::fast << qint64(700) << qint64(100) << false;
    }

    void write_givesAacLcMonoAt16kHzHoldingEveryFrame()
    {
        QFETCH(AacCoder, coder);
        QFETCH(qint64, frames);
        QFETCH(qint64, bufferFrames);
        QFETCH(bool, fullBitRate);
        if (m_ffprobe.isEmpty() || m_ffmpeg.isEmpty())
            QSKIP("ffprobe and ffmpeg are needed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("mic-0.m4a");
        const std::vector<float> audio = busyAudio(frames);

        const auto file = ChunkFile::create(path, coder);
        QVERIFY(file);
        for (std::int64_t at = 0; at < frames; at += bufferFrames)
            QVERIFY(file->write(audio.data() + at, std::min(bufferFrames, frames - at)));
        QCOMPARE(file->framesWritten(), frames);
        QVERIFY(file->close());

        const auto probed = probe(m_ffprobe, path);
        QVERIFY(probed);
        const QJsonObject &stream = probed->stream;
        QCOMPARE(stream.value("codec_name").toString(), QString("aac"));
        QCOMPARE(stream.value("profile").toString(), QString("LC"));
        QCOMPARE(stream.value("sample_rate").toString(), QString("16000"));
        QCOMPARE(stream.value("channels").toInt(), 1);
        QCOMPARE(stream.value("time_base").toString(), QString("1/16000"));
        QVERIFY2(probed->format.value("format_name").toString().contains("m4a"),
                 qPrintable(probed->format.value("format_name").toString()));
        QCOMPARE(probed->format.value("tags").toObject().value("major_brand").toString(), QString("M4A "));
        // The edit list hides the encoder's priming, so the file lasts exactly as long as what was written.
        QCOMPARE(stream.value("duration_ts").toInteger(), frames);
        if (fullBitRate) {
            const double bitRate = stream.value("bit_rate").toString().toDouble();
            QVERIFY2(std::abs(bitRate - 32000) < 3200, qPrintable(QString::number(bitRate)));
        }

        // FFmpeg's decoder drops the priming but keeps the last frame whole; what was written comes first.
        std::vector<float> decoded = decode(m_ffmpeg, path);
        QCOMPARE(qint64(decoded.size()), (frames + 1023) / 1024 * 1024);
        decoded.resize(static_cast<std::size_t>(frames));
        const double r = correlation(audio, decoded, 0);
        const std::size_t tail = static_cast<std::size_t>(frames % 1024 ? frames % 1024 : 1024);
        const double rTail = correlation(std::vector<float>(audio.end() - tail, audio.end()),
                                         std::vector<float>(decoded.end() - tail, decoded.end()), 0);
        // Measured 0.88 to 0.98 on this noisy signal; a lost or shifted tail falls near 0.
        QVERIFY2(r > 0.8 && rTail > 0.8, qPrintable(QString("%1, tail %2").arg(r).arg(rTail)));
    }

    void write_flushesTheStreamEverySecondAndCloseRemovesIt()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mic-0.m4a");
        const QString stream = ChunkFile::streamPath(path);
        const std::vector<float> audio = busyAudio(40000);
        const auto file = ChunkFile::create(path);
        QVERIFY(file);
        // Both files are the user's alone from the start, whatever the umask.
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(stream), 0600);

        QVERIFY(file->write(audio.data(), 15999));
        QCOMPARE(QFileInfo(stream).size(), qint64(0));
        QVERIFY(file->write(audio.data() + 15999, 1));
        const qint64 afterOneSecond = QFileInfo(stream).size();
        QVERIFY(afterOneSecond > 0);
        QVERIFY(file->write(audio.data() + 16000, 15000));
        QCOMPARE(QFileInfo(stream).size(), afterOneSecond);
        QVERIFY(file->write(audio.data() + 31000, 9000));
        QVERIFY(QFileInfo(stream).size() > afterOneSecond);

        QVERIFY(file->close());
        QVERIFY(!QFileInfo::exists(stream));
        QCOMPARE(modeOf(path), 0600);

        // Discarding leaves nothing at all.
        const auto other = ChunkFile::create(dir.filePath("tab-0.m4a"));
        QVERIFY(other && other->write(audio.data(), 20000));
        other->discard();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"mic-0.m4a"});
    }

    void crash_leavesTheChunkReadableUpToItsLastFlush_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("bufferFrames");
        QTest::newRow("killed after 3.5 s") << qint64(56000) << qint64(1600);
        QTest::newRow("killed after 7.3 s, uneven buffers") << qint64(116800) << qint64(777);
        QTest::newRow("killed right after a flush") << qint64(32000) << qint64(1600);
        QTest::newRow("killed before the first flush") << qint64(15000) << qint64(1600);
    }

    void crash_leavesTheChunkReadableUpToItsLastFlush()
    {
        QFETCH(qint64, frames);
        QFETCH(qint64, bufferFrames);
        if (m_ffprobe.isEmpty() || m_ffmpeg.isEmpty())
            QSKIP("ffprobe and ffmpeg are needed");
        QTemporaryDir dir;
        const QString path = dir.filePath("tab-9B2D6C1E-0000-4000-8000-000000000000.m4a");
        const QString stream = ChunkFile::streamPath(path);
        const std::vector<float> audio = busyAudio(frames);
        QVERIFY(writeAndGetKilled(path, audio, frames, bufferFrames));
        QVERIFY(QFileInfo::exists(stream));

        // What reached the disk: the AAC frames out of the encoder by the last whole second written, less the
        // one the encoder holds back; the first of them is its priming.
        std::int64_t flushed = 0;
        for (std::int64_t at = 0; at < frames; at += bufferFrames) {
            const std::int64_t written = std::min(at + bufferFrames, frames);
            if (written - flushed >= ChunkFile::flushFrames)
                flushed = written;
        }
        const std::int64_t expected = std::max<std::int64_t>(flushed / 1024 - 2, 0) * 1024;

        const auto recovered = ChunkFile::recover(path);
        if (expected == 0) {
            QVERIFY(!recovered);
            QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QVERIFY(recovered);
        QCOMPARE(recovered->frames, expected);
        // What a crash loses: at most a second, and the encoder's delay of two frames.
        QVERIFY(frames - recovered->frames <= ChunkFile::flushFrames + 2 * 1024);
        double energy = 0;
        for (std::int64_t i = 0; i < expected; ++i)
            energy += double(audio[std::size_t(i)]) * audio[std::size_t(i)];
        const double rms = std::sqrt(energy / double(expected));
        // The encoder keeps the voice and thins out the noise above its band.
        QVERIFY2(recovered->rms > 0.75 * rms && recovered->rms < 1.05 * rms,
                 qPrintable(QString("%1 of %2").arg(recovered->rms).arg(rms)));
        QVERIFY(QFileInfo::exists(stream)); // the caller removes it once the chunk is safe
        QCOMPARE(modeOf(path), 0600);

        // The normal chunk layout: AAC in .m4a, 16 kHz mono, priming hidden, as long as reported.
        const auto probed = probe(m_ffprobe, path);
        QVERIFY(probed);
        QCOMPARE(probed->stream.value("codec_name").toString(), QString("aac"));
        QCOMPARE(probed->stream.value("profile").toString(), QString("LC"));
        QCOMPARE(probed->stream.value("sample_rate").toString(), QString("16000"));
        QCOMPARE(probed->stream.value("channels").toInt(), 1);
        QCOMPARE(probed->format.value("tags").toObject().value("major_brand").toString(), QString("M4A "));
        QCOMPARE(probed->stream.value("duration_ts").toInteger(), expected);
        const std::vector<float> decoded = decode(m_ffmpeg, path);
        QCOMPARE(qint64(decoded.size()), expected);
        const double r = correlation(std::vector<float>(audio.begin(), audio.begin() + expected), decoded, 0);
        QVERIFY2(r > 0.8, qPrintable(QString::number(r)));

        // A frame cut short by the kill is left out; the whole ones before it still make the chunk.
        QFile cut(stream);
        QVERIFY(cut.resize(cut.size() - 3));
        const auto shorter = ChunkFile::recover(path);
        QVERIFY(expected == 1024 ? !shorter : shorter && shorter->frames == expected - 1024);
    }

    void recover_withoutAStreamLeavesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mic-0.m4a");
        QFile placeholder(path);
        QVERIFY(placeholder.open(QIODevice::WriteOnly));
        placeholder.close();
        QVERIFY(!ChunkFile::recover(path));
        QVERIFY(QDir(dir.path()).isEmpty());
        QFile garbage(ChunkFile::streamPath(path));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4000, 'x'));
        garbage.close();
        QVERIFY(!ChunkFile::recover(path));
        QVERIFY(!QFileInfo::exists(path));
    }

    void close_isIdempotentAndEndsWriting()
    {
        if (m_ffprobe.isEmpty())
            QSKIP("ffprobe is needed");
        QTemporaryDir dir;
        const QString path = dir.filePath("tab-0.m4a");
        const auto file = ChunkFile::create(path);
        QVERIFY(file);
        const std::vector<float> audio = busyAudio(5000);
        QVERIFY(file->write(audio.data(), 5000));
        QVERIFY(file->close());
        const qint64 size = QFileInfo(path).size();
        QVERIFY(size > 0);
        QVERIFY(file->close());
        QVERIFY(!file->write(audio.data(), 5000));
        QCOMPARE(QFileInfo(path).size(), size);
        const auto probed = probe(m_ffprobe, path);
        QVERIFY(probed);
        QCOMPARE(probed->stream.value("duration_ts").toInteger(), qint64(5000));
    }

    void destruction_finishesTheFile()
    {
        if (m_ffprobe.isEmpty())
            QSKIP("ffprobe is needed");
        QTemporaryDir dir;
        const QString path = dir.filePath("mic-6000.m4a");
        {
            const auto file = ChunkFile::create(path);
            QVERIFY(file);
            const std::vector<float> audio = busyAudio(20000);
            QVERIFY(file->write(audio.data(), 20000));
        }
        const auto probed = probe(m_ffprobe, path);
        QVERIFY(probed);
        QCOMPARE(probed->stream.value("duration_ts").toInteger(), qint64(20000));
    }

    void close_withNothingWrittenStillEndsTheContainer()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mic-0.m4a");
        const auto file = ChunkFile::create(path);
        QVERIFY(file);
        QCOMPARE(file->framesWritten(), qint64(0));
        QVERIFY(file->close());
        QVERIFY(QFileInfo(path).size() > 0);
    }

    void create_makesAFileOnlyTheUserCanRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mic-0.m4a");
        const mode_t previous = ::umask(0); // even where everything would be readable by all
        const auto file = ChunkFile::create(path);
        ::umask(previous);
        QVERIFY(file);
        QVERIFY(file->write(busyAudio(4000).data(), 4000));
        QVERIFY(file->close());
        QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
    }

    void create_whereNoFileCanBeWrittenTheChunkIsMadeInMemory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing folder") << "missing/mic-0.m4a";
        QTest::newRow("a folder") << ".";
        QTest::newRow("empty name") << "";
    }

    // A folder that takes no file costs the copies on disk, never the chunk: it comes out whole in memory.
    void create_whereNoFileCanBeWrittenTheChunkIsMadeInMemory()
    {
        QFETCH(QString, name);
        if (m_ffprobe.isEmpty())
            QSKIP("ffprobe is needed");
        QTemporaryDir dir, elsewhere;
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        const auto file = ChunkFile::create(path);
        QVERIFY(file);
        const std::vector<float> audio = busyAudio(32000);
        QVERIFY(file->write(audio.data(), std::int64_t(audio.size())));
        QVERIFY(file->close());
        QVERIFY(!file->onDisk());
        QVERIFY(QDir(dir.path()).isEmpty());
        const QString copy = elsewhere.filePath("mic-0.m4a");
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file->m4a()) == file->m4a().size());
        out.close();
        const auto probed = probe(m_ffprobe, copy);
        QVERIFY(probed);
        QCOMPARE(probed->stream.value("duration_ts").toInteger(), qint64(audio.size()));
    }

    void fullDisk_leavesWholeFramesForACrashAndTheChunkInMemory_data()
    {
        QTest::addColumn<bool>("freedBeforeTheEnd");
        QTest::newRow("full to the end") << false;
        QTest::newRow("freed before the end") << true;
    }

    // The disk fills while a chunk is written: its stream on disk holds whole frames up to the last that
    // fitted (what a crash leaves recovers, and nothing corrupt), the chunk itself comes out whole from
    // memory, and once the disk has room again the .m4a lands there too.
    void fullDisk_leavesWholeFramesForACrashAndTheChunkInMemory()
    {
        QFETCH(bool, freedBeforeTheEnd);
        if (m_ffprobe.isEmpty())
            QSKIP("ffprobe is needed");
        test::SmallDisk disk(64);
        NUVRA_REQUIRE_SMALL_DISK(disk);
        const QString path = disk.filePath("mic-0.m4a");
        const auto file = ChunkFile::create(path);
        QVERIFY(file);
        const std::vector<float> audio = busyAudio(12 * 16000);
        QVERIFY(file->write(audio.data(), 3 * 16000));
        QVERIFY(disk.fill());
        for (std::int64_t at = 3 * 16000; at < std::int64_t(audio.size()); at += 1600)
            QVERIFY(file->write(audio.data() + at, 1600)); // encoding goes on: only the copy on disk stops
        QFile stream(ChunkFile::streamPath(path));
        QVERIFY(stream.open(QIODevice::ReadOnly));
        const qint64 onDisk = stream.size();
        stream.close();
        // What a crash now would leave recovers into a chunk of the audio before the disk filled.
        QTemporaryDir crash;
        const QString crashed = crash.filePath("mic-0.m4a");
        QVERIFY(QFile::copy(ChunkFile::streamPath(path), ChunkFile::streamPath(crashed)));
        const auto recovered = ChunkFile::recover(crashed);
        QVERIFY(recovered);
        QVERIFY2(recovered->frames >= 2 * 16000 && recovered->frames <= 4 * 16000,
                 qPrintable(QString::number(recovered->frames)));
        QVERIFY(probe(m_ffprobe, crashed));

        if (freedBeforeTheEnd)
            disk.free();
        QVERIFY(file->close());
        QCOMPARE(file->onDisk(), freedBeforeTheEnd);
        QCOMPARE(QFileInfo::exists(path), freedBeforeTheEnd);
        // Left for a crash as far as the disk took it, or gone with the chunk on disk.
        QCOMPARE(QFileInfo::exists(ChunkFile::streamPath(path)), !freedBeforeTheEnd);
        if (!freedBeforeTheEnd) {
            QFile left(ChunkFile::streamPath(path));
            QVERIFY(left.open(QIODevice::ReadOnly));
            QVERIFY(left.size() >= onDisk);
        }
        QTemporaryDir elsewhere;
        const QString copy = elsewhere.filePath("mic-0.m4a");
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file->m4a()) == file->m4a().size());
        out.close();
        const auto probed = probe(m_ffprobe, copy);
        QVERIFY(probed);
        QCOMPARE(probed->stream.value("duration_ts").toInteger(), qint64(audio.size()));
    }

    void create_acceptsAColonInTheName()
    {
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        const auto file = ChunkFile::create("tab:1.m4a");
        const bool closed = file && file->close();
        QVERIFY(QDir::setCurrent(previous));
        QVERIFY(closed);
        QVERIFY(QFileInfo::exists(dir.filePath("tab:1.m4a")));
    }

    void speech_survivesConversionAndEncoding_data()
    {
        QTest::addColumn<AacCoder>("coder");
        QTest::addColumn<QList<qint64>>("cuts"); // converted frames after which a new file starts
        QTest::newRow("fast, one chunk") << AacCoder::fast << QList<qint64>{};
        QTest::newRow("default coder, one chunk") << AacCoder::twoloop << QList<qint64>{};
        QTest::newRow("fast, three chunks") << AacCoder::fast << QList<qint64>{16000, 40000};
        QTest::newRow("default coder, three chunks") << AacCoder::twoloop << QList<qint64>{16000, 40000};
    }

    void speech_survivesConversionAndEncoding()
    {
        QFETCH(AacCoder, coder);
        QFETCH(QList<qint64>, cuts);
        if (m_ffprobe.isEmpty() || m_ffmpeg.isEmpty() || m_espeak.isEmpty())
            QSKIP("ffprobe, ffmpeg and espeak-ng are needed");
        QTemporaryDir dir;
        const QString wav = dir.filePath("speech.wav");
        QVERIFY(run(m_espeak, {"-v", "pt-br", "-w", wav,
                               "Bom dia a todos. Vamos começar a reunião de planejamento do trimestre, "
                               "com as metas de vendas e o orçamento de marketing."})
                    .ok);
        const auto speech = readWav(wav);
        QVERIFY(speech);
        QVERIFY(QFile::remove(wav));
        QCOMPARE(speech->format().sampleRate, 22050);

        // 100 ms buffers through the converter into files cut between buffers, as the chunk writer does.
        SourceConverter converter(chunkAudioFormat);
        std::vector<float> sent;
        QStringList paths;
        std::unique_ptr<ChunkFile> file;
        const std::int64_t step = 2205;
        for (std::int64_t at = 0; at < speech->frames(); at += step) {
            const PcmBuffer converted =
                converter.convert(slice(*speech, at, std::min(step, speech->frames() - at)));
            if (converted.isEmpty())
                continue;
            if (!file || (!cuts.isEmpty() && qint64(sent.size()) >= cuts.first())) {
                if (file) {
                    QVERIFY(file->close());
                    cuts.removeFirst();
                }
                paths << dir.filePath(QString("mic-%1.m4a").arg(sent.size()));
                file = ChunkFile::create(paths.last(), coder);
                QVERIFY(file);
            }
            QVERIFY(file->write(converted.floatPlane(0), converted.frames()));
            sent.insert(sent.end(), converted.floatPlane(0), converted.floatPlane(0) + converted.frames());
        }
        QVERIFY(file && file->close());
        QVERIFY(cuts.isEmpty());
        QVERIFY(sent.size() > 5 * 16000);

        std::vector<float> heard;
        for (const QString &path : paths) {
            // Only the file's own frames: the decoder keeps the padding of the last AAC frame.
            const auto probed = probe(m_ffprobe, path);
            QVERIFY(probed);
            std::vector<float> decoded = decode(m_ffmpeg, path);
            const auto length = static_cast<std::size_t>(probed->stream.value("duration_ts").toInteger());
            QVERIFY(decoded.size() >= length);
            heard.insert(heard.end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(length));
        }
        QCOMPARE(heard.size(), sent.size());

        // The decoded speech lines up with what was sent at lag 0 and follows it closely.
        std::ptrdiff_t bestLag = 0;
        for (std::ptrdiff_t lag = -64; lag <= 64; ++lag) {
            if (correlation(sent, heard, lag) > correlation(sent, heard, bestLag))
                bestLag = lag;
        }
        QCOMPARE(bestLag, std::ptrdiff_t(0));
        const double r = correlation(sent, heard, 0);
        const double snr = snrDb(sent, heard);
        // Measured: correlation 0.991 to 0.998, SNR 17.3 to 22.9 dB.
        QVERIFY2(r > 0.98, qPrintable(QString::number(r)));
        QVERIFY2(snr > 14, qPrintable(QString::number(snr)));
    }
};

QTEST_GUILESS_MAIN(TestChunkFile)
#include "tst_chunkfile.moc"
