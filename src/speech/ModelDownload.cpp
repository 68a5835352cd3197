#include "speech/ModelDownload.h"

#include "common/Backoff.h"
#include "common/Clock.h"
#include "common/Detach.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace nuvra {

namespace {

constexpr int maximumRedirects = 5;
constexpr qint64 readBlock = 1 << 20;

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString offlineMessage()
{
    return QStringLiteral("O modelo não está neste computador e o modo offline está ligado.");
}

QString noSpaceMessage(qint64 missing)
{
    return QStringLiteral("Espaço em disco insuficiente para baixar o modelo de fala (faltam %1).")
        .arg(byteSizeText(missing));
}

QString mismatchMessage(const QString &file)
{
    return QStringLiteral("O arquivo baixado não confere com o do Hugging Face: %1.").arg(file);
}

QString unexpectedReplyMessage(const QString &file, const QString &what)
{
    return QStringLiteral("Resposta inesperada do Hugging Face para %1: %2.").arg(file, what);
}

QString diskMessage(const QString &folder, const QString &why)
{
    return QStringLiteral("Não deu para gravar o modelo de fala em %1: %2.").arg(folder, why);
}

// Qt's own texts are in English; the user reads these.
QString connectionMessage(QNetworkReply::NetworkError error, const QString &host, const QString &qtText)
{
    QString why;
    switch (error) {
    case QNetworkReply::HostNotFoundError:
        why = QStringLiteral("o endereço %1 não foi encontrado").arg(host);
        break;
    case QNetworkReply::ConnectionRefusedError:
        why = QStringLiteral("%1 recusou a conexão").arg(host);
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        why = QStringLiteral("%1 parou de responder").arg(host);
        break;
    case QNetworkReply::SslHandshakeFailedError:
        why = QStringLiteral("a conexão segura com %1 falhou").arg(host);
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        why = QStringLiteral("a rede do computador está fora do ar");
        break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NoError: // a body that ended short
        why = QStringLiteral("a conexão com %1 caiu").arg(host);
        break;
    default:
        why = QStringLiteral("a conexão com %1 falhou (%2)").arg(host, qtText);
        break;
    }
    return QStringLiteral("Sem conexão com o Hugging Face: %1.").arg(why);
}

QString httpMessage(int status, const QString &repository, const QString &file)
{
    if (status == 401 || status == 403)
        return QStringLiteral(
                   "O Hugging Face não liberou o modelo %1 (HTTP %2): confira o nome do modelo ou o "
                   "HF_TOKEN.")
            .arg(repository)
            .arg(status);
    if (status == 404)
        return QStringLiteral("O modelo %1 não tem o arquivo %2 no Hugging Face.").arg(repository, file);
    if (status >= 500)
        return QStringLiteral(
                   "O Hugging Face não conseguiu entregar o modelo de fala (HTTP %1). Tente de novo mais "
                   "tarde.")
            .arg(status);
    return QStringLiteral("O Hugging Face respondeu com erro ao baixar %1 (HTTP %2).").arg(file).arg(status);
}

// Failures that end without a complete HTTP reply (a timeout is OperationCanceledError, sometimes with the
// status of headers that did arrive).
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

bool isCommitId(const QString &text)
{
    static const QRegularExpression commit(QStringLiteral("^[0-9a-f]{40}$"));
    return commit.match(text).hasMatch();
}

bool isHex(const QByteArray &text, int length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The hub quotes its etags and may mark them weak; the bare value names the blob.
QByteArray bareEtag(QByteArray etag)
{
    etag = etag.trimmed();
    if (etag.startsWith("W/"))
        etag.remove(0, 2);
    return etag.replace('"', QByteArray());
}

// "bytes 100-199/200" → 100; -1 when it says something else.
qint64 rangeStart(const QByteArray &contentRange)
{
    static const QRegularExpression range(QStringLiteral("^bytes\\s+(\\d+)-\\d+/(\\d+|\\*)$"));
    const auto match = range.match(QString::fromLatin1(contentRange.trimmed()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The hub's etag is the content's checksum: sha256 for large (LFS) files, the git blob id (sha1 of
// "blob <size>\0" and the content) for small ones. Another form can only be checked by size.
class ContentDigest
{
public:
    ContentDigest(QByteArray etag, qint64 size)
        : m_etag(std::move(etag)), m_size(size),
          m_hash(isHex(m_etag, 64) ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1),
          m_checks(isHex(m_etag, 64) || isHex(m_etag, 40))
    {
        reset();
    }

    void reset()
    {
        m_hash.reset();
        if (m_checks && m_etag.size() == 40)
            m_hash.addData(QByteArray("blob ") + QByteArray::number(m_size) + QByteArray(1, '\0'));
    }
    void add(QByteArrayView bytes) { m_hash.addData(bytes); }
    bool matches() const { return !m_checks || m_hash.result().toHex() == m_etag; }

private:
    QByteArray m_etag;
    qint64 m_size;
    QCryptographicHash m_hash;
    bool m_checks;
};

// Reading back what an earlier download left takes seconds for a large model: on a pool thread.
QFuture<std::shared_ptr<ContentDigest>> digestOfPrefix(QString path, qint64 length, QByteArray etag,
                                                       qint64 size, CancelToken token)
{
    auto promise = std::make_shared<QPromise<std::shared_ptr<ContentDigest>>>();
    promise->start();
    QFuture<std::shared_ptr<ContentDigest>> future = promise->future();
    QThreadPool::globalInstance()->start([=] {
        auto digest = std::make_shared<ContentDigest>(etag, size);
        QFile file(path);
        qint64 left = length;
        if (file.open(QIODevice::ReadOnly)) {
            while (left > 0 && !token.isCancelled()) {
                const QByteArray block = file.read(std::min(left, readBlock));
                if (block.isEmpty())
                    break;
                digest->add(block);
                left -= block.size();
            }
        }
        promise->addResult(left == 0 ? digest : nullptr);
        promise->finish();
    });
    return future;
}

// The blob is trusted from its size once renamed into place, so its bytes must be on disk first; syncing a
// large file takes a while, off the GUI thread.
QFuture<bool> syncToDisk(QString path)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    QThreadPool::globalInstance()->start([=] {
        QFile file(path);
        promise->addResult(file.open(QIODevice::ReadOnly) && ::fsync(file.handle()) == 0);
        promise->finish();
    });
    return future;
}

QString environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    // Under another name first: a reader sees the old file or the new one, never half of it.
    const QString part = path + QStringLiteral(".part");
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() ||
        !out.flush()) {
        QFile::remove(part);
        return false;
    }
    out.close();
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(part);
        return false;
    }
    return true;
}

} // namespace

HubAccess HubAccess::fromEnvironment()
{
    HubAccess hub;
    if (QString endpoint = environment("HF_ENDPOINT").trimmed(); !endpoint.isEmpty()) {
        while (endpoint.endsWith(u'/'))
            endpoint.chop(1);
        hub.endpoint = QUrl(endpoint);
    }
    hub.token = environment("HF_TOKEN").trimmed().toUtf8();
    const QString offline = environment("HF_HUB_OFFLINE").trimmed().toLower();
    hub.offline = offline == u'1' || offline == QStringLiteral("true") || offline == QStringLiteral("yes") ||
                  offline == QStringLiteral("on");
    return hub;
}

qint64 freeDiskSpace(const QString &folder)
{
    QFileInfo existing(QFileInfo(folder).absoluteFilePath());
    while (!existing.exists() && !existing.isRoot())
        existing = QFileInfo(existing.absolutePath());
    const QStorageInfo storage(existing.absoluteFilePath());
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString byteSizeText(qint64 bytes)
{
    // Rounded up: freeing what the text says is always enough.
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    const auto up = [bytes](double unit) {
        return static_cast<qint64>(std::ceil(static_cast<double>(bytes) / unit));
    };
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1'000'000)
        return QStringLiteral("%1 KB").arg(up(1e3));
    if (bytes < 1'000'000'000)
        return QStringLiteral("%1 MB").arg(up(1e6));
    return QStringLiteral("%1 GB").arg(brazil.toString(static_cast<double>(up(1e8)) / 10.0, 'f', 1));
}

namespace {

// One file of the repository, as the hub described it.
struct RemoteFile
{
    QString name;
    QByteArray etag; // the blob's name and the content's checksum
    qint64 size = 0;
    QUrl content;         // where its bytes are (the hub sends large files elsewhere)
    qint64 present = 0;   // bytes already in the data folder, complete or partial
    bool missing = false; // an optional file this revision does not have
};

// What came back for one request.
struct HubReply
{
    int status = 0; // 0: no HTTP reply
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QList<QNetworkReply::RawHeaderPair> headers;
    QUrl url;

    bool isTransient() const
    {
        return status == 0 || isTransportFailure(error) || status >= 500 || status == 408 || status == 429;
    }
    bool isRedirect() const { return status >= 300 && status < 400; }
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    QUrl location() const { return url.resolved(QUrl::fromEncoded(header("Location"))); }
};

} // namespace

// One download, from start() to its end. Kept alive by the coroutine that runs it, and abandoned (never
// touching the files again) once cancelled.
struct ModelDownload::Run
{
    Run(ModelDownload *o, QNetworkAccessManager &n, SpeechModelPlaces p, HubAccess h, FreeSpaceQuery f,
        QString r, QString v)
        : owner(o), network(n), places(std::move(p)), hub(std::move(h)), freeSpace(std::move(f)),
          repository(std::move(r)), revision(std::move(v))
    {}

    QPointer<ModelDownload> owner;
    QNetworkAccessManager &network;
    SpeechModelPlaces places;
    HubAccess hub;
    FreeSpaceQuery freeSpace;
    QString repository;
    QString revision;

    CancelToken token;
    QPointer<QNetworkReply> current; // the request in flight, aborted by cancel()
    QString repositoryFolder;        // in the data folder
    QString commit;
    std::vector<RemoteFile> files;
    QStringList missing;
    qint64 done = 0;
    qint64 total = 0;
    QElapsedTimer sinceProgress;

    bool over() const { return token.isCancelled() || !owner; }
    QString blobs() const { return QDir(repositoryFolder).filePath(QStringLiteral("blobs")); }

    QUrl resolveUrl(const QString &at, const QString &file) const
    {
        return QUrl(hub.endpoint.toString(QUrl::StripTrailingSlash) + u'/' + repository +
                    QStringLiteral("/resolve/") + QString::fromLatin1(QUrl::toPercentEncoding(at)) + u'/' +
                    QString::fromLatin1(QUrl::toPercentEncoding(file)));
    }

    QString failureOf(const HubReply &reply, const QString &file) const
    {
        if (reply.status == 0 || isTransportFailure(reply.error) ||
            (reply.status >= 200 && reply.status < 300))
            return connectionMessage(reply.error, reply.url.host(), reply.errorText);
        return httpMessage(reply.status, repository, file);
    }

    QCoro::Task<bool> pauseBeforeRetry(int failures)
    {
        co_return co_await Clock::sleep(
            backoffPause(ModelDownload::retryStep, ModelDownload::retryStep * 4, failures - 1), token);
    }

    void reportProgress(bool force)
    {
        if (!owner || owner->m_run.get() != this)
            return;
        if (!force && sinceProgress.isValid() &&
            sinceProgress.elapsed() < ModelDownload::progressInterval.count())
            return;
        sinceProgress.start();
        owner->postProgress(owner->m_run, done, total);
    }

    QCoro::Task<HubReply> send(bool head, QUrl url, qint64 from, std::function<void(QNetworkReply &)> onBody);
    QCoro::Task<Expected<RemoteFile, QString>> describe(QString file, bool required);
    QCoro::Task<Expected<void, QString>> fetchBlob(RemoteFile file);
    QCoro::Task<Expected<QString, QString>> fetch();
    Expected<QString, QString> install();
};

QCoro::Task<HubReply> ModelDownload::Run::send(bool head, QUrl url, qint64 from,
                                               std::function<void(QNetworkReply &)> onBody)
{
    QNetworkRequest request(url);
    // Redirects are followed by hand: a large file's first answer carries its metadata, and the token must
    // not follow it to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(
        static_cast<int>(Clock::timerInterval(ModelDownload::transferTimeout).count()));
    // The hub's sizes and ranges are of the stored bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!hub.token.isEmpty() && url.scheme() == hub.endpoint.scheme() && url.host() == hub.endpoint.host() &&
        url.port() == hub.endpoint.port())
        request.setRawHeader("Authorization", "Bearer " + hub.token);
    if (from > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');

    std::unique_ptr<QNetworkReply, DeleteLater> reply(head ? network.head(request) : network.get(request));
    current = reply.get();
    QMetaObject::Connection body;
    if (onBody)
        body = QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(),
                                [&onBody, raw = reply.get()] { onBody(*raw); });
    co_await reply.get();
    QObject::disconnect(body);
    current = nullptr;
    if (onBody && reply->bytesAvailable() > 0 && !token.isCancelled())
        onBody(*reply);

