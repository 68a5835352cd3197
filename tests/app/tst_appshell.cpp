#include "app/AppDelegate.h"
#include "app/FloatingPanel.h"
#include "app/SingleInstance.h"
#include "app/TrayMenu.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "tests/recording/RecorderFakes.h"
#include "ui/LoginPane.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/PanelView.h"
#include "ui/TopBar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <thread>

#include <unistd.h>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {
const QString session = "session";
const std::string meetingReply = R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})";
} // namespace

class TestAppShell : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_temp;
    std::shared_ptr<FakeSourceState> m_mic, m_sys;

    std::unique_ptr<AppDelegate> makeDelegate(bool tray = false)
    {
        auto recorder = std::make_unique<MeetingRecorder>(*m_client, std::make_unique<FakeMicrophone>(m_mic),
                                                          std::make_unique<FakeSystemAudio>(m_sys),
                                                          MeetingRecorder::RecognizerFactory(), m_temp.path());
        auto delegate = std::make_unique<AppDelegate>(*m_client, std::make_unique<MacSession>(*m_client, *m_store),
                                                      std::move(recorder), m_service.baseUrl(), tray);
        delegate->makePanel();
        return delegate;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        QCoreApplication::setOrganizationName("nuvra-test");
        QCoreApplication::setApplicationName("nuvra-test");
        setUpKeyringClient();
    }

    void init()
    {
        m_service.reset();
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, "null")});
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(201, meetingReply)});
        m_service.script("GET", "/api/meetings/m1/transcript",
                         {ScriptedReply::json(200, R"({"status":"s","segments":[{"start":1,"end":2,"text":"oi"}]})")});
        m_store->remove(session);
        QSettings().clear();
        m_mic = std::make_shared<FakeSourceState>();
        m_sys = std::make_shared<FakeSourceState>();
        Clock::setSpeedUp(10);
    }

    void percentText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << 0.92 << "92%";
        QTest::newRow("truncated, not rounded") << 0.999 << "99%";
        QTest::newRow("minimum") << 0.35 << "35%";
        QTest::newRow("full") << 1.0 << "100%";
    }

    void percentText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(OpacitySetting::percentText(value), text);
    }

    void opacity_sliderChangesTheBackgroundAndIsStoredAtOnce()
    {
        auto delegate = makeDelegate();
        TopBar *bar = delegate->panelView()->topBar();
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        QVERIFY(bar->opacityPopup() && bar->opacityPopup()->isVisible());
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("92%"));
        bar->opacityPopup()->slider()->setValue(bar->opacityPopup()->slider()->minimum());
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("35%"));
        QCOMPARE(QSettings().value("nuvra.opacity").toDouble(), 0.35);
        QCOMPARE(OpacitySetting().value(), 0.35);
    }

    void trimBlanks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("spaces and tabs") << " \t ana@exemplo.com \t" << "ana@exemplo.com";
        QTest::newRow("no-break space") << QString::fromUtf8("\u00a0Ana@Exemplo.com\u2003") << "Ana@Exemplo.com";
        QTest::newRow("inner spaces kept") << " ana silva@x " << "ana silva@x";
        QTest::newRow("line break kept") << "ana@x\n" << "ana@x\n";
        QTest::newRow("spaces only") << "   " << "";
    }

    void trimBlanks()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QCOMPARE(nuvra::trimBlanks(typed), sent);
    }

    void login_successSwitchesToTheMainPane()
    {
        m_service.script("POST", "/api/auth/login", {ScriptedReply{200, R"({"key":"k1"})", "application/json", 300ms}});
        auto delegate = makeDelegate();
        LoginPane *login = delegate->panelView()->loginPane();
        QVERIFY(login && !delegate->panelView()->mainPane());
        QVERIFY(!login->signInButton()->isEnabled());
        QTest::keyClicks(login->emailField(), "  ana@exemplo.com ");
        QVERIFY(!login->signInButton()->isEnabled());
        QTest::keyClicks(login->passwordField(), " s3nha ");
        QVERIFY(login->signInButton()->isEnabled());

        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QCOMPARE(login->signInButton()->text(), QString("Entrando…"));
        QVERIFY(!login->signInButton()->isEnabled());

        QTRY_VERIFY(delegate->panelView()->mainPane());
        QTRY_VERIFY(!delegate->panelView()->loginPane());
        const auto body = nlohmann::json::parse(m_service.requests("POST", "/api/auth/login").at(0).body);
        QCOMPARE(body.at("email").get<std::string>(), std::string("ana@exemplo.com"));
        QCOMPARE(body.at("password").get<std::string>(), std::string(" s3nha "));
        QCOMPARE(m_store->read(session), std::optional<QString>("k1"));
    }

    void login_failureShowsTheServiceTextAndKeepsTheFields()
    {
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(401, R"({"error":"E-mail ou senha incorretos."})")});
        auto delegate = makeDelegate();
        LoginPane *login = delegate->panelView()->loginPane();
        login->emailField()->setText("ana@exemplo.com");
        login->passwordField()->setText("errada");
        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QTRY_VERIFY(!login->busy());
        QVERIFY(login->errorLabel()->isVisible());
        QCOMPARE(login->errorLabel()->text(), QString("E-mail ou senha incorretos."));
        QCOMPARE(login->passwordField()->text(), QString("errada"));
        QCOMPARE(login->signInButton()->text(), QString("Entrar"));
        QVERIFY(!delegate->session().loggedIn());
    }

    void login_returnInThePasswordFieldIgnoresTheButtonsRules()
    {
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(401, "{}")});
        auto delegate = makeDelegate();
        LoginPane *login = delegate->panelView()->loginPane();
        login->emailField()->setText("   ");
        QVERIFY(!login->signInButton()->isEnabled()); // no password yet
        QTest::keyClick(login->passwordField(), Qt::Key_Return);
        QTRY_COMPARE(m_service.requests("POST", "/api/auth/login").size(), std::size_t(1));
        const auto body = nlohmann::json::parse(m_service.requests("POST", "/api/auth/login").at(0).body);
        QCOMPARE(body.at("email").get<std::string>(), std::string(""));
        QCOMPARE(body.at("password").get<std::string>(), std::string(""));
        QTRY_COMPARE(login->errorLabel()->text(), QString("Erro 401. Tente de novo."));
    }

    void trayMenu_itemsFollowTheState()
    {
        auto delegate = makeDelegate();
        const QString site = "Abrir 127.0.0.1";
        const QString offers = "Avisar quando uma reunião começar";
        QCOMPARE(delegate->menu()->visibleItems(),
                 (QStringList{"Mostrar ou esconder o painel", offers, "-", site, "-", "Fechar o Nuvra IA"}));
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"k"})")});
        QVERIFY(await(delegate->session().signIn("a", "b")));
        QCOMPARE(delegate->menu()->visibleItems(),
                 (QStringList{"Mostrar ou esconder o painel", offers, "-", site, "Sair da conta", "-",
                              "Fechar o Nuvra IA"}));
        QVERIFY(await(delegate->recorder().start("x")));
        QCOMPARE(delegate->menu()->visibleItems(),
                 (QStringList{"Mostrar ou esconder o painel", "Encerrar e gerar ata", offers, "-", site,
                              "Sair da conta", "-", "Fechar o Nuvra IA"}));
        QCOMPARE(delegate->menu()->toggleAction()->shortcut(), QKeySequence("Ctrl+Shift+H"));
        QCOMPARE(delegate->menu()->quitAction()->shortcut(), QKeySequence("Ctrl+Q"));
        QVERIFY(delegate->menu()->offersAction()->isCheckable());
        QVERIFY(delegate->menu()->offersAction()->isChecked());
        QVERIFY(await(delegate->recorder().finish()));
        QCOMPARE(delegate->menu()->visibleItems().size(), 7);
    }

    void quit_whileRecordingRunsTheStopSequenceFirst()
    {
        auto delegate = makeDelegate();
        QVERIFY(await(delegate->recorder().start("x")));
        bool terminated = false;
        std::size_t stopsAtTermination = 0;
        bool runningAtTermination = true;
        delegate->setTerminate([&] {
            terminated = true;
            stopsAtTermination = m_service.requests("POST", "/api/meetings/m1/stop").size();
            runningAtTermination = delegate->recorder().running();
        });
        delegate->menu()->quitAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(terminated, 10000);
        QCOMPARE(stopsAtTermination, std::size_t(1));
        QVERIFY(!runningAtTermination);
    }

    void quit_whileIdleEndsAtOnce()
    {
        auto delegate = makeDelegate();
        bool terminated = false;
        delegate->setTerminate([&] { terminated = true; });
        QVERIFY(await(delegate->quit()));
        QVERIFY(terminated);
        QCOMPARE(m_service.requestCount(), 0);
    }

    void panel_frameIsSavedAndRestored()
    {
        QRect frame;
        {
            auto delegate = makeDelegate();
            FloatingPanel *panel = delegate->panel();
            QCOMPARE(panel->size(), QSize(400, 540));
            QCOMPARE(panel->minimumSize(), QSize(340, 300));
            panel->setGeometry(120, 140, 420, 560);
            frame = panel->geometry();
        }
        auto delegate = makeDelegate();
        QCOMPARE(delegate->panel()->geometry(), frame);
    }

    void hideButton_hidesWithATrayAndMinimisesWithout()
    {
        auto withTray = makeDelegate(true);
        QVERIFY(withTray->panel()->isVisible());
        QTest::mouseClick(withTray->panelView()->topBar()->hideButton(), Qt::LeftButton);
        QVERIFY(!withTray->panel()->isVisible());
        withTray->togglePanel();
        QVERIFY(withTray->panel()->isVisible());
        withTray.reset();

        auto withoutTray = makeDelegate(false);
        QTest::mouseClick(withoutTray->panelView()->topBar()->hideButton(), Qt::LeftButton);
        QVERIFY(withoutTray->panel()->isVisible());
        QVERIFY(withoutTray->panel()->windowState() & Qt::WindowMinimized);
        withoutTray->togglePanel(); // a minimised panel comes back
        QVERIFY(!(withoutTray->panel()->windowState() & Qt::WindowMinimized));
    }

    void singleInstance_aSecondLaunchAsksTheFirstToShowItsPanel()
    {
        const QString name = QString("nuvra-test-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(name);
        QVERIFY(!first.notifyRunningInstance());
        QVERIFY(first.listen());
        int activations = 0;
        connect(&first, &SingleInstance::activationRequested, this, [&] { ++activations; });

        // The second instance waits for the first to answer: it runs on a thread of its own meanwhile.
        bool answered = false;
        std::thread second([&] { answered = SingleInstance(name).notifyRunningInstance(); });
        QTRY_COMPARE(activations, 1);
        second.join();
        QVERIFY(answered);
    }

    void singleInstance_theRealProgramRunsOnce_data()
    {
        QTest::addColumn<bool>("desktopRuntimeFolder");
        QTest::newRow("in the desktop's runtime folder") << true;
        QTest::newRow("in a private folder of the temporary directory") << false;
    }

    void singleInstance_theRealProgramRunsOnce()
    {
        QFETCH(bool, desktopRuntimeFolder);
        QTemporaryDir runtime, temp;
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("NUVRA_SERVICE_URL", m_service.baseUrl().toString());
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("TMPDIR", temp.path());
        if (desktopRuntimeFolder)
            env.insert("XDG_RUNTIME_DIR", runtime.path());
        else
            env.remove("XDG_RUNTIME_DIR");
        const QString folder = desktopRuntimeFolder ? runtime.filePath("nuvra")
                                                    : temp.filePath(QString("nuvra-%1").arg(::getuid()));
        QProcess first, second;
        for (QProcess *p : {&first, &second}) {
            p->setProcessEnvironment(env);
            p->setProgram(QString::fromUtf8(NUVRA_BINARY));
        }
        first.start();
        QVERIFY(first.waitForStarted());
        // The first one is up once it answers; until then a second launch would become the first.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QDir(folder).filePath("instance")), 10000);
        // Nobody else may enter the folder, so nobody else can take the socket's name first.
        QCOMPARE(QFileInfo(folder).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        second.start();
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }
};

QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
