#include "recording/RecordingJournal.h"

#include "common/DiskWrites.h"
#include "service/APIClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

namespace {

const QString jsonSuffix = QStringLiteral(".json");

constexpr auto ownerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

QJsonObject toJson(const JournalRecord &record)
{
    QJsonObject sources;
    for (const auto &[source, startMs] : record.sourceStarts)
        sources.insert(source, qint64(startMs));
    QJsonArray chunks;
    for (const auto &chunk : record.chunks) {
        QJsonObject entry{{"source", chunk.source}, {"path", chunk.path}, {"startMs", qint64(chunk.startMs)}};
        if (chunk.durationMs)
            entry.insert("durationMs", qint64(*chunk.durationMs));
        chunks.append(entry);
    }
    return QJsonObject{{"meetingId", record.meetingId},
                       {"title", record.title},
                       {"mode", record.mode},
                       {"account", record.account},
                       {"startedAt", qint64(record.startedAt)},
                       {"sources", sources},
                       {"chunks", chunks},
                       {"heard", record.heard},
                       {"stopPending", record.stopPending}};
}

std::optional<JournalRecord> fromJson(const QJsonObject &json)
{
    const auto text = [&](const char *key) { return json.value(QLatin1String(key)); };
    if (!text("meetingId").isString() || !text("title").isString() || !text("mode").isString())
        return std::nullopt;
    JournalRecord record;
    record.meetingId = text("meetingId").toString();
    record.title = text("title").toString();
    record.mode = text("mode").toString();
    record.account = text("account").toString();
    record.startedAt = text("startedAt").toInteger();
    record.heard = text("heard").toBool();
    record.stopPending = text("stopPending").toBool();
    const QJsonObject sources = text("sources").toObject();
    for (auto it = sources.begin(); it != sources.end(); ++it)
        record.sourceStarts[it.key()] = it.value().toInteger();
    for (const QJsonValue &value : text("chunks").toArray()) {
        const QJsonObject entry = value.toObject();
        if (!entry.value("source").isString() || !entry.value("path").isString())
            continue;
        JournalChunk chunk{entry.value("source").toString(), entry.value("path").toString(),
                           entry.value("startMs").toInteger(), std::nullopt};
        if (entry.contains("durationMs"))
            chunk.durationMs = entry.value("durationMs").toInteger();
        record.chunks.push_back(std::move(chunk));
    }
    return record;
}

bool makePrivateFolder(const QString &folder)
{
    // Set again on a folder that was already there, in case something else made it.
    return QDir().mkpath(folder) && QFile::setPermissions(folder, ownerOnlyFolder);
}

} // namespace

QString RecordingJournal::defaultFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::home().filePath(QStringLiteral(".local/state"));
    // As Qt names the program's other folders: organization, then application.
    for (const QString &part : {QCoreApplication::organizationName(), QCoreApplication::applicationName()})
        if (!part.isEmpty())
            state = QDir(state).filePath(part);
    return QDir(state).filePath(QStringLiteral("recordings"));
}

QString RecordingJournal::filePath(const QString &folder, const QString &meetingId)
{
    if (folder.isEmpty() || !APIClient::meetingPath(meetingId))
        return {};
    return QDir(folder).filePath(meetingId + jsonSuffix);
}

RecordingJournal::RecordingJournal(QString folder, JournalRecord record)
    : m_folder(std::move(folder)), m_path(filePath(m_folder, record.meetingId)), m_record(std::move(record))
{
    std::unique_lock lock(m_mutex);
    save(lock, Durable::later);
}

void RecordingJournal::flush()
{
    m_writer.run([this] { writeAgainIfRefused(); });
}

void RecordingJournal::writeAgainIfRefused()
{
    JournalRecord record;
    std::uint64_t version = 0;
    {
        std::lock_guard writing(m_writeMutex);
        if (!m_unwritten)
            return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_removed)
            return;
        record = m_record;
        version = ++m_version;
    }
    std::lock_guard writing(m_writeMutex);
    m_unwritten = false;
    if (write(m_folder, record))
        m_written = std::max(m_written, version);
    else
        m_unwritten = true;
}

JournalRecord RecordingJournal::record() const
{
    std::lock_guard lock(m_mutex);
    return m_record;
}

void RecordingJournal::setMode(const QString &mode)
{
    std::unique_lock lock(m_mutex);
    if (std::exchange(m_record.mode, mode) != mode)
        save(lock, Durable::later);
}

void RecordingJournal::setAccount(const QString &account)
{
    std::unique_lock lock(m_mutex);
    const QString lower = account.toLower();
    if (std::exchange(m_record.account, lower) != lower)
        save(lock, Durable::later);
}

void RecordingJournal::setHeard()
{
    std::unique_lock lock(m_mutex);
    if (!std::exchange(m_record.heard, true))
        save(lock, Durable::later);
}

