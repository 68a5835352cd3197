#include "ModelHub.h"
#include "WhisperTestModel.h"
#include "app/AppDelegate.h"
#include "app/AppFolders.h"
#include "app/FloatingPanel.h"
#include "app/QtTranslations.h"
#include "app/SingleInstance.h"
#include "app/TrayMenu.h"
#include "app/TrayWatcher.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "tests/recording/RecorderFakes.h"
#include "ui/FormatElapsed.h"
#include "ui/LinesView.h"
#include "ui/LoginPane.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/PanelView.h"
#include "ui/PopupPlacement.h"
#include "ui/TopBar.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include <httplib.h>

#include <thread>

#include <unistd.h>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {
// The name under which the store keeps the sign-in key. init removes it, so a test starts signed
// out unless it saves a key under this name before it calls makeDelegate.
const QString session = "session";

QStringList visibleItems(const QMenu *menu)
{
    QStringList items;
    for (const QAction *action : menu->actions())
        if (action->isVisible())
            items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return items;
}

// A menu's items as a screen reader reads them: each name after "[x] " when checked or "[ ] " when it can be;
// separators left out.
QStringList readAloud(QMenu *menu)
{
    QStringList items;
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(menu);
    for (int i = 0; read && i < read->childCount(); ++i) {
        const QAccessibleInterface *item = read->child(i);
        const QAccessible::State state = item->state();
        if (item->role() == QAccessible::Separator)
            continue;
        items << (state.checked ? "[x] " : state.checkable ? "[ ] " : "") + item->text(QAccessible::Name);
    }
    return items;
}

// The line a menu shows under the item named after.
QString itemAfter(const QStringList &items, const QString &after)
{
    const qsizetype at = items.indexOf(after);
    return at >= 0 && at + 1 < items.size() ? items.at(at + 1) : QString();
}

const QString onDeviceItem = "Transcrição no próprio computador";

// As with HF_HUB_OFFLINE=1: what is on disk, and no request.
HubAccess offlineHub()
{
    HubAccess hub;
    hub.offline = true;
    return hub;
}
const std::string meetingReply = R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})";
} // namespace

class TestAppShell : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_config;
    QTemporaryDir m_temp;
    std::shared_ptr<FakeSourceState> m_mic, m_sys;
    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_models;
    std::unique_ptr<OnDeviceSpeech> m_onDevice;

    // No model on this computer; without a hub to fetch from, turning it on finds none.
    std::unique_ptr<OnDeviceSpeech> makeOnDevice(const HubAccess &hub = offlineHub())
    {
        SpeechModelPlaces places;
        places.userHubCache = m_models->filePath("hub-cache");
        places.dataFolder = m_models->filePath("data");
        return std::make_unique<OnDeviceSpeech>(m_network, places, hub);
    }

    std::unique_ptr<AppDelegate> makeDelegate(bool tray = false, bool show = true)
    {
        auto recorder = std::make_unique<MeetingRecorder>(
            *m_client, std::make_unique<FakeMicrophone>(m_mic), std::make_unique<FakeSystemAudio>(m_sys),
            MeetingRecorder::RecognizerFactory(), m_temp.path());
        auto delegate =
            std::make_unique<AppDelegate>(*m_client, std::make_unique<MacSession>(*m_client, *m_store),
                                          std::move(recorder), *m_onDevice, m_service.baseUrl(), tray);
        delegate->makePanel(show);
        return delegate;
    }

