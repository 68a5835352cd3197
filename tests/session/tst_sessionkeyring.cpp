#include "common/Clock.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"
#include "session/MacSession.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"
#include "tests/recording/RecorderFakes.h"
#include "ui/LoginPane.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/OpeningPane.h"
#include "ui/PanelView.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Account name under which the key is stored. Inside Program a member of the same name hides it,
// so there session means the MacSession.
const QString session = QString::fromUtf8(CredentialStore::sessionAccount);
const QString keyNotKeptText = QStringLiteral(
    "Não consegui guardar sua sessão no chaveiro do sistema: na próxima vez que abrir o Nuvra IA, entre de novo.");

// Resumes a stopped keyring daemon however the test ends.
struct ResumeKeyring
{
    ~ResumeKeyring() { ::kill(privateKeyringDaemon(), SIGCONT); }
};

// Whether a process is stopped (SIGSTOP), as the kernel says.
bool processStopped(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "T";
}

// Blocks for up to 10 seconds without turning the event loop. Both output streams are joined, so a
// failed call returns its error text and callers simply find no match in it.
QString busCall(const QStringList &arguments)
{
    QProcess call;
    call.start("dbus-send", QStringList{"--session", "--print-reply"} + arguments);
    call.waitForFinished(10000);
    return QString::fromUtf8(call.readAllStandardOutput() + call.readAllStandardError());
}

// Items of the session account, locked ones included, as the Secret Service lists them.
int storedItems()
{
    // Each item is listed by its object path, so counting /collection/ counts items:
    // /org/freedesktop/secrets/collection/login/3 adds 1. A call that brings back no list also
    // gives 0.
    return int(busCall({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service.SearchItems",
                        QStringLiteral("dict:string:string:service,%1,account,%2").arg(CredentialStore::service, session)})
                   .count("/collection/"));
}

bool secretServiceOnBus()
{
    // The question goes to the bus itself; a call addressed to org.freedesktop.secrets could make
    // the bus start the service it asks about.
    return busCall({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                    "string:org.freedesktop.secrets"})
        .contains("boolean true");
}

// What one start of the program builds: the session, the recorder and the panel, on a credential store that
// holds nothing yet (a new process).
struct Program
{
    // Members are initialised in the order of their declaration, and each step dereferences
    // earlier ones: the client takes the store, the session takes both, the panel takes the rest.
    // Moving a declaration would use a pointer that is not set yet.
    Program(LoopbackService &service, const QString &tempDir)
        : store(secretServiceStore()),
          client(std::make_unique<APIClient>(service.baseUrl(), *store)),
          session(std::make_unique<MacSession>(*client, *store)),
          recorder(std::make_unique<MeetingRecorder>(
              *client, std::make_unique<FakeMicrophone>(std::make_shared<FakeSourceState>()),
              std::make_unique<FakeSystemAudio>(std::make_shared<FakeSourceState>()),
              MeetingRecorder::RecognizerFactory(), tempDir)),
          panel(std::make_unique<PanelView>(*session, *recorder, *client, opacity, service.baseUrl()))
    {
        panel->resize(380, 520);
        panel->show();
    }
    // A running recording is finished first, while the client and the panel still exist. The
    // resets then remove users before what they use, and keep the store and client alive for the
    // last turn of the event loop.
    ~Program()
    {
        if (recorder->running())
            await(recorder->finish());
        panel.reset();
        recorder.reset();
        session.reset();
        // The session's watcher ends on the next turn of the event loop.
        QCoreApplication::processEvents();
    }

    // Only starts the sign-in; callers wait for the pane or error that follows. The login pane
    // must already be up: a failed QVERIFY returns from this helper alone and the test carries on.
    void signIn(const QString &email, const QString &password)
    {
        LoginPane *login = panel->loginPane();
        QVERIFY(login);
        login->emailField()->setText(email);
        login->passwordField()->setText(password);
        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
    }

    std::unique_ptr<CredentialStore> store;
    std::unique_ptr<APIClient> client;
    std::unique_ptr<MacSession> session;
    std::unique_ptr<MeetingRecorder> recorder;
    OpacitySetting opacity;
    std::unique_ptr<PanelView> panel;
};

} // namespace

// The session on keyrings that stall, answer late, are locked or are not there at all. The cases that lock or end
// the keyring come last: they leave it so for the rest of this process, which has a keyring of its own.
class TestSessionKeyring : public QObject
{
    Q_OBJECT

