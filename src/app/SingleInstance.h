#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace nuvra {

// One program per user: a second launch asks the running one to show its panel, over a local socket, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);

    static QString defaultName();

    // True when another instance answered and was asked to show itself: this one should end.
    bool notifyRunningInstance();
    // Becomes the instance that others notify. False when the name cannot be taken.
    bool listen();

signals:
    void activationRequested();

private:
    QString m_name;
    QLocalServer *m_server = nullptr;
};

} // namespace nuvra
