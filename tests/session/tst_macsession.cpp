#include "common/Clock.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"
#include "session/MacSession.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <thread>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// The account under which the session looks for its key: a key saved here before a session is made
// leaves that session signed in.
const QString session = "session";
const std::string emptyTranscript = R"({"status":"recording","segments":[]})";

// Puts the values into the JSON as they are, so an id, status or title must not contain quotes or
// backslashes.
std::string meetingJson(const std::string &id, const std::string &status, const std::string &title = "Reunião")
{
    return R"({"id":")" + id + R"(","title":")" + title + R"(","createdAt":"c","status":")" + status + R"("})";
}

// The text is longer than "[" once a meeting has been added, which is when a comma is due. An
// empty vector gives [].
std::string listJson(const std::vector<std::string> &meetings)
{
    std::string json = "[";
    for (const auto &m : meetings)
        json += (json.size() > 1 ? "," : "") + m;
    return json + "]";
}

// Segments with starts 1, 2, … n (the last one unnamed at 12.5 when asked).
std::string transcriptJson(int n)
{
    // Appended piece by piece: GCC 12 sees overlapping copies that cannot happen in "literal" + temporary
    // (-Wrestrict).
    std::string json = R"({"status":"recording","segments":[)";
    // Start and text carry the same number, so a test can tell from a line which segment it came
    // from. With n = 0 the list stays empty.
    for (int i = 1; i <= n; ++i) {
        if (i > 1)
            json += ',';
        json += R"({"start":)";
        json += std::to_string(i);
        json += R"(,"end":0,"name":"Ana","text":"fala )";
        json += std::to_string(i);
        json += R"("})";
    }
    json += "]}";
    return json;
}

} // namespace

class TestMacSession : public QObject, public ServiceFixture
{
    Q_OBJECT

    // The follower's polls that are over, its reply applied or dropped: it pauses after each (also when the
    // pause is cut short at once because the follower has ended).
    std::atomic_int m_pollsOver = 0;

    std::unique_ptr<MacSession> makeSession() { return std::make_unique<MacSession>(*m_client, *m_store); }