    HubReply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.status = status.isValid() ? status.toInt() : 0;
    result.error = reply->error();
    result.errorText = reply->errorString();
    result.headers = reply->rawHeaderPairs();
    result.url = url;
    co_return result;
}

QCoro::Task<Expected<RemoteFile, QString>> ModelDownload::Run::describe(QString file, bool required)
{
    QUrl url = resolveUrl(commit.isEmpty() ? revision : commit, file);
    QString repoCommit;
    int failures = 0;
    for (int hops = 0; hops <= maximumRedirects;) {
        const HubReply reply = co_await send(true, url, 0, {});
        if (over())
            co_return unexpected(QString());
        if (reply.isTransient()) {
            if (++failures >= ModelDownload::attempts)
                co_return unexpected(failureOf(reply, file));
            if (!co_await pauseBeforeRetry(failures))
                co_return unexpected(QString());
            continue;
        }
        if (repoCommit.isEmpty())
            repoCommit = QString::fromLatin1(reply.header("X-Repo-Commit").trimmed());
        const QByteArray linkedEtag = reply.header("X-Linked-Etag");
        // A redirect without the linked metadata is the repository's own move (a rename): follow it.
        if (reply.isRedirect() && linkedEtag.isEmpty()) {
            if (reply.header("Location").isEmpty())
                co_return unexpected(
                    unexpectedReplyMessage(file, QStringLiteral("redirecionamento sem destino")));
            url = reply.location();
            ++hops;
            continue;
        }
        if (reply.status == 404 && !required && !commit.isEmpty()) {
            RemoteFile absent;
            absent.name = file;
            absent.missing = true;
            co_return absent;
        }
        if (!reply.isRedirect() && (reply.status < 200 || reply.status >= 300))
            co_return unexpected(httpMessage(reply.status, repository, file));

        RemoteFile remote;
        remote.name = file;
        remote.etag = bareEtag(linkedEtag.isEmpty() ? reply.header("ETag") : linkedEtag);
        const QByteArray sizeText = reply.header("X-Linked-Size").isEmpty() ? reply.header("Content-Length")
                                                                            : reply.header("X-Linked-Size");
        bool sizeOk = false;
        remote.size = sizeText.trimmed().toLongLong(&sizeOk);
        if (remote.etag.isEmpty() || remote.etag.contains('/') || remote.etag.startsWith('.'))
            co_return unexpected(unexpectedReplyMessage(file, QStringLiteral("sem ETag")));
        if (!sizeOk || remote.size < 0)
            co_return unexpected(unexpectedReplyMessage(file, QStringLiteral("sem o tamanho do arquivo")));
        if (commit.isEmpty()) {
            if (!isCommitId(repoCommit))
                co_return unexpected(unexpectedReplyMessage(file, QStringLiteral("sem X-Repo-Commit")));
            commit = repoCommit;
        }
        // Pinned to the commit, so that every file comes from the same revision.
        remote.content = reply.isRedirect() ? reply.location() : resolveUrl(commit, file);
        co_return remote;
    }
    co_return unexpected(unexpectedReplyMessage(file, QStringLiteral("redirecionamentos demais")));
}

