#pragma once

#include "app/RemoteCommand.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QObject>

#include <optional>

namespace nuvra {

class AppDelegate;

// What the running program does for the command line's verbs (and for the global shortcut): records, stops
// and shows as the panel's own controls do, and tells its state. Each answer comes before the request's
// deadline; what is still under way then (a start, a stop's uploads) goes on.
class InstanceCommands : public QObject
{
    Q_OBJECT
public:
    explicit InstanceCommands(AppDelegate &delegate, QObject *parent = nullptr);

    QCoro::Task<remote::Answer> answer(remote::Request request);
    // The global shortcut: records or ends, as `nuvra toggle` (a refusal to record shows the panel).
    void toggleFromShortcut();

    // The state as `nuvra status` tells it: one line, or the same as JSON.
    QString statusLine() const;
    QString statusJson() const;
    // Recording now: status's exit code is ok, notRecording otherwise.
    bool recording() const;

private:
    QCoro::Task<remote::Answer> record(QString title, QDeadlineTimer deadline);
    QCoro::Task<remote::Answer> toggle(QDeadlineTimer deadline);
    remote::Answer stop();
    std::optional<remote::Answer> refusalToRecord();
    // Waits until the stored session has been read (signed in or out), or until deadline.
    QCoro::Task<> sessionOpened(QDeadlineTimer deadline);

    AppDelegate &m_delegate;
};

} // namespace nuvra
