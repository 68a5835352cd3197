#include "app/GlobalShortcut.h"
#include "common/SavedSetting.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSettings>

namespace {

// One shortcut as the portal takes it: its id and its properties (a(sa{sv}) in a list).
struct PortalShortcut
{
    QString id;
    QVariantMap properties;
};

// Writes id and then properties inside one structure. The reading operator must keep the same
// order, as D-Bus matches the members of a structure by position.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets the type travel in a QVariant, as bindShortcut() needs. The macro specialises a Qt
// template, so it has to stand at global scope, outside namespace nuvra.
Q_DECLARE_METATYPE(PortalShortcut)

namespace nuvra {

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QString latin(const char *text)
{
    return QString::fromLatin1(text);
}

// The session handle comes as an object path from some portals and as a string from others.
QString pathIn(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    // A result that is absent arrives as an invalid QVariant, whose string is empty;
    // requestAnswered() takes that as no session.
    return value.toString();
}

} // namespace

GlobalShortcut::GlobalShortcut(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_enabled(QSettings().value(latin(settingKey), true).toBool())
{
    // The structure and its list must both be registered before bindShortcut() sends them: QtDBus
    // can marshal only the custom types it knows.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    if (!m_bus.isConnected())
        return;
    m_bus.connect(latin(portalService), latin(portalPath), latin(portalInterface),
                  QStringLiteral("Activated"), this, SLOT(shortcutActivated(QDBusMessage)));
    // The portal's version says whether the desktop offers it: without the service, or without this interface
    // in it, the call fails and nothing more happens.
    QDBusMessage get = QDBusMessage::createMethodCall(latin(portalService), latin(portalPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << latin(portalInterface) << QStringLiteral("version");
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // A version of 0 counts as no portal too. The value is read only once an error has been
        // ruled out.
        if (reply.isError() || reply.value().variant().toUInt() < 1)
            return;
        m_available = true;
        // A slot of this signal may call setEnabled(true) and so open the session already;
        // m_opening then makes the openSession() below return at once.
        emit availableChanged(true);
        if (m_enabled)
            openSession();
    });
}

GlobalShortcut::~GlobalShortcut()
{
    closeSession();
}

void GlobalShortcut::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    saveSetting(latin(settingKey), enabled);
    if (!m_available)
        return;
    if (enabled)
        openSession();
    else
        closeSession();
}

QString GlobalShortcut::newToken()
{
    // The counter grows with each call, so the requests of this object never share a token:
    // process 4242 makes nuvra4242_1, then nuvra4242_2.
    return QStringLiteral("nuvra%1_%2").arg(QCoreApplication::applicationPid()).arg(++m_tokens);
}

QString GlobalShortcut::requestPath(const QString &token) const
{
    // Where the portal puts a request: its caller's unique name without the colon, dots as underscores.
    QString sender = m_bus.baseService().mid(1);
    // With the unique name :1.42 the sender becomes 1_42, and the token nuvra4242_2 gives
    // /org/freedesktop/portal/desktop/request/1_42/nuvra4242_2.
    sender.replace(u'.', u'_');
    return latin(portalPath) + QStringLiteral("/request/") + sender + u'/' + token;
}

void GlobalShortcut::listenToRequest(const QString &path, bool listen)
{
    // Disconnecting works only with the same path and slot signature as connecting, hence the
    // shared value. The trailing QDBusMessage tells requestAnswered() which path the signal came
    // from.
    const auto slot = SLOT(requestAnswered(uint, QVariantMap, QDBusMessage));
    if (listen)
        m_bus.connect(latin(portalService), path, requestInterface, QStringLiteral("Response"), this, slot);
    else
        m_bus.disconnect(latin(portalService), path, requestInterface, QStringLiteral("Response"), this,
                         slot);
}

void GlobalShortcut::callWithRequest(const QString &method, QVariantList arguments, QString *request)
{
    const QString token = newToken();
    // The options map is the last argument, so it is taken off the end, given the token and put
    // back; options set by the caller stay in it. The token is what makes the request's path known
    // before the call is sent.
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;
    *request = requestPath(token);
    listenToRequest(*request, true);
    QDBusMessage call = QDBusMessage::createMethodCall(latin(portalService), latin(portalPath),
                                                       latin(portalInterface), method);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // request points at m_createRequest or m_bindRequest, and expected is the path it held at the
    // call. If Response came first, requestAnswered() has cleared the member, and a newer request
    // may even have filled it again, so this reply must leave it alone. With this as the context
    // object, the lambda does not run once the object, and the member with it, is gone.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, expected = *request](QDBusPendingCallWatcher *pending) {
                pending->deleteLater();
                if (*request != expected)
                    return; // answered already, or given up
                const QDBusPendingReply<QDBusObjectPath> reply = *pending;
                if (reply.isError()) {
                    listenToRequest(expected, false);
                    request->clear();
                    // Only creating a session sets m_opening. Left true after a failed call, it
                    // would make every later openSession() return at once.
                    if (request == &m_createRequest)
                        m_opening = false;
                } else if (reply.value().path() != expected) {
                    listenToRequest(expected, false);
                    *request = reply.value().path();
                    listenToRequest(*request, true);
                }
            });
}