private slots:
    // Runs once, before the first test. The keyring requirement stands ahead of everything else
    // because init and several tests write to and delete from the store.
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // Set before QSettings is first used, so that settings and the autostart entry land in the
        // temporary folder and not in the configuration of the user who runs the tests.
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
        m_service.script(
            "GET", "/api/meetings/m1/transcript",
            {ScriptedReply::json(200, R"({"status":"s","segments":[{"start":1,"end":2,"text":"oi"}]})")});
        m_store->remove(session);
        QSettings().clear();
        m_mic = std::make_shared<FakeSourceState>();
        m_sys = std::make_shared<FakeSourceState>();
        Clock::setSpeedUp(10);
        m_models = std::make_unique<QTemporaryDir>();
        m_onDevice = makeOnDevice();
    }

    void cleanup()
    {
        m_onDevice.reset();
        m_models.reset();
    }

    // In binary 0.57 * 100 comes out just under 57, so cutting off the decimals would give "56%".
    // The rows at 0.994 and 0.999 fix the rounding: 99.4 goes to 99 and 99.9 to 100, so "100%" can
    // appear slightly below full.
    void percentText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << 0.92 << "92%";
        QTest::newRow("a whole percent that binary cannot hold") << 0.57 << "57%";
        QTest::newRow("rounded down") << 0.994 << "99%";
        QTest::newRow("rounded up") << 0.999 << "100%";
        QTest::newRow("minimum") << 0.35 << "35%";
        QTest::newRow("full") << 1.0 << "100%";
    }

    void percentText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(OpacitySetting::percentText(value), text);
    }

    // Follows one change from the slider to the label, to QSettings and to a setting read afresh,
    // then checks the ways to close the popover.
    void opacity_sliderChangesTheBackgroundAndIsStoredAtOnce()
    {
        auto delegate = makeDelegate();
        TopBar *bar = delegate->panelView()->topBar();
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        // The bar's popup pointer starts as null, so it is tested before use.
        QVERIFY(bar->opacityPopup() && bar->opacityPopup()->isVisible());
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("92%"));
        bar->opacityPopup()->slider()->setValue(bar->opacityPopup()->slider()->minimum());
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("35%"));
        QCOMPARE(QSettings().value("nuvra.opacity").toDouble(), 0.35);
        // A new OpacitySetting is not the delegate's own, so it can know 0.35 only from what was
        // stored. That shows the value was written at once and not at exit.
        QCOMPARE(OpacitySetting().value(), 0.35);
        // The button closes its own popover: the click that closes it does not open it again.
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        QTRY_VERIFY(!bar->opacityPopup()->isVisible());
        // A popover that opened again would do so shortly after it closed. The pause runs the
        // event loop long enough for that, and the second check would then catch it.
        QTest::qWait(50);
        QVERIFY(!bar->opacityPopup()->isVisible());
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        QVERIFY(bar->opacityPopup()->isVisible());
        QTest::keyClick(bar->opacityPopup(), Qt::Key_Escape);
        QVERIFY(!bar->opacityPopup()->isVisible());
    }

    // Whole percents by keyboard, and a percentage for screen readers (not thousandths).
    void opacity_sliderStepsByWholePercentsAndReadsAsAPercentage()
    {
        auto delegate = makeDelegate();
        TopBar *bar = delegate->panelView()->topBar();
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        QSlider *slider = bar->opacityPopup()->slider();
        // The later key presses reach the slider in real use only if opening the popover gives it
        // the focus, so that is checked before any key is sent.
        QVERIFY(slider->hasFocus());
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(slider);
        QVERIFY(accessible && accessible->valueInterface());
        QCOMPARE(accessible->valueInterface()->currentValue().toInt(), 92);
        QCOMPARE(accessible->text(QAccessible::Value), QString("92%"));
        // The steps add up from the default: 92 less one arrow is 91, less one page of 10 is 81,
        // and less 24 more arrows is 57.
        QTest::keyClick(slider, Qt::Key_Left);
        QCOMPARE(delegate->opacity().value(), 0.91);
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("91%"));
        QCOMPARE(accessible->text(QAccessible::Value), QString("91%"));
        QTest::keyClick(slider, Qt::Key_PageDown);
        QCOMPARE(delegate->opacity().value(), 0.81);
        for (int i = 0; i < 24; ++i)
            QTest::keyClick(slider, Qt::Key_Left);
        // Ends on 57 on purpose: it is the percentage that would show as 56 if the fraction were
        // cut off instead of rounded.
        QCOMPARE(delegate->opacity().value(), 0.57);
        QCOMPARE(bar->opacityPopup()->percent()->text(), QString("57%"));
        QTest::keyClick(bar->opacityPopup(), Qt::Key_Escape);
    }

    // The popover and the menu hang inside the panel's width (the menu button sits near its right edge).
    void popups_stayInsideThePanelAndTheScreen()
    {
        // Needs the panel shown, because both popups are placed by global coordinates taken from
        // it and from its buttons.
        auto delegate = makeDelegate();
        const QRect panel = delegate->panel()->frameGeometry();
        TopBar *bar = delegate->panelView()->topBar();
        QTest::mouseClick(bar->opacityButton(), Qt::LeftButton);
        const QRect popover = bar->opacityPopup()->frameGeometry();
        // Compares widths only. The popover's left edge and width are put on a strip one pixel
        // high at the panel's top, so a popover that reaches below the panel still passes.
        QVERIFY2(
            panel.contains(QRect(popover.left(), panel.top(), popover.width(), 1)),
            qPrintable(QString("%1,%2 %3 wide").arg(popover.left()).arg(popover.top()).arg(popover.width())));
        QTest::keyClick(bar->opacityPopup(), Qt::Key_Escape);
        // Opens the menu the way the mouse does, with no item selected.
        bar->menuButton()->openMenu(false);
        QMenu *menu = bar->menuButton()->popupMenu();
        QTRY_VERIFY(menu->isVisible());
        const QRect shown = menu->frameGeometry();
        QVERIFY2(shown.left() >= panel.left() && shown.right() <= panel.right(),
                 qPrintable(QString("menu %1..%2, panel %3..%4")
                                .arg(shown.left())
                                .arg(shown.right())
                                .arg(panel.left())
                                .arg(panel.right())));
        // Asks only that the menu starts lower than the button's top edge. The exact gap is
        // checked with plain numbers in popupPosition.
        QVERIFY(shown.top() > bar->menuButton()->mapToGlobal(QPoint(0, 0)).y());
        menu->close();
    }

    // The expected points follow from three rules: centred under the anchor with a gap of 4, kept
    // 6 inside the panel's sides, and kept on the screen. In the first row the anchor's centre is
    // 990 + 10 = 1000, so a width of 100 starts at 950, and y is 70 + 20 + 4 = 94.
    void popupPosition_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("expected");
        // A panel at x 800..1199, y 60..599, on a screen of 1280 × 800.
        QTest::newRow("centred under a button in the middle")
            << QRect(990, 70, 20, 20) << QSize(100, 50) << QPoint(950, 94);
        // Centred, the popup would start at 1160 - 110 = 1050 and end at 1269, outside the panel.
        // Starting at 974 it covers 974 to 1193 and leaves 6 pixels up to the panel's last column,
        // 1199.
        QTest::newRow("kept inside the panel's right edge")
            << QRect(1150, 70, 20, 20) << QSize(220, 120) << QPoint(1194 - 220, 94);
        // Centred, it would start at 815 - 110 = 705, so it is moved right to 800 + 6.
        QTest::newRow("kept inside the panel's left edge")
            << QRect(805, 70, 20, 20) << QSize(220, 120) << QPoint(806, 94);
        // No position keeps 500 pixels inside a panel of 400. The result is 1280 - 500 = 780,
        // flush with the screen's right edge and without the margin of 6.
        QTest::newRow("wider than the panel: the screen wins")
            << QRect(1150, 70, 20, 20) << QSize(500, 120) << QPoint(780, 94);
        // Below the button the popup would cover y 584 to 883, past the screen's last row, 799.
        // Above it the same gap of 4 applies: 560 - 4 - 300 = 256.
        QTest::newRow("above when the screen ends below")
            << QRect(1000, 560, 20, 20) << QSize(100, 300) << QPoint(960, 256);
    }

    void popupPosition()
    {
        QFETCH(QRect, anchor);
        QFETCH(QSize, size);
        QFETCH(QPoint, expected);
        QCOMPARE(nuvra::popupPosition(anchor, size, QRect(800, 60, 400, 540), QRect(0, 0, 1280, 800)),
                 expected);
    }

    // Blanks at both ends go, including Unicode ones such as the no-break space and the em space,
    // while a line break stays. QString::trimmed would take the line break as well, so it cannot
    // replace trimBlanks without failing that row.
    void trimBlanks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("spaces and tabs") << " \t ana@exemplo.com \t"
                                         << "ana@exemplo.com";
        QTest::newRow("no-break space")
            << QString::fromUtf8("\u00a0Ana@Exemplo.com\u2003") << "Ana@Exemplo.com";
        QTest::newRow("inner spaces kept") << " ana silva@x "
                                           << "ana silva@x";
        QTest::newRow("line break kept") << "ana@x\n"
                                         << "ana@x\n";
        QTest::newRow("spaces only") << "   "
                                     << "";
    }

    void trimBlanks()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QCOMPARE(nuvra::trimBlanks(typed), sent);
    }

    // Walks through a whole sign-in: the button's enabled state as the fields fill, the busy
    // state, the change of pane, the body sent and the key stored.
    void login_successSwitchesToTheMainPane()
    {
        // The 300 ms hold the reply back, so that the busy text and the disabled button can be
        // checked after the click and before the answer arrives.
        m_service.script("POST", "/api/auth/login",
                         {ScriptedReply{200, R"({"key":"k1"})", "application/json", 300ms}});
        auto delegate = makeDelegate();
        LoginPane *login = delegate->panelView()->loginPane();
        QVERIFY(login && !delegate->panelView()->mainPane());
        QVERIFY(!login->signInButton()->isEnabled());
        QTest::keyClicks(login->emailField(), "  ana@exemplo.com ");
        // An address alone does not enable the button; it needs a password as well.
        QVERIFY(!login->signInButton()->isEnabled());
        QTest::keyClicks(login->passwordField(), " s3nha ");
        QVERIFY(login->signInButton()->isEnabled());

        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QCOMPARE(login->signInButton()->text(), QString("Entrando…"));
        QVERIFY(!login->signInButton()->isEnabled());

        // The panes are exchanged while the event loop runs, so both checks poll. The login pane
        // is gone after them, and the pointer to it is not used again.
        QTRY_VERIFY(delegate->panelView()->mainPane());
        QTRY_VERIFY(!delegate->panelView()->loginPane());
        const auto body = nlohmann::json::parse(m_service.requests("POST", "/api/auth/login").at(0).body);
        // The e-mail goes out without its outer blanks, while the password goes out exactly as
        // typed, since a space can be part of it.
        QCOMPARE(body.at("email").get<std::string>(), std::string("ana@exemplo.com"));
        QCOMPARE(body.at("password").get<std::string>(), std::string(" s3nha "));
        // The key from the reply has to be in the store itself, because the next start signs in
        // from there.
        QCOMPARE(m_store->read(session), std::optional<QString>("k1"));
    }

    // A refused sign-in shows the error text of the reply unchanged, gives the button its normal
    // text back and keeps what was typed, so the user can correct it.
    void login_failureShowsTheServiceTextAndKeepsTheFields()
    {
        m_service.script("POST", "/api/auth/login",
                         {ScriptedReply::json(401, R"({"error":"E-mail ou senha incorretos."})")});
        auto delegate = makeDelegate();
        LoginPane *login = delegate->panelView()->loginPane();
        login->emailField()->setText("ana@exemplo.com");
        login->passwordField()->setText("errada");
        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QTRY_VERIFY(!login->busy());
        // isVisible is true only if each parent is visible too, so this needs the panel shown,
        // which is the default of makeDelegate.
        QVERIFY(login->errorLabel()->isVisible());
        QCOMPARE(login->errorLabel()->text(), QString("E-mail ou senha incorretos."));
        QCOMPARE(login->passwordField()->text(), QString("errada"));
        QCOMPARE(login->signInButton()->text(), QString("Entrar"));
        QVERIFY(!delegate->session().loggedIn());
    }

    // Return in the password field sends the form even while the button is disabled. The three
    // spaces are trimmed to an empty e-mail, and the empty password goes along as it is.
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
        // The scripted reply has no error field, so the pane falls back on a text made from the
        // status code.
        QTRY_COMPARE(login->errorLabel()->text(), QString("Erro 401. Tente de novo."));
    }

    // The tray menu and the panel's "Mais opções" are one menu: the same items, texts, order, visibility and
    // keys.
    void menus_itemsFollowTheState_data()
    {
        QTest::addColumn<bool>("fromPanel");
        QTest::newRow("tray menu") << false;
        QTest::newRow("panel's menu button") << true;
    }

    void menus_itemsFollowTheState()
    {
        QFETCH(bool, fromPanel);
        auto delegate = makeDelegate();
        MenuButton *button = delegate->panelView()->topBar()->menuButton();
        QCOMPARE(button->accessibleName(), QString("Mais opções"));
        QVERIFY(button->isVisible() && button->isEnabled());
        QCOMPARE(button->source(), delegate->menu());
        const auto items = [&] {
            if (!fromPanel)
                return delegate->menu()->visibleItems();
            button->openMenu(false);
            const QStringList shown = visibleItems(button->popupMenu());
            button->popupMenu()->close();
            return shown;
        };
        const QString site = "Abrir 127.0.0.1";
        // The switches and the model's choice in one group of settings, just before the closing item.
        const QStringList end{"-",
                              "Avisar quando uma reunião começar",
                              onDeviceItem,
                              "Modelo de fala",
                              "Abrir ao entrar no computador",
                              "-",
                              "Fechar o Nuvra IA"};
        QCOMPARE(items(), QStringList({"Mostrar ou esconder o painel", "-", site}) + end);
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"k"})")});
        QVERIFY(await(delegate->session().signIn("a", "b")));
        QCOMPARE(items(), QStringList({"Mostrar ou esconder o painel", "-", site, "Sair da conta"}) + end);
        QVERIFY(await(delegate->recorder().start("x")));
        QCOMPARE(items(), QStringList({"Mostrar ou esconder o painel", "Encerrar e gerar ata", "-", site,
                                       "Sair da conta"}) +
                              end);
        QCOMPARE(delegate->menu()->toggleAction()->shortcut(), QKeySequence("Ctrl+Shift+H"));
        QCOMPARE(delegate->menu()->quitAction()->shortcut(), QKeySequence("Ctrl+Q"));
        QVERIFY(delegate->menu()->offersAction()->isCheckable());
        QVERIFY(delegate->menu()->offersAction()->isChecked());
        QVERIFY(await(delegate->recorder().finish()));
        QCOMPARE(items().size(), 11);
    }

    // The switch and the model's choice, as a screen reader reads them, are kept for the next start; the
    // models exclude each other.
    void onDeviceMenu_switchAndModelAreKeptForTheNextStart()
    {
        QStringList models;
        for (const SpeechModelChoice &choice : speechModelChoices())
            models << "[ ] " + choice.title;
        const auto choosing = [&](qsizetype chosen) {
            QStringList items = models;
            items[chosen].replace(0, 4, "[x] ");
            return items;
        };
        const qsizetype byDefault = std::distance(speechModelChoices().data(), &defaultSpeechModel());
        {
            auto delegate = makeDelegate();
            TrayMenu *menu = delegate->menu();
            QVERIFY(readAloud(menu).contains("[ ] " + onDeviceItem));
            QCOMPARE(readAloud(menu->speechModelMenu()), choosing(byDefault));
            menu->speechModelMenu()->actions().at(0)->trigger();
            QCOMPARE(readAloud(menu->speechModelMenu()), choosing(0));
            QCOMPARE(m_onDevice->model().key, speechModelChoices().at(0).key);
            menu->speechModelMenu()->actions().at(2)->trigger();
            QCOMPARE(readAloud(menu->speechModelMenu()), choosing(2));
            menu->onDeviceAction()->trigger();
            QVERIFY(m_onDevice->enabled());
            QVERIFY(readAloud(menu).contains("[x] " + onDeviceItem));
        }
        m_onDevice = makeOnDevice();
        auto delegate = makeDelegate();
        QVERIFY(m_onDevice->enabled());
        QVERIFY(readAloud(delegate->menu()).contains("[x] " + onDeviceItem));
        QCOMPARE(readAloud(delegate->menu()->speechModelMenu()), choosing(2));
        // Turned off elsewhere, the menu follows.
        m_onDevice->setEnabled(false);
        QVERIFY(readAloud(delegate->menu()).contains("[ ] " + onDeviceItem));
        QCOMPARE(makeOnDevice()->enabled(), false);
    }

    // Under the switch, while it is on, a line that cannot be chosen tells how far it got, or why no model
    // can be had.
    void onDeviceMenu_statusLineTellsWhyNoModelCanBeHad()
    {
        auto delegate = makeDelegate();
        TrayMenu *menu = delegate->menu();
        QCOMPARE(itemAfter(menu->visibleItems(), onDeviceItem), QString("Modelo de fala"));
        menu->onDeviceAction()->trigger();
        QCOMPARE(itemAfter(menu->visibleItems(), onDeviceItem), QString("Baixando o modelo de fala…"));
        QTRY_COMPARE(itemAfter(menu->visibleItems(), onDeviceItem),
                     QString("O modelo não está neste computador e o modo offline está ligado."));
        QVERIFY(!menu->onDeviceStatusAction()->isEnabled());
        menu->onDeviceAction()->trigger();
        QCOMPARE(itemAfter(menu->visibleItems(), onDeviceItem), QString("Modelo de fala"));
    }

    // A model on its way from the hub: its progress in the tray's tooltip (also under a recording's time), in
    // the menu and on the panel, until the model is ready.
    void onDeviceDownload_progressShowsInTheTrayTheMenuAndThePanel()
    {
        NUVRA_REQUIRE_MODEL(tiny, "openai/whisper-tiny");
        QTemporaryDir hubRoot;
        QVERIFY(QDir().mkpath(hubRoot.filePath("openai")));
        QVERIFY(QFile::link(QString::fromStdString(tiny.string()), hubRoot.filePath("openai/whisper-tiny")));
        dev::ModelHub hub(hubRoot.path().toStdString());
        httplib::Server server;
        hub.mount(server);
        const int port = server.bind_to_any_port("127.0.0.1");
        QVERIFY(port > 0);
        std::thread serving([&server] { server.listen_after_bind(); });
        const auto stopServing = qScopeGuard([&] {
            hub.stop();
            server.stop();
            serving.join();
        });
        QTRY_VERIFY(server.is_running());
        // The weights stop half-way until released: the download stays under way.
        const qint64 weights =
            QFileInfo(QString::fromStdString((tiny / "model.safetensors").string())).size();
        hub.breakOnce("model.safetensors", std::size_t(weights / 2), true);
        HubAccess access;
        access.endpoint = QUrl(QString("http://127.0.0.1:%1").arg(port));
        m_onDevice = makeOnDevice(access);
        m_onDevice->setModel("tiny");
        QVERIFY(m_store->save("k", session));
        auto delegate = makeDelegate(true);
        QTRY_VERIFY(delegate->panelView()->mainPane());
        QSystemTrayIcon *tray = delegate->trayIcon();
        QLabel *hint = delegate->panelView()->mainPane()->onDeviceHint();
        QVERIFY(hint && hint->isVisible());

        delegate->menu()->onDeviceAction()->trigger();
        QTRY_VERIFY(hub.isHolding());
        QTRY_VERIFY(m_onDevice->progressPercent());
        const QString progress = m_onDevice->statusText();
        QVERIFY2(QRegularExpression("^Baixando o modelo de fala… \\d+ %$").match(progress).hasMatch(),
                 qPrintable(progress));
        QTRY_COMPARE(tray->toolTip(), "Nuvra IA\n" + m_onDevice->statusText());
        QCOMPARE(itemAfter(delegate->menu()->visibleItems(), onDeviceItem), m_onDevice->statusText());
        QCOMPARE(hint->text(),
                 m_onDevice->statusText() + ". Até terminar, as gravações enviam o áudio para a Nuvra IA.");
        QVERIFY(await(delegate->recorder().start("x")));
        QTRY_VERIFY(delegate->recorder().elapsed() >= 1);
        QTRY_COMPARE(tray->toolTip(), "Nuvra IA — gravando " + formatElapsed(delegate->recorder().elapsed()) +
                                          "\n" + m_onDevice->statusText());
        QVERIFY(await(delegate->recorder().finish()));

        hub.release();
        QTRY_COMPARE_WITH_TIMEOUT(m_onDevice->state(), OnDeviceSpeech::State::ready, 60000);
        QCOMPARE(tray->toolTip(), QString("Nuvra IA"));
        QCOMPARE(itemAfter(delegate->menu()->visibleItems(), onDeviceItem), m_onDevice->statusText());
        QCOMPARE(hint->text(),
                 QString("A próxima gravação será transcrita neste computador: o áudio não sai dele."));
    }

    // "Fechar o Nuvra IA" chosen in the panel's menu: the recording ends the normal way before the program
    // does.
    void quit_whileRecordingRunsTheStopSequenceFirst()
    {
        // The order is what matters here: the stop request first, the end of the program after it.
        auto delegate = makeDelegate();
        QVERIFY(await(delegate->recorder().start("x")));
        // The menu is read without being opened, so its actions have to be there from the moment
        // the source is set.
        QMenu *menu = delegate->panelView()->topBar()->menuButton()->popupMenu();
        QAction *quit = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == "Fechar o Nuvra IA")
                quit = action;
        QVERIFY(quit);
        bool terminated = false;
        // Both start with values that fail the checks below, so the test cannot pass unless the
        // callback has run and filled them in.
        std::size_t stopsAtTermination = 0;
        bool runningAtTermination = true;
        // Replaces the real end of the program, which would end the test run too. The counts are
        // taken inside the callback, since reading them afterwards would not show that the stop
        // came first.
        delegate->setTerminate([&] {
            terminated = true;
            stopsAtTermination = m_service.requests("POST", "/api/meetings/m1/stop").size();
            runningAtTermination = delegate->recorder().running();
        });
        quit->trigger();
        // Triggering the action only starts the stop sequence, which goes on in the event loop. It
        // gets 10 seconds instead of Qt Test's usual 5.
        QTRY_VERIFY_WITH_TIMEOUT(terminated, 10000);
        QCOMPARE(stopsAtTermination, std::size_t(1));
        QVERIFY(!runningAtTermination);
    }

    // The keys of the menu, pressed on the shown panel wherever its focus is: each runs its one action (two
    // actions for one key in a window run neither).
    void shortcuts_workOnTheShownPanel_data()
    {
        // "pane" leaves the focus where the program itself puts it, which is the e-mail field when
        // signed out and the name field when signed in.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("e-mail field") << "pane" << false;
        QTest::newRow("meeting name field") << "pane" << true;
        QTest::newRow("transparency button") << "opacity" << true;
        QTest::newRow("menu button") << "menu" << true;
    }

    void shortcuts_workOnTheShownPanel()
    {
        QFETCH(QString, focus);
        QFETCH(bool, signedIn);
        // Qt only logs a warning when two actions claim one key and then runs neither of them.
        // This turns the warning into a failure that names the cause.
        QTest::failOnWarning(QRegularExpression("Ambiguous shortcut"));
        // The key is saved before the delegate is made, because it is looked up at the start.
        if (signedIn)
            QVERIFY(m_store->save("k", session));
        // With a tray, the toggle hides the panel. Without one it would minimise it, and since Qt
        // counts a minimised window as visible, the check after Ctrl+Shift+H would fail.
        auto delegate = makeDelegate(true);
        FloatingPanel *panel = delegate->panel();
        QVERIFY(QTest::qWaitForWindowActive(panel));
        TopBar *bar = delegate->panelView()->topBar();
        if (signedIn)
            QTRY_VERIFY(delegate->panelView()->mainPane());
        if (focus == "opacity")
            bar->opacityButton()->setFocus();
        else if (focus == "menu")
            bar->menuButton()->setFocus();
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused && focused->window() == panel);

        QTest::keyClick(focused, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!panel->isVisible());
        // Window shortcuts work only in an active window, so the panel is brought back and
        // activated before the second key is tried.
        delegate->togglePanel();
        QVERIFY(QTest::qWaitForWindowActive(panel));

        bool terminated = false;
        delegate->setTerminate([&] { terminated = true; });
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(terminated);
    }

    // The keyboard starts where the user types, never on a top-bar button (whose ring would show at start).
    void focus_startsInThePane()
    {
        {
            // The inner block ends this delegate before the next one is made, so the two panels do
            // not compete for activation, and the second start finds the key saved in between.
            auto delegate = makeDelegate();
            QVERIFY(QTest::qWaitForWindowActive(delegate->panel()));
            QTRY_VERIFY(delegate->panelView()->loginPane());
            LoginPane *login = delegate->panelView()->loginPane();
            QCOMPARE(QApplication::focusWidget(), login->emailField());
        }
        {
            QVERIFY(m_store->save("k", session));
            auto delegate = makeDelegate();
            QVERIFY(QTest::qWaitForWindowActive(delegate->panel()));
            QTRY_VERIFY(delegate->panelView()->mainPane());
            MainPane *pane = delegate->panelView()->mainPane();
            // Polls, because the focus can arrive some time after the pane itself exists.
            QTRY_COMPARE(QApplication::focusWidget(), pane->nameField());
            // Recording: the name field goes, the keyboard goes on to the transcript (not to the stop button,
            // which a stray Enter would arm).
            QVERIFY(await(delegate->recorder().start("x")));
            // Checked without polling: once start has been awaited, the focus must already have
            // moved.
            QCOMPARE(QApplication::focusWidget(), pane->recordingLines());
            // Signing out brings the sign-in pane, and the keyboard to its e-mail field.
            QVERIFY(await(delegate->recorder().finish()));
            QVERIFY(await(delegate->session().signOut()));
            QTRY_VERIFY(delegate->panelView()->loginPane());
            QCOMPARE(QApplication::focusWidget(), delegate->panelView()->loginPane()->emailField());
        }
    }

    // Tab follows the eye along the top bar, and reaches the stop button before the lines above it.
    void focus_tabOrderFollowsTheLayout()
    {
        QVERIFY(m_store->save("k", session));
        // Made with a tray so that the hide button is shown and takes part in the order.
        auto delegate = makeDelegate(true);
        QVERIFY(QTest::qWaitForWindowActive(delegate->panel()));
        QTRY_VERIFY(delegate->panelView()->mainPane());
        MainPane *pane = delegate->panelView()->mainPane();
        TopBar *bar = delegate->panelView()->topBar();
        // Presses Tab the given number of times and returns each widget that had the focus, the
        // first included, so 4 steps give 5 entries. Each press goes to the current focus widget,
        // as it would from a real keyboard.
        const auto chain = [](QWidget *from, int steps) {
            from->setFocus(Qt::TabFocusReason);
            QList<QWidget *> seen{QApplication::focusWidget()};
            for (int i = 0; i < steps; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                seen << QApplication::focusWidget();
            }
            return seen;
        };
        QCOMPARE(chain(bar->opacityButton(), 4),
                 (QList<QWidget *>{bar->opacityButton(), bar->menuButton(), bar->minimizeButton(),
                                   bar->hideButton(), pane->tabBar()}));
        // Recording puts other controls behind the tab bar, so the second part of the order is
        // checked in that state.
        QVERIFY(await(delegate->recorder().start("x")));
        QCOMPARE(chain(pane->tabBar(), 2),
                 (QList<QWidget *>{pane->tabBar(), pane->recordingStopButton(), pane->recordingLines()}));
        QVERIFY(await(delegate->recorder().finish()));
    }

    // At the panel's smallest, with the finished banner and an error above it, the idle face cuts none of its
    // texts: what does not fit scrolls into view.
    void idleFace_atTheSmallestSizeCutsNoText()
    {
        QVERIFY(m_store->save("k", session));
        auto delegate = makeDelegate();
        QTRY_VERIFY(delegate->panelView()->mainPane());
        MainPane *pane = delegate->panelView()->mainPane();
        // The banner shows once a recording has finished, so one is started and ended here. The
        // long name makes its text wrap.
        QVERIFY(
            await(delegate->recorder().start("Reunião com um nome longo o bastante para quebrar a linha")));
        QVERIFY(await(delegate->recorder().finish()));
        QVERIFY(pane->bannerLabel()->isVisible());
        // The same 340 × 300 that panel_frameIsSavedAndRestored checks as the minimum size.
        delegate->panel()->resize(340, 300);
        // A resize leaves layout requests in the queue for nested widgets. They are delivered now,
        // as otherwise the heights below could be those from before the resize.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        // If the window had not taken this size, the checks below would pass without testing the
        // tight case.
        QCOMPARE(delegate->panel()->size(), QSize(340, 300));
        QList<QLabel *> labels = pane->hints()->findChildren<QLabel *>();
        labels << pane->bannerLabel();
        for (QLabel *label : labels) {
            // Only wrapped text has a height that depends on its width, and an empty label has
            // nothing to cut.
            if (label->text().isEmpty() || !label->wordWrap())
                continue;
            // A label lower than the height its text needs at its present width would lose lines.
            // The message gives both heights, because the failing text depends on the font.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QString("%1: %2 px high, needs %3")
                                    .arg(label->text())
                                    .arg(label->height())
                                    .arg(label->heightForWidth(label->width()))));
        }
        for (QWidget *control : std::initializer_list<QWidget *>{pane->nameField(), pane->recordButton(),
                                                                 pane->meetingsLink(), pane->signOutLink()})
            QVERIFY2(control->height() >= control->minimumSizeHint().height(),
                     control->metaObject()->className());
    }

    // "Mais opções" without a mouse: Space, Enter and Down open it with its first item chosen, as does the
    // action a screen reader uses; while open, the menu is the button's child, read item by item.
    void menuButton_opensByKeyboardAndForScreenReaders_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Down") << int(Qt::Key_Down);
        // 0 is not a key here: it selects the branch that opens the menu through the accessibility
        // interface.
        QTest::newRow("ShowMenu action") << 0;
    }

    void menuButton_opensByKeyboardAndForScreenReaders()
    {
        QFETCH(int, key);
        auto delegate = makeDelegate();
        QVERIFY(QTest::qWaitForWindowActive(delegate->panel()));
        TopBar *bar = delegate->panelView()->topBar();
        MenuButton *button = bar->menuButton();
        QMenu *menu = button->popupMenu();
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible && accessible->actionInterface());
        QVERIFY(accessible->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::showMenuAction()));
        // A closed menu is not reported as a child. The count goes from 0 to 1 when it opens, so a
        // screen reader does not meet a menu that is not on screen.
        QCOMPARE(accessible->childCount(), 0);
        if (key) {
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key(key));
        } else {
            accessible->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        }
        QTRY_VERIFY(menu->isVisible());
        // The popover is made on demand, so a null pointer counts as closed too.
        QVERIFY(!bar->opacityPopup() || !bar->opacityPopup()->isVisible());
        // The active action is the very object from the tray's menu and not a copy, which is why
        // both menus share text, state and shortcut.
        QCOMPARE(menu->activeAction(), delegate->menu()->toggleAction());
        QCOMPARE(accessible->childCount(), 1);
        QAccessibleInterface *read = accessible->child(0);
        QVERIFY(read && read->object() == menu);
        QStringList names;
        // Separators are left out, so that only names a user could choose are collected.
        for (int i = 0; i < read->childCount(); ++i)
            if (read->child(i)->role() != QAccessible::Separator)
                names << read->child(i)->text(QAccessible::Name);
        QVERIFY2(names.contains("Fechar o Nuvra IA") && names.contains("Mostrar ou esconder o painel"),
                 qPrintable(names.join(", ")));
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        // A button that opened a menu can stay pressed in when the menu closes by a key. It has to
        // be up again, ready for the next press.
        QVERIFY(!button->isDown());
    }

    // Qt ends the program only once every window has closed: at the end the panel closes, also where it would
    // otherwise go to the task bar (no tray).
    void quit_letsThePanelClose_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }

    void quit_letsThePanelClose()
    {
        QFETCH(bool, tray);
        auto delegate = makeDelegate(tray);
        // close returns false when the window refuses the close event. Even so the panel is hidden
        // or minimised afterwards, so showNormal brings it back to the state from which the real
        // close is tested.
        QVERIFY(!delegate->panel()->close()); // before the end, closing hides or minimises
        delegate->panel()->showNormal();
        bool closed = false;
        // Closes the panel at the point where the program would end. The result is true only if
        // quit has already told the panel to accept its closing.
        delegate->setTerminate([&] { closed = delegate->panel()->close(); });
        QVERIFY(await(delegate->quit()));
        QVERIFY(closed);
        QVERIFY(!delegate->panel()->isVisible());
    }

    // With no recording there is nothing to stop, so quit reaches the callback without sending a
    // single request to the service.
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
            // The first start shows the default and minimum sizes. The inner block then ends that
            // delegate, so the new frame must be stored by the time it is gone.
            auto delegate = makeDelegate();
            FloatingPanel *panel = delegate->panel();
            QCOMPARE(panel->size(), QSize(400, 540));
            QCOMPARE(panel->minimumSize(), QSize(340, 300));
            panel->setGeometry(120, 140, 420, 560);
            frame = panel->geometry();
        }
        // Compares geometry with geometry, position and size together, so the window manager's
        // borders do not enter into it.
        auto delegate = makeDelegate();
        QCOMPARE(delegate->panel()->geometry(), frame);
    }

    void hideButton_hidesWithATrayAndIsLeftOutWithout()
    {
        auto withTray = makeDelegate(true);
        QToolButton *hide = withTray->panelView()->topBar()->hideButton();
        QVERIFY(withTray->panel()->isVisible());
        QVERIFY(hide->isVisible());
        QCOMPARE(hide->toolTip(), QString("Esconder o painel (continua no ícone da bandeja)"));
        QTest::mouseClick(hide, Qt::LeftButton);
        QVERIFY(!withTray->panel()->isVisible());
        withTray->togglePanel();
        QVERIFY(withTray->panel()->isVisible());
        // Ends the first program before the second is made, so that the two never run side by side
        // in this test.
        withTray.reset();

        auto withoutTray = makeDelegate(false);
        QVERIFY(!withoutTray->panelView()->topBar()->hideButton()->isVisible());
        QVERIFY(withoutTray->panelView()->topBar()->minimizeButton()->isVisible());
        withoutTray->togglePanel(); // with nothing to bring it back, the toggle minimises
        QVERIFY(withoutTray->panel()->isVisible());
        QVERIFY(withoutTray->panel()->windowState() & Qt::WindowMinimized);
        withoutTray->togglePanel(); // a minimised panel comes back
        QVERIFY(!(withoutTray->panel()->windowState() & Qt::WindowMinimized));
    }

    // Closing the panel through the window manager never leaves a recording program out of reach.
    void close_hidesWithATrayAndMinimisesWithout_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }

    // Closing the panel must leave the recording running in both cases; what differs is where the
    // panel goes.
    void close_hidesWithATrayAndMinimisesWithout()
    {
        QFETCH(bool, tray);
        auto delegate = makeDelegate(tray);
        QVERIFY(await(delegate->recorder().start("x")));
        delegate->panel()->close();
        QVERIFY(delegate->recorder().running());
        // A minimised window still counts as visible in Qt, so visibility tells hidden from
        // minimised, and the window state confirms it.
        QCOMPARE(delegate->panel()->isVisible(), !tray);
        QCOMPARE(bool(delegate->panel()->windowState() & Qt::WindowMinimized), !tray);
        QVERIFY(await(delegate->recorder().finish()));
    }

    // A tray that appears later gets the icon and the hide button; one that goes away brings a hidden panel
    // back.
    void tray_appearingAndGoingAwayIsFollowed()
    {
        // Starts without a tray and changes that on the living delegate, so the icon, the hide
        // button and the panel's own flag have to follow without a restart.
        auto delegate = makeDelegate(false);
        TopBar *bar = delegate->panelView()->topBar();
        QVERIFY(!delegate->trayIcon());
        delegate->setTrayAvailable(true);
        QVERIFY(delegate->trayIcon());
        QCOMPARE(delegate->trayIcon()->contextMenu(), delegate->menu());
        QVERIFY(bar->hideButton()->isVisible());
        QVERIFY(delegate->panel()->trayAvailable());
        QTest::mouseClick(bar->hideButton(), Qt::LeftButton);
        QVERIFY(!delegate->panel()->isVisible());
        // The panel is hidden at this point, and the icon that could bring it back goes away with
        // the tray. The panel therefore has to show itself.
        delegate->setTrayAvailable(false);
        QVERIFY(!delegate->trayIcon());
        QVERIFY(delegate->panel()->isVisible());
        QVERIFY(!bar->hideButton()->isVisible());
        delegate->panel()->close();
        QVERIFY(delegate->panel()->isVisible()); // minimised, not hidden
    }

    // The tray tells a recording: a red dot on the icon and the time in the tooltip.
    void trayIcon_showsTheRecording()
    {
        auto delegate = makeDelegate(true);
        QSystemTrayIcon *tray = delegate->trayIcon();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QString("Nuvra IA"));
        // Looks at one pixel in the lower right quarter of the 32 × 32 icon, where the dot is
        // drawn. The bounds accept shades of red, so smoothing or a small change of colour does
        // not fail the test.
        const auto redInCorner = [tray] {
            const QImage icon = tray->icon().pixmap(QSize(32, 32)).toImage();
            const QColor c = icon.pixelColor(24, 24);
            return c.red() > 180 && c.green() < 90 && c.blue() < 90;
        };
        QVERIFY(!redInCorner());
        QVERIFY(await(delegate->recorder().start("x")));
        QVERIFY(redInCorner());
        // Waits for at least one second of recording, so that the tooltip is compared with a time
        // that has moved on from zero.
        QTRY_VERIFY(delegate->recorder().elapsed() >= 1);
        // Each try works out both sides afresh, so the comparison still holds when the elapsed
        // time moves on between two tries.
        QTRY_COMPARE(tray->toolTip(), "Nuvra IA — gravando " + formatElapsed(delegate->recorder().elapsed()));
        QVERIFY(await(delegate->recorder().finish()));
        QCOMPARE(tray->toolTip(), QString("Nuvra IA"));
        QVERIFY(!redInCorner());
    }

    // Without a notifier the watcher has to find out by asking again at intervals, so flipping the
    // variable is enough to be reported. One signal is expected for each change, with the new
    // state as its argument.
    void trayWatcher_reportsChanges()
    {
        bool present = false;
        TrayWatcher watcher([&] { return present; });
        QVERIFY(!watcher.available());
        QSignalSpy changes(&watcher, &TrayWatcher::availableChanged);
        present = true;
        QTRY_COMPARE(changes.size(), 1);
        QCOMPARE(changes.at(0).at(0).toBool(), true);
        present = false;
        QTRY_COMPARE(changes.size(), 2);
        QVERIFY(!watcher.available());
    }

    // Told of changes, the watcher asks only then: nothing wakes the program on a timer.
    void trayWatcher_asksOnlyWhenToldOfAChange()
    {
        bool present = false;
        int asked = 0;
        QAction notifier;
        // The lambda counts the question and then answers it, as the comma operator returns its
        // right side. A QAction serves as notifier because it has a changed() signal that setText
        // sets off.
        TrayWatcher watcher([&] { return ++asked, present; }, &notifier, SIGNAL(changed()));
        QSignalSpy changes(&watcher, &TrayWatcher::availableChanged);
        present = true;
        // Three intervals, shortened by the Clock's speed-up, would give a polling watcher time to
        // ask again. The count stays at 1, the question asked on construction.
        QTest::qWait(int(3 * Clock::timerInterval(TrayWatcher::interval).count()));
        QCOMPARE(asked, 1);
        // The answer is still the old one although present is already true, as nobody has told the
        // watcher of the change.
        QVERIFY(!watcher.available());
        notifier.setText(QStringLiteral("the tray window changed"));
        QTRY_COMPARE(changes.size(), 1);
        QCOMPARE(asked, 2);
        QVERIFY(watcher.available());
    }

    // "Abrir ao entrar no computador" writes the autostart entry and takes it away; started from it, with a
    // tray, the panel stays hidden.
    void autostart_itemWritesAndRemovesTheEntry()
    {
        // Triggers the item twice, once to write the entry and once to remove it, and looks at the
        // file on disk after each.
        auto delegate = makeDelegate();
        QAction *item = delegate->autostartAction();
        QVERIFY(item->isCheckable() && !item->isChecked());
        // Lies under the XDG_CONFIG_HOME set in initTestCase, so the login of the user who runs
        // the tests is not touched.
        const QString entry = m_config.filePath("autostart/br.com.nuvraia.NuvraIA.desktop");
        item->trigger();
        QVERIFY(item->isChecked());
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // The program's path is in quotes, so that a path with spaces stays one argument and
        // --autostart a separate one.
        QVERIFY2(text.contains(QRegularExpression("\nExec=\".*\" --autostart\n")), qPrintable(text));
        // Once the program is gone, the desktop skips the entry.
        QVERIFY2(text.contains("\nTryExec=" + QCoreApplication::applicationFilePath() + "\n"),
                 qPrintable(text));
        QVERIFY(text.startsWith("[Desktop Entry]\nType=Application\n"));
        QProcess validate;
        // Has the entry checked by the desktop's own validator. The tool must be installed, since
        // a process that does not start fails the next line.
        validate.start("desktop-file-validate", {entry});
        QVERIFY(validate.waitForFinished());
        QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        // A second delegate, made while the first still lives, can know the state only from the
        // entry on disk.
        QVERIFY(makeDelegate()->autostartAction()->isChecked()); // read back at the next start
        item->trigger();
        QVERIFY(!item->isChecked());
        QVERIFY(!QFile::exists(entry));

        // The second argument is the start at login: the panel is asked to stay hidden. With a
        // tray it does; without one it is shown all the same, as nothing else could bring it up.
        auto atLoginWithTray = makeDelegate(true, false);
        QVERIFY(!atLoginWithTray->panel()->isVisible());
        atLoginWithTray.reset();
        auto atLoginWithoutTray = makeDelegate(false, false);
        QVERIFY(atLoginWithoutTray->panel()->isVisible());
    }

    // Folders of an earlier version (~/.cache/nuvra/nuvra) come up one level, merged with what is there.
    void appFolders_earlierVersionsFoldersMoveUpOnce()
    {
        QTemporaryDir root;
        const QString folder = root.filePath("nuvra");
        // Makes the parent folders and writes the file. It returns false if the file does not open
        // or is not written in full, so a broken setup fails here and not in the checks of the
        // move.
        const auto write = [](const QString &path, const QByteArray &text) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        // Both levels have a chunks folder, with different meetings in it. Renaming the inner
        // folder over the outer one would lose m2 or fail, so the two have to be merged.
        QVERIFY(write(folder + "/nuvra/chunks/m1/mic-0.m4a", "old chunk"));
        QVERIFY(write(folder + "/nuvra/recordings/m1.json", "{}"));
        QVERIFY(write(folder + "/chunks/m2/mic-0.m4a", "new chunk"));
        QVERIFY(appFolders::moveUpFromEarlierVersion(folder));
        QVERIFY(QFile::exists(folder + "/chunks/m1/mic-0.m4a"));
        QVERIFY(QFile::exists(folder + "/chunks/m2/mic-0.m4a"));
        QVERIFY(QFile::exists(folder + "/recordings/m1.json"));
        QVERIFY(!QFile::exists(folder + "/nuvra"));
        // The move may use this name beside the folder while it works, and nothing may be left
        // under it afterwards.
        QVERIFY(!QFile::exists(folder + ".moving"));
        // Nothing left to move: the next start does nothing.
        QVERIFY(appFolders::moveUpFromEarlierVersion(folder));
        QVERIFY(QFile::exists(folder + "/chunks/m1/mic-0.m4a"));
    }

    // The context menu of every field speaks Portuguese, as the rest of the panel does.
    void qtTexts_fieldsContextMenuInPortuguese()
    {
        // Installs the translator for the whole application and returns null if Qt's files are not
        // there. The test has to take it out again, or later tests would see the translated texts.
        QTranslator *translator = loadQtTranslations(*QCoreApplication::instance());
        QVERIFY2(translator, "Qt's translations (qt6-translations-l10n) are not installed");
        auto delegate = makeDelegate();
        // Qt leaves the standard context menu to its caller, so the unique_ptr deletes it.
        std::unique_ptr<QMenu> menu(delegate->panelView()->loginPane()->emailField()->createStandardContextMenu());
        QStringList texts;
        // An action's text can carry a mnemonic and, after a tab, its shortcut: "&Colar\tCtrl+V"
        // becomes "Colar". Without this the plain words below would not match.
        for (const QAction *action : menu->actions())
            if (!action->isSeparator())
                texts << action->text().remove(u'&').section(u'\t', 0, 0);
        // Done before the check, because a failing QVERIFY2 returns at once and would leave the
        // translator installed.
        QCoreApplication::removeTranslator(translator);
        delete translator;
        QVERIFY2(texts.contains("Desfazer") && texts.contains("Colar") && !texts.contains("Undo"),
                 qPrintable(texts.join(", ")));
    }

    void commandLine_helpAndVersionNeedNoDisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        // NUVRA_VERSION is joined to its neighbours by the compiler, so the build has to define it
        // as a quoted string.
        QTest::newRow("version") << "--version"
                                 << "nuvra " NUVRA_VERSION "\n";
        // Qt's own words in Portuguese too.
        QTest::newRow("help") << "--help"
                              << "Opções:";
    }

    void commandLine_helpAndVersionNeedNoDisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QProcess nuvra;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With no platform or display named, a graphical Qt application cannot start on a desktop
        // platform. Both options therefore have to be answered before the program needs one.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        nuvra.setProcessEnvironment(env);
        nuvra.start(QString::fromUtf8(NUVRA_BINARY), {option});
        QVERIFY(nuvra.waitForFinished(10000));
        QCOMPARE(nuvra.exitCode(), 0);
        const QString out = QString::fromUtf8(nuvra.readAllStandardOutput());
        // The version output must match to the last character, which suits scripts. The help is
        // checked only for words it must have and for the English "Usage:" it must not have, so
        // its layout can change.
        if (option == "--version")
            QCOMPARE(out, expected);
        else
            QVERIFY2(out.contains(expected) && out.contains("--autostart") && out.contains("Uso:") &&
                         !out.contains("Usage:"),
                     qPrintable(out));
    }

    void singleInstance_aSecondLaunchAsksTheFirstToShowItsPanel_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("this version's request") << remote::Request(remote::verbs::show).encode();
        // A launch of an earlier version, while this one runs after an update.
        QTest::newRow("an earlier version's bare word") << QByteArray("show\n");
    }

    // The first instance lives in this process and the second is only a socket, so the test can
    // send raw bytes that today's SingleInstance would not send.
    void singleInstance_aSecondLaunchAsksTheFirstToShowItsPanel()
    {
        QFETCH(QByteArray, request);
        // The process id keeps two test runs at the same time from meeting on one socket name.
        const QString name = QString("nuvra-test-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(name);
        // Same order as at a real start: ask for a running instance first, and listen only when
        // there is none.
        QVERIFY(!first.notifyRunningInstance());
        QVERIFY(first.listen());
        QStringList asked;
        // Takes the request by value, because a coroutine can outlive the caller's argument. asked
        // is held by reference and touched on this thread only.
        first.setHandler([&asked](remote::Request request) -> QCoro::Task<remote::Answer> {
            asked << request.verb;
            co_return remote::Answer::output(remote::ok, {});
        });

        // The second instance waits for the first to answer: it runs on a thread of its own meanwhile.
        QByteArray answer;
        bool closed = false;
        // The socket is made and used within this thread. Each wait ends after 5 seconds, so a
        // first instance that does not answer leaves closed false and does not hang the test.
        std::thread second([&] {
            QLocalSocket socket;
            socket.connectToServer(name);
            if (!socket.waitForConnected(5000))
                return;
            socket.write(request);
            // The first instance closes the connection after its answer, so the disconnect marks
            // the end of the reply and readAll then has all of it.
            closed = socket.waitForDisconnected(5000);
            answer = socket.readAll();
        });
        // Polling runs this thread's event loop, which the first instance needs to accept the
        // connection and call the handler. Joining first would block both sides until the waits
        // run out.
        QTRY_COMPARE(asked, QStringList{"show"});
        // closed and answer are written by the other thread, so they are read only after the join.
        second.join();
        QVERIFY(closed);
        const auto decoded = remote::Answer::decode(answer);
        QVERIFY2(decoded && decoded->code == remote::ok && !decoded->refusal, answer.constData());
    }

    void singleInstance_theRealProgramRunsOnce_data()
    {
        QTest::addColumn<bool>("desktopRuntimeFolder");
        QTest::newRow("in the desktop's runtime folder") << true;
        QTest::newRow("in a private folder of the temporary directory") << false;
    }

    // Starts the real binary twice with one environment. The second has to end by itself with code
    // 0 while the first goes on running.
    void singleInstance_theRealProgramRunsOnce()
    {
        QFETCH(bool, desktopRuntimeFolder);
        QTemporaryDir runtime, temp;
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Both processes get the same folders and the loopback service's address. The offscreen
        // platform lets them run without a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("NUVRA_SERVICE_URL", m_service.baseUrl().toString());
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("TMPDIR", temp.path());
        if (desktopRuntimeFolder)
            env.insert("XDG_RUNTIME_DIR", runtime.path());
        else
            env.remove("XDG_RUNTIME_DIR");
        // Where the socket is expected: in nuvra under the runtime folder, or else in a folder of
        // the temporary directory that carries the user's number. For user 1000 that is
        // nuvra-1000.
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
        // The second launch must not have ended or replaced the first.
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc file
// is included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
