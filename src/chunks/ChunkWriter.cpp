#include "chunks/ChunkWriter.h"

#include "audio/AudioLog.h"
#include "chunks/ChunkFile.h"
#include "chunks/PendingChunks.h"
#include "common/Detach.h"
#include "common/MainThread.h"
#include "common/RuntimeFolder.h"
#include "service/APIClient.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace nuvra {

// What an upload task needs, captured when its chunk closed: it never touches the writer.
struct ChunkWriter::Upload
{
    QString path;
    QByteArray data; // the whole .m4a: also when the disk did not take its file
    QString meetingId;
    QString source;
    std::int64_t startMs = 0;
    std::int64_t durationMs = 0;
    std::function<void(QString)> onLimit;
    std::shared_ptr<PendingChunks> kept;
    std::function<void(const ChunkEvent &)> onEvent;
};

ChunkWriter::ChunkWriter(APIClient &client, QString tempDir)
    : m_client(client), m_tempDir(tempDir.isEmpty() ? RuntimeFolder::path() : std::move(tempDir))
{
}

ChunkWriter::ChunkWriter() : ChunkWriter(APIClient::shared()) {}

ChunkWriter::~ChunkWriter()
{
    m_queue.run([this, batch = takeGathered()] {
        writeBatch(batch);
        // Gone in the middle of a recording (the program quit without finishing it, as at logout): the chunk
        // being written is closed whole and left where the journal names it, for the next launch to send.
        const bool recording = !std::exchange(m_stopped, true);
        if (recording)
            closeChunk(false);
        else
            discardChunk();
    });
}

void ChunkWriter::start(QString meetingId, QString source, std::function<void(QString)> onLimit,
                        std::shared_ptr<PendingChunks> kept)
{
    // The source is not connected yet, so the delivery thread's converter is free to reset here.
    m_converter.reset();
    takeGathered();
    m_queue.run([&] {
        m_meetingId = std::move(meetingId);
        m_source = std::move(source);
        m_onLimit = std::move(onLimit);
        m_kept = std::move(kept);
        m_totalFrames = 0;
        m_stopped = false;
        openChunk();
    });
}

void ChunkWriter::append(const PcmBuffer &buffer)
{
    PcmBuffer converted = m_converter.convert(buffer);
    if (converted.isEmpty())
        return;
    std::function<void(float)> onLevel;
    {
        std::lock_guard lock(m_onLevelMutex);
        onLevel = m_onLevel;
    }
    if (onLevel)
        onLevel(level(converted));
    std::vector<PcmBuffer> batch;
    {
        std::lock_guard lock(m_gatherMutex);
        m_gatheredFrames += converted.frames();
        m_gathered.push_back(std::move(converted));
        if (m_gatheredFrames < handOverFrames)
            return;
        batch = std::exchange(m_gathered, {});
        m_gatheredFrames = 0;
    }
    m_queue.post([this, batch = std::move(batch)] { writeBatch(batch); });
}

std::vector<PcmBuffer> ChunkWriter::takeGathered()
{
    std::lock_guard lock(m_gatherMutex);
    m_gatheredFrames = 0;
    return std::exchange(m_gathered, {});
}

QCoro::Task<> ChunkWriter::finish()
{
    auto finished = std::make_shared<QPromise<std::shared_ptr<PendingChunks>>>();
    finished->start();
    QFuture<std::shared_ptr<PendingChunks>> future = finished->future();
    m_queue.post([this, finished, batch = takeGathered()] {
        writeBatch(batch);
        const bool wasStopped = m_stopped;
        m_stopped = true;
        if (!wasStopped)
            closeChunk();
        m_uploads->notify([finished, kept = m_kept] {
            finished->addResult(kept);
            finished->finish();
        });
    });
    const std::shared_ptr<PendingChunks> kept = co_await future;
    // Uploads that failed of late are kept now; whatever the service still has not taken is sent here, at the
    // latest, within the bound.
    if (kept)
        co_await kept->settle(m_client);
}

void ChunkWriter::setOnChunkEvent(std::function<void(const ChunkEvent &)> onEvent)
{
    m_queue.run([&] { m_onEvent = std::move(onEvent); });
}

void ChunkWriter::report(ChunkEvent::Kind kind, const QString &path, std::int64_t startMs,
                         std::int64_t durationMs, std::int64_t at) const
{
    if (m_onEvent)
        m_onEvent(ChunkEvent{kind, m_source, path, startMs, durationMs, at});
}

