#include "app/Appearance.h"
#include "ui/Style.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace nuvra;

namespace {

const QString group = "org.freedesktop.appearance";
const QString key = "color-scheme";

} // namespace

// The settings portal as xdg-desktop-portal serves it: Read answers a variant in a variant, changes come as
// SettingChanged signals.
class FakePortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    uint value = 0;
    int reads = 0;
    QDBusConnection &bus() { return m_bus; }

    void change(const QString &changedGroup, const QString &changedKey, uint newValue)
    {
        if (changedGroup == group && changedKey == key)
            value = newValue;
        QDBusMessage signal = QDBusMessage::createSignal(Appearance::portalPath,
                                                         Appearance::settingsInterface, "SettingChanged");
        signal << changedGroup << changedKey << QVariant::fromValue(QDBusVariant(newValue));
        QVERIFY(m_bus.send(signal));
    }

public slots:
    QDBusVariant Read(const QString &readGroup, const QString &readKey)
    {
        ++reads;
        if (readGroup != group || readKey != key)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(0u)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }

private:
    QDBusConnection m_bus;
};

// Light or dark after the desktop: a private D-Bus daemon, a fake settings portal on it, and the real
// Appearance.
class TestAppearance : public QObject
{
    Q_OBJECT

    QProcess m_daemon;
    QString m_address;
    int m_connections = 0;

    QDBusConnection connect(const QString &name)
    {
        return QDBusConnection::connectToBus(m_address,
                                             QStringLiteral("%1-%2").arg(name).arg(++m_connections));
    }

    // A portal answering value, on a connection of its own that owns the portal's name.
    std::unique_ptr<FakePortal> startPortal(uint value)
    {
        QDBusConnection bus = connect("portal");
        auto portal = std::make_unique<FakePortal>(bus);
        portal->value = value;
        if (!bus.registerObject(Appearance::portalPath, portal.get(), QDBusConnection::ExportAllSlots) ||
            !bus.registerService(Appearance::portalService))
            return nullptr;
        return portal;
    }

    void stopPortal(std::unique_ptr<FakePortal> portal)
    {
        const QString name = portal->bus().name();
        portal->bus().unregisterService(Appearance::portalService);
        portal.reset();
        QDBusConnection::disconnectFromBus(name);
    }

private slots:
    void initTestCase()
    {
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(m_daemon.waitForStarted());
        QTRY_VERIFY(m_daemon.canReadLine());
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    void schemeFromPortal_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<int>("expected"); // -1: no preference
        QTest::newRow("no preference") << 0u << -1;
        QTest::newRow("dark") << 1u << int(style::Scheme::dark);
        QTest::newRow("light") << 2u << int(style::Scheme::light);
        QTest::newRow("unknown") << 7u << -1;
    }

    void schemeFromPortal()
    {
        QFETCH(uint, value);
        QFETCH(int, expected);
        const auto scheme = Appearance::schemeFromPortal(value);
        QCOMPARE(scheme ? int(*scheme) : -1, expected);
    }

    // No portal on the bus: the palette's scheme stands, and nothing changes.
    void withoutPortal_theFallbackStands()
    {
        for (style::Scheme fallback : {style::Scheme::light, style::Scheme::dark}) {
            Appearance appearance(connect("app"), fallback);
            QSignalSpy changes(&appearance, &Appearance::schemeChanged);
            QTest::qWait(200);
            QCOMPARE(appearance.scheme(), fallback);
            QCOMPARE(changes.size(), 0);
        }
    }

    // The preference read at start, then followed live through the portal's signal, down to the widgets.
    void portal_readAtStartAndFollowed()
    {
        auto portal = startPortal(1);
        QVERIFY(portal);
        Appearance appearance(connect("app"), style::Scheme::light);
        QObject::connect(&appearance, &Appearance::schemeChanged, qApp, &style::applyScheme);
        QSignalSpy changes(&appearance, &Appearance::schemeChanged);
        QTRY_COMPARE(appearance.scheme(), style::Scheme::dark);
        QCOMPARE(portal->reads, 1);
        QLabel notice("Aviso");
        style::setRole(&notice, style::Role::notice);
        notice.show();
        QCOMPARE(notice.palette().color(QPalette::WindowText), style::colors(style::Scheme::dark).orange);

        portal->change(group, key, 2);
        QTRY_COMPARE(appearance.scheme(), style::Scheme::light);
        QCOMPARE(QApplication::palette().color(QPalette::Window), style::colors(style::Scheme::light).window);
        QCOMPARE(notice.palette().color(QPalette::WindowText), style::colors(style::Scheme::light).orange);

        // Other settings are not the colour scheme.
        portal->change("org.gnome.desktop.interface", key, 1);
        portal->change(group, "accent-color", 1);
        // No preference any more: back to the palette's scheme (light here, so no change either).
        portal->change(group, key, 0);
        portal->change(group, key, 1);
        QTRY_COMPARE(appearance.scheme(), style::Scheme::dark);
        QCOMPARE(changes.size(), 3); // dark at start, light, dark
        QCOMPARE(QApplication::palette().color(QPalette::Window), style::colors(style::Scheme::dark).window);
        qApp->setStyleSheet({});
        stopPortal(std::move(portal));
    }
};

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
