#include "app/SingleInstance.h"

#include "common/Detach.h"
#include "common/RuntimeFolder.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace nuvra {

namespace {
// Nothing a client sends is this long: a longer line is not a request.
constexpr qsizetype requestLimit = 64 * 1024;

int remaining(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(deadline.remainingTime(), 0));
}
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name)) {}

QString SingleInstance::defaultName()
{
    // In the user's private folder: in the shared temporary directory another user could take the name first
    // and answer every launch.
    return QDir(RuntimeFolder::path()).filePath(QStringLiteral("instance"));
}

std::optional<remote::Answer> SingleInstance::ask(const remote::Request &request,
                                                  QDeadlineTimer deadline) const
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(remaining(deadline)))
        return std::nullopt;
    socket.write(request.encode());
    QByteArray received;
    while (!received.contains('\n') && received.size() < requestLimit) {
        received += socket.readAll();
        if (received.contains('\n') || deadline.hasExpired() ||
            socket.state() != QLocalSocket::ConnectedState)
            break;
        if (!socket.waitForReadyRead(remaining(deadline)))
            received += socket.readAll(); // what came with the close
    }
    if (const auto answer = remote::Answer::decode(received.left(received.indexOf('\n'))))
        return answer;
    if (socket.state() == QLocalSocket::ConnectedState)
        return remote::Answer::refused(
            remote::noAnswer,
            QStringLiteral("O Nuvra IA não respondeu em %1 s.").arg(remote::answerLimit.count() / 1000));
    return remote::Answer::refused(
        remote::failed, QStringLiteral("O Nuvra IA aberto fechou a conversa sem responder; feche-o e "
                                       "abra de novo."));
}

bool SingleInstance::notifyRunningInstance()
{
    return ask(remote::Request(remote::verbs::show), QDeadlineTimer(remote::answerLimit)).has_value();
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // A socket left by an instance that crashed: nobody answered on it a moment ago.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

void SingleInstance::readRequest(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > requestLimit)
            socket->abort();
        return;
    }
    // One request per connection: what follows its line is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    detach(answer(socket, remote::Request::decode(socket->readLine(requestLimit))));
}

QCoro::Task<> SingleInstance::answer(QLocalSocket *socket, remote::Request request)
{
    // The client may give up and go while the answer is worked out.
    QPointer<QLocalSocket> client(socket);
    remote::Answer answer =
        remote::Answer::refused(remote::failed, QStringLiteral("O Nuvra IA ainda está abrindo."));
    if (m_handler)
        answer = co_await m_handler(std::move(request));
    if (!client)
        co_return;
    client->write(answer.encode());
    // Sends what is written before it closes.
    client->disconnectFromServer();
}

} // namespace nuvra
