#pragma once

#include "common/CancelToken.h"
#include "common/Clock.h"
#include "service/KeptFolders.h"

#include <QCoroTask>
#include <QPromise>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nuvra {

class APIClient;

// One chunk waiting for the service to take it: on disk, or in memory while the disk takes nothing.
struct KeptChunk
{
    QString path; // empty: held in memory
    QString source;
    std::int64_t startMs = 0;
    std::int64_t durationMs = 0;

    // The name it is uploaded under, as when it was first sent.
    QString uploadName() const;
};

// The chunks of one meeting whose upload failed in a way that may pass (no connection, a 5xx reply), kept in
// the meeting's folder of kept things (KeptFolders) until the service takes them, and sent again in the
// order of the recording's timeline, one at a time. The two writers of a recording share one; the next launch
// makes one per folder it finds. Lives on the GUI thread; hold it in a shared_ptr.
class PendingChunks : public std::enable_shared_from_this<PendingChunks>
{
public:
    // How long the stop sequence waits for kept chunks before it leaves them for the next launch.
    static constexpr std::chrono::milliseconds finishWait{120000};
    // Between two passes over the kept chunks while the stop sequence waits.
    static constexpr std::chrono::milliseconds retryPause{5000};

    // root: the folder that holds one folder per meeting (KeptFolders::defaultRoot() in the program). A
    // meeting id that is not one safe path segment gives a store that keeps nothing.
    PendingChunks(QString root, QString meetingId);
    ~PendingChunks();
    PendingChunks(const PendingChunks &) = delete;
    PendingChunks &operator=(const PendingChunks &) = delete;

    // The account whose meeting this is (its e-mail, in lower case): written beside the kept files, so that
    // only that account ever sends them or lets them go. Empty while unknown.
    void setAccount(const QString &account);

    const QString &meetingId() const { return m_meetingId; }
    const QString &folder() const { return m_folder; }
    bool isUsable() const { return !m_folder.isEmpty(); }

    // Encoded audio that cannot go to disk waits in memory, up to this much for all meetings together:
    // at 32 kbit/s, over two hours of both sources.
    static constexpr qint64 memoryBound = qint64(64) << 20;

    // Moves a closed chunk file into the store. False when it cannot (the file may then still be where it
    // was).
    bool keep(const QString &file, const QString &source, std::int64_t startMs, std::int64_t durationMs);
    // The same for a chunk whose whole .m4a is data (its file at `file`, if any, is moved in when it can be):
    // written into the store when the disk takes it, else held in memory until the service or the disk
    // takes it. False only for a store that keeps nothing.
    bool keep(const QString &file, const QByteArray &data, const QString &source, std::int64_t startMs,
              std::int64_t durationMs);
    // Writes the chunks held in memory into the store, oldest first, as far as the disk takes them. Each
    // pass over the chunks tries it first.
    void moveHeldToDisk();
    // What memory holds now, for all stores together: bytes, and chunks.
    static qint64 heldBytes();
    static int heldChunks();
    // Called (on the GUI thread) with each chunk dropped from memory because memoryBound was reached.
    void setOnLost(std::function<void(const KeptChunk &)> onLost) { m_onLost = std::move(onLost); }
    // What is kept, in timeline order: by start, then by source.
    std::vector<KeptChunk> chunks() const;
    bool isEmpty() const { return chunks().empty(); }
    // Whether a pass over the kept chunks is under way.
    bool isSending() const { return m_sending; }

    // One pass: sends the kept chunks in order until one fails in a way that may pass; that one and the rest
    // stay. Signed out, or answered 401, the pass ends and keeps everything: the chunks wait for their account.
    // A chunk the service refuses (any other failure) is dropped, as a first upload would drop it. While
    // another pass is under way, waits for that one to end instead. A cancelled token ends the pass before
    // its next chunk.
    QCoro::Task<> resend(APIClient &client, CancelToken stop = CancelToken());
    // Passes again and again, retryPause apart, until nothing is kept or `bound` (through the Clock) has
    // passed; then returns and leaves what is still kept for the next launch.
    QCoro::Task<> settle(APIClient &client, Clock::Duration bound = finishWait);

    // Every sign-in: for every meeting folder under root that no store of this run uses and that belongs to
    // `account` (folders of another or an unknown account are left alone), sends the chunks when the service
    // still has the meeting, deletes them when it answers that the meeting is gone (404, 410), and stops at
    // the first sign that the service cannot be reached (or the session is gone), leaving the rest. A
    // cancelled token ends it before the next chunk.
    static QCoro::Task<> sendKept(APIClient &client, QString account,
                                  QString root = KeptFolders::defaultRoot(),
                                  CancelToken stop = CancelToken());
    // Deletes every chunk kept (the service no longer knows the meeting).
    void discardAll();

private:
    // later: the service may take it another time; awaitsSignIn: not before someone signs in again.
    enum class Sent { taken, dropped, later, awaitsSignIn };
    QCoro::Task<Sent> send(APIClient &client, KeptChunk chunk);
    QCoro::Task<> passUntilEmpty(APIClient &client, CancelToken stop);
    // Removes what a move cut short by a crash left behind.
    void removeUnfinished();
    void removeFolderIfEmpty();
    bool makeFolder();
    bool writeIn(const QByteArray &data, const QString &source, std::int64_t startMs,
                 std::int64_t durationMs);
    void hold(KeptChunk chunk, QByteArray data);
    void release(std::size_t index);

    struct Held
    {
        KeptChunk chunk;
        QByteArray data;
    };
    std::vector<Held> m_held; // in timeline order
    std::function<void(const KeptChunk &)> m_onLost;

    QString m_root;
    QString m_meetingId;
    QString m_folder; // empty when the meeting id is not safe
    QString m_account;
    bool m_sending = false;
    bool m_lastPassStopped = false;              // at a chunk that may go later
    bool m_lastPassUnsigned = false;             // because no session could sign it
    std::shared_ptr<QPromise<void>> m_passEnded; // while a pass is sending
};

} // namespace nuvra
