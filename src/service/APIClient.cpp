/*
 * Builds signed HTTP requests, sends them through one network manager made on first use, and turns
 * what comes back into a value or an error the user can read. Methods that take a meeting id check
 * it through meetingPath; request then sets address, timeout and key, perform awaits the reply,
 * and a status outside 2xx goes to mapError. deleteMeeting and uploadChunk take these steps
 * themselves instead of using call, the one to ignore the reply's body, the other to send
 * multipart data and retry. The key is read from the store for each request built, and again on a
 * 401, so the client holds no copy.
 */
#include "service/APIClient.h"

#include "common/Clock.h"
#include "common/MainThread.h"
#include "common/ServiceConfig.h"
#include "service/CredentialStore.h"
#include "service/Multipart.h"
#include "service/SessionEvents.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>

#include <memory>

namespace nuvra {

namespace {

// The session key is the only credential: cookies the service might set are not kept.
class NoCookies : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// Lets a unique_ptr own a reply. The destruction waits for the event loop, because the awaiting
// coroutine may be running from the reply's own finished signal, where Qt forbids deleting it
// directly.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Qt reports HTTP error statuses as errors too; these are the ones where no complete HTTP reply came back
// (a timeout is OperationCanceledError, and may come with the status of headers that did arrive).
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    // Relies on the enum's numeric order: connection and proxy errors lie below
    // ContentAccessDenied, errors made from HTTP statuses start there. ProtocolFailure lies higher
    // up, so it is named on its own.
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

bool isSafePathSegment(const QString &segment)
{
    // Both dot names consist of characters allowed below, yet in a URL they mean a folder, so they
    // are refused by name.
    if (segment.isEmpty() || segment == u"." || segment == u"..")
        return false;
    // Only ASCII characters that need no percent-encoding pass, so a slash, a question mark or an
    // accented letter refuses the whole segment.
    return std::all_of(segment.begin(), segment.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
               u == '.' || u == '~';
    });
}

// Used both to sign a request and to compare keys in mapError, so the two must keep the same form.
QByteArray bearer(const QString &key)
{
    return QByteArrayLiteral("Bearer ") + key.toUtf8();
}

} // namespace

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// The store is kept by reference and must outlive the client. A missing base is accepted here and
// reported by request.
APIClient::APIClient(Expected<QUrl, QString> base, CredentialStore &store) : m_base(std::move(base)), m_store(store) {}

APIClient::~APIClient()
{
    // Null when no request was ever sent, or when the application object, the manager's parent,
    // has already destroyed it.
    if (!m_manager)
        return;
    // Awaited replies of a deleted manager never finish: end them first, so their coroutines resume.
    for (auto *reply : m_manager->findChildren<QNetworkReply *>())
        reply->abort();
    delete m_manager;
}

APIClient &APIClient::shared()
{
    // Never destroyed: replies may still be in flight when the program ends.
    static auto *client = new APIClient(serviceBaseUrl(), CredentialStore::shared());
    return *client;
}

QNetworkAccessManager &APIClient::manager()
{
    Q_ASSERT(isGuiThread());
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(QCoreApplication::instance());
        m_manager->setCookieJar(new NoCookies(m_manager));
        // Never carry the session key to another origin.
        m_manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return *m_manager;
}

QCoro::Task<std::optional<QString>> APIClient::sessionKey() const
{
    const std::optional<QString> key = co_await m_store.sessionKey();
    co_return key;
}

