#pragma once

#include "ui/Style.h"

#include <QDBusConnection>
#include <QObject>

#include <optional>

class QDBusVariant;

namespace nuvra {

// Light or dark, as the desktop prefers: the settings portal's org.freedesktop.appearance color-scheme, read
// over D-Bus and followed through its change signal. Without a portal, or while the desktop states no
// preference, the scheme of the palette Qt reported at start stands.
class Appearance : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *settingsInterface = "org.freedesktop.portal.Settings";

    // fallback: the scheme to use while the desktop states none.
    Appearance(QDBusConnection bus, style::Scheme fallback, QObject *parent = nullptr);

    style::Scheme scheme() const { return m_preference.value_or(m_fallback); }
    // The portal's value: 1 dark, 2 light, anything else no preference.
    static std::optional<style::Scheme> schemeFromPortal(uint value);

signals:
    void schemeChanged(style::Scheme scheme);

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void setPreference(std::optional<style::Scheme> preference);

    QDBusConnection m_bus;
    style::Scheme m_fallback;
    std::optional<style::Scheme> m_preference;
    bool m_changeHeard = false;
};

} // namespace nuvra