    LoopbackService m_service;
    QTemporaryDir m_temp;

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        // With a process id of 0 or below, kill would signal whole process groups, the test's own
        // included, so this has to hold before any test signals the daemon.
        QVERIFY(privateKeyringDaemon() > 0);
        qputenv("XDG_CONFIG_HOME", m_temp.filePath("config").toUtf8());
    }

    // Runs before each test and each data row. The reset comes first because it drops scripts too;
    // a test then overrides single replies with its own script call. With the key removed, a test
    // that saves none starts signed out.
    void init()
    {
        m_service.reset();
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(200, "{}"); });
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, "null")});
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"k-run"})")});
        Clock::setSpeedUp(1);
        secretServiceStore()->remove(session);
    }

    void requests_staySignedWhileTheKeyringStalls()
    {
        secretServiceStore()->save("k-1", session);
        Program program(m_service, m_temp.path());
        QTRY_VERIFY(program.session->loggedIn());
        QSignalSpy expired(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        {
            ResumeKeyring resume;
            ::kill(privateKeyringDaemon(), SIGSTOP);
            QElapsedTimer stalled;
            stalled.start();
            // Ten seconds of stall, and at least twenty requests in it however slowly they go.
            for (int sent = 0; stalled.elapsed() < 10000 || sent < 20; ++sent) {
                const auto profile = await(program.client->call<std::optional<UserProfile>>("GET", "/api/me"));
                QVERIFY(profile && *profile);
                QTest::qWait(250);
            }
        }

        const auto requests = m_service.requests();
        QVERIFY(requests.size() >= 20);
        for (const auto &request : requests)
            QCOMPARE(request.header("authorization"), std::string("Bearer k-1"));
        QCOMPARE(expired.count(), 0);
        QVERIFY(program.session->loggedIn());
        // The keyring catches up once it runs again; the key is still there.
        QTRY_COMPARE_WITH_TIMEOUT(program.store->read(session, 2s), std::optional<QString>("k-1"), 20000);
    }

    // The 503 makes the upload retry and the 401 is final, hence two attempts, both with k-old.
    // That refusal concerns the old key, so it must neither raise sessionExpired nor end the
    // session that holds k-run.
    void refusedUploadOfAnOlderSession_leavesTheNewSessionSignedIn()
    {
        secretServiceStore()->save("k-old", session);
        Program program(m_service, m_temp.path());
        QTRY_VERIFY(program.session->loggedIn());
        m_service.script("POST", "/api/meetings/m1/chunks",
                         {ScriptedReply::json(503, "{}"), ScriptedReply::json(401, "{}")});
        QSignalSpy expired(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        // An upload of the old session is still retrying while the user signs out and in again.
        std::optional<ServiceResult<void>> uploaded;
        // Client and result are parameters because those are kept in the coroutine frame, while
        // captures stay in the lambda object. QCoro starts the task at once and lets it run on
        // after the returned Task is dropped.
        auto upload = [](APIClient &client, std::optional<ServiceResult<void>> &result) -> QCoro::Task<> {
            result = co_await client.uploadChunk("m1", "audio", "mic-0.m4a", "audio/mp4", 0, 6000, "mic");
        };
        upload(*program.client, uploaded);
        // The upload must have gone out with the old key before the user signs out, or the retry
        // would not test an older session.
        QTRY_VERIFY(!m_service.requests("POST", "/api/meetings/m1/chunks").empty());
        QVERIFY(await(program.session->signOut()));
        const auto signedIn = await(program.session->signIn("ana@example.com", "senha"));
        QVERIFY(signedIn && *signedIn);
        QTRY_VERIFY_WITH_TIMEOUT(uploaded.has_value(), 10000);

        const auto chunks = m_service.requests("POST", "/api/meetings/m1/chunks");
        QCOMPARE(chunks.size(), std::size_t(2));
        QCOMPARE(chunks[1].header("authorization"), std::string("Bearer k-old"));
        QVERIFY(!*uploaded && !uploaded->error().is(APIError::Case::expired));
        // Delivers signals still queued, so that a count of 0 is not merely early.
        QCoreApplication::processEvents();
        QCOMPARE(expired.count(), 0);
        QVERIFY(program.session->loggedIn());
        QVERIFY(program.panel->mainPane());
        QCOMPARE(program.store->read(session, 2s), std::optional<QString>("k-run"));
    }

    void startUp_waitsForAKeyringThatAnswersLate()
    {
        secretServiceStore()->save("k-slow", session);
        ResumeKeyring resume;
        ::kill(privateKeyringDaemon(), SIGSTOP);
        QTimer::singleShot(3000, [] { ::kill(privateKeyringDaemon(), SIGCONT); });
        QElapsedTimer started;
        started.start();

        Program program(m_service, m_temp.path());

        // The panel is up at once, waiting with the neutral face: the keyring is still stopped (the event
        // loop that would resume it has not turned), and nothing waited out the 25 s of a D-Bus call to it.
        QVERIFY(processStopped(privateKeyringDaemon()));
        QVERIFY2(started.elapsed() < 15000, qPrintable(QString::number(started.elapsed())));
        QVERIFY(program.panel->openingPane() && program.panel->openingPane()->isVisible());
        QCOMPARE(program.panel->openingPane()->messageLabel()->text(), QStringLiteral("Abrindo sua sessão…"));
        bool sawSignIn = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] { sawSignIn = sawSignIn || program.panel->loginPane(); });
        watch.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(program.panel->mainPane(), 30000);
        watch.stop();
        qInfo("main pane after %lld ms with a keyring answering after 3 s", started.elapsed());
        QVERIFY(!sawSignIn && !program.panel->loginPane());
        QVERIFY(started.elapsed() >= 2500);
        QVERIFY(program.session->loggedIn() && !program.session->opening());
        QTRY_VERIFY(!m_service.requests("GET", "/api/meetings").empty());
        QCOMPARE(m_service.requests("GET", "/api/meetings").front().header("authorization"),
                 std::string("Bearer k-slow"));
    }

    void startUp_withoutAStoredKeyShowsTheSignInPane()
    {
        Program program(m_service, m_temp.path());
        QTRY_VERIFY(program.panel->loginPane());
        QVERIFY(!program.session->loggedIn() && !program.session->opening());
        QCOMPARE(m_service.requestCount(), 0);
    }

    void signIn_replyThatDoesNotDecodeShowsAReadableMessage()
    {
        // Status 200 with another field name: the request succeeds and only the decoding fails.
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"chave":"x"})")});
        Program program(m_service, m_temp.path());
        QTRY_VERIFY(program.panel->loginPane());
        program.signIn("ana@example.com", "minha senha");

        LoginPane *login = program.panel->loginPane();
        QTRY_VERIFY(!login->busy());
        QCOMPARE(login->errorLabel()->text(),
                 QStringLiteral("O serviço mandou uma resposta que não entendi. Tente de novo."));
        QCOMPARE(login->passwordField()->text(), QStringLiteral("minha senha"));
        QVERIFY(!program.session->loggedIn());
    }

    void signIn_keyringThatCannotKeepTheKeySignsInForThisRunOnly_data()
    {
        // The rows run in this order because locking needs a running daemon, which the second row
        // ends.
        QTest::addColumn<bool>("noSecretService");
        QTest::newRow("locked collection") << false;
        QTest::newRow("no Secret Service on the bus") << true;
    }

    void signIn_keyringThatCannotKeepTheKeySignsInForThisRunOnly()
    {
        QFETCH(bool, noSecretService);
        if (noSecretService) {
            ::kill(privateKeyringDaemon(), SIGTERM);
            QTRY_VERIFY(!secretServiceOnBus());
        } else {
            busCall({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
            // Locked items count too, so 0 means none is left from before, and the same check
            // after the sign-in shows that nothing was saved.
            QCOMPARE(storedItems(), 0);
        }
        // The recording started below needs a meeting with an id, which the fallback's {} does not
        // give.
        m_service.script("POST", "/api/meetings",
                         {ScriptedReply::json(201, R"({"id":"m1","title":"x","createdAt":"c","status":"recording"})")});
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, R"({"segments":[]})")});

        {
            Program program(m_service, m_temp.path());
            QTRY_VERIFY(program.panel->loginPane());
            program.signIn("ana@example.com", "senha");

            QTRY_VERIFY_WITH_TIMEOUT(program.panel->mainPane(), 10000);
            MainPane *pane = program.panel->mainPane();
            QVERIFY(pane->keyNoticeLabel()->isVisible());
            QCOMPARE(pane->keyNoticeLabel()->text(), keyNotKeptText);
            QTRY_VERIFY(!m_service.requests("GET", "/api/meetings").empty());
            QCOMPARE(m_service.requests("GET", "/api/meetings").back().header("authorization"),
                     std::string("Bearer k-run"));
            if (!noSecretService)
                QCOMPARE(storedItems(), 0);

            // Starting a recording is moving on: the notice goes.
            QTest::mouseClick(pane->recordButton(), Qt::LeftButton);
            QTRY_VERIFY(program.recorder->running());
            QVERIFY(!pane->keyNoticeLabel()->isVisible());
        }

        // The next start finds no key.
        Program next(m_service, m_temp.path());
        QTRY_VERIFY_WITH_TIMEOUT(next.panel->loginPane(), 10000);
        QVERIFY(!next.session->loggedIn());
    }
};

QTEST_MAIN(TestSessionKeyring)
#include "tst_sessionkeyring.moc"
