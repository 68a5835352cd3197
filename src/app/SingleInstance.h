#pragma once

#include "app/RemoteCommand.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace nuvra {

// One program per user, reached over a local socket that only the user may open: a second launch asks the
// running one to show its panel and ends, and the command line's verbs are asked there too. One request line
// in, one answer line out (remote::Request, remote::Answer), then the instance closes the connection.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<remote::Answer>(remote::Request)>;

    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);

    static QString defaultName();

    // Asks the running instance and waits for its answer until deadline; nothing when no instance listens. An
    // instance that does not answer in time, or closes without answering, gives a refusal saying so.
    std::optional<remote::Answer> ask(const remote::Request &request, QDeadlineTimer deadline) const;
    // True when another instance answered and was asked to show itself: this one should end.
    bool notifyRunningInstance();
    // Becomes the instance that others ask. False when the name cannot be taken.
    bool listen();
    // Answers the requests that arrive; without a handler every request is refused.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

private:
    void readRequest(QLocalSocket *socket);
    QCoro::Task<> answer(QLocalSocket *socket, remote::Request request);

    QString m_name;
    QLocalServer *m_server = nullptr;
    Handler m_handler;
};

} // namespace nuvra