QCoro::Task<Expected<void, QString>> ModelDownload::Run::fetchBlob(RemoteFile file)
{
    const QString blob = QDir(blobs()).filePath(QString::fromLatin1(file.etag));
    const QString partPath = blob + QStringLiteral(".incomplete");
    qint64 have = file.present;

    std::shared_ptr<ContentDigest> digest;
    bool resumed = have > 0;
    if (resumed) {
        digest = co_await digestOfPrefix(partPath, have, file.etag, file.size, token);
        if (over())
            co_return unexpected(QString());
    }
    if (!digest) {
        digest = std::make_shared<ContentDigest>(file.etag, file.size);
        done -= have;
        have = 0;
        resumed = false;
    }

    QFile part(partPath);
    // Unbuffered: what the file holds on disk is what the digest has seen.
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !part.resize(have) || !part.seek(have))
        co_return unexpected(diskMessage(blobs(), part.errorString()));
    const auto startOver = [&] {
        part.resize(0);
        part.seek(0);
        digest->reset();
        done -= have;
        have = 0;
        resumed = false;
    };

    QUrl url = file.content;
    int hops = 0;
    int failures = 0;
    for (;;) {
        // A partial file as long as the blob (a run stopped before the rename) needs no request.
        bool tooLong = false;
        if (have < file.size || file.size == 0) {
            const qint64 before = have;
            bool checked = false;
            bool accepted = false;
            bool restart = false;
            bool writeFailed = false;
            const auto onBody = [&](QNetworkReply &reply) {
                const auto stop = [&reply] {
                    QMetaObject::invokeMethod(&reply, &QNetworkReply::abort, Qt::QueuedConnection);
                };
                if (!checked) {
                    checked = true;
                    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    if (status == 206) {
                        accepted = rangeStart(reply.rawHeader("Content-Range")) == have;
                        restart = !accepted;
                    } else if (status == 200) {
                        accepted = true;
                        // A server that will not resume sends the whole file.
                        if (have > 0)
                            startOver();
                    }
                    if (restart)
                        stop();
                }
                if (!accepted) {
                    reply.skip(reply.bytesAvailable());
                    return;
                }
                while (reply.bytesAvailable() > 0) {
                    const QByteArray chunk = reply.read(std::min(reply.bytesAvailable(), readBlock));
                    if (have + chunk.size() > file.size) {
                        tooLong = true;
                        accepted = false;
                        stop();
                        return;
                    }
                    if (part.write(chunk) != chunk.size()) {
                        writeFailed = true;
                        accepted = false;
                        stop();
                        return;
                    }
                    digest->add(chunk);
                    have += chunk.size();
                    done += chunk.size();
                }
                reportProgress(false);
            };
            const HubReply reply = co_await send(false, url, have, onBody);
            if (over())
                co_return unexpected(QString());
            if (writeFailed)
                co_return unexpected(diskMessage(blobs(), part.errorString()));
            if (restart) {
                startOver();
                if (++failures >= ModelDownload::attempts)
                    co_return unexpected(
                        unexpectedReplyMessage(file.name, QStringLiteral("faixa de bytes errada")));
                continue;
            }
            if (reply.isRedirect() && !reply.header("Location").isEmpty()) {
                if (++hops > maximumRedirects)
                    co_return unexpected(
                        unexpectedReplyMessage(file.name, QStringLiteral("redirecionamentos demais")));
                url = reply.location();
                continue;
            }
            const bool complete = have == file.size && !isTransportFailure(reply.error) &&
                                  (reply.status == 200 || reply.status == 206);
            if (!complete && !tooLong) {
                // A partial file the server will not extend is dropped.
                const bool unsatisfiable = reply.status == 416;
                if (unsatisfiable)
                    startOver();
                else if (!reply.isTransient() && !(reply.status >= 200 && reply.status < 300))
                    co_return unexpected(httpMessage(reply.status, repository, file.name));
                // A connection that keeps making progress is not failing.
                if (have > before)
                    failures = 0;
                if (++failures >= ModelDownload::attempts)
                    co_return unexpected(failureOf(reply, file.name));
                if (!co_await pauseBeforeRetry(failures))
                    co_return unexpected(QString());
                continue;
            }
        }
        if (tooLong || !digest->matches()) {
            // What an earlier run left may be what is wrong: one more try from the first byte.
            if (resumed) {
                resumed = false;
                startOver();
                continue;
            }
            part.close();
            QFile::remove(partPath);
            co_return unexpected(mismatchMessage(file.name));
        }
        part.close();
        const bool synced = co_await syncToDisk(partPath);
        if (over())
            co_return unexpected(QString());
        if (!synced)
            co_return unexpected(
                diskMessage(blobs(), QStringLiteral("o arquivo não pôde ser gravado no disco")));
        if (std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(blob).constData()) != 0)
            co_return unexpected(diskMessage(blobs(), QString::fromLocal8Bit(std::strerror(errno))));
        co_return {};
    }
}

