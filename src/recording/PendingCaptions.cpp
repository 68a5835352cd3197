#include "recording/PendingCaptions.h"

#include "common/DiskWrites.h"

#include "common/Detach.h"
#include "common/RuntimeFolder.h"
#include "common/SerialWorker.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <map>
#include <mutex>

#include <unistd.h>

namespace nuvra {

namespace {

const QString fileName = QStringLiteral("captions.json");

// The stores of this run, by file: two at once for one meeting would send its events twice.
std::map<QString, std::weak_ptr<PendingCaptions>> &openStores()
{
    static std::map<QString, std::weak_ptr<PendingCaptions>> stores; // GUI thread
    return stores;
}

// The folder of one meeting and its parent, both closed to other users.
bool ensureFolder(const QString &folder)
{
    const QString root = QFileInfo(folder).path();
    return QDir().mkpath(QFileInfo(root).path()) && RuntimeFolder::ensure(root) &&
           RuntimeFolder::ensure(folder);
}

// One thread writes every store's file: the GUI thread never waits for the disk.
SerialWorker &fileWriter()
{
    static auto *worker = new SerialWorker("nuvra.captions"); // lives as long as the program
    return *worker;
}

enum class Answer { taken, later, gone, refused };

Answer answerTo(int status)
{
    if (isSuccessStatus(status))
        return Answer::taken;
    if (status == 404 || status == 410)
        return Answer::gone;
    // A session to sign in again, minutes to buy, a busy or failing service: all may pass.
    if (status >= 400 && status < 500 && status != 401 && status != 402 && status != 408 && status != 429)
        return Answer::refused;
    return Answer::later;
}

} // namespace

// What the writer's thread and the store share: the last version asked for; only that one reaches the disk.
struct PendingCaptions::Disk
{
    QString folder;
    QString file;
    QString account;
    std::mutex mutex;
    quint64 latest = 0; // guarded by mutex
};

std::shared_ptr<PendingCaptions> PendingCaptions::open(const QString &meetingId, const QString &root)
{
    // Never a path from an id the service sent that is not one plain segment.
    if (!APIClient::meetingPath(meetingId) || root.isEmpty())
        return std::shared_ptr<PendingCaptions>(new PendingCaptions(meetingId, {}));
    const QString folder = QDir(root).filePath(meetingId);
    const QString file = QDir(folder).filePath(fileName);
    if (auto store = openStores()[file].lock())
        return store;
    std::shared_ptr<PendingCaptions> store(new PendingCaptions(meetingId, folder));
    openStores()[file] = store;
    store->load();
    return store;
}

PendingCaptions::PendingCaptions(QString meetingId, QString folder)
    : m_meetingId(std::move(meetingId)), m_folder(std::move(folder)),
      m_file(m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(fileName))
{
    m_disk = std::make_shared<Disk>();
    m_disk->folder = m_folder;
    m_disk->file = m_file;
}

PendingCaptions::~PendingCaptions()
{
    if (!isUsable())
        return;
    if (m_unsaved)
        waitUntilWritten();
    auto &stores = openStores();
    if (auto it = stores.find(m_file); it != stores.end() && it->second.expired())
        stores.erase(it);
}

void PendingCaptions::load()
{
    QFile::remove(m_file + QStringLiteral(".part")); // a write a crash cut short
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    const auto kept = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!kept.is_array())
        return;
    for (const auto &event : kept)
        if (event.is_object())
            m_queued.push_back(event);
}

void PendingCaptions::saveSoon()
{
    m_unsaved = true;
    if (m_saveScheduled || !isUsable())
        return;
    m_saveScheduled = true;
    std::weak_ptr<PendingCaptions> weak = weak_from_this();
    detach([](std::weak_ptr<PendingCaptions> store) -> QCoro::Task<> {
        co_await Clock::sleep(writePause);
        if (const auto self = store.lock()) {
            self->m_saveScheduled = false;
            if (self->m_unsaved)
                self->save();
        }
    }(std::move(weak)));
}

void PendingCaptions::save()
{
    m_unsaved = false;
    if (!isUsable())
        return;
    std::vector<nlohmann::json> all = m_inFlight;
    all.insert(all.end(), m_queued.begin(), m_queued.end());
    const auto disk = m_disk;
    quint64 version = 0;
    {
        std::lock_guard lock(disk->mutex);
        version = ++disk->latest;
        disk->account = m_account;
        if (all.empty()) {
            // Under the lock: a write under way can no longer bring the file back.
            QFile::remove(m_file);
            KeptFolders::removeFolderIfEmpty(QFileInfo(m_folder).path(), m_meetingId);
            return;
        }
    }
    fileWriter().post([disk, version, all = std::move(all)] {
        {
            std::lock_guard lock(disk->mutex);
            if (disk->latest != version)
                return; // a newer version follows
        }
        std::string text;
        try {
            text = nlohmann::json(all).dump();
        } catch (const nlohmann::json::exception &) {
            return; // text that is not UTF-8 cannot be kept; the flush drops such an event
        }
        const QString part = disk->file + QStringLiteral(".part");
        // Whole or not at all, and for the user alone from the first byte.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QFile::remove(part);
            if (!ensureFolder(disk->folder) || !RuntimeFolder::createOwnerOnlyFile(part))
                continue; // the folder may have been removed just now, as the last kept chunk went
            QFile out(part);
            const bool written = out.open(QIODevice::WriteOnly) &&
                                 out.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
                                 out.flush() && ::fsync(out.handle()) == 0;
            const int error = errno;
            out.close();
            // The events stay in memory either way; the copy on disk is for a crash, and the next change
            // writes it again.
            if (written)
                DiskWrites::succeeded(disk->folder);
            else
                DiskWrites::failed(disk->folder, error ? error : EIO);
            std::lock_guard lock(disk->mutex);
            if (written && disk->latest == version) {
                KeptFolders::markFolder(disk->folder, disk->account);
                if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(disk->file).constData()) == 0)
                    return;
            }
            QFile::remove(part);
            // Emptied meanwhile: the folder this write made again goes too.
            if (!QFile::exists(disk->file))
                KeptFolders::removeFolderIfEmpty(QFileInfo(disk->folder).path(),
                                                 QFileInfo(disk->folder).fileName());
            return;
        }
    });
}

