#include "chunks/PendingChunks.h"

#include "common/DiskWrites.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QPromise>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace nuvra {

namespace {

// Everything a re-send needs is in the name, so a kept chunk appears whole with one rename or not at all:
// zero-padded start, source, duration.
const QRegularExpression keptName(QStringLiteral(R"(^(\d{1,18})-([a-z]{1,16})-(\d{1,18})\.m4a$)"));
const QRegularExpression unfinishedName(QStringLiteral(R"(^\d{1,18}-[a-z]{1,16}-\d{1,18}\.m4a\.part$)"));

QString keptFileName(const QString &source, std::int64_t startMs, std::int64_t durationMs)
{
    return QStringLiteral("%1-%2-%3.m4a").arg(startMs, 12, 10, QChar(u'0')).arg(source).arg(durationMs);
}

// What the stores hold in memory together (the GUI thread only).
qint64 g_heldBytes = 0;
int g_heldChunks = 0;

// Folders that a store of this run uses: the next-launch pass leaves them alone.
std::mutex g_inUseMutex;
std::map<QString, int> g_inUse; // guarded by g_inUseMutex

enum class MeetingState { exists, gone, unreachable, unknown };

// Read through the transcript, whose 404 is a clear answer; the meetings list may leave out older meetings.
QCoro::Task<MeetingState> meetingState(APIClient &client, QString meetingId)
{
    const auto path = APIClient::meetingPath(meetingId, QStringLiteral("/transcript"));
    if (!path)
        co_return MeetingState::unknown;
    auto built = co_await client.request(*path, QByteArrayLiteral("GET"));
    if (!built)
        co_return MeetingState::unreachable;
    const auto reply = co_await client.perform(std::move(*built));
    if (!reply)
        co_return MeetingState::unreachable;
    if (isSuccessStatus(reply->status))
        co_return MeetingState::exists;
    if (reply->status == 404 || reply->status == 410)
        co_return MeetingState::gone;
    // A 401 still tells the session that it has expired.
    co_await client.mapError(reply->status, reply->body, reply->authorization);
    co_return reply->status >= 500 || reply->status == 401 ? MeetingState::unreachable
                                                           : MeetingState::unknown;
}

} // namespace

void PendingChunks::setAccount(const QString &account)
{
    m_account = account.toLower();
    if (isUsable() && QDir(m_folder).exists())
        KeptFolders::markFolder(m_folder, m_account);
}

QString KeptChunk::uploadName() const
{
    return source + u'-' + QString::number(startMs) + QStringLiteral(".m4a");
}

PendingChunks::PendingChunks(QString root, QString meetingId)
    : m_root(std::move(root)), m_meetingId(std::move(meetingId))
{
    // Never a path from an id the service sent that is not one plain segment.
    if (!APIClient::meetingPath(m_meetingId) || m_root.isEmpty())
        return;
    m_folder = QDir(m_root).filePath(m_meetingId);
    std::lock_guard lock(g_inUseMutex);
    ++g_inUse[m_folder];
}

PendingChunks::~PendingChunks()
{
    if (!m_held.empty())
        qWarning("%zu chunk(s) of meeting %s held in memory are lost: the disk never took them",
                 m_held.size(), qPrintable(m_meetingId));
    while (!m_held.empty())
        release(m_held.size() - 1);
    if (!isUsable())
        return;
    removeFolderIfEmpty();
    std::lock_guard lock(g_inUseMutex);
    if (--g_inUse[m_folder] == 0)
        g_inUse.erase(m_folder);
}

bool PendingChunks::makeFolder()
{
    // Recorded speech: only the user may read it.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QDir(m_root).exists() && (!QDir().mkpath(m_root) || !QFile::setPermissions(m_root, ownerOnly)))
        return false;
    if (!QDir(m_folder).exists() && (!QDir().mkpath(m_folder) || !QFile::setPermissions(m_folder, ownerOnly)))
        return false;
    // A folder nobody's would never be sent from at a later launch: unmarked, it takes nothing.
    return KeptFolders::markFolder(m_folder, m_account);
}

bool PendingChunks::keep(const QString &file, const QByteArray &data, const QString &source,
                         std::int64_t startMs, std::int64_t durationMs)
{
    if (!isUsable() || startMs < 0 || durationMs < 0 ||
        !keptName.match(keptFileName(source, startMs, durationMs)).hasMatch())
        return false;
    // In the order of the timeline: what memory holds goes first, when the disk takes it again.
    moveHeldToDisk();
    if (m_held.empty() && !file.isEmpty() && QFile::exists(file) && keep(file, source, startMs, durationMs))
        return true;
    if (data.isEmpty())
        return false;
    if (m_held.empty() && writeIn(data, source, startMs, durationMs))
        return true;
    hold({{}, source, startMs, durationMs}, data);
    return true;
}

