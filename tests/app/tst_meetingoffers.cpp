#include "app/AppDelegate.h"
#include "app/FloatingPanel.h"
#include "app/FreedesktopNotifier.h"
#include "app/TrayMenu.h"
#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseMicrophoneUseWatcher.h"
#include "capture/PulseSystemAudio.h"
#include "common/Clock.h"
#include "recording/MeetingOffers.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "support/LoopbackService.h"
#include "support/PrivateSoundServer.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "ui/MainPane.h"
#include "ui/PanelView.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// The id "m1" ties this reply to the transcript path scripted in init() and to the stop request
// counted at the end of the finishing test.
const std::string meetingReply = R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})";

// A notification service of the freedesktop kind, on a bus connection of its own: what the program asks of it
// crosses the private session bus as it would reach the desktop's.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One Notify call as it arrived, less the icon and the timeout, which no test looks at.
    struct Shown
    {
        uint id;
        QString app;
        QString title;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    FakeNotifications()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications"))
    {
        // Exports the public slots under the interface named in Q_CLASSINFO. The object stays
        // registered for the whole run; whether clients can find it depends on the service name,
        // which serve() and leave() take and give up.
        m_bus.registerObject(FreedesktopNotifier::path, this, QDBusConnection::ExportAllSlots);
    }
    ~FakeNotifications() override { QDBusConnection::disconnectFromBus("fake-notifications"); }

    // init() calls this before each test, so it also has to succeed when the name is still held
    // from the test before.
    bool serve() { return m_bus.registerService(FreedesktopNotifier::service); }
    void leave() { m_bus.unregisterService(FreedesktopNotifier::service); }
    // Plays the user's click. The action is the key from the notification's action list, not the
    // label shown beside it.
    void invoke(uint id, const QString &action)
    {
        m_bus.send(QDBusMessage::createSignal(FreedesktopNotifier::path, FreedesktopNotifier::interface,
                                              "ActionInvoked")
                   << id << action);
    }

    // In order of arrival. A notification that replaces another is appended as a further entry
    // with the same id.
    QList<Shown> shown;
    QList<uint> closed;

public slots:
    uint Notify(const QString &app, uint replaces, const QString &, const QString &title, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        // Zero asks for a new notification, and ids start at 1, so no id can be mistaken for that
        // zero. Notify with replaces 0 returns 1 at first; a later call with replaces 1 returns 1
        // again and leaves m_lastId alone.
        const uint id = replaces ? replaces : ++m_lastId;
        shown << Shown{id, app, title, body, actions, hints};
        return id;
    }
    void CloseNotification(uint id)
    {
        closed << id;
        // Answers as a desktop would, with 3 as the protocol's reason for a close asked for by
        // CloseNotification. The u suffix matters: a plain 3 would travel as a signed integer and
        // give the signal another signature.
        m_bus.send(QDBusMessage::createSignal(FreedesktopNotifier::path, FreedesktopNotifier::interface,
                                              "NotificationClosed")
                   << id << 3u);
    }
    QStringList GetCapabilities() { return {"actions", "body"}; }

private:
    QDBusConnection m_bus;
    uint m_lastId = 0;
};

} // namespace

class TestMeetingOffers : public QObject, public ServiceFixture
{
    Q_OBJECT

    PrivateSoundServer m_sound;
    std::unique_ptr<ScopedPulseServer> m_pointed;
    QTemporaryDir m_config;
    QTemporaryDir m_temp;
    std::unique_ptr<FakeNotifications> m_notifications;
    std::vector<std::unique_ptr<QProcess>> m_calls;
    MicrophoneUseWatcher *m_watcher = nullptr;
    QNetworkAccessManager m_network;
    std::unique_ptr<OnDeviceSpeech> m_onDevice;

    // The program as it runs, on the private sound server, signed in and watching.
    std::unique_ptr<AppDelegate> makeDelegate(bool signIn = true)
    {
        auto recorder = std::make_unique<MeetingRecorder>(
            *m_client, std::make_unique<PulseMicrophoneSource>(), std::make_unique<PulseSystemAudio>(),
            MeetingRecorder::RecognizerFactory(), m_temp.path());
        auto delegate =
            std::make_unique<AppDelegate>(*m_client, std::make_unique<MacSession>(*m_client, *m_store),
                                          std::move(recorder), *m_onDevice, m_service.baseUrl(), false);
        delegate->makePanel();
        auto watcher = std::make_unique<PulseMicrophoneUseWatcher>();
        m_watcher = watcher.get();
        delegate->watchMicrophoneUse(std::move(watcher));
        if (signIn) {
            const auto signedIn = await(delegate->session().signIn("a", "b"));
            if (!signedIn || !signedIn->hasValue())
                return nullptr;
        }
        return delegate;
    }

