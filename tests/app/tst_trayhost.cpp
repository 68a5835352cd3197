#include "app/AppDelegate.h"
#include "app/FloatingPanel.h"
#include "app/TrayWatcher.h"
#include "common/Clock.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "tests/recording/RecorderFakes.h"
#include "ui/PanelView.h"
#include "ui/TopBar.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace nuvra;
using namespace nuvra::test;

// On an X display that starts without a tray (scripts/with-display with NUVRA_DISPLAY_TRAY=none): a tray host
// that starts while the program runs is picked up, and its going away is noticed.
class TestTrayHost : public QObject
{
    Q_OBJECT

    LoopbackService m_service;
    QTemporaryDir m_config;
    QTemporaryDir m_temp;

private slots:
    void initTestCase()
    {
        // QSKIP here skips the whole test case, not just this function.
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X display (scripts/with-display)");
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // Points configuration at a temporary directory, so the user's own settings neither affect
        // the run nor get changed by it.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        Clock::setSpeedUp(10);
    }

    void trayHost_startedLaterIsPickedUpAndItsEndNoticed()
    {
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "the display already has a tray");
        const auto store = secretServiceStore();
        APIClient client(m_service.baseUrl(), *store);
        auto mic = std::make_shared<FakeSourceState>();
        auto sys = std::make_shared<FakeSourceState>();
        auto recorder = std::make_unique<MeetingRecorder>(
            client, std::make_unique<FakeMicrophone>(mic), std::make_unique<FakeSystemAudio>(sys),
            MeetingRecorder::RecognizerFactory(), m_temp.path());
        QNetworkAccessManager network;
        SpeechModelPlaces places;
        places.userHubCache = m_temp.filePath("hub");
        places.dataFolder = m_temp.filePath("models");
        HubAccess offline;
        offline.offline = true;
        OnDeviceSpeech onDevice(network, places, offline);
        const auto tray = TrayWatcher::forDesktop();
        AppDelegate delegate(client, std::make_unique<MacSession>(client, *store), std::move(recorder),
                             onDevice, m_service.baseUrl(), tray->available());
        connect(tray.get(), &TrayWatcher::availableChanged, &delegate, &AppDelegate::setTrayAvailable);
        delegate.makePanel();
        QVERIFY(QTest::qWaitForWindowExposed(delegate.panel()));
        QToolButton *hide = delegate.panelView()->topBar()->hideButton();
        QVERIFY(!delegate.trayIcon());
        QVERIFY(!hide->isVisible());

        QProcess trayer;
        trayer.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                                "120", "--height", "28"});
        QVERIFY(trayer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(delegate.trayIcon(), 10000);
        QVERIFY(hide->isVisible());
        QTest::mouseClick(hide, Qt::LeftButton);
        QTRY_VERIFY(!delegate.panel()->isVisible());

        trayer.terminate();
        QVERIFY(trayer.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!delegate.trayIcon(), 10000);
        // Nothing could bring a hidden panel back now: it is back on screen by itself, as an ordinary window.
        QTRY_VERIFY(delegate.panel()->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(delegate.panel()));
        QVERIFY(!hide->isVisible());
        QVERIFY(!delegate.panel()->trayAvailable());
    }
};

QTEST_MAIN(TestTrayHost)
#include "tst_trayhost.moc"
