#include "recording/CrashRecovery.h"

#include "chunks/ChunkFile.h"
#include "chunks/ChunkWriter.h"
#include "chunks/PendingChunks.h"
#include "common/Clock.h"
#include "common/Detach.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>

namespace nuvra {

namespace {

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// No reply, a 5xx, or a session that just expired: worth another try later.
bool isPassing(int status)
{
    return status == 0 || status >= 500 || status == 401;
}

bool isGone(int status)
{
    return status == 404 || status == 410;
}

} // namespace

CrashRecovery::CrashRecovery(APIClient &client, QString journalFolder, QString keptRoot, QObject *parent)
    : QObject(parent), m_client(client),
      m_journalFolder(journalFolder.isEmpty() ? RecordingJournal::defaultFolder() : std::move(journalFolder)),
      m_keptRoot(keptRoot.isEmpty() ? KeptFolders::defaultRoot() : std::move(keptRoot))
{}

CrashRecovery::~CrashRecovery()
{
    stop();
}

QString CrashRecovery::interruptedNotice(const QString &title)
{
    return QStringLiteral("A gravação de “") + title +
           QStringLiteral(
               "” foi interrompida quando o Nuvra IA fechou. O que foi gravado foi enviado e a ata está "
               "sendo preparada.");
}

void CrashRecovery::adopt()
{
    for (JournalRecord record : RecordingJournal::readAll(m_journalFolder)) {
        if (m_kept.count(record.meetingId))
            continue;
        auto kept = std::make_shared<PendingChunks>(m_keptRoot, record.meetingId);
        kept->setAccount(record.account);
        adoptChunks(record, *kept);
        m_kept[record.meetingId] = std::move(kept);
        m_records.push_back(std::move(record));
    }
}

// Turns the chunk files a journal names into kept chunks. One whose .m4a the disk has no room for stays
// where it is, named by the journal, for a later try: its stream holds the truth meanwhile.
void CrashRecovery::adoptChunks(JournalRecord &record, PendingChunks &kept)
{
    std::vector<JournalChunk> later;
    for (const JournalChunk &chunk : record.chunks) {
        // Never a file that is not a chunk of ours, whatever a damaged journal says.
        if (!ChunkWriter::isChunkFileName(QFileInfo(chunk.path).fileName()))
            continue;
        const QString stream = ChunkFile::streamPath(chunk.path);
        // A stream means the chunk was not finished (or not known to be): it holds the truth.
        if (QFile::exists(stream)) {
            bool refused = false;
            const auto finished = ChunkFile::recover(chunk.path, &refused);
            if (refused) {
                later.push_back(chunk);
                continue;
            }
            if (finished && finished->frames > 0 && finished->rms >= ChunkWriter::silenceThreshold)
                kept.keep(chunk.path, chunk.source, chunk.startMs,
                          finished->frames * 1000 / ChunkFile::sampleRate);
        } else if (chunk.durationMs && QFile::exists(chunk.path)) {
            kept.keep(chunk.path, chunk.source, chunk.startMs, *chunk.durationMs);
        }
        // Whatever could not be kept is lost either way; the stream goes last, once its chunk is safe.
        QFile::remove(chunk.path);
        QFile::remove(stream);
    }
    if (!later.empty())
        qWarning("%zu chunk(s) a crash left wait for room on the disk", later.size());
    record.chunks = std::move(later);
    RecordingJournal::write(m_journalFolder, record);
}

QStringList CrashRecovery::meetingIds() const
{
    QStringList ids;
    for (const auto &record : m_records)
        ids << record.meetingId;
    return ids;
}

void CrashRecovery::take(JournalRecord record, std::shared_ptr<PendingChunks> kept)
{
    const QString id = record.meetingId;
    if (m_kept.count(id))
        return;
    if (!kept)
        kept = std::make_shared<PendingChunks>(m_keptRoot, id);
    kept->setAccount(record.account);
    m_kept[id] = std::move(kept);
    m_records.push_back(std::move(record));
    m_takenIds.insert(id);
    emit taken(id);
    if (m_active && !m_run) {
        m_run = CancelToken();
        detach(run(*m_run));
    }
}

void CrashRecovery::start()
{
    m_active = true;
    if (m_run || m_records.empty())
        return;
    m_run = CancelToken();
    detach(run(*m_run));
}

void CrashRecovery::stop()
{
    m_active = false;
    if (m_run)
        std::exchange(m_run, std::nullopt)->cancel();
}

QCoro::Task<> CrashRecovery::stopAndWait()
{
    stop();
    if (!m_passEnded)
        co_return;
    QFuture<void> ended = m_passEnded->future();
    co_await ended;
}

QCoro::Task<> CrashRecovery::run(CancelToken token)
{
    QPointer<CrashRecovery> self(this);
    while (!token.isCancelled()) {
        const bool again = co_await recoverOnce();
        if (!self)
            co_return;
        if (!again)
            break;
        co_await Clock::sleep(retryPause, token);
        if (!self)
            co_return;
    }
    // Over by itself: the next sign-in, or a recording handed over, starts it again.
    if (!token.isCancelled())
        m_run.reset();
}

QCoro::Task<bool> CrashRecovery::recoverOnce()
{
    if (m_passing || m_records.empty())
        co_return false;
    QPointer<CrashRecovery> self(this);
    m_passing = true;
    m_passEnded = std::make_shared<QPromise<void>>();
    m_passEnded->start();
    const auto passEnded = m_passEnded;
    const auto endPass = qScopeGuard([passEnded] { passEnded->finish(); });
    const std::optional<CancelToken> run = m_run;
    const auto account = co_await signedInAccount();
    if (!self)
        co_return false;
    bool again = !account;
    if (account) {
        const std::vector<JournalRecord> records = m_records;
        for (const JournalRecord &record : records) {
            // Unknown on either side: the service's answer about the meeting decides.
            if (!record.account.isEmpty() && !account->isEmpty() && record.account != *account)
                continue;
            // Signed out meanwhile: the rest waits for the next sign-in.
            if (run && run->isCancelled())
                break;
            const Outcome outcome =
                co_await recover(record, m_kept[record.meetingId], *account, run.value_or(CancelToken()));
            if (!self)
                co_return false;
            if (outcome == Outcome::done) {
                forget(record.meetingId);
            } else if (outcome == Outcome::later) {
                // The service cannot be reached: the others would fail alike.
                again = true;
                break;
            }
        }
    }
    m_passing = false;
    m_passEnded.reset();
    co_return again;
}

QCoro::Task<std::optional<QString>> CrashRecovery::signedInAccount()
{
    const auto profile = co_await m_client.call<std::optional<UserProfile>>(QByteArrayLiteral("GET"),
                                                                            QStringLiteral("/api/me"));
    if (!profile)
        co_return std::nullopt;
    co_return *profile && (*profile)->email ? (*profile)->email->toLower() : QString();
}

QCoro::Task<CrashRecovery::Outcome> CrashRecovery::recover(JournalRecord record,
                                                           std::shared_ptr<PendingChunks> kept,
                                                           QString account, CancelToken stopped)
{
    QPointer<CrashRecovery> self(this);
    const QString id = record.meetingId;
    const auto meeting = APIClient::meetingPath(id);
    const auto transcript = APIClient::meetingPath(id, QStringLiteral("/transcript"));
    const auto stop = APIClient::meetingPath(id, QStringLiteral("/stop"));
    if (!meeting || !transcript || !stop || !kept) {
        RecordingJournal::remove(m_journalFolder, id);
        co_return Outcome::done;
    }
    // Chunks the disk had no room for at launch: tried again, and the meeting waits for them.
    if (!record.chunks.empty()) {
        adoptChunks(record, *kept);
        for (JournalRecord &stored : m_records)
            if (stored.meetingId == id)
                stored.chunks = record.chunks;
        if (!record.chunks.empty())
            co_return Outcome::later;
    }

    // Asked first through the transcript, whose 404 is a clear answer.
    const Reply state = co_await exchange(QByteArrayLiteral("GET"), *transcript, false);
    if (!self)
        co_return Outcome::later;
    // A 404 says only that this account does not see the meeting: the audio goes only when the account is
    // known to be the one that recorded.
    const bool sameAccount = !record.account.isEmpty() && record.account == account;
    if (isGone(state.status) && sameAccount) {
        kept->discardAll();
        RecordingJournal::remove(m_journalFolder, id);
        co_return Outcome::done;
    }
    if (isPassing(state.status))
        co_return Outcome::later;
    if (!isSuccess(state.status)) {
        qWarning("Recording %s kept for later: the service answered %d to its transcript", qPrintable(id),
                 state.status);
        co_return Outcome::waiting; // not this account's to finish, as far as the service says
    }

    kept->setAccount(record.account);
    co_await kept->resend(m_client, stopped);
    if (!self)
        co_return Outcome::later;
    // Signed out meanwhile, or the service stopped taking them: the meeting is not stopped without them.
    if (!kept->isEmpty() || stopped.isCancelled())
        co_return Outcome::later;
    if (record.mode == JournalRecord::liveMode() && m_sendKeptCaptions) {
        const bool sent = co_await m_sendKeptCaptions(id);
        if (!self)
            co_return Outcome::later;
        if (!sent)
            co_return Outcome::later;
    }

    // The normal end: kept when the service heard something or cannot say, deleted when it heard nothing.
    const auto heard = co_await m_client.transcript(id);
    if (!self)
        co_return Outcome::later;
    // A recording that ended here was already found worth keeping; only its stop was left.
    const bool keep = record.stopPending || !heard || !heard->segments.empty() || record.heard;
    const Reply ended = keep ? co_await exchange(QByteArrayLiteral("POST"), *stop, true)
                             : co_await exchange(QByteArrayLiteral("DELETE"), *meeting, false);
    if (!self)
        co_return Outcome::later;
    if (isPassing(ended.status))
        co_return Outcome::later;
    if (!isSuccess(ended.status) && !isGone(ended.status)) {
        qWarning("Recording %s kept for later: the service answered %d to its %s", qPrintable(id), ended.status,
                 keep ? "stop" : "deletion");
        co_return Outcome::waiting;
    }
    RecordingJournal::remove(m_journalFolder, id);
    if (isSuccess(ended.status)) {
        if (keep && !record.stopPending)
            setMessages(interruptedNotice(record.title), std::nullopt);
        else if (record.stopPending && !m_takenIds.count(id))
            setMessages(std::nullopt, std::nullopt, record.title);
        else if (!keep)
            setMessages(std::nullopt,
                        QStringLiteral("Não deu para ouvir ninguém falando, então nada foi salvo."));
    }
    co_return Outcome::done;
}

QCoro::Task<CrashRecovery::Reply> CrashRecovery::exchange(QByteArray method, QString path, bool jsonBody)
{
    auto built = co_await m_client.request(path, method);
    if (!built || (jsonBody && !APIClient::setJsonBody(*built, nlohmann::json::object())))
        co_return Reply{};
    const auto reply = co_await m_client.perform(std::move(*built));
    if (!reply)
        co_return Reply{};
    // A 401 still tells the session that it has expired.
    if (reply->status == 401)
        co_await m_client.mapError(reply->status, reply->body, reply->authorization);
    co_return Reply{reply->status};
}

void CrashRecovery::forget(const QString &meetingId)
{
    std::erase_if(m_records, [&](const JournalRecord &r) { return r.meetingId == meetingId; });
    // Its folder of kept chunks goes with it, now empty.
    m_kept.erase(meetingId);
    emit recovered(meetingId);
}

void CrashRecovery::dismiss()
{
    setMessages(std::nullopt, std::nullopt);
}

void CrashRecovery::setMessages(std::optional<QString> notice, std::optional<QString> error,
                                std::optional<QString> stoppedTitle)
{
    if (m_notice == notice && m_error == error && m_stoppedTitle == stoppedTitle)
        return;
    m_notice = std::move(notice);
    m_error = std::move(error);
    m_stoppedTitle = std::move(stoppedTitle);
    emit messagesChanged();
}

} // namespace nuvra
