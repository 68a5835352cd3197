#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;

namespace nuvra {

// One key of the desktop's choosing that records or ends a meeting from anywhere, through the global
// shortcuts portal (org.freedesktop.portal.GlobalShortcuts): while the setting is on, a portal session binds
// the shortcut "Gravar ou encerrar reunião" and the portal says when it is pressed. Where the desktop has no
// such portal, nothing is asked of it and available() stays false. Nothing here waits for the portal.
class GlobalShortcut : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *portalInterface = "org.freedesktop.portal.GlobalShortcuts";
    static constexpr const char *shortcutId = "toggle-recording";
    static constexpr const char *settingKey = "nuvra.globalShortcut";

    explicit GlobalShortcut(QDBusConnection bus, QObject *parent = nullptr);
    ~GlobalShortcut() override;

    static QString description() { return QStringLiteral("Gravar ou encerrar reunião"); }

    // The desktop answered that it offers the portal.
    bool available() const { return m_available; }
    // The user's setting (on unless turned off), kept in the settings.
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // The portal session that holds the shortcut while one is open; empty otherwise.
    QString session() const { return m_session; }

signals:
    void availableChanged(bool available);
    // The portal session holds the shortcut (after the desktop's own confirmation, where it asks for one).
    void bound();
    void activated();

private slots:
    void requestAnswered(uint response, const QVariantMap &results, const QDBusMessage &message);
    void shortcutActivated(const QDBusMessage &message);
    void sessionClosed(const QVariantMap &details, const QDBusMessage &message);

private:
    void openSession();
    void bindShortcut();
    void closeSession();
    // Calls the portal with a request whose Response signal is heard first (the answer may come before the
    // call returns); the call's own path replaces the expected one where a portal names another.
    void callWithRequest(const QString &method, QVariantList arguments, QString *request);
    QString requestPath(const QString &token) const;
    QString newToken();
    void listenToRequest(const QString &path, bool listen);

    QDBusConnection m_bus;
    bool m_available = false;
    bool m_enabled = true;
    bool m_opening = false;
    QString m_session;
    QString m_createRequest; // the request that opens the session, while it runs
    QString m_bindRequest;   // the request that binds the shortcut, while it runs
    int m_tokens = 0;
};

} // namespace nuvra