QCoro::Task<ServiceResult<HttpRequest>> APIClient::request(QString path, QByteArray method) const
{
    if (!m_base)
        co_return unexpected(ServiceError::invalidRequest(m_base.error()));
    QUrl url = *m_base;
    // Replaces any path the base has. The comparison below is with the decoded path, so an escaped
    // one such as "/a%20b" is refused as well: it reads back with a space.
    url.setPath(path, QUrl::StrictMode);
    if (!path.startsWith(u'/') || !url.isValid() || url.path() != path)
        co_return unexpected(ServiceError::invalidRequest(QStringLiteral("Endereço de serviço inválido: %1").arg(path)));
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(Clock::timerInterval(transferTimeout).count()));
    // Without a key the request goes out unsigned instead of failing; its empty authorization
    // later keeps mapError from taking a 401 as the end of a session.
    if (const auto key = co_await m_store.sessionKey())
        request.setRawHeader("Authorization", bearer(*key));
    co_return HttpRequest{request, method, std::nullopt};
}

ServiceResult<void> APIClient::setJsonBody(HttpRequest &request, const nlohmann::json &body)
{
    // dump throws on a string that is not valid UTF-8; the caller then gets an error and the
    // request's body stays as it was.
    try {
        request.body = QByteArray::fromStdString(body.dump());
    } catch (const nlohmann::json::exception &e) {
        return unexpected(ServiceError::invalidRequest(QString::fromUtf8(e.what())));
    }
    request.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return {};
}

// Takes the request by value, because its Authorization header is read again after the wait, when
// the caller's copy may be gone.
QCoro::Task<Expected<HttpReply, APIError>> APIClient::perform(HttpRequest request)
{
    auto &network = manager();
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        request.body ? network.sendCustomRequest(request.request, request.method, *request.body)
                     : network.sendCustomRequest(request.request, request.method));
    co_await reply.get();
    // Checked before the status: a reply that broke off after a 200 header would otherwise pass as
    // a success with part of its body.
    if (isTransportFailure(reply->error()))
        co_return unexpected(APIError::network());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An error without a status leaves mapError nothing to report, so it counts as a lost
    // connection. Without an error the reply goes on with status 0, which isSuccessStatus refuses.
    if (!status.isValid() && reply->error() != QNetworkReply::NoError)
        co_return unexpected(APIError::network());
    co_return HttpReply{reply->readAll(), status.isValid() ? status.toInt() : 0,
                        request.request.rawHeader(QByteArrayLiteral("Authorization"))};
}

QCoro::Task<APIError> APIClient::mapError(int status, QByteArray body, QByteArray authorization)
{
    QString message = QStringLiteral("Erro %1. Tente de novo.").arg(status);
    // A blank text would leave the user an error with nothing to read.
    if (const auto errorBody = json::decodeBody<ErrorBody>(body, nullptr);
        errorBody && errorBody->error && !errorBody->error->trimmed().isEmpty())
        message = *errorBody->error;
    // Has a fixed text, whatever the body said.
    if (status == 402)
        co_return APIError::limitReached(
            QStringLiteral("Você chegou ao limite de minutos deste mês. A transcrição volta no próximo mês."));
    // The user may have signed in again while the request was under way. If key A was refused and
    // the store now holds B, the session goes on and this 401 ends as a plain server error.
    if (status == 401 && !authorization.isEmpty()) {
        const std::optional<QString> current = co_await m_store.sessionKey();
        if (current && bearer(*current) == authorization) {
            SessionEvents::instance().postSessionExpired();
            co_return APIError::expired();
        }
    }
    co_return APIError::server(message);
}

ServiceResult<QString> APIClient::meetingPath(const QString &meetingId, const QString &rest)
{
    // The id goes into the path unescaped, so this check is what keeps it from reaching another
    // endpoint. rest is added unchecked.
    if (!isSafePathSegment(meetingId))
        return unexpected(ServiceError::invalidRequest(
            QStringLiteral("O serviço mandou um identificador de reunião inválido. Tente de novo.")));
    return QStringLiteral("/api/meetings/") + meetingId + rest;
}

QCoro::Task<ServiceResult<MeetingSummary>> APIClient::createMeeting(QString title, QString platform, QString kind)
{
    // Built before the co_await: g++ 12 cannot keep a braced JSON initializer alive across a suspension.
    nlohmann::json body = nlohmann::json::object();
    body["title"] = title.toStdString();
    body["platform"] = platform.toStdString();
    body["kind"] = kind.toStdString();
    co_return co_await call<MeetingSummary>(QByteArrayLiteral("POST"), QStringLiteral("/api/meetings"), std::move(body));
}