JournalRecord RecordingJournal::setStopPending()
{
    std::unique_lock lock(m_mutex);
    // The writers are done: their chunks were sent, dropped or moved among the kept ones.
    m_record.chunks.clear();
    m_record.stopPending = true;
    const JournalRecord record = m_record;
    save(lock, Durable::later);
    return record;
}

void RecordingJournal::note(const ChunkEvent &event)
{
    std::unique_lock lock(m_mutex);
    auto &chunks = m_record.chunks;
    const auto same = std::find_if(chunks.begin(), chunks.end(),
                                   [&](const JournalChunk &c) { return c.path == event.path; });
    switch (event.kind) {
    case ChunkEvent::Kind::audioBegan:
        if (m_record.sourceStarts.count(event.source))
            return;
        // Dated from the buffer's length, the first audio may seem a little older than the recording.
        m_record.sourceStarts[event.source] = std::max<std::int64_t>(event.at - m_record.startedAt, 0);
        break;
    case ChunkEvent::Kind::opened:
        if (same != chunks.end())
            return;
        chunks.push_back({event.source, event.path, event.startMs, std::nullopt});
        break;
    case ChunkEvent::Kind::closed:
        if (same == chunks.end())
            chunks.push_back({event.source, event.path, event.startMs, event.durationMs});
        else
            same->durationMs = event.durationMs;
        break;
    case ChunkEvent::Kind::settled:
        if (same == chunks.end())
            return;
        chunks.erase(same);
        break;
    }
    // A chunk is named before audio goes into it, and a closed one before its stream goes: the writer that
    // reports them waits for the file. The rest may follow a moment later.
    const bool before = event.kind == ChunkEvent::Kind::opened || event.kind == ChunkEvent::Kind::closed;
    save(lock, before ? Durable::now : Durable::later);
}

void RecordingJournal::remove()
{
    {
        std::lock_guard lock(m_mutex);
        m_removed = true;
    }
    // After a write under way, and before none that could bring the file back.
    std::lock_guard writing(m_writeMutex);
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

void RecordingJournal::save(std::unique_lock<std::mutex> &lock, Durable durable)
{
    if (m_removed || m_path.isEmpty())
        return;
    // Written outside the record's lock: a sync to disk takes as long as the disk likes, and whoever changes
    // the record (the GUI thread among them) must not wait for it.
    auto version = std::make_shared<std::pair<std::uint64_t, JournalRecord>>(++m_version, m_record);
    lock.unlock();
    if (durable == Durable::now)
        writeVersion(version->first, version->second);
    else
        m_writer.post([this, version] { writeVersion(version->first, version->second); });
}

void RecordingJournal::writeVersion(std::uint64_t version, const JournalRecord &record)
{
    std::lock_guard writing(m_writeMutex);
    // Only ever forward: a version already overtaken by a later one is not written over it.
    if (version <= m_written)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_removed)
            return;
    }
    // A version the disk refused is not taken for written: the next change, or the next flush, writes the
    // record again, whole.
    if (write(m_folder, record))
        m_written = version;
    else
        m_unwritten = true;
}

bool RecordingJournal::write(const QString &folder, const JournalRecord &record)
{
    const QString path = filePath(folder, record.meetingId);
    if (path.isEmpty())
        return false;
    if (!makePrivateFolder(folder)) {
        DiskWrites::failed(folder, errno);
        return false;
    }
    // Written beside, synced, then renamed over the last version: a write the disk cut short leaves the
    // last version whole. Every step checked by hand: QSaveFile has answered a commit true on a full disk.
    const QByteArray text = QJsonDocument(toJson(record)).toJson(QJsonDocument::Compact);
    const QByteArray target = QFile::encodeName(path);
    const QByteArray part = target + ".part";
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && ::fchmod(fd, 0600) == 0;
    for (qsizetype at = 0; written && at < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + at, std::size_t(text.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (n == 0)
            errno = ENOSPC;
        at += std::max<ssize_t>(n, 0);
    }
    written = written && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(part.constData(), target.constData()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(part.constData());
        DiskWrites::failed(folder, error ? error : EIO);
        return false;
    }
    DiskWrites::succeeded(folder);
    return true;
}

void RecordingJournal::remove(const QString &folder, const QString &meetingId)
{
    if (const QString path = filePath(folder, meetingId); !path.isEmpty())
        QFile::remove(path);
}

std::vector<JournalRecord> RecordingJournal::readAll(const QString &folder)
{
    std::vector<JournalRecord> records;
    const QDir dir(folder);
    for (const QString &name :
         dir.entryList({QStringLiteral("*") + jsonSuffix}, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        auto record = fromJson(document.object());
        // The name is what the program gave it: a file under another name is not one of its journals.
        if (record && filePath(folder, record->meetingId) == dir.filePath(name))
            records.push_back(std::move(*record));
    }
    return records;
}

} // namespace nuvra
