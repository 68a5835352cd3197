/*
 * Asks the desktop once for its colour preference, then listens for changes, both over D-Bus. The
 * answer and the change signal take the same path: unwrap() strips the variants,
 * schemeFromPortal() maps the number, and setPreference() stores the result and emits when the
 * scheme in effect differs. Both arrive through the event loop, so until then scheme() returns the
 * fallback.
 */
#include "app/Appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace nuvra {

namespace {

const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read answers the value wrapped in one more variant than the signal carries.
uint unwrap(QVariant value)
{
    // Peels layer by layer, so a value nested once or twice ends as the same plain number.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    // A value that doesn't convert counts as 0, which schemeFromPortal() takes as no preference.
    return ok ? number : 0;
}

} // namespace

Appearance::Appearance(QDBusConnection bus, style::Scheme fallback, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_fallback(fallback)
{
    // Without a bus the fallback stands for good and schemeChanged is never emitted.
    if (!m_bus.isConnected())
        return;
    // Subscribed before the read is sent, so a change between the two is not missed.
    m_bus.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                  QString::fromLatin1(settingsInterface), QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    // Asked without waiting: the panel never stands still for a portal that is slow or missing.
    QDBusMessage read =
        QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                       QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        // A change heard meanwhile is newer than this answer.
        if (!reply.isError() && !m_changeHeard)
            setPreference(schemeFromPortal(unwrap(reply.value())));
    });
}

std::optional<style::Scheme> Appearance::schemeFromPortal(uint value)
{
    switch (value) {
    case 1:
        return style::Scheme::dark;
    case 2:
        return style::Scheme::light;
    default:
        return std::nullopt;
    }
}

void Appearance::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearanceGroup || key != colorSchemeKey)
        return;
    // Set even when the new value means no preference, so the older answer can't bring one back.
    m_changeHeard = true;
    setPreference(schemeFromPortal(unwrap(value.variant())));
}

void Appearance::setPreference(std::optional<style::Scheme> preference)
{
    // Compares the scheme in effect, not the stored preference: with a dark fallback, going from
    // none to 1 (dark) stores the value but emits nothing.
    const style::Scheme before = scheme();
    m_preference = preference;
    if (scheme() != before)
        emit schemeChanged(scheme());
}

} // namespace nuvra