    // A signed-in session whose first poll is done, its reply applied (the next one is 4 s away).
    std::unique_ptr<MacSession> signedInSession()
    {
        m_store->save("k", session);
        auto s = makeSession();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_pollsOver >= 1, 10000); }();
        return s;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
    }

    void init()
    {
        m_service.reset();
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, R"({"name":"Ana"})")});
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, "[]")});
        m_service.script("POST", "/api/auth/logout", {ScriptedReply::json(200, "null")});
        m_store->remove(session);
        Clock::setSpeedUp(1);
        m_pollsOver = 0;
        Clock::setSleepObserver([this](Clock::Duration d) {
            if (d == MacSession::pollPause)
                ++m_pollsOver;
        });
    }

    void cleanup()
    {
        Clock::setSleepObserver({});
        // A gone session's watcher ends on the next turn of the event loop: give it that turn, so that no
        // coroutine is left suspended when the program exits (LeakSanitizer counts it as lost).
        QCoreApplication::processEvents();
    }

    void start_withAStoredKeyIsSignedInAtOnceAndPollsAtOnce()
    {
        m_store->save("k", session);
        auto s = makeSession();
        QVERIFY(s->loggedIn()); // before any reply: none can be handled without the event loop
        // The stored key alone makes the session signed in; the user stays unknown until the
        // profile reply has been handled.
        QCOMPARE(s->user(), std::nullopt);
        QTRY_COMPARE(m_service.requests("GET", "/api/me").size(), std::size_t(1));
        QTRY_COMPARE(m_service.requests("GET", "/api/meetings").size(), std::size_t(1));
        QTRY_VERIFY(s->user().has_value());
        QCOMPARE(s->user()->name, std::optional<QString>("Ana"));
    }

    void start_withoutAKeyMakesNoRequest()
    {
        auto s = makeSession();
        QVERIFY(!s->loggedIn());
        QTRY_VERIFY(!s->opening()); // the keyring has answered
        QVERIFY(!s->loggedIn());
        QTest::qWait(300);
        QCOMPARE(m_service.requestCount(), 0);
    }

    // An empty description marks the row whose reply has status 200 but cannot be decoded; the
    // test then expects the decoding error.
    void signIn_failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("description");
        QTest::newRow("wrong password") << 401 << R"({"error":"E-mail ou senha incorretos."})"
                                        << "E-mail ou senha incorretos.";
        // With no text from the service the message is made from the status number.
        QTest::newRow("401 without text") << 401 << "{}" << "Erro 401. Tente de novo.";
        QTest::newRow("no key in reply") << 200 << R"({"token":"k"})" << "";
    }

    void signIn_failures()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, description);
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(status, body.toStdString())});
        auto s = makeSession();
        // A 401 to a sign-in means wrong credentials, not a session that ended, so this signal
        // must stay silent.
        QSignalSpy expired(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        const auto result = await(s->signIn("ana@example.com", "segredo"));

        // The first half says the call finished, the second that it finished with an error.
        QVERIFY(result && !*result);
        if (description.isEmpty()) {
            QCOMPARE(result->error().kind(), ServiceError::Kind::decoding);
            QCOMPARE(result->error().description(),
                     QStringLiteral("O serviço mandou uma resposta que não entendi. Tente de novo."));
        } else
            QCOMPARE(result->error().description(), description);
        QCOMPARE(expired.count(), 0);
        QVERIFY(!s->loggedIn());
        // Allows the keyring up to 5 s, so that a slow answer is not taken for an absent key.
        QCOMPARE(m_store->read(session, 5s), std::nullopt);
    }

    void signIn_storesTheKeyAndStartsFollowing()
    {
        m_service.script("POST", "/api/auth/login", {ScriptedReply::json(200, R"({"key":"novo"})")});
        auto s = makeSession();
        QSignalSpy loggedIn(s.get(), &MacSession::loggedInChanged);

        // The password has inner spaces, accented letters and a space at its end; it must reach
        // the service unchanged, with nothing trimmed.
        const auto result = await(s->signIn("ana@example.com", "pa ss ção "));

        QVERIFY(result && *result);
        QVERIFY(s->loggedIn());
        QVERIFY(!s->keyNotKept());
        // Signing in changes the state once, so whoever listens is told once.
        QCOMPARE(loggedIn.count(), 1);
        QCOMPARE(m_store->read(session, 5s), std::optional<QString>("novo"));
        const auto login = m_service.requests("POST", "/api/auth/login").at(0);
        QCOMPARE(login.header("content-type"), std::string("application/json"));
        // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
        QVERIFY(nlohmann::json::parse(login.body) ==
                (nlohmann::json{{"email", "ana@example.com"}, {"password", "pa ss ção "}}));
        QTRY_COMPARE(m_service.requests("GET", "/api/meetings").size(), std::size_t(1));
        // The first poll after the sign-in must already carry the key that has just been received.
        QCOMPARE(m_service.requests("GET", "/api/meetings").at(0).header("authorization"), std::string("Bearer novo"));
    }

    void signOut_withoutAConnectionStillClears()
    {
        // Listening for a moment finds a free port. Once it is closed nobody answers there, so a
        // connection to it is refused. The number has to be read before the close.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        APIClient offline(QUrl(QString("http://127.0.0.1:%1").arg(closed.serverPort())), *m_store);
        closed.close();
        m_store->save("k", session);
        MacSession s(offline, *m_store);
        QVERIFY(s.loggedIn());

        // The logout request cannot be delivered, yet the call must finish and the key must go:
        // signing out does not depend on the service.
        QVERIFY(await(s.signOut()));

        QVERIFY(!s.loggedIn());
        QCOMPARE(m_store->read(session, 5s), std::nullopt);
    }

    void signOut_tellsTheServiceWithTheKeyThenClears()
    {
        auto s = signedInSession();
        QVERIFY(await(s->signOut()));
        const auto logout = m_service.requests("POST", "/api/auth/logout").at(0);
        // The request still carries the key, so it has to be prepared before the key is cleared.
        QCOMPARE(logout.header("authorization"), std::string("Bearer k"));
        QCOMPARE(logout.body, std::string("{}"));
        QVERIFY(!s->loggedIn());
        QCOMPARE(s->user(), std::nullopt);
    }

    // Among these replies only the 401 ends the session. A server error, a null profile or one
    // that does not decode costs the user data but not the key.
    void refreshProfile_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("stillSignedIn");
        QTest::newRow("null") << 200 << "null" << true;
        QTest::newRow("500") << 500 << "{}" << true;
        QTest::newRow("not a profile") << 200 << R"({"verified":"yes"})" << true;
        QTest::newRow("401") << 401 << "{}" << false;
    }

    void refreshProfile()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, stillSignedIn);
        auto s = signedInSession();
        // Waits for the first profile, so that the empty user further down is the work of the
        // refresh and not of a reply still to come.
        QTRY_VERIFY(s->user().has_value());
        m_service.script("GET", "/api/me", {ScriptedReply::json(status, body.toStdString())});

        QVERIFY(await(s->refreshProfile()));

        QCOMPARE(s->user(), std::nullopt);
        // The expiry notification is handled as a step of its own on the GUI thread.
        QTRY_COMPARE(s->loggedIn(), stillSignedIn);
        // The stored key has to follow the state in memory: kept while signed in, gone after the
        // 401.
        QCOMPARE(m_store->read(session, 5s).has_value(), stillSignedIn);
    }

    void follower_choosesTheMeetingRecordedElsewhere_data()
    {
        QTest::addColumn<QStringList>("meetings"); // id:status
        QTest::addColumn<QString>("own");
        QTest::addColumn<QStringList>("interrupted"); // recordings of this program that a crash cut short
        QTest::addColumn<QString>("followed");        // empty: none
        // The choice falls on the first meeting in the list whose status is exactly "recording"
        // and which is neither the session's own nor one it was told to ignore.
        QTest::newRow("own one skipped")
            << QStringList{"own:recording", "ext:recording"} << "own" << QStringList{} << "ext";
        QTest::newRow("only the own one")
            << QStringList{"done1:done", "own:recording"} << "own" << QStringList{} << "";
        // Two meetings qualify here, and the order of the list decides for b.
        QTest::newRow("no own meeting")
            << QStringList{"a:done", "b:recording", "c:recording"} << "" << QStringList{} << "b";
        QTest::newRow("capital R ignored") << QStringList{"a:Recording"} << "" << QStringList{} << "";
        QTest::newRow("none recording") << QStringList{"a:done", "b:stopped"} << "" << QStringList{} << "";
        QTest::newRow("interrupted ones skipped")
            << QStringList{"cut1:recording", "own:recording", "cut2:recording", "ext:recording"} << "own"
            << QStringList{"cut1", "cut2"} << "ext";
        QTest::newRow("only an interrupted one")
            << QStringList{"cut1:recording"} << "" << QStringList{"cut1"} << "";
    }

    void follower_choosesTheMeetingRecordedElsewhere()
    {
        QFETCH(QStringList, meetings);
        QFETCH(QString, own);
        QFETCH(QStringList, interrupted);
        QFETCH(QString, followed);
        // The follower is first given another meeting with two lines, so that there is something
        // to drop when the list under test arrives.
        auto s = signedInSession();
        m_service.script("GET", "/api/meetings/prev/transcript", {ScriptedReply::json(200, transcriptJson(2))});
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("prev", "recording")}))});
        QVERIFY(await(s->pollExternal()));
        QCOMPARE(s->externalLines().size(), std::size_t(2));

        std::vector<std::string> list;
        // Splits "own:recording" into the id before the colon and the status after it.
        for (const auto &m : meetings)
            list.push_back(meetingJson(m.section(':', 0, 0).toStdString(), m.section(':', 1).toStdString()));
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson(list))});
        m_service.script("GET", "/api/meetings/" + followed.toStdString() + "/transcript",
                         {ScriptedReply::json(200, emptyTranscript)});
        // The own id and the ignored ones have to be set before the poll, which is where the
        // choice is made.
        if (!own.isEmpty())
            s->setOwnMeetingId(own);
        for (const QString &id : interrupted)
            s->ignoreMeeting(id);
        QVERIFY(await(s->pollExternal()));

        // No followed meeting is compared as an empty id, which is how the table writes it.
        QCOMPARE(s->external() ? s->external()->id : QString(), followed);
        QVERIFY(s->externalLines().empty()); // another meeting, or none: the old lines went
    }

    void follower_keepsLinesWhenOnlyTheTitleChanges()
    {
        auto s = signedInSession();
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("ext", "recording", "Antes")}))});
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcriptJson(3))});
        QVERIFY(await(s->pollExternal()));
        QCOMPARE(s->externalLines().size(), std::size_t(3));

        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("ext", "recording", "Depois")}))});
        // The transcript now fails, so the three lines that remain must be the old ones and cannot
        // have come from a new reply.
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(500, "{}")});
        // Created after the first poll, so the signals sent when the lines first arrived are not
        // counted.
        QSignalSpy linesChanged(s.get(), &MacSession::externalLinesChanged);
        QVERIFY(await(s->pollExternal()));

        QCOMPARE(s->external()->title, QString("Depois"));
        QCOMPARE(s->externalLines().size(), std::size_t(3));
        QCOMPARE(linesChanged.count(), 0);
    }

    void follower_keepsTheLast60Lines()
    {
        auto s = signedInSession();
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("ext", "recording")}))});
        std::string transcript = transcriptJson(75);
        // The text ends in "]}", so two characters before its end is the place for one more
        // segment, the 76th.
        transcript.insert(transcript.size() - 2, R"(,{"start":12.5,"end":13,"name":null,"text":"sem nome"})");
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcript)});
        QVERIFY(await(s->pollExternal()));

        const auto &lines = s->externalLines();
        QCOMPARE(lines.size(), std::size_t(60));
        // The key of a line is its start with one decimal, a hyphen and the speaker. With 76
        // segments and room for 60 the first 16 go, so number 17 leads.
        QCOMPARE(lines.front(), (SpokenLine{"17.0-Ana", 17.0, "Ana", "fala 17", false})); // segments 17…76 of 76
        // Without a name the key ends at the hyphen and the speaker is shown as "Fala".
        QCOMPARE(lines.back(), (SpokenLine{"12.5-", 12.5, "Fala", "sem nome", false}));    // in the reply's order
    }

    void follower_failingListKeepsTheState()
    {
        auto s = signedInSession();
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("ext", "recording")}))});
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcriptJson(2))});
        QVERIFY(await(s->pollExternal()));
        // The first meeting is complete and recording, the second has just an id. The whole list
        // must be refused, so the follower may not switch to x.
        std::string undecodable = "[";
        undecodable += meetingJson("x", "recording");
        undecodable += R"(,{"id":"y"}])";
        // Three ways to fail: an error status, a connection that breaks, and a body that does not
        // decode. After each one the meeting and its two lines must still be there.
        for (const auto &reply : {ScriptedReply::json(503, "{}"), ScriptedReply::dropped(),
                                  ScriptedReply::json(200, undecodable)}) {
            m_service.script("GET", "/api/meetings", {reply});
            QVERIFY(await(s->pollExternal()));
            QCOMPARE(s->external()->id, QString("ext"));
            QCOMPARE(s->externalLines().size(), std::size_t(2));
        }
    }

    void follower_replyThatLandsAfterSignOutIsNotApplied()
    {
        m_service.script("GET", "/api/meetings",
                         {ScriptedReply{200, listJson({meetingJson("other-account", "recording")}), "application/json", 600ms}});
        m_service.script("GET", "/api/meetings/other-account/transcript", {ScriptedReply::json(200, transcriptJson(2))});
        m_store->save("k", session);
        auto s = makeSession();
        // The watcher's first poll is in flight.
        QTRY_VERIFY(!m_service.requests("GET", "/api/meetings").empty());

        QVERIFY(await(s->signOut()));
        // The delayed list reply has come back to the poll that asked (or the request went with the session).
        QTRY_VERIFY_WITH_TIMEOUT(m_pollsOver >= 1, 10000);

        QCOMPARE(s->external(), std::nullopt);
        QVERIFY(s->externalLines().empty());
        QVERIFY(m_service.requests("GET", "/api/meetings/other-account/transcript").empty());
    }

    void follower_pollsEveryFourSecondsAndStopsWhenSignedOut()
    {
        // Set before the session is made, so that the watcher's first pause is already short: 4 s
        // divided by 20.
        Clock::setSpeedUp(20); // 200 ms pauses
        auto s = signedInSession();
        QTRY_VERIFY(m_service.requests("GET", "/api/meetings").size() >= 4);
        const auto polls = m_service.requests("GET", "/api/meetings");
        // Each gap must be close to the full 200 ms pause; 5 ms are allowed for rounding and for
        // differences in arrival.
        for (std::size_t i = 1; i < polls.size(); ++i)
            QVERIFY(polls[i].receivedAt - polls[i - 1].receivedAt >= 195ms);
        s->clearSession();
        const auto count = m_service.requests("GET", "/api/meetings").size();
        // Three pauses long, so a watcher that was still running would have polled again.
        QTest::qWait(600);
        QCOMPARE(m_service.requests("GET", "/api/meetings").size(), count);
    }

    void stopExternal_forgetsTheMeetingWhateverTheServiceSays()
    {
        auto s = signedInSession();
        m_service.script("GET", "/api/meetings", {ScriptedReply::json(200, listJson({meetingJson("ext", "recording")}))});
        m_service.script("GET", "/api/meetings/ext/transcript", {ScriptedReply::json(200, transcriptJson(2))});
        QVERIFY(await(s->pollExternal()));
        // The service refuses the stop, and the session must let go of the meeting all the same.
        m_service.script("POST", "/api/meetings/ext/stop", {ScriptedReply::json(500, "{}")});

        QVERIFY(await(s->stopExternal()));

        QCOMPARE(m_service.requests("POST", "/api/meetings/ext/stop").size(), std::size_t(1));
        QCOMPARE(s->external(), std::nullopt);
        QVERIFY(s->externalLines().empty());
        // An error status on the stop request is no reason to sign the user out.
        QVERIFY(s->loggedIn());
    }

    void sessionExpired_fromAnotherThreadClearsOnTheGuiThread()
    {
        auto s = signedInSession();
        // The join makes sure the expiry has been posted before the test goes on. The clearing
        // itself needs the event loop of this thread, which is why the next check waits.
        std::thread([] { SessionEvents::instance().postSessionExpired(); }).join();
        QTRY_VERIFY(!s->loggedIn());
        QCOMPARE(m_store->read(session, 5s), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestMacSession)
#include "tst_macsession.moc"
