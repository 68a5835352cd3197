/*
 * Shows notifications through the desktop's notification service over D-Bus, without waiting for
 * its answers. m_shown holds the id the service gave, 0 when none is up, and decides which
 * incoming signals count. m_asked numbers the requests: show() and withdraw() both raise it, and
 * an answer to an outdated number doesn't become m_shown.
 */
#include "app/FreedesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace nuvra {

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QObject *parent)
    : DesktopNotifier(parent), m_bus(std::move(bus))
{
    // Slots are matched by their signature text, so a changed parameter type breaks these
    // connections only at run time.
    m_bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                  QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                  QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

void FreedesktopNotifier::show(const QString &title, const QString &body, const QString &actionKey,
                               const QString &actionLabel)
{
    // The reply handler keeps this number. If show() takes 1 and withdraw() then raises m_asked to
    // 2, the answer to 1 closes its notification instead of storing the id.
    const quint64 asked = ++m_asked;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QStringLiteral("Notify"));
    // The desktop entry lets the desktop show our name and icon, and group our notifications. The "default"
    // action is a click on the notification's body.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("br.com.nuvraia.NuvraIA")}};
    // In Notify's argument order: m_shown is the id to replace, 0 asking for a new notification.
    // Actions go as pairs of key and label, and -1 leaves the display time to the service.
    call << QStringLiteral("Nuvra IA") << m_shown << QStringLiteral("br.com.nuvraia.NuvraIA") << title << body
         << QStringList{QString::fromLatin1(defaultAction), QString(), actionKey, actionLabel} << hints << -1;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, asked](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<uint> reply = *call;
        if (reply.isError())
            return;
        // Withdrawn or replaced while the service was answering: the answer names one to take away.
        if (asked != m_asked)
            close(reply.value());
        else
            m_shown = reply.value();
    });
}

void FreedesktopNotifier::withdraw()
{
    // Raised even with nothing shown, since a Notify call may still be unanswered.
    ++m_asked;
    if (m_shown)
        close(m_shown);
    // Cleared without waiting for NotificationClosed, so a click already on its way is ignored.
    m_shown = 0;
}

void FreedesktopNotifier::close(uint id)
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QStringLiteral("CloseNotification"))
        << id;
    m_bus.asyncCall(call);
}

void FreedesktopNotifier::onActionInvoked(uint id, const QString &actionKey)
{
    // Services may tell every client of every notification's actions.
    if (id != 0 && id == m_shown)
        emit actionInvoked(actionKey);
}

void FreedesktopNotifier::onClosed(uint id, uint)
{
    // With 0 stored, the next show() asks for a new notification rather than replacing one that is
    // gone.
    if (id == m_shown)
        m_shown = 0;
}

} // namespace nuvra