void ChunkWriter::setOnLevel(std::function<void(float)> onLevel)
{
    std::lock_guard lock(m_onLevelMutex);
    m_onLevel = std::move(onLevel);
}

float ChunkWriter::level(const PcmBuffer &converted)
{
    if (converted.isEmpty() || converted.isGap() || converted.format().sampleType != SampleType::float32)
        return 0;
    const float *samples = converted.floatPlane(0);
    const std::int64_t stride = converted.format().interleaved ? converted.format().channels : 1;
    float sum = 0;
    for (std::int64_t i = 0; i < converted.frames(); ++i)
        sum += samples[i * stride] * samples[i * stride];
    const float rms = std::sqrt(sum / static_cast<float>(converted.frames()));
    const float dB = 20 * std::log10(std::max(rms, 0.00001f));
    return std::clamp((dB + 50) / 50, 0.0f, 1.0f);
}

void ChunkWriter::writeBatch(const std::vector<PcmBuffer> &batch)
{
    std::int64_t framesUntilNow = 0;
    for (const PcmBuffer &buffer : batch)
        framesUntilNow += buffer.frames();
    for (const PcmBuffer &buffer : batch) {
        write(buffer, framesUntilNow);
        framesUntilNow -= buffer.frames();
    }
    // On disk by the end of each batch, also where a new chunk began inside it: a crash loses at most what
    // is still gathering.
    if (m_file)
        m_file->flush();
}

// Buffer by buffer, as they came: a chunk ends after the buffer that reaches its length.
void ChunkWriter::write(const PcmBuffer &converted, std::int64_t framesUntilNow)
{
    if (m_stopped)
        return;
    if (converted.isGap()) {
        writeGap(converted.frames());
        return;
    }
    if (!m_file)
        openChunk();
    const float *samples = converted.floatPlane(0);
    const std::int64_t frames = converted.frames();
    if (m_totalFrames == 0 && frames > 0)
        report(ChunkEvent::Kind::audioBegan, {}, 0, 0,
               QDateTime::currentMSecsSinceEpoch() - framesUntilNow * 1000 / ChunkFile::sampleRate);
    if (m_file)
        m_file->write(samples, frames); // a failed write still counts: the timeline must stay true
    for (std::int64_t i = 0; i < frames; ++i) {
        const float square = samples[i] * samples[i];
        m_energy += square;
    }
    m_framesInFile += frames;
    m_totalFrames += frames;
    if (m_framesInFile >= chunkLimit())
        closeChunk();
}

std::int64_t ChunkWriter::chunkLimit() const
{
    return m_chunkStart == 0 ? firstChunkFrames : chunkFrames;
}

// Time the source lost is silence in the chunks, cut where audio would have cut them, so that what follows
// keeps its place on the service's timeline. Made a second at a time into the chunk it ends or begins; a
// chunk it fills whole would be silent, and a silent chunk is never sent, so it is only counted.
void ChunkWriter::writeGap(std::int64_t frames)
{
    static const std::vector<float> silence(std::size_t(handOverFrames), 0.0f);
    while (frames > 0 && !m_stopped) {
        if (!m_file)
            openChunk();
        const std::int64_t room = chunkLimit() - m_framesInFile;
        if (m_framesInFile == 0 && frames >= room) {
            discardChunk();
            while (frames >= chunkLimit()) {
                const std::int64_t whole = chunkLimit();
                m_totalFrames += whole;
                m_chunkStart = m_totalFrames;
                frames -= whole;
            }
            openChunk();
            continue;
        }
        const std::int64_t piece = std::min({frames, room, handOverFrames});
        if (m_file)
            m_file->write(silence.data(), piece);
        m_framesInFile += piece;
        m_totalFrames += piece;
        frames -= piece;
        if (m_framesInFile >= chunkLimit())
            closeChunk();
    }
}

void ChunkWriter::openChunk()
{
    discardChunk();
    const QString name = m_source + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".m4a";
    const QString path = QDir(m_tempDir).filePath(name);
    m_file = ChunkFile::create(path);
    m_filePath = path;
    m_framesInFile = 0;
    m_energy = 0;
    m_chunkStart = m_totalFrames;
    if (m_file)
        report(ChunkEvent::Kind::opened, path, m_chunkStart * 1000 / ChunkFile::sampleRate);
}