QCoro::Task<Expected<QString, QString>> ModelDownload::Run::fetch()
{
    if (const auto found = findSpeechModel(places, repository))
        co_return found->path;
    if (hub.offline)
        co_return unexpected(offlineMessage());
    if (!isHubRepositoryName(repository) || revision.isEmpty() || revision.contains(QStringLiteral("..")))
        co_return unexpected(QStringLiteral("Nome de modelo inválido: “%1”.").arg(repository));
    if (!hub.endpoint.isValid() || hub.endpoint.host().isEmpty() ||
        (hub.endpoint.scheme() != QStringLiteral("https") && hub.endpoint.scheme() != QStringLiteral("http")))
        co_return unexpected(QStringLiteral("Endereço do Hugging Face inválido (HF_ENDPOINT): “%1”.")
                                 .arg(hub.endpoint.toString()));
    repositoryFolder = hubRepositoryFolder(places.dataFolder, repository);

    const QStringList &required = speechModelRequiredFiles();
    QStringList names = required + speechModelOptionalFiles();
    for (const QString &name : names) {
        const bool needed = required.contains(name);
        // Known to be absent from this revision: asked once, as the hub's client records it.
        if (!needed && !commit.isEmpty() &&
            QFileInfo::exists(
                QDir(repositoryFolder).filePath(QStringLiteral(".no_exist/%1/%2").arg(commit, name))))
            continue;
        auto remote = co_await describe(name, needed);
        if (over())
            co_return unexpected(QString());
        if (!remote)
            co_return unexpected(std::move(remote).error());
        if (remote->missing) {
            missing << name;
            continue;
        }
        const QString blob = QDir(blobs()).filePath(QString::fromLatin1(remote->etag));
        if (QFileInfo(blob).size() == remote->size && QFileInfo(blob).isFile())
            remote->present = remote->size;
        else if (const qint64 partial = QFileInfo(blob + QStringLiteral(".incomplete")).size();
                 partial <= remote->size)
            remote->present = partial;
        files.push_back(std::move(*remote));
    }

    for (const RemoteFile &file : files) {
        total += file.size;
        done += file.present;
    }
    // Refused before a byte is written: a disk filled by us would break the rest of the system.
    if (const qint64 needed = total - done; needed > 0) {
        const qint64 free = freeSpace(repositoryFolder);
        if (free >= 0 && free < needed + ModelDownload::spaceMargin)
            co_return unexpected(noSpaceMessage(needed + ModelDownload::spaceMargin - free));
    }
    if (!QDir().mkpath(blobs()))
        co_return unexpected(diskMessage(places.dataFolder, QStringLiteral("a pasta não pôde ser criada")));
    reportProgress(true);

    for (const RemoteFile &file : files) {
        if (file.present == file.size &&
            QFileInfo(QDir(blobs()).filePath(QString::fromLatin1(file.etag))).isFile())
            continue;
        auto fetched = co_await fetchBlob(file);
        if (over())
            co_return unexpected(QString());
        if (!fetched)
            co_return unexpected(std::move(fetched).error());
    }
    co_return install();
}