void PendingCaptions::waitUntilWritten()
{
    if (m_unsaved)
        save();
    fileWriter().run([] {});
}

void PendingCaptions::setAccount(const QString &account)
{
    m_account = account.toLower();
    if (isUsable() && !isEmpty())
        save();
}

void PendingCaptions::add(nlohmann::json event)
{
    m_queued.push_back(std::move(event));
    saveSoon();
}

QCoro::Task<> PendingCaptions::flush(APIClient &client)
{
    const auto self = shared_from_this();
    while (m_flushEnded) {
        QFuture<void> ended = m_flushEnded->future();
        co_await ended;
    }
    if (!isUsable() || m_queued.empty())
        co_return;
    m_flushEnded = std::make_shared<QPromise<void>>();
    m_flushEnded->start();
    // Taken before sending: events that turn final meanwhile queue behind this batch.
    m_inFlight = std::exchange(m_queued, {});
    std::vector<nlohmann::json> later = co_await deliver(client, m_inFlight);
    later.insert(later.end(), std::make_move_iterator(m_queued.begin()),
                 std::make_move_iterator(m_queued.end()));
    const bool failed = !later.empty();
    m_queued = std::move(later);
    m_inFlight.clear();
    // What failed is on disk at once; what went leaves the file with the next write.
    if (failed || isEmpty())
        save();
    else
        saveSoon();
    std::exchange(m_flushEnded, nullptr)->finish();
}

QCoro::Task<std::vector<nlohmann::json>> PendingCaptions::deliver(APIClient &client,
                                                                  std::vector<nlohmann::json> events)
{
    if (events.empty())
        co_return events;
    const auto path = APIClient::meetingPath(m_meetingId, QStringLiteral("/captions"));
    auto built = co_await client.request(*path, QByteArrayLiteral("POST"));
    if (!built)
        co_return events;
    nlohmann::json body = nlohmann::json::object();
    body["events"] = events;
    Answer answer = Answer::refused; // a body that cannot be serialized never will be
    if (APIClient::setJsonBody(*built, body)) {
        const auto reply = co_await client.perform(std::move(*built));
        if (!reply)
            co_return events;
        answer = answerTo(reply->status);
        if (answer == Answer::taken) {
            // Any JSON value is a reply; anything else is a failure, as for every call.
            const auto decoded = co_await client.decodeReply<Empty>(*reply);
            co_return decoded ? std::vector<nlohmann::json>{} : events;
        }
        if (answer == Answer::later) {
            co_await client.mapError(reply->status, reply->body, reply->authorization); // a 401 still tells the session
            co_return events;
        }
    }
    if (answer == Answer::gone || events.size() == 1)
        co_return std::vector<nlohmann::json>{};
    // Refused as a whole: each half on its own, so that one bad event does not hold back the others.
    const auto middle = events.begin() + std::ptrdiff_t(events.size() / 2);
    std::vector<nlohmann::json> second(middle, events.end());
    events.erase(middle, events.end());
    std::vector<nlohmann::json> later = co_await deliver(client, std::move(events));
    if (!later.empty()) {
        later.insert(later.end(), second.begin(), second.end());
        co_return later;
    }
    co_return co_await deliver(client, std::move(second));
}

QCoro::Task<> PendingCaptions::settle(APIClient &client, Clock::Duration bound)
{
    if (!isUsable() || isEmpty())
        co_return;
    // A flush already sending when the bound passes goes on in the background and puts what fails back here;
    // only the next ones are called off. Named, not made inside the awaited expression: GCC 12 destroys such
    // temporaries twice.
    std::function<QCoro::Task<>(CancelToken)> flushes = [self = shared_from_this(), &client](CancelToken stop) {
        return self->flushUntilEmpty(client, stop);
    };
    co_await Clock::atMost(bound, std::move(flushes));
}

QCoro::Task<> PendingCaptions::flushUntilEmpty(APIClient &client, CancelToken stop)
{
    const auto self = shared_from_this();
    while (!stop.isCancelled()) {
        co_await flush(client);
        if (isEmpty())
            break;
        co_await Clock::sleep(retryPause, stop);
    }
}

QCoro::Task<> PendingCaptions::sendKept(APIClient &client, QString root, QString account, CancelToken stop)
{
    account = account.toLower();
    if (account.isEmpty())
        co_return;
    const QDir dir(root);
    for (const QString &meetingId :
         dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        // Posted with another account's key, they would be refused one by one and dropped.
        if (stop.isCancelled() || !co_await client.sessionKey())
            co_return;
        if (KeptFolders::accountOf(root, meetingId) != account)
            continue;
        const QString file = QDir(dir.filePath(meetingId)).filePath(fileName);
        const auto open = openStores().find(file);
        if (!QFileInfo::exists(file) || (open != openStores().end() && !open->second.expired()))
            continue;
        const auto store = PendingCaptions::open(meetingId, root);
        co_await store->flush(client);
        if (!store->isEmpty())
            co_return;
    }
}

} // namespace nuvra