void GlobalShortcut::openSession()
{
    if (m_opening || !m_session.isEmpty())
        return;
    m_opening = true;
    // The session's token is made before callWithRequest() runs and makes the request's own, so
    // the two differ.
    callWithRequest(QStringLiteral("CreateSession"),
                    {QVariantMap{{QStringLiteral("session_handle_token"), newToken()}}}, &m_createRequest);
}

void GlobalShortcut::bindShortcut()
{
    const QList<PortalShortcut> shortcuts{
        {latin(shortcutId), {{QStringLiteral("description"), description()}}},
    };
    // m_session is kept as a string but sent as an object path. The empty map at the end is the
    // one that callWithRequest() fills with the handle token.
    callWithRequest(QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts),
                     QString(), QVariantMap()},
                    &m_bindRequest);
}

void GlobalShortcut::closeSession()
{
    if (m_session.isEmpty())
        return;
    // Listening ends before Close is sent, and the handle is cleared without waiting for a reply,
    // so openSession() can start anew right away.
    m_bus.disconnect(latin(portalService), m_session, sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(sessionClosed(QVariantMap, QDBusMessage)));
    m_bus.asyncCall(QDBusMessage::createMethodCall(latin(portalService), m_session, sessionInterface,
                                                   QStringLiteral("Close")));
    m_session.clear();
}

void GlobalShortcut::requestAnswered(uint response, const QVariantMap &results, const QDBusMessage &message)
{
    const QString path = message.path();
    listenToRequest(path, false);
    // The path decides which step was answered. One that matches neither member, as from a request
    // replaced since, changes nothing.
    if (path == m_createRequest) {
        m_createRequest.clear();
        m_opening = false;
        // Anything but 0: the user or the desktop said no; the shortcut waits for the next start or the next
        // time the setting is turned on.
        if (response != 0)
            return;
        m_session = pathIn(results.value(QStringLiteral("session_handle")));
        if (m_session.isEmpty())
            return;
        m_bus.connect(latin(portalService), m_session, sessionInterface, QStringLiteral("Closed"), this,
                      SLOT(sessionClosed(QVariantMap, QDBusMessage)));
        // Turned off while the session was being opened.
        if (!m_enabled)
            closeSession();
        else
            bindShortcut();
    } else if (path == m_bindRequest) {
        m_bindRequest.clear();
        if (response == 0)
            emit bound();
    }
}

void GlobalShortcut::shortcutActivated(const QDBusMessage &message)
{
    // (o session_handle, s shortcut_id, t timestamp, a{sv} options)
    const QVariantList arguments = message.arguments();
    // Activated is heard from the constructor on, so a press is dropped while the setting is off
    // or no session is held. The size check comes before the reads of the first two arguments.
    if (arguments.size() < 2 || !m_enabled || m_session.isEmpty())
        return;
    if (pathIn(arguments.at(0)) == m_session && arguments.at(1).toString() == latin(shortcutId))
        emit activated();
}

void GlobalShortcut::sessionClosed(const QVariantMap &, const QDBusMessage &message)
{
    // The desktop ended the session: the shortcut is gone until the next start.
    if (message.path() == m_session)
        m_session.clear();
}

} // namespace nuvra
