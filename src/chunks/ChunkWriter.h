#pragma once

#include "audio/AudioConverter.h"
#include "audio/PcmBuffer.h"
#include "common/SerialWorker.h"
#include "common/TaskGroup.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nuvra {

class APIClient;
class ChunkFile;
class PendingChunks;

// What a writer tells of its chunk files as it goes, so that a journal can name what a crash would leave.
struct ChunkEvent
{
    enum class Kind {
        audioBegan, // the source's first audio reached the writer; `at` is when it was captured
        opened,     // a chunk is being written at path, from startMs
        closed,     // the chunk at path is whole (startMs, durationMs) and its upload is about to begin
        settled,    // the chunk at path needs nothing more: uploaded, dropped, or handed to the kept chunks
    };
    Kind kind = Kind::opened;
    QString source;
    QString path;
    std::int64_t startMs = 0;
    std::int64_t durationMs = 0;
    std::int64_t at = 0; // ms since the epoch
};

// Turns one source of a recording ("mic" or "tab") into 16 kHz mono AAC chunks in the user's private runtime
// folder (RuntimeFolder), cut
// after 6 s for the first chunk and every 12 s after, and uploads each chunk that is not silent as soon as it
// closes. A chunk whose upload fails in a way that may pass (no connection, a 5xx reply, a session that
// expired) goes to the recording's kept chunks, when it has them, to be sent again later; every other chunk
// file is deleted, uploaded or not. Used for one recording: start, append…, finish.
class ChunkWriter
{
public:
    static constexpr std::int64_t firstChunkFrames = 96000; // 6 s at 16 kHz
    static constexpr std::int64_t chunkFrames = 192000;     // 12 s
    // Root mean square under which a chunk counts as silent (about -50.5 dB full scale).
    static constexpr double silenceThreshold = 0.003;
    // Converted audio goes to the writer's queue in batches of about this much (one second), not buffer by
    // buffer: each hand-over wakes the queue's thread, which costs more than encoding a buffer. Each batch is
    // on disk once it is encoded, so a crash loses at most a batch (plus the encoder's delay), as it lost at
    // most a second between two flushes of the chunk's stream before.
    static constexpr std::int64_t handOverFrames = 16000;

    // tempDir: where chunk files are written (RuntimeFolder::path() in the program).
    explicit ChunkWriter(APIClient &client, QString tempDir = {});
    ChunkWriter();
    // Uploads already started end on their own. After finish, nothing is left; in the middle of a recording (a
    // quit that skips the finish), the chunk being written is closed whole and left, still named by the journal
    // as not settled, for the next launch's recovery to send.
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Before the source is connected. onLimit is called, on the GUI thread, each time the service answers a
    // chunk with the end of the account's minutes. kept: the meeting's store for chunks to send again later
    // (shared by the recording's writers); without one such chunks are lost.
    void start(QString meetingId, QString source, std::function<void(QString)> onLimit,
               std::shared_ptr<PendingChunks> kept = nullptr);
    // From the source's delivery thread, one buffer at a time: converts here, writes on the writer's queue
    // once a batch has gathered (finish writes what is left).
    void append(const PcmBuffer &buffer);
    // Closes the last chunk and returns (on the awaiting thread) once every upload of this writer has ended
    // and the kept chunks have been sent, or PendingChunks::finishWait has passed: then they stay on disk for
    // the next launch.
    QCoro::Task<> finish();

    // Before start: receives every ChunkEvent, on the writer's queue or on the GUI thread, before the step it
    // reports can be undone (a chunk is named before audio goes into it; a closed chunk is named before its
    // stream is removed).
    void setOnChunkEvent(std::function<void(const ChunkEvent &)> onEvent);

    // Receives, on the delivery thread, the level (0 at -50 dB full scale or less, 1 at 0 dB) of every
    // converted buffer.
    void setOnLevel(std::function<void(float)> onLevel);

    // The level of a converted buffer as setOnLevel reports it.
    static float level(const PcmBuffer &converted);

    // Removes the chunk files of ours that a recording cut short by a crash or a kill left in dir
    // (RuntimeFolder::path() when empty): only when no other instance of the program runs. Returns how many.
    static int removeStaleChunkFiles(const QString &dir = {});
    // Whether a file name is one a writer gives its chunks (or their streams).
    static bool isChunkFileName(const QString &name);

private:
    struct Upload;
    static QCoro::Task<> uploadChunkFile(APIClient &client, Upload upload, std::shared_ptr<TaskGroup> uploads);

    std::vector<PcmBuffer> takeGathered();
    void writeBatch(const std::vector<PcmBuffer> &batch);
    // framesUntilNow: audio from this buffer's start to the end of its batch, which arrived just now.
    void write(const PcmBuffer &converted, std::int64_t framesUntilNow);
    void writeGap(std::int64_t frames);
    // The length of the chunk being written.
    std::int64_t chunkLimit() const;
    void openChunk();
    // upload false: the whole file stays where it is, for a later launch.
    void closeChunk(bool upload = true);
    void discardChunk();
    void report(ChunkEvent::Kind kind, const QString &path, std::int64_t startMs = 0,
                std::int64_t durationMs = 0, std::int64_t at = 0) const;

    APIClient &m_client;
    const QString m_tempDir;

    // Delivery thread.
    SourceConverter m_converter{chunkAudioFormat};
    std::mutex m_onLevelMutex;
    std::function<void(float)> m_onLevel; // guarded by m_onLevelMutex
    // Converted, not yet handed to the queue; finish and the destructor take what is left.
    std::mutex m_gatherMutex;
    std::vector<PcmBuffer> m_gathered; // guarded by m_gatherMutex
    std::int64_t m_gatheredFrames = 0; // guarded by m_gatherMutex

    // The queue's thread ("nuvra.chunks") only.
    std::unique_ptr<ChunkFile> m_file;
    std::optional<QString> m_filePath; // set from openChunk to closeChunk, even when the file could not be made
    std::int64_t m_framesInFile = 0;
    double m_energy = 0;
    std::int64_t m_totalFrames = 0;
    std::int64_t m_chunkStart = 0;
    QString m_meetingId;
    QString m_source = QStringLiteral("mic");
    bool m_stopped = true;
    std::function<void(QString)> m_onLimit;
    std::shared_ptr<PendingChunks> m_kept;
    std::function<void(const ChunkEvent &)> m_onEvent;

    // Shared with the upload tasks, which may outlive the writer.
    std::shared_ptr<TaskGroup> m_uploads = std::make_shared<TaskGroup>();

    // Last, so that it is the first to go: its thread finishes its jobs while the fields above still exist.
    SerialWorker m_queue{"nuvra.chunks"};
};

} // namespace nuvra
