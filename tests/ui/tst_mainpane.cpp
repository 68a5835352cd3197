#include "WhisperTestModel.h"
#include "common/Clock.h"
#include "common/DiskWrites.h"
#include "echo/EchoCanceller.h"
#include "recording/CrashRecovery.h"
#include "recording/MeetingRecorder.h"
#include "recording/RecordingJournal.h"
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
#include "ui/MainPane.h"
#include "ui/Style.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {
const std::string meetingReply = R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})";
const std::string transcript = R"({"status":"recording","segments":[{"start":1,"end":2,"text":"oi"}]})";

// The texts a screen reader finds under node.
QStringList accessibleTexts(QAccessibleInterface *node)
{
    QStringList texts;
    if (node->role() == QAccessible::StaticText && !node->text(QAccessible::Name).isEmpty())
        texts << node->text(QAccessible::Name);
    for (int i = 0; i < node->childCount(); ++i)
        texts << accessibleTexts(node->child(i));
    return texts;
}
} // namespace

class TestMainPane : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_temp;
    std::shared_ptr<FakeSourceState> m_mic, m_sys;
    std::unique_ptr<MacSession> m_session;
    std::unique_ptr<MeetingRecorder> m_recorder;
    std::unique_ptr<MainPane> m_pane;
    QTemporaryDir m_config;
    QNetworkAccessManager m_network;

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // Set before any QSettings is made here, since Qt takes the directory for its files from
        // this variable. The two names below complete the path for a default-constructed
        // QSettings.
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
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(201, meetingReply)});
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, transcript)});
        m_store->save("k", "session");
        QSettings().clear();
        Clock::setSpeedUp(10);
        m_mic = std::make_shared<FakeSourceState>();
        m_sys = std::make_shared<FakeSourceState>();
        m_session = std::make_unique<MacSession>(*m_client, *m_store);
        m_recorder = std::make_unique<MeetingRecorder>(*m_client, std::make_unique<FakeMicrophone>(m_mic),
                                                       std::make_unique<FakeSystemAudio>(m_sys),
                                                       MeetingRecorder::RecognizerFactory(), m_temp.path());
        m_pane = std::make_unique<MainPane>(*m_session, *m_recorder, *m_client, m_service.baseUrl());
        m_pane->resize(400, 500);
        m_pane->show();
    }

    // Qt Test calls this after failed tests too, so a recording may still be running if a check
    // returned early. It is finished before the objects go, pane first, because the pane refers to
    // the other two.
    void cleanup()
    {
        if (m_recorder && m_recorder->running())
            QVERIFY(await(m_recorder->finish()));
        m_pane.reset();
        m_recorder.reset();
        m_session.reset();
        // The session's watcher ends on the next turn of the event loop; without it the last test's would be left
        // suspended at exit.
        QCoreApplication::processEvents();
    }

    // Walks through idle, extension, recording, extension and idle again, to show which face wins
    // when both meetings are live and what returns when one ends.
    void faces_followTheRecorderAndTheExtensionMeeting()
    {
        QCOMPARE(m_pane->face(), MainPane::Face::idle);
        QVERIFY(m_pane->recordButton()->isVisible() && m_pane->recordButton()->isEnabled());
        QVERIFY(!m_pane->bannerLabel()->isVisible() && !m_pane->errorLabel()->isVisible());
        QCOMPARE(m_pane->copilotMeetingId(), std::nullopt);

        // The extension records a meeting: its title, its lines and a stop button of its own.
        m_service.script("GET", "/api/meetings",
                         {ScriptedReply::json(200, R"([{"id":"ext","title":"Reunião da extensão","createdAt":"c","status":"recording"}])")});
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcript)});
        // Once the poll is done both the meeting and its transcript have arrived, so the title and
        // the line count are compared without waiting.
        QVERIFY(await(m_session->pollExternal()));
        QCOMPARE(m_pane->face(), MainPane::Face::extension);
        QCOMPARE(m_pane->extensionTitleLabel()->text(), QString("Reunião da extensão"));
        QCOMPARE(m_pane->extensionLines()->lines().size(), std::size_t(1));
        QCOMPARE(m_pane->extensionStopButton()->text(), QString("Encerrar e gerar ata"));
        QVERIFY(m_pane->extensionStopButton()->isEnabled());
        QCOMPARE(m_pane->copilotMeetingId(), std::optional<QString>("ext"));

        // This program records too: its face wins, and the copilot gets its meeting.
        QTest::mouseClick(m_pane->recordButton(), Qt::LeftButton);
        // The click only begins the start, which needs a reply from the service, hence the polling
        // here.
        QTRY_COMPARE(m_pane->face(), MainPane::Face::recording);
        QCOMPARE(m_pane->copilotMeetingId(), std::optional<QString>("m1"));
        QTRY_COMPARE(m_pane->recordingLines()->lines().size(), std::size_t(1));
        QCOMPARE(m_pane->transcriptionLabel()->text(), QString("Transcrição pelo servidor do Nuvra IA."));
        QVERIFY(!m_pane->noticeLabel()->isVisible());
        QCOMPARE(m_session->ownMeetingId(), std::optional<QString>("m1"));

        QVERIFY(await(m_recorder->finish()));
        // The session still holds the extension's meeting, so its face returns without the test
        // polling again.
        QCOMPARE(m_pane->face(), MainPane::Face::extension);
        QCOMPARE(m_session->ownMeetingId(), std::nullopt); // every change is reported, absent too
        QVERIFY(await(m_session->stopExternal()));
        QCOMPARE(m_pane->face(), MainPane::Face::idle);
        QVERIFY(m_pane->bannerLabel()->isVisible());
        // The banner names this program's own recording, not the extension's meeting that was
        // stopped last. The name field was empty at the click, so the title is the default one.
        QCOMPARE(m_pane->bannerLabel()->text(),
                 QString("“Reunião no computador” encerrada. A ata fica pronta em alguns segundos em 127.0.0.1."));
    }

    void recoveryMessage_tellsWhatBecameOfAnInterruptedRecordingUntilTheNextStart_data()
    {
        QTest::addColumn<bool>("linesSeen");
        QTest::addColumn<bool>("stopPending");
        QTest::addColumn<QString>("message");
        QTest::newRow("kept")
            << true << false
            << "A gravação de “Conselho” foi interrompida quando o Nuvra IA fechou. O que foi "
               "gravado foi enviado e a ata está sendo preparada.";
        QTest::newRow("deleted") << false << false
                                 << "Não deu para ouvir ninguém falando, então nada foi salvo.";
        // Ended in the last run with its stop left for later: told as a stop that went through at once.
        QTest::newRow("stop left pending by the last run")
            << false << true << "“Conselho” encerrada. A ata fica pronta em alguns segundos em 127.0.0.1.";
    }

    void recoveryMessage_tellsWhatBecameOfAnInterruptedRecordingUntilTheNextStart()
    {
        QFETCH(bool, linesSeen);
        QFETCH(bool, stopPending);
        QFETCH(QString, message);
        QTemporaryDir state;
        JournalRecord record;
        record.meetingId = "c1";
        record.title = "Conselho";
        record.mode = JournalRecord::liveMode();
        record.heard = linesSeen;
        record.stopPending = stopPending;
        QVERIFY(RecordingJournal::write(state.filePath("recordings"), record));
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, R"({"email":"ana@exemplo.com"})")});
        m_service.script("GET", "/api/meetings/c1/transcript",
                         {ScriptedReply::json(200, R"({"status":"recording","segments":[]})")});
        CrashRecovery recovery(*m_client, state.filePath("recordings"), state.filePath("chunks"));
        recovery.adopt();
        m_recorder->setCrashRecovery(&recovery);
        m_pane = std::make_unique<MainPane>(*m_session, *m_recorder, *m_client, m_service.baseUrl());
        m_pane->show();
        QVERIFY(!m_pane->recoveryLabel()->isVisible());

        QCOMPARE(await(recovery.recoverOnce()), std::optional<bool>(false));
        QVERIFY(m_pane->recoveryLabel()->isVisible());
        QCOMPARE(m_pane->recoveryLabel()->text(), message);
        const bool kept = linesSeen || stopPending;
        QCOMPARE(m_service.requests("POST", "/api/meetings/c1/stop").size(), std::size_t(kept));
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/c1").size(), std::size_t(!kept));

        // The next recording clears it with the recorder's own messages.
        QTest::mouseClick(m_pane->recordButton(), Qt::LeftButton);
        QTRY_COMPARE(m_pane->face(), MainPane::Face::recording);
        QVERIFY(await(m_recorder->finish()));
        QVERIFY(!m_pane->recoveryLabel()->isVisible());
        m_recorder->setCrashRecovery(nullptr);
    }

    // A folder of ours refuses writes in the middle of a recording: the pane says so at once, while it lasts,
    // and says when it is over.
    void notice_tellsOfAFullDiskAndWhenItIsOver()
    {
        QVERIFY(await(m_recorder->start("Pauta")));
        QTRY_COMPARE(m_pane->face(), MainPane::Face::recording);
        QTemporaryDir folder;
        DiskWrites::failed(folder.path(), ENOSPC);
        QTRY_VERIFY(m_pane->noticeLabel()->isVisible());
        QCOMPARE(
            m_pane->noticeLabel()->text(),
            QString("O disco do computador está cheio: o áudio está sendo guardado na memória até liberar "
                    "espaço."));
        DiskWrites::failed(folder.path(), EIO);
        QTRY_COMPARE(
            m_pane->noticeLabel()->text(),
            QString("Não consigo gravar no disco do computador: o áudio está sendo guardado na memória "
                    "até ser possível de novo."));
        DiskWrites::succeeded(folder.path());
        QTRY_COMPARE(m_pane->noticeLabel()->text(),
                     QString("O disco tem espaço de novo, e nenhum áudio se perdeu."));
        QVERIFY(await(m_recorder->finish()));
    }

    // A first click only arms the button, and it disarms itself when the time runs out; a second
    // click within that time ends the recording.
    void stopButton_armsDisarmsAndConfirms()
    {
        QVERIFY(await(m_recorder->start("Pauta")));
        QPushButton *stop = m_pane->recordingStopButton();
        QCOMPARE(stop->text(), QString("Encerrar e gerar ata"));
        QTest::mouseClick(stop, Qt::LeftButton);
        QCOMPARE(stop->text(), QString("Clique de novo para encerrar"));
        QTRY_COMPARE_WITH_TIMEOUT(stop->text(), QString("Encerrar e gerar ata"), 2000); // 4 s, sped up
        QVERIFY(m_recorder->running());

        // The 300 ms keep the recorder in its finishing state long enough for the polling below to
        // see the "Encerrando…" text and the disabled button.
        m_service.script("POST", "/api/meetings/m1/stop", {ScriptedReply{200, "{}", "application/json", 300ms}});
        // No event loop turn is awaited between the two clicks, so the arming cannot expire before
        // the confirmation.
        QTest::mouseClick(stop, Qt::LeftButton);
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_VERIFY(m_recorder->finishing());
        QTRY_COMPARE(stop->text(), QString("Encerrando…"));
        QVERIFY(!stop->isEnabled());
        QTRY_VERIFY(!m_recorder->running());
        QCOMPARE(m_pane->face(), MainPane::Face::idle);
        // The first, expired arming must have sent nothing: the one request belongs to the
        // confirmed stop.
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/stop").size(), std::size_t(1));
    }

    void stopButton_anEarlierArmingTimerDisarmsALaterOne()
    {
        // At the real pace, unlike the other tests: ending and starting a recording must fit well within one
        // arming, also on a loaded machine and in the sanitizer builds.
        Clock::setSpeedUp(1);
        const qint64 window =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::scaled(MainPane::stopConfirmation)).count();
        QVERIFY(await(m_recorder->start("x")));
        QPushButton *stop = m_pane->recordingStopButton();
        QTest::mouseClick(stop, Qt::LeftButton); // arms; its timer runs out one window from now
        QElapsedTimer sinceFirstArming;
        sinceFirstArming.start();
        QTest::qWait(250);
        m_service.script("POST", "/api/meetings/m1/stop", {ScriptedReply::json(200, "{}")});
        QTest::mouseClick(stop, Qt::LeftButton); // confirms: the recording ends
        QTRY_VERIFY(!m_recorder->running());
        QVERIFY(await(m_recorder->start("y")));
        QTest::mouseClick(m_pane->recordingStopButton(), Qt::LeftButton); // arms again
        QElapsedTimer sinceSecondArming;
        sinceSecondArming.start();
        QVERIFY(m_pane->confirmStop());
        QVERIFY2(sinceFirstArming.elapsed() < window - 200, "ending and starting took most of the window");
        QTRY_VERIFY_WITH_TIMEOUT(!m_pane->confirmStop(), int(window));
        // The first arming's timer disarmed it, well before the second one's own would have.
        QVERIFY(sinceSecondArming.elapsed() < window - 150);
    }

    // The spaces around the name must reach the service untrimmed, and after a failed start the
    // field must still hold them so the user can try again.
    void record_passesTheNameAsTypedAndKeepsItWhenTheStartFails()
    {
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(500, R"({"error":"Fora do ar."})")});
        QTest::keyClicks(m_pane->nameField(), " Retro ");
        QTest::mouseClick(m_pane->recordButton(), Qt::LeftButton);
        QTRY_VERIFY(m_pane->errorLabel()->isVisible());
        QCOMPARE(m_pane->errorLabel()->text(), QString("Fora do ar."));
        QCOMPARE(m_pane->nameField()->text(), QString(" Retro "));
        QCOMPARE(nlohmann::json::parse(m_service.requests("POST", "/api/meetings").at(0).body).at("title").get<std::string>(),
                 std::string(" Retro "));

        m_service.script("POST", "/api/meetings", {ScriptedReply::json(201, meetingReply)});
        // The failed start left the name in place, so it is emptied by hand to see the default
        // title sent for an empty field.
        m_pane->nameField()->clear();
        QTest::mouseClick(m_pane->recordButton(), Qt::LeftButton);
        QTRY_VERIFY(m_recorder->running());
        // Requests are logged over the whole test, failed ones included, so the second attempt is
        // at index 1.
        QCOMPARE(nlohmann::json::parse(m_service.requests("POST", "/api/meetings").at(1).body).at("title").get<std::string>(),
                 std::string("Reunião no computador"));
    }

    void record_clearsTheNameWhenTheRecordingBegins()
    {
        QTest::keyClicks(m_pane->nameField(), "Daily");
        QTest::mouseClick(m_pane->recordButton(), Qt::LeftButton);
        QTRY_VERIFY(m_recorder->running());
        QTRY_COMPARE(m_pane->nameField()->text(), QString());
    }

    // Switching tabs destroys the page left behind and builds the other, while the recording runs
    // on untouched.
    void copilotTab_replacesTheTranscriptAndComesBackWithANewList()
    {
        QVERIFY(await(m_recorder->start("x")));
        QTRY_COMPARE(m_pane->recordingLines()->lines().size(), std::size_t(1));
        // Compared by life, not address: a new list may well be made where the old one was.
        const QPointer<LinesView> before = m_pane->recordingLines();
        QTabBar *tabs = m_pane->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
        QCOMPARE(m_pane->tab(), 1);
        QVERIFY(m_pane->copilot() && m_pane->copilot()->isVisible());
        QVERIFY(!m_pane->recordingStopButton()->isVisible());
        QVERIFY(m_recorder->running()); // the recording goes on
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
        QCOMPARE(m_pane->copilot(), nullptr);
        QVERIFY(before.isNull());
        QVERIFY(m_pane->recordingLines());
        // Compared without polling: the new list has to be filled from lines already received, not
        // wait for the next transcript.
        QCOMPARE(m_pane->recordingLines()->lines().size(), std::size_t(1));
    }

    // A screen reader's "press" on a page tab, the keyboard and the mouse all switch the page, not just the
    // tab.
    void tabs_switchThePageHoweverChosen()
    {
        QTabBar *tabs = m_pane->tabBar();
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(tabs);
        QVERIFY(bar);
        QCOMPARE(bar->role(), QAccessible::PageTabList);
        QList<QAccessibleInterface *> pageTabs;
        // Filtered by role because Qt also lists the tab bar's scroll buttons among its accessible
        // children.
        for (int i = 0; i < bar->childCount(); ++i)
            if (bar->child(i)->role() == QAccessible::PageTab)
                pageTabs << bar->child(i);
        QCOMPARE(pageTabs.size(), 2);
        QCOMPARE(pageTabs[0]->text(QAccessible::Name), QString("Transcrição"));
        QAccessibleInterface *copilotTab = pageTabs[1];
        QCOMPARE(copilotTab->text(QAccessible::Name), QString("Copiloto"));
        QVERIFY(copilotTab->actionInterface());
        copilotTab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(m_pane->tab(), 1);
        QVERIFY(m_pane->copilot() && m_pane->copilot()->isVisible());
        QVERIFY(!m_pane->recordButton()->isVisible());
        QCOMPARE(tabs->currentIndex(), 1);

        tabs->setFocus();
        QTest::keyClick(tabs, Qt::Key_Left);
        QCOMPARE(m_pane->tab(), 0);
        QVERIFY(!m_pane->copilot());
        QVERIFY(m_pane->recordButton()->isVisible());
        QTest::keyClick(tabs, Qt::Key_Right);
        QCOMPARE(m_pane->tab(), 1);
        // The opposite direction: the pane is told, and the tab bar has to follow.
        m_pane->setTab(0); // and from the program
        QCOMPARE(tabs->currentIndex(), 0);
    }

    // Texts from the user or the service are shown as typed: "<b>x</b>" shows its tags, it is not bold
    // markup.
    void serviceTexts_arePlainText()
    {
        const QString marked = "<b>x</b>";
        m_service.script("POST", "/api/meetings", {ScriptedReply::json(500, R"({"error":"<b>x</b>"})")});
        // The service refuses this start, so the check only says that the call came to an end, not
        // that a recording began. The error text then carries the markup.
        QVERIFY(await(m_recorder->start(marked)));
        QCOMPARE(m_pane->errorLabel()->text(), marked);
        m_service.script(
            "GET", "/api/meetings",
            {ScriptedReply::json(
                200, R"([{"id":"ext","title":"<b>x</b>","createdAt":"c","status":"recording"}])")});
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcript)});
        QVERIFY(await(m_session->pollExternal()));
        QCOMPARE(m_pane->extensionTitleLabel()->text(), marked);
        // Goes through all labels of the pane, hidden ones too, so a label added later without a
        // plain format fails here once it has text. Qt's default, AutoText, would not pass.
        for (QLabel *label : m_pane->findChildren<QLabel *>()) {
            if (label->text().isEmpty())
                continue;
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
        }
        // What is drawn: the tags take room of their own, as plain letters do.
        QLabel rich(marked);
        rich.setTextFormat(Qt::RichText);
        // A wrapping label may report a narrower size by breaking its text, which would spoil the
        // comparison of widths.
        m_pane->extensionTitleLabel()->setWordWrap(false);
        QVERIFY(m_pane->extensionTitleLabel()->sizeHint().width() > rich.sizeHint().width() + 10);
    }

    // The headphones hint tells what the next recording does: with the echo canceller on, nobody needs them.
    void hints_leaveOutTheScreenSharePromiseOnLinux_data()
    {
        QTest::addColumn<QVariant>("cancelling");
        QTest::addColumn<QString>("headphones");
        // An invalid QVariant stands for a key that is absent, which is different from one stored
        // as true: it tests the default.
        QTest::newRow("canceller on by default")
            << QVariant() << "Sem fones, o Nuvra IA tira do seu microfone o som que sai do computador.";
        QTest::newRow("canceller turned off")
            << QVariant(false) << "Use fones: sem eles, o microfone também pega a voz das outras pessoas.";
    }

    void hints_leaveOutTheScreenSharePromiseOnLinux()
    {
        QFETCH(QVariant, cancelling);
        QFETCH(QString, headphones);
        QSettings settings;
        if (cancelling.isValid())
            settings.setValue(QString::fromLatin1(EchoCanceller::settingKey), cancelling);
        else
            settings.remove(QString::fromLatin1(EchoCanceller::settingKey));
        settings.sync();
        // Built after the setting is written, since the pane from init() was made without it.
        m_pane = std::make_unique<MainPane>(*m_session, *m_recorder, *m_client, m_service.baseUrl());
        // Removed before the comparison rather than after, because a failing QCOMPARE returns at
        // once and would leave the setting to later tests.
        settings.remove(QString::fromLatin1(EchoCanceller::settingKey));
        const auto labels = m_pane->hints()->findChildren<QLabel *>();
        QStringList texts;
        for (const QLabel *label : labels)
            if (!label->text().isEmpty())
                texts << label->text();
        // The whole list is compared, so any further hint, such as one about screen sharing, would
        // fail the test.
        QCOMPARE(texts, (QStringList{"Grava a sua voz e o som do computador (Chrome, Meet, Zoom, Teams), sem precisar da extensão.",
                                     headphones}));
    }

    // The idle face tells where the next recording's audio is transcribed, as transcription on this computer
    // gets there (no request: without a model, the hub is offline), and screen readers read it with the other
    // hints.
    void onDeviceHint_tellsWhereTheNextRecordingIsTranscribed_data()
    {
        QTest::addColumn<bool>("turnedOn");
        QTest::addColumn<bool>("modelOnDisk");
        QTest::addColumn<OnDeviceSpeech::State>("state");
        QTest::addColumn<QString>("hint");
        using State = OnDeviceSpeech::State;
        QTest::newRow("off") << false << false << State::off
                             << "A próxima gravação envia o áudio para a Nuvra IA transcrever.";
        QTest::newRow("looking for the model")
            << true << false << State::downloading
            << "Baixando o modelo de fala… Até terminar, as gravações enviam o áudio para a Nuvra IA.";
        QTest::newRow("no model to be had")
            << true << false << State::unavailable
            << "Transcrição neste computador indisponível: o modelo não está neste computador e o modo "
               "offline está ligado. As gravações enviam o áudio para a Nuvra IA.";
        QTest::newRow("loading")
            << true << true << State::loading
            << "Preparando a transcrição neste computador… Até lá, as gravações enviam o áudio para a "
               "Nuvra IA.";
        QTest::newRow("ready")
            << true << true << State::ready
            << "A próxima gravação será transcrita neste computador: o áudio não sai dele.";
    }

    void onDeviceHint_tellsWhereTheNextRecordingIsTranscribed()
    {
        QFETCH(bool, turnedOn);
        QFETCH(bool, modelOnDisk);
        QFETCH(OnDeviceSpeech::State, state);
        QFETCH(QString, hint);
        QTemporaryDir models;
        SpeechModelPlaces places;
        places.userHubCache = models.filePath("hub-cache");
        places.dataFolder = models.filePath("data");
        if (modelOnDisk) {
            NUVRA_REQUIRE_MODEL(tiny, "openai/whisper-tiny");
            places.chosenFolder = QString::fromStdString(tiny.string());
        }
        HubAccess offline;
        offline.offline = true;
        OnDeviceSpeech onDevice(m_network, places, offline);
        auto pane = std::make_unique<MainPane>(*m_session, *m_recorder, *m_client, m_service.baseUrl(),
                                               nullptr, &onDevice);
        pane->show();
        QVERIFY(pane->onDeviceHint()->isVisible());
        // Loading and looking are under way once the switch is on, before the event loop turns.
        if (turnedOn)
            onDevice.setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(onDevice.state(), state, 30000);
        QCOMPARE(pane->onDeviceHint()->text(), hint);
        const QStringList read = accessibleTexts(QAccessible::queryAccessibleInterface(pane->hints()));
        QVERIFY2(read.contains(hint), qPrintable(read.join('\n')));

        onDevice.setEnabled(false);
        QCOMPARE(pane->onDeviceHint()->text(),
                 QString("A próxima gravação envia o áudio para a Nuvra IA transcrever."));
    }

    // "Encerrando…": the stop symbol on the disabled grey reaches the contrast of large text, in both
    // schemes.
    void stopButton_disabledSymbolKeepsItsContrast_data()
    {
        QTest::addColumn<int>("scheme");
        QTest::newRow("light") << int(style::Scheme::light);
        QTest::newRow("dark") << int(style::Scheme::dark);
    }

    // Reads the colour from the icon as drawn instead of from the palette, so it also covers the
    // recolouring when the scheme changes. No recording is needed for that.
    void stopButton_disabledSymbolKeepsItsContrast()
    {
        QFETCH(int, scheme);
        m_pane->setPalette(style::palette(style::Scheme(scheme)));
        const style::Colors &c = style::colors(style::Scheme(scheme));
        const QImage symbol =
            m_pane->recordingStopButton()->icon().pixmap(QSize(16, 16), QIcon::Disabled).toImage();
        QColor drawn;
        // Takes the first fully opaque pixel, row by row. Pixels on smoothed edges are partly
        // transparent and would give a misleading colour; if none is opaque, the check below
        // fails.
        for (int y = 0; y < symbol.height() && !drawn.isValid(); ++y)
            for (int x = 0; x < symbol.width() && !drawn.isValid(); ++x)
                if (symbol.pixelColor(x, y).alpha() == 255)
                    drawn = symbol.pixelColor(x, y);
        QVERIFY(drawn.isValid());
        QVERIFY2(style::contrast(drawn, c.disabledFill) >= 3,
                 qPrintable(QString("%1 on %2").arg(drawn.name(), c.disabledFill.name())));
        m_pane->setPalette(QPalette());
    }

    // Relies on the key that init() saved before building the session; the sign-out is polled
    // because it may end after the click returns.
    void signOutLink_signsOut()
    {
        QTest::mouseClick(m_pane->signOutLink(), Qt::LeftButton);
        QTRY_VERIFY(!m_session->loggedIn());
    }
};

// Supplies main() with a QApplication, which the widgets need. The include after it is required
// because a class with Q_OBJECT is defined in a source file, not a header.
QTEST_MAIN(TestMainPane)
#include "tst_mainpane.moc"