QCoro::Task<ServiceResult<TranscriptTail>> APIClient::transcript(QString meetingId)
{
    const auto path = meetingPath(meetingId, QStringLiteral("/transcript"));
    if (!path)
        co_return unexpected(path.error());
    co_return co_await call<TranscriptTail>(QByteArrayLiteral("GET"), *path);
}

QCoro::Task<ServiceResult<void>> APIClient::stopMeeting(QString meetingId)
{
    const auto path = meetingPath(meetingId, QStringLiteral("/stop"));
    if (!path)
        co_return unexpected(path.error());
    // A 2xx reply must still decode as Empty; if it does not, the caller gets a decoding error
    // although the service accepted the request.
    const auto reply = co_await call<Empty>(QByteArrayLiteral("POST"), *path, nlohmann::json::object());
    if (!reply)
        co_return unexpected(reply.error());
    co_return {};
}

QCoro::Task<ServiceResult<void>> APIClient::deleteMeeting(QString meetingId)
{
    const auto path = meetingPath(meetingId);
    if (!path)
        co_return unexpected(path.error());
    auto built = co_await request(*path, QByteArrayLiteral("DELETE"));
    if (!built)
        co_return unexpected(built.error());
    // Sent without call, so that any 2xx counts as deleted, whatever its body holds.
    const auto reply = co_await perform(std::move(*built));
    if (!reply)
        co_return unexpected(ServiceError(reply.error()));
    if (!isSuccessStatus(reply->status))
        co_return unexpected(ServiceError(co_await mapError(reply->status, reply->body, reply->authorization)));
    co_return {};
}

QCoro::Task<ServiceResult<void>> APIClient::uploadChunk(QString meetingId, QByteArray data, QString fileName,
                                                        QString contentType, qint64 startMs, qint64 durationMs,
                                                        QString source)
{
    const auto path = meetingPath(meetingId, QStringLiteral("/chunks"));
    if (!path)
        co_return unexpected(path.error());
    auto built = co_await request(*path, QByteArrayLiteral("POST"));
    if (!built)
        co_return unexpected(built.error());
    // The header and the body must carry the same boundary, or the service cannot split the parts.
    const QByteArray boundary = newMultipartBoundary();
    built->request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=" + boundary);
    built->body = chunkUploadBody(boundary, source.toUtf8(), startMs, durationMs, fileName.toUtf8(),
                                  contentType.toUtf8(), data);

    // Only a starting value, as APIError has no default constructor; each failed attempt that is
    // retried overwrites it.
    APIError lastError = APIError::network();
    // The waits are 1.5, 3, 4.5 and 6 s. The last follows the fourth attempt, so giving up takes
    // 15 s on top of the sends.
    for (int attempt = 1; attempt <= uploadAttempts; ++attempt) {
        // Passes a copy, since a move would leave the next attempt without its body. All attempts
        // carry the key read before the first.
        const auto reply = co_await perform(*built);
        if (!reply) {
            lastError = reply.error();
        } else if (isSuccessStatus(reply->status)) {
            co_return {};
        } else if (reply->status >= 500) {
            lastError = co_await mapError(reply->status, reply->body, reply->authorization);
        } else {
            // A status below 500 outside 2xx refuses the request itself, so sending the same bytes
            // again is not tried.
            co_return unexpected(ServiceError(co_await mapError(reply->status, reply->body, reply->authorization)));
        }
        // Nothing cancels these waits: a chunk already recorded is worth the next attempt.
        co_await Clock::sleep(uploadRetryStep * attempt);
    }
    // Reports the last failure only: three 503 replies and then a lost connection give
    // APIError::network.
    co_return unexpected(ServiceError::transient(lastError));
}

} // namespace nuvra
