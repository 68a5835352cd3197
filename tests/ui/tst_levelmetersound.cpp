#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "support/PrivateSoundServer.h"
#include "support/ServiceFixture.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"
#include "ui/LevelMeter.h"
#include "ui/MainPane.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra;
using namespace nuvra::test;

// The recording face's meters on real capture: the private sound server's virtual microphone and speakers.
class TestLevelMeterSound : public QObject, public ServiceFixture
{
    Q_OBJECT

    QTemporaryDir m_config;

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_SOUND_SERVER();
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // The echo canceller's switch is read from the settings: the tests' own, not the user's.
        QStandardPaths::setTestModeEnabled(true);
        // Test mode moves only what is looked up through QStandardPaths; the variable covers code
        // that reads the environment itself. The directory is a member, so it exists for as long
        // as the test object does.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        setUpKeyringClient();
    }

    void toneIntoOneSource_movesOnlyItsMeter_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<bool>("intoMicrophone");
        QTest::newRow("into the microphone") << "micfeed" << true;
        QTest::newRow("through the speakers") << "speakers" << false;
    }

    void toneIntoOneSource_movesOnlyItsMeter()
    {
        QFETCH(QString, sink);
        QFETCH(bool, intoMicrophone);
        // The fixture is shared by both data rows, so the replies scripted for the first must be
        // dropped before the second.
        m_service.reset();
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script(
            "POST", "/api/meetings",
            {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        // Declared before the recorder, so destroyed after it: the chunk directory still exists
        // while the recorder is torn down.
        QTemporaryDir chunks, sounds;
        MacSession session(*m_client, *m_store);
        MeetingRecorder recorder(*m_client, std::make_unique<PulseMicrophoneSource>(),
                                 std::make_unique<PulseSystemAudio>(), {}, chunks.path());
        MainPane pane(session, recorder, *m_client, m_service.baseUrl());
        pane.resize(400, 500);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));

        QVERIFY(await(recorder.start("Teste dos medidores")));
        QVERIFY2(recorder.running(), qPrintable(recorder.error().value_or("no error")));
        QVERIFY2(recorder.systemAudioOn(), qPrintable(recorder.notice().value_or("")));
        LevelMeter *loud = intoMicrophone ? pane.microphoneMeter() : pane.systemMeter();
        LevelMeter *quiet = intoMicrophone ? pane.systemMeter() : pane.microphoneMeter();
        QVERIFY(loud->reading() && quiet->reading());
        QAccessibleInterface *loudText = QAccessible::queryAccessibleInterface(loud);
        QAccessibleInterface *quietText = QAccessible::queryAccessibleInterface(quiet);
        // The starting state is pinned down here, so that "com som" later proves a change and not
        // a name that was there all along.
        QCOMPARE(loudText->text(QAccessible::Name), loud->name() + ": sem som");

        const QString tone = makeTone(sounds.path(), "tom", 4, 0.3);
        QVERIFY(!tone.isEmpty());
        auto player = play(tone, sink);
        int loudest = 0, quietest = 0;
        QStringList quietNames;
        QElapsedTimer clock;
        clock.start();
        // Ends when the player exits, after 20 seconds, or at the break below. None of these is a
        // verdict, so the checks after the loop repeat the conditions.
        while (player->state() != QProcess::NotRunning && clock.elapsed() < 20000) {
            QTest::qWait(30);
            loudest = std::max(loudest, loud->lit());
            // Despite its name this is the highest count the quiet meter showed, so a single
            // segment lit at any sample fails the test.
            quietest = std::max(quietest, quiet->lit());
            if (!quietNames.contains(quietText->text(QAccessible::Name)))
                quietNames.append(quietText->text(QAccessible::Name));
            // Two seconds of the tone, and the other meter watched all along.
            if (clock.elapsed() >= 2000 && loudest >= 6 &&
                loudText->text(QAccessible::Name) == loud->name() + ": com som")
                break;
        }
        QVERIFY2(loudest >= 6, qPrintable(QString::number(loudest)));
        QCOMPARE(loudText->text(QAccessible::Name), loud->name() + ": com som");
        QCOMPARE(loudText->text(QAccessible::Value), QString("com som"));
        // The other source had nothing the whole time.
        QCOMPARE(quietest, 0);
        QCOMPARE(quietNames, QStringList{quiet->name() + ": sem som"});
        QCOMPARE(quietText->text(QAccessible::Value), QString("sem som"));

        // The loop usually leaves before the tone is over, so the player is stopped before the
        // recording is finished.
        player->kill();
        player->waitForFinished();
        QVERIFY(await(recorder.finish()));
        QVERIFY(!loud->reading() && !quiet->reading());
        QCOMPARE(loud->lit(), 0);
    }
};

QTEST_MAIN(TestLevelMeterSound)
#include "tst_levelmetersound.moc"