Expected<QString, QString> ModelDownload::Run::install()
{
    namespace fs = std::filesystem;
    const QDir folder(repositoryFolder);
    const QString snapshot = folder.filePath(QStringLiteral("snapshots/") + commit);
    if (!QDir().mkpath(snapshot))
        return unexpected(diskMessage(repositoryFolder, QStringLiteral("a pasta não pôde ser criada")));
    for (const RemoteFile &file : files) {
        // Relative, as the hub's client links them, so that the cache can be moved whole.
        const fs::path link = fs::path(QFile::encodeName(QDir(snapshot).filePath(file.name)).toStdString());
        const fs::path temporary = fs::path(link).concat(".link");
        std::error_code error;
        fs::remove(temporary, error);
        fs::create_symlink(fs::path("../../blobs") / file.etag.toStdString(), temporary, error);
        if (!error)
            fs::rename(temporary, link, error);
        if (error)
            return unexpected(diskMessage(snapshot, QString::fromStdString(error.message())));
    }
    for (const QString &name : missing) {
        const QString absent = folder.filePath(QStringLiteral(".no_exist/%1/%2").arg(commit, name));
        QDir().mkpath(QFileInfo(absent).path());
        QFile marker(absent);
        if (!marker.open(QIODevice::WriteOnly))
            return unexpected(diskMessage(repositoryFolder, marker.errorString()));
    }
    if (!hasCompleteSpeechModel(snapshot))
        return unexpected(
            QStringLiteral("O modelo %1 baixado do Hugging Face está incompleto.").arg(repository));
    // Last, since the locator goes through it: until now no reader could take the model.
    if (!isCommitId(revision)) {
        const QString ref = folder.filePath(QStringLiteral("refs/") + revision);
        // Without a newline, as the hub's client writes and reads it.
        if (!QDir().mkpath(QFileInfo(ref).path()) || !writeWhole(ref, commit.toLatin1()))
            return unexpected(
                diskMessage(repositoryFolder, QStringLiteral("refs/%1 não pôde ser gravado").arg(revision)));
    }
    return QFileInfo(snapshot).absoluteFilePath();
}