    // A stand-in for a call program taking the microphone (or another source) under its name.
    QProcess *startCall(const QString &name = "Chamada Teste", const QString &source = "virtmic")
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_sound.clientEnvironment());
        // parec writes the captured audio to its standard output; unread, it would pile up in
        // QProcess's buffer for as long as the call lasts.
        process->setStandardOutputFile(QProcess::nullDevice());
        endWithParent(*process);
        // The client name is what the watcher lists and what the offers quote. start() does not
        // wait for the stream to open, so tests wait for the watcher or for an offer instead of
        // assuming the microphone is in use.
        process->start("parec", {"-d", source, "--raw", "--client-name=" + name});
        m_calls.push_back(std::move(process));
        return m_calls.back().get();
    }

    static void endCall(QProcess *call)
    {
        // Returns once the process is gone. Calling it again for a call that a test already ended
        // does nothing, which cleanup() relies on.
        call->kill();
        call->waitForFinished();
    }

    static QLabel *recordOffer(AppDelegate &delegate)
    {
        // Needs a signed-in delegate: mainPane() can be null when signed out, as
        // recordOffer_notMade() allows for.
        return delegate.panelView()->mainPane()->recordOfferLabel();
    }
    static QLabel *finishOffer(AppDelegate &delegate)
    {
        return delegate.panelView()->mainPane()->finishOfferLabel();
    }

    // Turns program time into the real time a test has to wait under the current speed-up: at 10,
    // a wait of 5 s takes 500 ms. Compute it after setSpeedUp(), not before.
    static int scaledMs(std::chrono::milliseconds d) { return int(Clock::scaled(d).count()); }

    // Long enough for an offer that was going to come to have come.
    static void waitPastThresholds()
    {
        // Adds both delays, so it covers an offer to finish, due after the release wait, as well
        // as an offer to record, due after a lasting use.
        QTest::qWait(scaledMs(MeetingOffers::releaseWait) + scaledMs(MicrophoneUseWatcher::lastingUse) * 2);
    }

    // Records with a call already under way (its use counted), as after accepting the offer; the offer to
    // record that came before is gone, and forgotten.
    bool recordDuringCall(AppDelegate &delegate, QProcess *&call)
    {
        call = startCall();
        // The order counts: the use has to be a lasting one before the recording starts, or its
        // end would not be that of a call under way. Then the closed notifications must catch up
        // with the shown ones, so that no late close lands in the lists after they are cleared.
        if (!QTest::qWaitFor([&] { return m_watcher->lastingUses().contains("Chamada Teste"); }, 10000) ||
            !await(delegate.recorder().start("x")) || !delegate.recorder().running() ||
            !QTest::qWaitFor([&] { return m_notifications->closed.size() == m_notifications->shown.size(); }))
            return false;
        // From here the tests count from zero: one entry in shown is then the offer to finish.
        m_notifications->shown.clear();
        m_notifications->closed.clear();
        return true;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        QVERIFY(m_sound.start(PrivateSoundServer::standardLayout()));
        QVERIFY(m_sound.keepAlive("speakers", 48000, 2));
        QVERIFY(m_sound.keepAlive("micfeed", 48000, 1));
        m_pointed = std::make_unique<ScopedPulseServer>(m_sound.address());
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        QCoreApplication::setOrganizationName("nuvra-test");
        QCoreApplication::setApplicationName("nuvra-test");
        setUpKeyringClient();
        m_notifications = std::make_unique<FakeNotifications>();
        SpeechModelPlaces places;
        places.userHubCache = m_temp.filePath("hub");
        places.dataFolder = m_temp.filePath("models");
        HubAccess offline;
        offline.offline = true;
        m_onDevice = std::make_unique<OnDeviceSpeech>(m_network, places, offline);
    }

    void init()
    {
        // Drops the replies and requests of the test before; the tests that compare the number of
        // requests expect exactly one.
        m_service.reset();
        // Answers whatever is not scripted below, such as the stop request that ends a recording.
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, "null")});
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"k"})")});
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(201, meetingReply)});
        m_service.script(
            "GET", "/api/meetings/m1/transcript",
            {ScriptedReply::json(200, R"({"status":"s","segments":[{"start":1,"end":2,"text":"oi"}]})")});
        // The offers switch is remembered here, so a test that turned it off would silence the
        // next one.
        QSettings().clear();
        // A stored session would let the "signed out" row begin signed in.
        m_store->remove("session");
        // Takes the name back after the test that runs without a notification service.
        QVERIFY(m_notifications->serve());
        m_notifications->shown.clear();
        m_notifications->closed.clear();
        // Set anew each time because one row of recordOffer_notMade() lowers it to 4.
        Clock::setSpeedUp(10);
    }

    void cleanup()
    {
        // Runs after a failed check too, so a call left by one test cannot bring an offer in the
        // next.
        for (auto &call : m_calls)
            endCall(call.get());
        m_calls.clear();
    }

    void recordOffer_showsThePanelAndANotificationWhoseActionRecordsAsTheButtonDoes()
    {
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QTRY_VERIFY(m_watcher->isWatching());
        delegate->panel()->hide(); // as the tray's menu would
        QVERIFY(!delegate->panel()->isVisible());
        MainPane *pane = delegate->panelView()->mainPane();
        // The typed name must become the title of the meeting created from the notification, as
        // the request body shows further down.
        QTest::keyClicks(pane->nameField(), "Daily do time");
        pane->setTab(1); // the offer shows above the tabs, whichever is open

        startCall();
        QTRY_VERIFY_WITH_TIMEOUT(!recordOffer(*delegate)->isHidden(), 10000);
        QVERIFY(recordOffer(*delegate)->isVisible());
        QCOMPARE(recordOffer(*delegate)->text(),
                 "Chamada Teste está usando o microfone. Começou uma reunião?");
        QVERIFY(delegate->panel()->isVisible());
        QTRY_COMPARE(m_notifications->shown.size(), 1);
        const auto shown = m_notifications->shown.first();
        QCOMPARE(shown.app, "Nuvra IA");
        QCOMPARE(shown.title, "Começou uma reunião?");
        QCOMPARE(shown.body, "Chamada Teste está usando o microfone.");
        // A click on the notification's body ("default") brings the panel; the button does what it says.
        QCOMPARE(shown.actions.size(), 4);
        // The list alternates key and label: 0 and 1 are the click on the body, 2 and 3 the
        // button. The tests therefore send the keys at 0 and 2 and compare the label at 3.
        QCOMPARE(shown.actions.at(0), "default");
        QCOMPARE(shown.actions.at(3), "Gravar reunião");
        // The offer itself had shown the panel; hidden again, it can only come back through the
        // action.
        delegate->panel()->hide();
        m_notifications->invoke(shown.id, shown.actions.at(0));
        QTRY_VERIFY(delegate->panel()->isVisible());

        m_notifications->invoke(shown.id, shown.actions.at(2));
        QTRY_VERIFY_WITH_TIMEOUT(delegate->recorder().running(), 10000);
        const auto created = m_service.requests("POST", "/api/meetings");
        QCOMPARE(created.size(), std::size_t(1));
        QCOMPARE(nlohmann::json::parse(created.front().body).at("title").get<std::string>(),
                 std::string("Daily do time"));
        QVERIFY(pane->nameField()->text().isEmpty());
        QVERIFY(recordOffer(*delegate)->isHidden());
        // Compares the whole list, so a second close or one for another id fails as well.
        QTRY_COMPARE(m_notifications->closed, QList<uint>{shown.id});
        QVERIFY(await(delegate->recorder().finish()));
    }

    // The offer raises the panel without taking the keyboard from the window the user is in (the call's
    // push-to-talk, its chat).
    void recordOffer_raisesThePanelWithoutTakingTheFocus()
    {
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QTRY_VERIFY(m_watcher->isWatching());
        QWidget call;
        call.setWindowTitle("Chamada");
        call.resize(300, 200);
        call.show();
        call.activateWindow();
        // The call's window must hold the focus before the offer comes, or the last check would
        // say nothing about who took it.
        QVERIFY(QTest::qWaitForWindowActive(&call));

        startCall();
        QTRY_VERIFY_WITH_TIMEOUT(!recordOffer(*delegate)->isHidden(), 10000);
        QVERIFY(delegate->panel()->isVisible());
        // Activation arrives from the window system with a delay; this leaves time for a stolen
        // focus to show.
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), &call);
    }

    void recordOffer_goesAwayWhenTheUseEnds()
    {
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QProcess *call = startCall();
        QTRY_VERIFY_WITH_TIMEOUT(!recordOffer(*delegate)->isHidden(), 10000);
        QTRY_COMPARE(m_notifications->shown.size(), 1);
        endCall(call);
        QTRY_VERIFY(recordOffer(*delegate)->isHidden());
        QTRY_COMPARE(m_notifications->closed, QList<uint>{m_notifications->shown.first().id});
        QVERIFY(!delegate->recorder().running());
    }

    void recordOffer_notMade_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("a use shorter than the threshold") << "short";
        QTest::newRow("recording the speakers' monitor") << "monitor";
        QTest::newRow("the switch is off") << "switch";
        QTest::newRow("signed out") << "signedOut";
    }

    void recordOffer_notMade()
    {
        QFETCH(QString, why);
        // A short use is measured against the threshold: room for a loaded machine on both sides (1 s of use
        // where 2.5 s count).
        if (why == "short")
            Clock::setSpeedUp(2);
        auto delegate = makeDelegate(why != "signedOut");
        QVERIFY(delegate);
        QTRY_VERIFY(m_watcher->isWatching());
        if (why == "switch")
            delegate->menu()->offersAction()->trigger();
        QProcess *call = startCall("Chamada Teste", why == "monitor" ? "speakers.monitor" : "virtmic");
        if (why == "short") {
            // A browser asking for permission: a use of 2 s where 5 count.
            QVERIFY(
                QTest::qWaitFor([&] { return m_watcher->programsUsing().contains("Chamada Teste"); }, 10000));
            QTest::qWait(scaledMs(2s));
            endCall(call);
        }
        QTest::qWait(scaledMs(MicrophoneUseWatcher::lastingUse) * 3);
        QVERIFY(m_watcher->lastingUses().isEmpty() || why == "switch" || why == "signedOut");
        if (delegate->panelView()->mainPane())
            QVERIFY(recordOffer(*delegate)->isHidden());
        QVERIFY(!delegate->offers().offer());
        QVERIFY(m_notifications->shown.isEmpty());
    }

    void ownRecording_offersNothing()
    {
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QTRY_VERIFY(m_watcher->isWatching());
        QVERIFY(await(delegate->recorder().start("x")));
        QVERIFY(delegate->recorder().running());
        waitPastThresholds();
        // The program's own capture must not be listed, or it would be offered its own recording
        // as a meeting.
        QVERIFY(m_watcher->programsUsing().isEmpty());
        QVERIFY(await(delegate->recorder().finish()));
        // Waits again after the end, since letting go of the microphone must not lead to an offer
        // either.
        QTest::qWait(scaledMs(MicrophoneUseWatcher::lastingUse) * 2);
        QVERIFY(!delegate->offers().offer());
        QVERIFY(m_notifications->shown.isEmpty());
    }

    void finishOffer_comesWhenTheCallLetsGoAndItsActionEndsTheRecording()
    {
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QProcess *call = nullptr;
        QVERIFY(recordDuringCall(*delegate, call));

        QElapsedTimer sinceRelease;
        endCall(call);
        sinceRelease.start();
        QTRY_VERIFY_WITH_TIMEOUT(!finishOffer(*delegate)->isHidden(), 20000);
        // The clock starts after endCall() has seen the process end, by when the sound server may
        // already have noticed the release. The measured time can thus fall a little short of the
        // wait, and 50 ms allow for it.
        QVERIFY2(sinceRelease.elapsed() >= scaledMs(MeetingOffers::releaseWait) - 50,
                 qPrintable(QString::number(sinceRelease.elapsed())));
        QCOMPARE(finishOffer(*delegate)->text(),
                 "Chamada Teste parou de usar o microfone. A reunião acabou?");
        QTRY_COMPARE(m_notifications->shown.size(), 1);
        const auto shown = m_notifications->shown.first();
        QCOMPARE(shown.title, "A reunião acabou?");
        QCOMPARE(shown.body, "Chamada Teste parou de usar o microfone.");
        // A click on the notification's body ("default") brings the panel; the button does what it says.
        QCOMPARE(shown.actions.size(), 4);
        QCOMPARE(shown.actions.at(0), "default");
        QCOMPARE(shown.actions.at(3), "Encerrar e gerar ata");
        delegate->panel()->hide();
        m_notifications->invoke(shown.id, shown.actions.at(0));
        QTRY_VERIFY(delegate->panel()->isVisible());

        m_notifications->invoke(shown.id, shown.actions.at(2));
        // Finishing may be over before the first look, so a recorder that has already stopped
        // counts too.
        QTRY_VERIFY(delegate->recorder().finishing() || !delegate->recorder().running());
        QVERIFY(finishOffer(*delegate)->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(!delegate->recorder().running(), 20000);
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
        QCOMPARE(delegate->recorder().finishedTitle(), std::optional<QString>("x"));
    }

    void finishOffer_withdrawnWhenTheUseComesBack_data()
    {
        QTest::addColumn<bool>("afterTheOffer");
        QTest::newRow("back within the wait: no offer") << false;
        QTest::newRow("back after the offer: taken away") << true;
    }

    void finishOffer_withdrawnWhenTheUseComesBack()
    {
        QFETCH(bool, afterTheOffer);
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QProcess *call = nullptr;
        QVERIFY(recordDuringCall(*delegate, call));

        endCall(call);
        if (afterTheOffer) {
            QTRY_VERIFY_WITH_TIMEOUT(!finishOffer(*delegate)->isHidden(), 20000);
            QTRY_COMPARE(m_notifications->shown.size(), 1);
        } else {
            // Waits until the release has been noticed, then lets a third of the wait pass, so the
            // call returns with about two thirds left.
            QTRY_VERIFY(!m_watcher->programsUsing().contains("Chamada Teste"));
            QTest::qWait(scaledMs(MeetingOffers::releaseWait) / 3);
        }
        // A new process under the same name: the use is recognised by the program's name, not by
        // the process.
        startCall();
        QTRY_VERIFY(m_watcher->programsUsing().contains("Chamada Teste"));
        QTRY_VERIFY(finishOffer(*delegate)->isHidden());
        if (afterTheOffer)
            QTRY_COMPARE(m_notifications->closed, QList<uint>{m_notifications->shown.first().id});
        // Outlasts the full release wait, so a countdown that the return had failed to stop would
        // show its offer here.
        waitPastThresholds();
        QVERIFY(finishOffer(*delegate)->isHidden());
        // One is the offer already made and withdrawn; a second entry would mean it was made
        // again.
        QCOMPARE(m_notifications->shown.size(), afterTheOffer ? 1 : 0);
        QVERIFY(delegate->recorder().running());
        QVERIFY(await(delegate->recorder().finish()));
    }

    void offersSwitch_turnsBothOffAndIsRemembered()
    {
        {
            auto delegate = makeDelegate();
            QVERIFY(delegate);
            QAction *offers = delegate->menu()->offersAction();
            QVERIFY(offers->isCheckable());
            QVERIFY(offers->isChecked());
            QCOMPARE(offers->text(), "Avisar quando uma reunião começar");
            QVERIFY(delegate->menu()->actions().contains(offers));
            QTRY_VERIFY(m_watcher->isWatching());

            QProcess *call = nullptr;
            QVERIFY(recordDuringCall(*delegate, call));
            offers->trigger();
            QVERIFY(!offers->isChecked());
            // Checked without waiting: the switch must stop the watcher before trigger() returns.
            QVERIFY(!m_watcher->isWatching());
            QCOMPARE(QSettings().value(MeetingOffers::settingKey).toBool(), false);
            endCall(call);
            waitPastThresholds();
            QVERIFY(finishOffer(*delegate)->isHidden());
            QVERIFY(!delegate->offers().offer());
            QVERIFY(await(delegate->recorder().finish()));
        }
        // The first delegate was destroyed with its block, so the state seen here can come only
        // from the settings.
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        QAction *offers = delegate->menu()->offersAction();
        QVERIFY(!offers->isChecked());
        QVERIFY(!delegate->offers().enabled());
        // Gives a watcher that wrongly started time to show itself before the check.
        QTest::qWait(100);
        QVERIFY(!m_watcher->isWatching());
        offers->trigger();
        QVERIFY(delegate->offers().enabled());
        QTRY_VERIFY(m_watcher->isWatching());
        QCOMPARE(QSettings().value(MeetingOffers::settingKey).toBool(), true);
    }

    void withoutANotificationService_thePanelNoticeAloneAppears()
    {
        m_notifications->leave();
        auto delegate = makeDelegate();
        QVERIFY(delegate);
        // Hides the panel that makePanel() showed, so finding it visible below is the offer's
        // doing.
        delegate->togglePanel();
        startCall();
        QTRY_VERIFY_WITH_TIMEOUT(!recordOffer(*delegate)->isHidden(), 10000);
        QVERIFY(delegate->panel()->isVisible());
        QCOMPARE(recordOffer(*delegate)->text(),
                 "Chamada Teste está usando o microfone. Começou uma reunião?");
        QVERIFY(m_notifications->shown.isEmpty());
        // The button does what the notification would have done.
        QTest::mouseClick(delegate->panelView()->mainPane()->recordButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(delegate->recorder().running(), 10000);
        QVERIFY(recordOffer(*delegate)->isHidden());
        QVERIFY(await(delegate->recorder().finish()));
    }
};

// The QApplication is created here, after which the tests run. The moc output is included below
// because the Q_OBJECT classes are defined in this .cpp and not in a header.
QTEST_MAIN(TestMeetingOffers)
#include "tst_meetingoffers.moc"
