#include "app/AppDelegate.h"
#include "app/FloatingPanel.h"
#include "copilot/Copilot.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "tests/recording/RecorderFakes.h"
#include "ui/CopilotPane.h"
#include "ui/LinesView.h"
#include "ui/LoginPane.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/PanelView.h"
#include "ui/Style.h"
#include "ui/TopBar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace nuvra;
using namespace nuvra::test;

namespace {

int distance(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

} // namespace

// What a person sees on a real X display with a compositor and a tray: the panel's size, its translucent
// rounded corners, and the recording indicator. The pictures land in NUVRA_SCREENSHOT_DIR (docs/ keeps the
// current ones).
class TestScreenshots : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_temp;
    QNetworkAccessManager m_network;
    std::unique_ptr<OnDeviceSpeech> m_onDevice; // outlives the delegate
    std::unique_ptr<AppDelegate> m_delegate;
    std::shared_ptr<FakeSourceState> m_mic = std::make_shared<FakeSourceState>();
    std::shared_ptr<FakeSourceState> m_sys = std::make_shared<FakeSourceState>();
    QString m_outDir;

    // The panel as the screen shows it, composited over the desktop.
    QImage panelShot() { return areaShot(m_delegate->panel()->frameGeometry()); }

    QColor desktop() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixelColor(20, 20); }

    // The screen around the panel and what hangs from it, once it has stopped changing: the compositor
    // repaints after the windows do, in its own time.
    QImage areaShot(const QRect &area)
    {
        const auto grab = [&] {
            return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area);
        };
        QImage shot = grab();
        int unchanged = 0;
        QElapsedTimer clock;
        clock.start();
        while (unchanged < 4 && clock.elapsed() < 10000) {
            QTest::qWait(100);
            QImage next = grab();
            unchanged = next == shot ? unchanged + 1 : 0;
            shot = std::move(next);
        }
        if (unchanged < 4)
            qWarning("the screen kept changing for 10 s");
        return shot;
    }

    // A popup of the panel in both schemes: name-light.png and name-dark.png, of the panel with the popup.
    void savePopupBoth(const QString &name, const std::function<QWidget *()> &open)
    {
        for (auto scheme : {style::Scheme::dark, style::Scheme::light}) {
            style::applyScheme(scheme);
            QWidget *popup = open();
            QVERIFY(popup && QTest::qWaitForWindowExposed(popup));
            const QRect area =
                m_delegate->panel()->frameGeometry().united(popup->frameGeometry()).adjusted(-10, -10, 10, 10);
            const QImage shot = areaShot(area);
            save(shot, name + (scheme == style::Scheme::dark ? "-dark.png" : "-light.png"));
            // A card of the panel's colour, whose rounded corners show what lies behind.
            const QRect frame = popup->frameGeometry().translated(-area.topLeft());
            const QColor inside = shot.pixelColor(frame.center().x(), frame.bottom() - 3);
            const QColor card = style::colors(scheme).window;
            QVERIFY2(distance(inside, card) < 12,
                     qPrintable(name + ": " + inside.name() + " for " + card.name()));
            const QColor corner = shot.pixelColor(frame.bottomRight());
            QVERIFY2(distance(corner, card) > 12, qPrintable(name + ": corner " + corner.name()));
            // Inside the panel's width.
            const QRect panel = m_delegate->panel()->frameGeometry();
            QVERIFY(popup->frameGeometry().left() >= panel.left() &&
                    popup->frameGeometry().right() <= panel.right());
            popup->close();
            QTRY_VERIFY(!popup->isVisible());
        }
    }

    void save(const QImage &image, const QString &name)
    {
        QDir().mkpath(m_outDir);
        QVERIFY(image.save(QDir(m_outDir).filePath(name)));
    }

    // The panel in the light scheme (name-light.png) and in the dark one (name-dark.png); the light one is
    // returned and stays on screen.
    QImage saveBoth(const QString &name)
    {
        style::applyScheme(style::Scheme::dark);
        save(panelShot(), name + "-dark.png");
        style::applyScheme(style::Scheme::light);
        const QImage light = panelShot();
        save(light, name + "-light.png");
        return light;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X display (scripts/with-display)");
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        m_outDir = qEnvironmentVariable("NUVRA_SCREENSHOT_DIR", QDir::current().filePath("screenshots"));
        setUpKeyringClient();
        m_store->remove("session");
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"k"})")});
        m_service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        m_service.script(
            "GET", "/api/meetings/m1/transcript",
            {ScriptedReply::json(
                200,
                R"({"status":"recording","segments":[{"start":2,"end":4,"name":"Você","text":"Bom dia, vamos começar pela pauta de hoje."},{"start":6.5,"end":9,"text":"Bom dia! Eu trouxe os números do trimestre."}]})")});
        auto recorder = std::make_unique<MeetingRecorder>(
            *m_client, std::make_unique<FakeMicrophone>(m_mic), std::make_unique<FakeSystemAudio>(m_sys),
            MeetingRecorder::RecognizerFactory(), m_temp.path());
        SpeechModelPlaces places;
        places.userHubCache = m_temp.filePath("hub");
        places.dataFolder = m_temp.filePath("models");
        HubAccess offline;
        offline.offline = true;
        m_onDevice = std::make_unique<OnDeviceSpeech>(m_network, places, offline);
        m_delegate = std::make_unique<AppDelegate>(
            *m_client, std::make_unique<MacSession>(*m_client, *m_store), std::move(recorder), *m_onDevice,
            m_service.baseUrl(), QSystemTrayIcon::isSystemTrayAvailable());
        style::applyScheme(style::Scheme::light);
        m_delegate->makePanel();
        QVERIFY(QTest::qWaitForWindowExposed(m_delegate->panel()));
    }

    void signInPane_isATranslucentRoundedCardAtTheTopRight()
    {
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable()); // trayer gives the display a tray
        const QRect frame = m_delegate->panel()->frameGeometry();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(frame.size(), QSize(400, 540));
        QCOMPARE(area.right() + 1 - frame.right() - 1, 40);
        QCOMPARE(frame.top() - area.top(), 60);
        // On every workspace, and above other windows, as far as the window manager is asked.
        QProcess xprop;
        xprop.start("xprop", {"-id", QString::number(m_delegate->panel()->winId()), "_NET_WM_DESKTOP",
                              "_NET_WM_STATE"});
        QVERIFY(xprop.waitForFinished());
        const QString properties = xprop.readAllStandardOutput();
        QVERIFY2(properties.contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), qPrintable(properties));
        QVERIFY2(properties.contains("_NET_WM_STATE_ABOVE"), qPrintable(properties));

        // No top-bar button wears a focus ring at start: the keyboard starts in the e-mail field.
        // (The window's own focus: this display has no window manager to activate it.)
        QCOMPARE(m_delegate->panel()->focusWidget(), m_delegate->panelView()->loginPane()->emailField());
        const QImage shot = saveBoth("signin");
        const QColor behind = desktop();
        // The corner is cut round: the desktop shows through it.
        QVERIFY2(distance(shot.pixelColor(0, 0), behind) < 12, qPrintable(shot.pixelColor(0, 0).name()));
        QVERIFY2(distance(shot.pixelColor(399, 539), behind) < 12,
                 qPrintable(shot.pixelColor(399, 539).name()));
        // The fill covers 92 %: close to the window colour, yet moved towards what lies behind.
        const QColor fill = shot.pixelColor(200, 500);
        const QColor window = m_delegate->panel()->palette().color(QPalette::Window);
        QVERIFY2(distance(fill, behind) > 60, qPrintable(fill.name()));
        QVERIFY2(distance(fill, window) > 3 && distance(fill, window) < 60,
                 qPrintable(fill.name() + " over " + behind.name()));
    }

    // The card's edge is seen over a white page and over a dark one, in both schemes: frameless translucent
    // windows get no shadow.
    void edge_isSeenOverWhiteAndDarkPages()
    {
        const QRect frame = m_delegate->panel()->frameGeometry();
        QWidget page;
        page.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        page.setAttribute(Qt::WA_ShowWithoutActivating);
        page.setGeometry(frame.adjusted(-30, -30, 30, 30));
        for (const QColor &color : {QColor(Qt::white), QColor(0x1e, 0x1e, 0x1e)}) {
            page.setStyleSheet(QString("background: %1;").arg(color.name()));
            page.setAutoFillBackground(true);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            m_delegate->panel()->raise();
            for (auto scheme : {style::Scheme::light, style::Scheme::dark}) {
                style::applyScheme(scheme);
                const QImage shot = areaShot(page.geometry());
                const QString name = QString("edge-%1-over-%2.png")
                                         .arg(scheme == style::Scheme::light ? "light" : "dark",
                                              color == Qt::white ? "white" : "dark");
                save(shot, name);
                // Half-way down the left edge: the page, then the edge, then the card.
                const QColor pageColor = shot.pixelColor(10, shot.height() / 2);
                const QColor edge = shot.pixelColor(30, shot.height() / 2);
                QVERIFY2(style::contrast(edge, pageColor) >= 1.4,
                         qPrintable(name + ": " + edge.name() + " on " + pageColor.name()));
            }
            page.hide();
        }
        style::applyScheme(style::Scheme::light);
    }

    void menuAndPopover_areCardsOfThePanel()
    {
        TopBar *bar = m_delegate->panelView()->topBar();
        savePopupBoth("popover", [bar] {
            QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
            return static_cast<QWidget *>(bar->opacityPopup());
        });
        savePopupBoth("menu", [bar] {
            bar->menuButton()->openMenu(false);
            return static_cast<QWidget *>(bar->menuButton()->popupMenu());
        });
    }

    void topBar_showsTheRedDotAndTimeWhileRecording()
    {
        QVERIFY(await(m_delegate->session().signIn("ana@exemplo.com", "x")));
        QVERIFY(await(m_delegate->recorder().start("Reunião de pauta")));
        QTRY_COMPARE(m_delegate->recorder().lines().size(), std::size_t(2));
        QTRY_VERIFY(m_delegate->recorder().elapsed() >= 1);
        const QImage shot = saveBoth("recording");
        // A red dot in the top bar, right of the name.
        bool red = false;
        for (int x = 100; x < 200 && !red; ++x)
            for (int y = 10; y < 40 && !red; ++y) {
                const QColor c = shot.pixelColor(x, y);
                red = c.red() > 180 && c.green() < 90 && c.blue() < 90;
            }
        QVERIFY(red);

        // The transparency reaches the transcript's surface too, not only the card around it.
        MainPane *pane = m_delegate->panelView()->mainPane();
        QWidget *list = pane->recordingLines();
        const QPoint empty = list->mapTo(m_delegate->panel(), QPoint(list->width() / 2, list->height() - 8));
        OpacitySetting &opacity = m_delegate->opacity();
        opacity.setValue(1.0);
        m_delegate->panel()->update();
        const QColor opaque = panelShot().pixelColor(empty);
        opacity.setValue(OpacitySetting::minimum);
        m_delegate->panel()->update();
        const QImage seeThrough = saveBoth("transparent");
        QVERIFY2(distance(seeThrough.pixelColor(empty), opaque) > 30,
                 qPrintable(seeThrough.pixelColor(empty).name() + " vs " + opaque.name()));
        opacity.setValue(OpacitySetting::defaultValue);
        m_delegate->panel()->update();
        QVERIFY(await(m_delegate->recorder().finish()));
        saveBoth("finished");
    }

    void extensionFaceAndCopilot()
    {
        m_service.script(
            "GET", "/api/meetings",
            {ScriptedReply::json(
                200,
                R"([{"id":"ext","title":"Planejamento do trimestre","createdAt":"c","status":"recording"}])")});
        m_service.script(
            "GET", "/api/meetings/ext/transcript",
            {ScriptedReply::json(
                200,
                R"({"status":"recording","segments":[{"start":4,"end":6,"name":"Ana","text":"Podemos revisar as metas agora?"},{"start":9.5,"end":12,"name":"Bruno","text":"Sim, começo pelas vendas."}]})")});
        QVERIFY(await(m_delegate->session().pollExternal()));
        MainPane *pane = m_delegate->panelView()->mainPane();
        QVERIFY(pane);
        QCOMPARE(pane->face(), MainPane::Face::extension);
        saveBoth("extension");
        m_service.script(
            "GET", "/api/assistant",
            {ScriptedReply::json(200, R"({"context":"Reunião de planejamento com a equipe de vendas."})")});
        m_service.script(
            "POST", "/api/meetings/ext/assist",
            {ScriptedReply::json(
                200, R"({"text":"Pergunte qual meta de vendas ficou mais longe do previsto e por quê."})")});
        pane->setTab(1);
        QVERIFY(pane->copilot());
        QTRY_VERIFY(!pane->copilot()->copilot().context().isEmpty()); // loaded on show
        QVERIFY(await(pane->copilot()->copilot().ask()));
        QVERIFY(!pane->copilot()->copilot().answer().isEmpty());
        saveBoth("copilot");
    }

    void cleanupTestCase()
    {
        // The copilot saves the context it loaded after a delay, and the session's watcher sleeps: let both
        // end before the program does, so that no coroutine is left half-way (LeakSanitizer reports them).
        if (!m_service.requests("GET", "/api/assistant").empty())
            QTRY_VERIFY(!m_service.requests("PUT", "/api/assistant").empty());
        m_delegate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
