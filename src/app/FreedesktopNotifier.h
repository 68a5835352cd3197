#pragma once

#include "app/DesktopNotifier.h"

#include <QDBusConnection>

namespace nuvra {

// Notifications through the freedesktop Notifications interface on the session bus (GNOME, KDE, XFCE, dunst,
// mako…). Every call is asynchronous; without a notification service the calls simply fail.
class FreedesktopNotifier final : public DesktopNotifier
{
    Q_OBJECT
public:
    static constexpr const char *service = "org.freedesktop.Notifications";
    static constexpr const char *path = "/org/freedesktop/Notifications";
    static constexpr const char *interface = "org.freedesktop.Notifications";

    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QObject *parent = nullptr);

    void show(const QString &title, const QString &body, const QString &actionKey,
              const QString &actionLabel) override;
    void withdraw() override;

private slots:
    void onActionInvoked(uint id, const QString &actionKey);
    void onClosed(uint id, uint reason);

private:
    void close(uint id);

    QDBusConnection m_bus;
    uint m_shown = 0;    // the service's id of the notification shown now; 0 for none
    quint64 m_asked = 0; // counts show and withdraw: an answer to an older show is out of date
};

} // namespace nuvra
