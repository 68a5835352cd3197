#pragma once

#include "common/CancelToken.h"
#include "recording/RecordingJournal.h"

#include <QCoroTask>
#include <QPromise>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace nuvra {

class APIClient;
class PendingChunks;

// Finishes the recordings that a crash, a kill or a power cut interrupted, from the journals they left. At
// launch it turns the chunk files being written into whole chunks among the meeting's kept chunks; once the
// account that recorded is signed in, it sends them (and whatever else was kept) with their true times, ends
// the meeting as a normal stop would (kept when the service heard something or cannot say, deleted when it
// heard nothing), says so, and leaves nothing on disk. Lives on the GUI thread.
class CrashRecovery : public QObject
{
    Q_OBJECT

public:
    // Between two attempts while the service cannot be reached.
    static constexpr std::chrono::milliseconds retryPause{30000};

    // journalFolder: RecordingJournal::defaultFolder() when empty; keptRoot: KeptFolders::defaultRoot()
    // when empty.
    explicit CrashRecovery(APIClient &client, QString journalFolder = {}, QString keptRoot = {},
                           QObject *parent = nullptr);
    ~CrashRecovery() override;

    // At launch, while no other instance of the program runs (their chunk files would look the same): reads
    // the journals, finishes the chunks they name and moves them among their meetings' kept chunks.
    void adopt();
    // The meetings of the journals adopted and not yet finished: recordings of this program, never the
    // browser extension's.
    QStringList meetingIds() const;

    // A recording of this run that ended without its stop (see MeetingRecorder::stopPending): delivered and
    // stopped like the journals of a crash, with the store that holds its kept chunks (a new one when null).
    void take(JournalRecord record, std::shared_ptr<PendingChunks> kept = nullptr);

    // Someone signed in: finishes the journals of that account, trying again retryPause apart while the
    // service cannot be reached. Journals of another account wait for theirs.
    void start();
    // Signed out: no more attempts until the next start.
    void stop();
    // The same, and returns once an attempt under way has ended (before a sign-out removes the key).
    QCoro::Task<> stopAndWait();
    // One attempt over every journal adopted. True when some journal of this account is still to be finished
    // because the service could not be reached.
    QCoro::Task<bool> recoverOnce();

    // Live mode keeps the caption events it could not send; they reach their meeting through this before it
    // ends. The sender answers false when some are still to be sent.
    using KeptCaptionsSender = std::function<QCoro::Task<bool>(QString meetingId)>;
    void setKeptCaptionsSender(KeptCaptionsSender sender) { m_sendKeptCaptions = std::move(sender); }

    // What the main pane shows about the last recording finished here.
    const std::optional<QString> &notice() const { return m_notice; }
    const std::optional<QString> &error() const { return m_error; }
    // The title of a recording that had ended in an earlier run with its stop still pending, once this run
    // stopped it: the pane says of it what it says of a stop that went through in its own run.
    const std::optional<QString> &stoppedTitle() const { return m_stoppedTitle; }
    void dismiss();

    static QString interruptedNotice(const QString &title);

signals:
    void messagesChanged();
    // A journal is done with: its meeting was ended, deleted, or is gone from the service.
    void recovered(const QString &meetingId);
    // A journal was taken over from this run's recorder: its meeting is this program's, not the extension's.
    void taken(const QString &meetingId);

private:
    enum class Outcome { done, later, waiting };
    struct Reply
    {
        int status = 0; // 0: no reply came back
    };

    QCoro::Task<Outcome> recover(JournalRecord record, std::shared_ptr<PendingChunks> kept, QString account,
                                 CancelToken stopped);
    QCoro::Task<Reply> exchange(QByteArray method, QString path, bool jsonBody);
    QCoro::Task<std::optional<QString>> signedInAccount();
    QCoro::Task<> run(CancelToken token);
    void forget(const QString &meetingId);
    void adoptChunks(JournalRecord &record, PendingChunks &kept);
    void setMessages(std::optional<QString> notice, std::optional<QString> error,
                     std::optional<QString> stoppedTitle = std::nullopt);

    APIClient &m_client;
    QString m_journalFolder;
    QString m_keptRoot;
    std::vector<JournalRecord> m_records;
    // Held for as long as their journal waits, so that the launch's pass over kept chunks leaves them alone.
    std::map<QString, std::shared_ptr<PendingChunks>> m_kept;
    KeptCaptionsSender m_sendKeptCaptions;
    std::optional<CancelToken> m_run;
    bool m_active = false; // between start and stop
    bool m_passing = false;
    std::shared_ptr<QPromise<void>> m_passEnded; // while an attempt is under way
    std::optional<QString> m_notice;
    std::optional<QString> m_error;
    std::optional<QString> m_stoppedTitle;
    std::set<QString> m_takenIds; // recordings of this run, whose own recorder tells of their stop
};

} // namespace nuvra
