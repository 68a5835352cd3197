#pragma once

#include <QObject>
#include <QString>

namespace nuvra {

// The desktop's notifications, one of ours at a time. Never blocks and never fails where the desktop shows
// none: the panel says everything a notification says.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The key actionInvoked carries when the user clicks the notification itself rather than its button.
    static constexpr const char *defaultAction = "default";

    // Shows a notification with one action button, in place of the one shown before (if any). A click on the
    // notification itself reports defaultAction.
    virtual void show(const QString &title, const QString &body, const QString &actionKey,
                      const QString &actionLabel) = 0;
    // Takes the notification shown away (if any); its action no longer counts.
    virtual void withdraw() = 0;

signals:
    // The user chose the action of the notification shown now.
    void actionInvoked(const QString &actionKey);
};

} // namespace nuvra
