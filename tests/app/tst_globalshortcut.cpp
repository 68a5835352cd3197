#include "app/GlobalShortcut.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using namespace nuvra;

// One shortcut as BindShortcuts carries it.
struct Shortcut
{
    QString id;
    QVariantMap properties;
};
// Lets a Shortcut travel in a QVariant, which qDBusRegisterMetaType in initTestCase() also depends
// on.
Q_DECLARE_METATYPE(Shortcut)

QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut)
{
    // The D-Bus structure is (sa{sv}), an id followed by a property map. The reading operator must
    // take the fields in this same order.
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

// Turns the caller's unique bus name into the form used in portal object paths: ":1.42" loses its
// colon and becomes "1_42", since a path element may hold neither colons nor dots.
QString callerPart(const QDBusMessage &message)
{
    return message.service().mid(1).replace(u'.', u'_');
}

} // namespace

// A portal session: it ends when its client closes it.
class FakeSession : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")

public:
    // Stays true once set. The object remains in FakePortal::sessions after Close(), so a test can
    // still look it up and read this.
    bool closed = false;

public slots:
    void Close() { closed = true; }
};

// The global shortcuts portal as xdg-desktop-portal serves it: each call returns a request object whose
// Response signal carries the result, and pressed shortcuts come as Activated signals.
class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)

public:
    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    // Read by clients as a D-Bus property, which works because serve() exports properties as well
    // as slots.
    uint version() const { return 1; }

    // Sessions opened, by handle.
    std::map<QString, std::unique_ptr<FakeSession>> sessions;
    // What the latest BindShortcuts call carried. A further call replaces it, and it stays empty
    // as long as nobody has bound.
    QList<Shortcut> bound;
    QString boundSession;
    // While set, CreateSession's response waits for answerCreate().
    bool holdCreate = false;

    // Sends the response that CreateSession held back. Only one request is remembered, and the
    // check fails if none is waiting.
    void answerCreate()
    {
        QVERIFY(!m_heldRequest.isEmpty());
        respond(m_heldRequest, {{"session_handle", m_heldSession}});
        m_heldRequest.clear();
    }

    // Emits Activated for whatever session and id are given, without comparing them to what was
    // bound, so tests can also send presses that the shortcut must ignore.
    void press(const QString &session, const QString &id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(GlobalShortcut::portalPath,
                                                         GlobalShortcut::portalInterface, "Activated");
        // The session must go out typed as an object path; a plain string would give the signal a
        // different signature.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(0) << QVariantMap();
        QVERIFY(m_bus.send(signal));
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options)
    {
        // message() is valid only while a slot is running for a D-Bus call, so this slot can't be
        // called directly from a test.
        const QString caller = callerPart(message());
        // The path follows from the caller's name and its token: caller ":1.7" with token "abc"
        // gets .../request/1_7/abc. A client can therefore work it out and listen there before it
        // makes the call.
        const QString request = QString("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(caller, options.value("handle_token").toString());
        const QString session = QString("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(caller, options.value("session_handle_token").toString());
        auto object = std::make_unique<FakeSession>();
        // Exporting the slots makes Close() callable at the session's path. The bus keeps only a
        // plain pointer; the map below owns the object.
        m_bus.registerObject(session, object.get(), QDBusConnection::ExportAllSlots);
        sessions[session] = std::move(object);
        if (holdCreate) {
            m_heldRequest = request;
            m_heldSession = session;
        } else {
            // As the real portal may: the response goes out before the call's reply.
            respond(request, {{"session_handle", session}});
        }
        return QDBusObjectPath(request);
    }

    // The parameter types, including the unnamed string, have to match the incoming call, because
    // Qt picks the slot by its signature.
    QDBusObjectPath BindShortcuts(const QDBusObjectPath &session, const QList<Shortcut> &shortcuts,
                                  const QString &, const QVariantMap &options)
    {
        const QString request = QString("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(callerPart(message()), options.value("handle_token").toString());
        bound = shortcuts;
        boundSession = session.path();
        respond(request, {});
        return QDBusObjectPath(request);
    }

private:
    void respond(const QString &request, const QVariantMap &results)
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        // The code must be unsigned, as the signal's signature is "ua{sv}"; zero means success.
        signal << 0u << results;
        QVERIFY(m_bus.send(signal));
    }

    QDBusConnection m_bus;
    QString m_heldRequest;
    QString m_heldSession;
};

// Another part of the desktop portal, for a desktop whose portal has no global shortcuts.
class FakeSettings : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public slots:
    uint ReadOne(const QString &, const QString &) { return 0; }
};