bool PendingChunks::writeIn(const QByteArray &data, const QString &source, std::int64_t startMs,
                            std::int64_t durationMs)
{
    if (!makeFolder()) {
        DiskWrites::failed(m_root, errno);
        return false;
    }
    const QString target = QDir(m_folder).filePath(keptFileName(source, startMs, durationMs));
    const QString part = target + QStringLiteral(".part");
    // Whole under a name that is never sent, then renamed: a crash leaves it whole or not at all.
    QFile out(part);
    const bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         out.write(data) == data.size() && out.flush();
    const int error = errno;
    out.close();
    if (!written || !QFile::rename(part, target)) {
        QFile::remove(part);
        DiskWrites::failed(m_folder, error ? error : EIO);
        return false;
    }
    DiskWrites::succeeded(m_folder);
    return true;
}

void PendingChunks::hold(KeptChunk chunk, QByteArray data)
{
    g_heldBytes += data.size();
    ++g_heldChunks;
    qInfo("%s chunk at %lld ms held in memory (%lld KiB held)", qPrintable(chunk.source),
          static_cast<long long>(chunk.startMs), static_cast<long long>(g_heldBytes >> 10));
    const auto later = std::find_if(m_held.begin(), m_held.end(), [&](const Held &held) {
        return held.chunk.startMs != chunk.startMs ? held.chunk.startMs > chunk.startMs
                                                   : held.chunk.source > chunk.source;
    });
    m_held.insert(later, Held{std::move(chunk), std::move(data)});
    // Past the bound, the oldest goes, and whoever listens is told what was lost.
    while (g_heldBytes > memoryBound && m_held.size() > 1) {
        const KeptChunk lost = m_held.front().chunk;
        release(0);
        qWarning(
            "%s chunk at %lld ms (%lld ms) lost: neither the disk nor the memory set aside could hold it",
            qPrintable(lost.source), static_cast<long long>(lost.startMs),
            static_cast<long long>(lost.durationMs));
        if (m_onLost)
            m_onLost(lost);
    }
}

void PendingChunks::release(std::size_t index)
{
    g_heldBytes -= m_held[index].data.size();
    --g_heldChunks;
    m_held.erase(m_held.begin() + std::ptrdiff_t(index));
}

qint64 PendingChunks::heldBytes()
{
    return g_heldBytes;
}

int PendingChunks::heldChunks()
{
    return g_heldChunks;
}

void PendingChunks::moveHeldToDisk()
{
    while (!m_held.empty()) {
        const Held &oldest = m_held.front();
        if (!writeIn(oldest.data, oldest.chunk.source, oldest.chunk.startMs, oldest.chunk.durationMs))
            return;
        release(0);
    }
}

bool PendingChunks::keep(const QString &file, const QString &source, std::int64_t startMs,
                         std::int64_t durationMs)
{
    if (!isUsable() || startMs < 0 || durationMs < 0)
        return false;
    const QString name = keptFileName(source, startMs, durationMs);
    if (!keptName.match(name).hasMatch())
        return false;
    if (!makeFolder())
        return false;
    const QString target = QDir(m_folder).filePath(name);
    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    QFile::remove(target);
    // The temporary directory may be another file system, where a move is a copy: it goes under a name that
    // is never sent, and the last step within the folder is a rename, whole or not at all.
    if (!QFile::rename(file, part)) {
        QFile::remove(part);
        return false;
    }
    if (!QFile::rename(part, target)) {
        QFile::remove(part);
        return false;
    }
    return true;
}

std::vector<KeptChunk> PendingChunks::chunks() const
{
    std::vector<KeptChunk> kept;
    if (!isUsable())
        return kept;
    for (const Held &held : m_held)
        kept.push_back(held.chunk);
    const QDir dir(m_folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::NoSymLinks)) {
        const auto match = keptName.match(name);
        if (!match.hasMatch())
            continue;
        kept.push_back({dir.filePath(name), match.captured(2), match.captured(1).toLongLong(),
                        match.captured(3).toLongLong()});
    }
    std::sort(kept.begin(), kept.end(), [](const KeptChunk &a, const KeptChunk &b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.source < b.source;
    });
    return kept;
}

QCoro::Task<> PendingChunks::resend(APIClient &client, CancelToken stop)
{
    if (!isUsable())
        co_return;
    const auto self = shared_from_this();
    if (m_sending) {
        QFuture<void> passEnded = m_passEnded->future();
        co_await passEnded;
        co_return;
    }
    m_sending = true;
    m_passEnded = std::make_shared<QPromise<void>>();
    m_passEnded->start();
    m_lastPassStopped = false;
    m_lastPassUnsigned = false;
    for (;;) {
        moveHeldToDisk();
        const auto kept = chunks();
        if (kept.empty() || stop.isCancelled())
            break;
        const Sent sent = co_await send(client, kept.front());
        if (sent == Sent::later || sent == Sent::awaitsSignIn) {
            m_lastPassStopped = true;
            m_lastPassUnsigned = sent == Sent::awaitsSignIn;
            break;
        }
    }
    m_sending = false;
    removeFolderIfEmpty();
    std::exchange(m_passEnded, nullptr)->finish();
}

