#include "app/SingleInstance.h"

#include "common/RuntimeFolder.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace nuvra {

namespace {
constexpr int answerTimeoutMs = 2000;
const QByteArray showMessage = "show\n";
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name)) {}

QString SingleInstance::defaultName()
{
    // In the user's private folder: in the shared temporary directory another user could take the name first
    // and answer every launch.
    return QDir(RuntimeFolder::path()).filePath(QStringLiteral("instance"));
}

bool SingleInstance::notifyRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(answerTimeoutMs))
        return false;
    socket.write(showMessage);
    socket.waitForBytesWritten(answerTimeoutMs);
    // The running instance closes the connection once it has read the request.
    socket.waitForDisconnected(answerTimeoutMs);
    return true;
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
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->readAll().contains("show"))
                    emit activationRequested();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace nuvra
