#pragma once

#include "service/APIError.h"
#include "service/WireRecords.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace nuvra {

class CredentialStore;

// A request to the service as it will be sent.
struct HttpRequest
{
    QNetworkRequest request; // address, headers, timeout
    QByteArray method;
    std::optional<QByteArray> body;
};

// What came back: the whole body and the HTTP status (0 when the reply was not an HTTP reply).
struct HttpReply
{
    QByteArray body;
    int status = 0;
    // The request's "Authorization" header (empty when it went unsigned): which session a 401 refused.
    QByteArray authorization;
};

// The one client of the Nuvra IA service. Stateless between calls: every request is signed with the session key
// the credential store holds. Its coroutines run on the GUI thread (the network is awaited, never waited for).
class APIClient
{
public:
    static constexpr std::chrono::milliseconds transferTimeout{60000};
    static constexpr int uploadAttempts = 4;
    static constexpr std::chrono::milliseconds uploadRetryStep{1500};

    // base: the service's origin, or why there is none (then every request fails with that text).
    APIClient(Expected<QUrl, QString> base, CredentialStore &store);
    ~APIClient();
    APIClient(const APIClient &) = delete;
    APIClient &operator=(const APIClient &) = delete;

    // The client of the program, on the build's (or the development override's) address and the shared store.
    static APIClient &shared();

    const Expected<QUrl, QString> &base() const { return m_base; }
    // The key the next request would be signed with; absent when signed out.
    QCoro::Task<std::optional<QString>> sessionKey() const;

    // path: absolute, starting with "/". Adds "Authorization: Bearer <key>" when a session key is held (or, before
    // one is, stored: the keyring is then awaited, so a slow one never holds up the GUI thread).
    QCoro::Task<ServiceResult<HttpRequest>> request(QString path, QByteArray method) const;
    // Serializes body compactly as the request's JSON body; a value that cannot be serialized fails here.
    static ServiceResult<void> setJsonBody(HttpRequest &request, const nlohmann::json &body);
    // Sends the request; a transport failure of any kind (also a timeout) is APIError::network.
    QCoro::Task<Expected<HttpReply, APIError>> perform(HttpRequest request);
    // Sends the request and decodes a 2xx reply as T; any other status fails with mapError.
    template <typename T>
    QCoro::Task<ServiceResult<T>> send(HttpRequest request);
    // request, optional JSON body, send: the usual way to call an endpoint.
    template <typename T>
    QCoro::Task<ServiceResult<T>> call(QByteArray method, QString path, std::optional<nlohmann::json> body = {});
    // The error of a non-2xx reply. A 401 to a request signed with the session key that is current when the reply
    // is mapped also posts "nuvra.sessionExpired": a refused older key, or a request sent unsigned, ends nothing.
    // authorization: the refused request's "Authorization" header (HttpReply::authorization).
    QCoro::Task<APIError> mapError(int status, QByteArray body, QByteArray authorization);

    // "/api/meetings/" + id + rest, refused when the id from the service is not one safe path segment.
    static ServiceResult<QString> meetingPath(const QString &meetingId, const QString &rest = {});
    // Decodes a reply that has come back: 2xx as T, otherwise mapError.
    template <typename T>
    QCoro::Task<ServiceResult<T>> decodeReply(HttpReply reply);

    QCoro::Task<ServiceResult<MeetingSummary>> createMeeting(QString title, QString platform, QString kind);
    QCoro::Task<ServiceResult<TranscriptTail>> transcript(QString meetingId);
    QCoro::Task<ServiceResult<void>> stopMeeting(QString meetingId);
    QCoro::Task<ServiceResult<void>> deleteMeeting(QString meetingId);
    // Retries 5xx replies and transport failures: 4 attempts, waiting 1.5 s × the attempt number after each.
    // Giving up on those fails with a transient error; any other status fails at once, not transient.
    QCoro::Task<ServiceResult<void>> uploadChunk(QString meetingId, QByteArray data, QString fileName,
                                                 QString contentType, qint64 startMs, qint64 durationMs,
                                                 QString source);

private:
    QNetworkAccessManager &manager();

    Expected<QUrl, QString> m_base;
    CredentialStore &m_store;
    QPointer<QNetworkAccessManager> m_manager; // made on first use, on the GUI thread
};

bool isSuccessStatus(int status);

template <typename T>
QCoro::Task<ServiceResult<T>> APIClient::decodeReply(HttpReply reply)
{
    if (!isSuccessStatus(reply.status))
        co_return unexpected(ServiceError(co_await mapError(reply.status, reply.body, reply.authorization)));
    std::string error;
    auto value = json::decodeBody<T>(reply.body, &error);
    if (!value)
        co_return unexpected(ServiceError::decoding(QString::fromStdString(error)));
    co_return std::move(*value);
}

template <typename T>
QCoro::Task<ServiceResult<T>> APIClient::send(HttpRequest request)
{
    auto reply = co_await perform(std::move(request));
    if (!reply)
        co_return unexpected(ServiceError(reply.error()));
    co_return co_await decodeReply<T>(std::move(*reply));
}

template <typename T>
QCoro::Task<ServiceResult<T>> APIClient::call(QByteArray method, QString path, std::optional<nlohmann::json> body)
{
    auto built = co_await request(path, method);
    if (!built)
        co_return unexpected(std::move(built).error());
    if (body) {
        if (auto serialized = setJsonBody(*built, *body); !serialized)
            co_return unexpected(std::move(serialized).error());
    }
    co_return co_await send<T>(std::move(*built));
}

} // namespace nuvra