ModelDownload::ModelDownload(QNetworkAccessManager &network, SpeechModelPlaces places, HubAccess hub,
                             QObject *parent)
    : QObject(parent), m_network(network), m_places(std::move(places)), m_hub(std::move(hub))
{}

ModelDownload::~ModelDownload()
{
    cancel();
}

void ModelDownload::setFreeSpaceQuery(FreeSpaceQuery query)
{
    m_freeSpace = query ? std::move(query) : FreeSpaceQuery(freeDiskSpace);
}

bool ModelDownload::start(const QString &repository, const QString &revision)
{
    if (m_run)
        return false;
    m_run = std::make_shared<Run>(this, m_network, m_places, m_hub, m_freeSpace, repository, revision);
    detach(run(m_run));
    return true;
}

void ModelDownload::cancel()
{
    const std::shared_ptr<Run> state = std::move(m_run);
    m_run.reset();
    if (!state)
        return;
    state->token.cancel();
    if (state->current)
        state->current->abort();
}

void ModelDownload::postProgress(const std::shared_ptr<Run> &state, qint64 done, qint64 total)
{
    QMetaObject::invokeMethod(
        this,
        [this, weak = std::weak_ptr<Run>(state), done, total] {
            if (const auto current = weak.lock(); current && current == m_run)
                emit progress(done, total);
        },
        Qt::QueuedConnection);
}

QCoro::Task<> ModelDownload::run(std::shared_ptr<Run> state)
{
    QPointer<ModelDownload> self(this);
    {
        // The signals come from the event loop, never from inside start().
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(0);
        co_await tick;
    }
    if (state->over())
        co_return;
    Expected<QString, QString> result = co_await state->fetch();
    if (!self || state->over())
        co_return;
    m_run.reset();
    if (!result) {
        emit failed(result.error());
        co_return;
    }
    emit progress(state->total, state->total);
    if (self)
        emit finished(result.value());
}

} // namespace nuvra