void ChunkWriter::closeChunk(bool upload)
{
    if (!m_filePath)
        return;
    const QString path = *std::exchange(m_filePath, std::nullopt);
    const std::int64_t startMs = m_chunkStart * 1000 / ChunkFile::sampleRate;
    const std::int64_t durationMs = m_framesInFile * 1000 / ChunkFile::sampleRate;
    const bool silent = m_framesInFile < 1 || std::sqrt(m_energy / static_cast<double>(m_framesInFile)) < silenceThreshold;
    bool complete = false;
    QByteArray data;
    if (silent && m_file) {
        m_file->discard();
    } else if (m_file) {
        report(ChunkEvent::Kind::closed, path, startMs, durationMs);
        complete = m_file->close();
        data = m_file->m4a();
    }
    m_file.reset();

    // A chunk that did not come out whole (its encoder would not start, or failed) is not worth sending.
    if (!silent && !complete)
        qCWarning(audioLog, "%s: the chunk at %lld ms (%lld ms) could not be encoded and is lost",
                  qPrintable(m_source), static_cast<long long>(startMs), static_cast<long long>(durationMs));
    if (silent || !complete) {
        QFile::remove(path);
        QFile::remove(ChunkFile::streamPath(path));
        report(ChunkEvent::Kind::settled, path);
    } else if (!upload) {
        qCWarning(audioLog, "%s: a recording ended without finishing: its last chunk (%lld ms) waits for the next "
                            "launch",
                  qPrintable(m_source), static_cast<long long>(durationMs));
    } else {
        Upload upload{path,       std::move(data), m_meetingId, m_source, startMs,
                      durationMs, m_onLimit,       m_kept,      m_onEvent};
        m_uploads->enter();
        runOnGuiThread([&client = m_client, upload = std::move(upload), uploads = m_uploads] {
            detach(uploadChunkFile(client, upload, uploads));
        });
    }
    if (!m_stopped)
        openChunk();
}

void ChunkWriter::discardChunk()
{
    if (m_file)
        m_file->discard();
    m_file.reset();
    if (m_filePath) {
        const QString path = *std::exchange(m_filePath, std::nullopt);
        QFile::remove(path);
        report(ChunkEvent::Kind::settled, path);
    }
}

QCoro::Task<> ChunkWriter::uploadChunkFile(APIClient &client, Upload upload, std::shared_ptr<TaskGroup> uploads)
{
    const auto settled = [&upload] {
        if (upload.onEvent)
            upload.onEvent(ChunkEvent{ChunkEvent::Kind::settled, upload.source, upload.path});
    };
    // Sent from memory: the file on disk is the copy a crash would leave, and may not be there at all.
    const QString name = upload.source + u'-' + QString::number(upload.startMs) + ".m4a";
    const auto sent =
        co_await client.uploadChunk(upload.meetingId, upload.data, name, QStringLiteral("audio/mp4"),
                                    upload.startMs, upload.durationMs, upload.source);
    if (!sent && sent.error().is(APIError::Case::limitReached) && upload.onLimit)
        upload.onLimit(sent.error().api()->message());
    // The outage may still last, or the session ended (a 401 refuses the session, not the chunk): kept for
    // later, unless the store cannot take it.
    const bool kept =
        !sent && (sent.error().isTransient() || sent.error().is(APIError::Case::expired)) && upload.kept &&
        upload.kept->keep(upload.path, upload.data, upload.source, upload.startMs, upload.durationMs);
    if (!sent && !kept)
        qCWarning(audioLog, "%s: the chunk at %lld ms was refused and is dropped", qPrintable(upload.source),
                  static_cast<long long>(upload.startMs));
    QFile::remove(upload.path);
    QFile::remove(ChunkFile::streamPath(upload.path));
    settled();
    // Kept before the count comes down, so that finish finds it.
    uploads->leave();
    // The service takes chunks again: the ones it missed follow.
    if (sent && upload.kept)
        co_await upload.kept->resend(client);
}

bool ChunkWriter::isChunkFileName(const QString &name)
{
    // Exactly the names openChunk gives.
    static const QRegularExpression ours(QStringLiteral(
        "^(mic|tab)-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a(\\.adts)?$"));
    return ours.match(name).hasMatch();
}

int ChunkWriter::removeStaleChunkFiles(const QString &dir)
{
    const QDir folder(dir.isEmpty() ? RuntimeFolder::path() : dir);
    int removed = 0;
    for (const QFileInfo &entry : folder.entryInfoList(QDir::Files | QDir::NoSymLinks)) {
        // Only files of this user.
        if (!isChunkFileName(entry.fileName()) || entry.ownerId() != ::getuid())
            continue;
        if (QFile::remove(entry.filePath()))
            ++removed;
    }
    return removed;
}

} // namespace nuvra