QCoro::Task<PendingChunks::Sent> PendingChunks::send(APIClient &client, KeptChunk chunk)
{
    const auto self = shared_from_this();
    const auto sameHeld = [&] {
        return std::find_if(m_held.begin(), m_held.end(), [&](const Held &held) {
            return held.chunk.startMs == chunk.startMs && held.chunk.source == chunk.source;
        });
    };
    QByteArray data;
    if (chunk.path.isEmpty()) {
        const auto held = sameHeld();
        if (held == m_held.end())
            co_return Sent::dropped;
        data = held->data;
    } else {
        QFile file(chunk.path);
        if (!file.open(QIODevice::ReadOnly))
            co_return QFile::remove(chunk.path) ? Sent::dropped : Sent::later;
        data = file.readAll();
        file.close();
    }
    // Unsigned, the service would refuse every chunk: they wait for their account to sign in again.
    const std::optional<QString> key = co_await client.sessionKey();
    if (!key)
        co_return Sent::awaitsSignIn;
    const auto sent =
        co_await client.uploadChunk(m_meetingId, data, chunk.uploadName(), QStringLiteral("audio/mp4"),
                                    chunk.startMs, chunk.durationMs, chunk.source);
    if (!sent && sent.error().isTransient())
        co_return Sent::later;
    // A 401 (this session expired, or it ended while the chunk was on its way) refuses the session, not the
    // chunk.
    if (!sent && (sent.error().is(APIError::Case::expired) || co_await client.sessionKey() != key))
        co_return Sent::awaitsSignIn;
    if (chunk.path.isEmpty()) {
        if (const auto held = sameHeld(); held != m_held.end())
            release(std::size_t(held - m_held.begin()));
    } else if (!QFile::remove(chunk.path)) {
        // A file that will not go would be sent again and again.
        co_return Sent::later;
    }
    co_return sent ? Sent::taken : Sent::dropped;
}

QCoro::Task<> PendingChunks::settle(APIClient &client, Clock::Duration bound)
{
    if (!isUsable() || (!m_sending && isEmpty()))
        co_return;
    // A pass already sending when the bound passes goes on in the background; only the next ones are called off.
    // Named, not made inside the awaited expression: GCC 12 destroys such temporaries twice.
    std::function<QCoro::Task<>(CancelToken)> passes = [self = shared_from_this(), &client](CancelToken stop) {
        return self->passUntilEmpty(client, stop);
    };
    co_await Clock::atMost(bound, std::move(passes));
}

QCoro::Task<> PendingChunks::passUntilEmpty(APIClient &client, CancelToken stop)
{
    const auto self = shared_from_this();
    while (!stop.isCancelled()) {
        co_await resend(client);
        // Refused with the session (or none to sign with): trying again with the same one is no use; the
        // next sign-in sends them.
        if (isEmpty() || (!m_sending && m_lastPassUnsigned))
            break;
        // Another pass began meanwhile: wait for that one. Chunks kept while the last pass was sending go at
        // once; after a failure the service gets a pause.
        if (!m_sending && m_lastPassStopped)
            co_await Clock::sleep(retryPause, stop);
    }
}

void PendingChunks::removeUnfinished()
{
    const QDir dir(m_folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::NoSymLinks))
        if (unfinishedName.match(name).hasMatch())
            QFile::remove(dir.filePath(name));
}

void PendingChunks::discardAll()
{
    while (!m_held.empty())
        release(m_held.size() - 1);
    removeUnfinished();
    for (const auto &chunk : chunks())
        QFile::remove(chunk.path);
    removeFolderIfEmpty();
}

void PendingChunks::removeFolderIfEmpty()
{
    if (!isUsable() || m_sending)
        return;
    KeptFolders::removeFolderIfEmpty(m_root, m_meetingId);
    KeptFolders::markFolder(m_folder, m_account);
}

QCoro::Task<> PendingChunks::sendKept(APIClient &client, QString account, QString root, CancelToken stop)
{
    account = account.toLower();
    if (account.isEmpty())
        co_return;
    const QDir dir(root);
    for (const QString &meetingId :
         dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        if (stop.isCancelled() || !co_await client.sessionKey())
            co_return;
        // Another account's meeting, or one nobody can tell: its answers would say nothing of this one.
        if (KeptFolders::accountOf(root, meetingId) != account)
            continue;
        auto store = std::make_shared<PendingChunks>(root, meetingId);
        // The in-use count includes this store itself.
        {
            std::lock_guard lock(g_inUseMutex);
            if (!store->isUsable() || g_inUse[store->folder()] > 1)
                continue;
        }
        store->removeUnfinished();
        if (store->isEmpty()) {
            store->removeFolderIfEmpty();
            continue;
        }
        const MeetingState state = co_await meetingState(client, meetingId);
        if (state == MeetingState::gone) {
            store->discardAll();
        } else if (state == MeetingState::exists) {
            co_await store->resend(client, stop);
            if (!store->isEmpty())
                co_return;
        } else if (state == MeetingState::unreachable) {
            co_return;
        }
    }
}

} // namespace nuvra
