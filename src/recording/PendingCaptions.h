#pragma once

#include "common/Clock.h"

#include <QCoroTask>
#include <QPromise>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace nuvra {

class APIClient;

// The caption events of one meeting that the service has not taken yet, in the order they were heard. It is
// the queue that the recorder flushes (every 2.5 s and at the stop), and it is mirrored on disk from the
// first event on: a file only the user can read, "captions.json" in the meeting's folder of kept things (next
// to the kept chunks, KeptFolders), rewritten whole on a thread of its own, at most once a
// second while lines come, and at once when a flush fails. So what the service did
// not take outlives the stop, a crash or a power cut, and goes to its own meeting later: within a bound at
// the stop, at the latest at the next launch. A flush only ever sends to its store's meeting and puts what
// failed back into the same store, whichever recording runs by then.
//
// One object per meeting at a time (open() hands out the one in use); GUI thread only.
class PendingCaptions : public std::enable_shared_from_this<PendingCaptions>
{
public:
    // Between two flushes while the stop sequence (or settle) waits for the service.
    static constexpr std::chrono::milliseconds retryPause{5000};

    // The store of a meeting: the one already open in this program, or one that takes over what is on disk.
    // root: the folder of one folder per meeting (KeptFolders::defaultRoot() in the program). A meeting id
    // that is not one safe path segment gives a store that keeps nothing on disk and sends nothing.
    static std::shared_ptr<PendingCaptions> open(const QString &meetingId, const QString &root);
    // Writes what is not on disk yet before it goes.
    ~PendingCaptions();
    PendingCaptions(const PendingCaptions &) = delete;
    PendingCaptions &operator=(const PendingCaptions &) = delete;

    // Between two writes of the file while lines come.
    static constexpr std::chrono::milliseconds writePause{1000};

    const QString &meetingId() const { return m_meetingId; }
    // The account whose meeting this is, written beside the file (see KeptFolders).
    void setAccount(const QString &account);
    // Waits until what the store holds now is on disk (tests, and before the program ends).
    void waitUntilWritten();
    bool isUsable() const { return !m_file.isEmpty(); }
    // Where the events are kept ("" when not usable).
    const QString &file() const { return m_file; }

    // Queues an event behind the others, on disk as well.
    void add(nlohmann::json event);
    // What the next flush sends.
    const std::vector<nlohmann::json> &queued() const { return m_queued; }
    // Everything the service has not taken: the batch being sent and the queue.
    std::size_t unsent() const { return m_inFlight.size() + m_queued.size(); }
    bool isEmpty() const { return unsent() == 0; }

    // One flush: the queue goes as one batch; events queued meanwhile wait behind it. What may go later (no
    // reply, a 5xx, 401, 402, 408, 429) goes back to the front of the queue. A batch refused for good
    // (another 4xx) is split in halves that are sent on their own, down to single events, and only the events
    // refused on their own are dropped. When the service answers that the meeting is gone (404, 410), the
    // batch is dropped. A flush while another is under way waits for it first, so batches arrive in order.
    QCoro::Task<> flush(APIClient &client);
    // Flushes, retryPause apart, until nothing is unsent or `bound` (through the Clock) has passed; what is
    // left stays on disk. A flush still sending at the bound goes on in the background.
    QCoro::Task<> settle(APIClient &client, Clock::Duration bound);

    // Every sign-in: flushes the kept captions of every meeting folder under root that belongs to `account`
    // and that no store of this run has open, in folder order, and stops at the first meeting whose captions
    // could not all go, or once the token is cancelled. Files of meetings the service no longer has are
    // dropped by the flush; folders of another or an unknown account are left alone.
    static QCoro::Task<> sendKept(APIClient &client, QString root, QString account,
                                  CancelToken stop = CancelToken());

private:
    PendingCaptions(QString meetingId, QString folder);
    // Sends events, splitting a batch refused for good; gives back those that may go later, in order.
    QCoro::Task<std::vector<nlohmann::json>> deliver(APIClient &client, std::vector<nlohmann::json> events);
    QCoro::Task<> flushUntilEmpty(APIClient &client, CancelToken stop);
    struct Disk;
    void load();
    // At once (on the writer's thread), or within writePause.
    void save();
    void saveSoon();

    std::shared_ptr<Disk> m_disk; // shared with the writes under way
    bool m_saveScheduled = false;
    bool m_unsaved = false;
    QString m_account;

    QString m_meetingId;
    QString m_folder; // the meeting's folder of kept things
    QString m_file;   // empty when the meeting id is not safe
    std::vector<nlohmann::json> m_inFlight;
    std::vector<nlohmann::json> m_queued;
    std::shared_ptr<QPromise<void>> m_flushEnded; // while a flush is under way
};

} // namespace nuvra
