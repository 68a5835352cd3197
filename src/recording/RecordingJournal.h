#pragma once

#include "chunks/ChunkWriter.h"
#include "common/SerialWorker.h"

#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace nuvra {

// A chunk file of a recording that the service has not taken yet.
struct JournalChunk
{
    QString source;
    QString path;             // the chunk's .m4a; while it is written, its stream lies beside it
    std::int64_t startMs = 0; // on the source's timeline
    std::optional<std::int64_t> durationMs; // known once the chunk is closed

    bool operator==(const JournalChunk &) const = default;
};

// What the next launch needs to finish a recording that the program did not end itself.
struct JournalRecord
{
    static QString serverMode() { return QStringLiteral("server"); }
    static QString liveMode() { return QStringLiteral("live"); }

    QString meetingId;
    QString title;
    QString mode = serverMode();
    QString account; // the e-mail of the signed-in user, in lower case; empty when it was not known
    std::int64_t startedAt = 0;                   // ms since the epoch when the recording began
    std::map<QString, std::int64_t> sourceStarts; // ms from startedAt to each source's first audio
    std::vector<JournalChunk> chunks;
    bool heard = false; // final lines were shown to the user
    // The recording ended, but its meeting is still to be stopped once what was kept has reached it.
    bool stopPending = false;

    bool operator==(const JournalRecord &) const = default;
};

// The journal of the recording in progress: one small file per meeting in a folder only the user can enter,
// rewritten whole (write, sync, rename) at every change, so that a crash, a kill or a power cut leaves either
// the last version or the one before. Changed from the GUI thread and from the chunk writers' queues; a chunk
// opened or closed is on disk when note returns (the writer depends on it), every other change is written
// a moment later on the journal's own thread ("nuvra.journal"), so that the GUI thread never waits for a
// disk.
class RecordingJournal
{
public:
    // "recordings" in the program's state folder ($XDG_STATE_HOME/nuvra, by default ~/.local/state/nuvra).
    static QString defaultFolder();
    // The journal of a meeting in folder; empty when the meeting id is not one plain path segment.
    static QString filePath(const QString &folder, const QString &meetingId);

    // Writes the record at once. A meeting id that is not safe gives a journal that writes nothing.
    RecordingJournal(QString folder, JournalRecord record);
    RecordingJournal(const RecordingJournal &) = delete;
    RecordingJournal &operator=(const RecordingJournal &) = delete;

    JournalRecord record() const;
    const QString &path() const { return m_path; }

    void setMode(const QString &mode);
    void setAccount(const QString &account);
    void setHeard();
    // The recording is over, but its stop is not: the journal stays, without chunk files, until the kept
    // chunks and captions have gone and the meeting is stopped. The record as it now stands.
    JournalRecord setStopPending();
    // Follows the chunk files of a writer.
    void note(const ChunkEvent &event);
    // The recording ended as it should: its journal goes.
    void remove();
    // Returns once every change so far is on disk, or the disk refused it; a version it refused is written
    // again here.
    void flush();

    // Every journal in folder, in the order of their meetings' ids. Files that do not read as one are left
    // out.
    static std::vector<JournalRecord> readAll(const QString &folder);
    // Writes a record as its meeting's journal; false when it cannot.
    static bool write(const QString &folder, const JournalRecord &record);
    static void remove(const QString &folder, const QString &meetingId);

private:
    enum class Durable { now, later };
    // Called with m_mutex held through lock, which it releases.
    void save(std::unique_lock<std::mutex> &lock, Durable durable);
    void writeVersion(std::uint64_t version, const JournalRecord &record);
    void writeAgainIfRefused();

    const QString m_folder;
    const QString m_path;
    mutable std::mutex m_mutex;
    JournalRecord m_record;     // guarded by m_mutex
    bool m_removed = false;     // guarded by m_mutex
    std::uint64_t m_version = 0; // guarded by m_mutex: of m_record
    std::mutex m_writeMutex;     // held while the file is written
    std::uint64_t m_written = 0; // guarded by m_writeMutex: the version on disk
    bool m_unwritten = false;    // guarded by m_writeMutex: the disk refused the last version
    // Last, so that it is the first to go: its thread finishes its writes (what was still to be written reaches
    // the disk) while the fields above still exist.
    SerialWorker m_writer{"nuvra.journal"};
};

} // namespace nuvra