// The global shortcut against a fake portal on a private D-Bus daemon that the test starts (no portal backend
// runs here).
class TestGlobalShortcut : public QObject
{
    Q_OBJECT

    QProcess m_daemon;
    QString m_address;
    int m_connections = 0;
    std::unique_ptr<QObject> m_served;
    QString m_portalConnection;

    // Opens a new connection every time. The counter keeps names distinct ("portal-1", "app-2"),
    // because connectToBus hands back the existing connection when a name is reused.
    QDBusConnection connect(const QString &name)
    {
        return QDBusConnection::connectToBus(m_address,
                                             QStringLiteral("%1-%2").arg(name).arg(++m_connections));
    }

    // Puts the object at the portal's path and takes ownership of it. The object is registered
    // before the service name, so a client that sees the name appear finds the object already
    // there. On failure it returns null and leaves m_served empty.
    template <typename Object> Object *serve(std::unique_ptr<Object> object, QDBusConnection bus)
    {
        if (!bus.registerObject(GlobalShortcut::portalPath, object.get(),
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
            !bus.registerService(GlobalShortcut::portalService))
            return nullptr;
        m_portalConnection = bus.name();
        m_served = std::move(object);
        return static_cast<Object *>(m_served.get());
    }

    FakePortal *startPortal()
    {
        QDBusConnection bus = connect("portal");
        return serve(std::make_unique<FakePortal>(bus), bus);
    }

    // A shortcut whose portal session holds the binding.
    std::unique_ptr<GlobalShortcut> boundShortcut(FakePortal &portal)
    {
        // The spy is attached after construction, so this relies on the bound signal arriving
        // later, from the event loop that wait() runs.
        auto shortcut = std::make_unique<GlobalShortcut>(connect("app"));
        QSignalSpy bound(shortcut.get(), &GlobalShortcut::bound);
        if (!bound.wait(5000))
            return nullptr;
        // Expects to be the first to open a session on this portal: exactly one must exist, with
        // the handle the shortcut reports. Null means a timeout or a mismatch, so callers check
        // the result.
        if (portal.sessions.size() != 1 || shortcut->session() != portal.sessions.begin()->first)
            return nullptr;
        return shortcut;
    }

private slots:
    void initTestCase()
    {
        // The list type builds on the element type, and both must be known before BindShortcuts
        // can be called or served.
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName("nuvra-test");
        QCoreApplication::setApplicationName("tst_globalshortcut");
        // With --nofork the daemon stays our child process, so cleanupTestCase() can end it. Its
        // address comes as the first line on standard output, and trimmed() below drops the
        // newline.
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(m_daemon.waitForStarted());
        QTRY_VERIFY(m_daemon.canReadLine());
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    // Runs before every test and data row, so a setting switched off by one test doesn't reach the
    // next; without the key the shortcut counts as enabled.
    void init() { QSettings().remove(GlobalShortcut::settingKey); }

    void cleanup()
    {
        // Also runs after a failed test, and m_served is null when nothing was served. The name
        // and path are withdrawn before the object is deleted, and the connection is dropped last.
        if (m_served) {
            QDBusConnection bus(m_portalConnection);
            bus.unregisterService(GlobalShortcut::portalService);
            bus.unregisterObject(GlobalShortcut::portalPath);
            m_served.reset();
            QDBusConnection::disconnectFromBus(m_portalConnection);
        }
    }

    void cleanupTestCase()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    void withoutThePortal_nothingIsOfferedOrAsked_data()
    {
        QTest::addColumn<bool>("otherPortal");
        QTest::newRow("no desktop portal") << false;
        QTest::newRow("a desktop portal without global shortcuts") << true;
    }

    void withoutThePortal_nothingIsOfferedOrAsked()
    {
        QFETCH(bool, otherPortal);
        // In this case the service name and path exist but the global shortcuts interface doesn't,
        // so finding the service alone must not count as available.
        if (otherPortal) {
            QDBusConnection bus = connect("portal");
            QVERIFY(serve(std::make_unique<FakeSettings>(), bus));
        }
        GlobalShortcut shortcut(connect("app"));
        QSignalSpy available(&shortcut, &GlobalShortcut::availableChanged);
        // A signal that should not come can't be waited for, so the test gives it time to show up
        // before checking that none did.
        QTest::qWait(300);
        QVERIFY(!shortcut.available());
        QCOMPARE(available.size(), 0);
        QVERIFY(shortcut.session().isEmpty());
        QVERIFY(shortcut.enabled());
        QVERIFY(!QSettings().contains(GlobalShortcut::settingKey));
    }

    void portal_bindsOneShortcutAndTellsItsPresses()
    {
        FakePortal *portal = startPortal();
        QVERIFY(portal);
        auto shortcut = boundShortcut(*portal);
        QVERIFY(shortcut);
        QVERIFY(shortcut->available());
        QCOMPARE(portal->boundSession, shortcut->session());
        QCOMPARE(portal->bound.size(), 1);
        QCOMPARE(portal->bound[0].id, QString("toggle-recording"));
        QCOMPARE(portal->bound[0].properties.value("description").toString(),
                 QString("Gravar ou encerrar reunião"));

        QSignalSpy activated(shortcut.get(), &GlobalShortcut::activated);
        portal->press(shortcut->session(), "toggle-recording");
        QVERIFY(activated.wait(5000));
        // Another shortcut id, or another program's session, is not ours. The bus keeps one sender's signals
        // in order: once a press of ours after them is heard, they were heard too.
        portal->press(shortcut->session(), "something-else");
        portal->press("/org/freedesktop/portal/desktop/session/1_99/other", "toggle-recording");
        portal->press(shortcut->session(), "toggle-recording");
        QTRY_VERIFY(activated.size() >= 2);
        QCOMPARE(activated.size(), 2);
    }

    void turnedOff_closesTheSessionAndStaysOffAtTheNextStart()
    {
        FakePortal *portal = startPortal();
        QVERIFY(portal);
        auto shortcut = boundShortcut(*portal);
        QVERIFY(shortcut);
        // Copied now because turning the shortcut off clears session(), and the handle is still
        // needed to find the fake session and to send a late press.
        const QString session = shortcut->session();
        QSignalSpy activated(shortcut.get(), &GlobalShortcut::activated);

        shortcut->setEnabled(false);
        QTRY_VERIFY(portal->sessions.at(session)->closed);
        QVERIFY(shortcut->session().isEmpty());
        portal->press(session, "toggle-recording");
        QTest::qWait(300);
        QCOMPARE(activated.size(), 0);

        // The next start asks the portal for nothing while the setting is off.
        shortcut.reset();
        GlobalShortcut next(connect("app"));
        // Waiting for this first shows that the new instance has found the portal, so the
        // unchanged session count below is due to the setting and not to a slow start.
        QTRY_VERIFY(next.available());
        QVERIFY(!next.enabled());
        QTest::qWait(300);
        QCOMPARE(portal->sessions.size(), size_t(1));

        // On again: a new session binds the shortcut.
        QSignalSpy bound(&next, &GlobalShortcut::bound);
        next.setEnabled(true);
        QVERIFY(bound.wait(5000));
        // Closed sessions stay in the map, so the count covers all that were opened: the closed
        // one and the new one.
        QCOMPARE(portal->sessions.size(), size_t(2));
        QVERIFY(!next.session().isEmpty() && next.session() != session);
    }

    void turnedOffWhileTheSessionOpens_closesItWhenItArrives()
    {
        FakePortal *portal = startPortal();
        QVERIFY(portal);
        portal->holdCreate = true;
        GlobalShortcut shortcut(connect("app"));
        // The request has now reached the portal but is unanswered, so the shortcut is turned off
        // before it has learned its session's handle.
        QTRY_COMPARE(portal->sessions.size(), size_t(1));
        shortcut.setEnabled(false);
        portal->answerCreate();
        // The late response must lead to Close() on that session, otherwise it would stay open at
        // the portal with nobody using it.
        QTRY_VERIFY(portal->sessions.begin()->second->closed);
        QVERIFY(shortcut.session().isEmpty());
        QTest::qWait(200);
        QVERIFY(portal->bound.isEmpty());
    }
};

// Uses QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT classes are defined in this source file.
QTEST_GUILESS_MAIN(TestGlobalShortcut)
#include "tst_globalshortcut.moc"
