/*
 * Runs an APIClient against a scripted service on the local machine and checks both directions:
 * the requests it sends, read back from the service's record, and the result or error it makes of
 * each scripted reply. The tests share one client, one credential store and one service, so init
 * clears the stored key, the script and the recorded waits before each test. Clock shortens the
 * waits between upload attempts, while its observer still reports their nominal length. await
 * wraps a call's own result in a second layer that is empty when the call did not end.
 */
#include "common/Clock.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(APIError::Case)

namespace {

// Account under which the client's key is stored. Saving or removing this entry is how a test
// signs in or out.
const QString session = QString::fromUtf8(CredentialStore::sessionAccount);

// "503", "500:{json}", "drop" → a scripted reply.
ScriptedReply parseReply(const QString &text)
{
    // Only the first colon splits the text, so colons inside the JSON survive: 500:{"error":"um"}
    // gives status 500 and the whole object as body. A bare number gets the body {}, while 200:
    // with nothing after the colon gets an empty one.
    if (text == "drop")
        return ScriptedReply::dropped();
    const auto colon = text.indexOf(':');
    if (colon < 0)
        return ScriptedReply::json(text.toInt(), "{}");
    return ScriptedReply::json(text.left(colon).toInt(), text.mid(colon + 1).toStdString());
}

// Listening without a port number lets the system pick a free one. Once the server is destroyed
// nobody listens there, so a connection to the returned port is refused.
int closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort(); // closed again when server goes
}

} // namespace

// The service, store and client used below come from ServiceFixture. QObject has to stay the first
// base, as moc requires.
class TestAPIClient : public QObject, public ServiceFixture
{
    Q_OBJECT

    std::vector<Clock::Duration> m_waits;

    // Uploads the same small chunk for the retry and error tests. A call that never ends becomes
    // an invalidRequest error, so callers can look at error() without checking the outer layer
    // first.
    ServiceResult<void> upload(APIClient &client, const QString &meetingId = "m1")
    {
        return await(client.uploadChunk(meetingId, QByteArray("audio"), "mic-0.m4a", "audio/mp4", 0, 6000, "mic"))
            .value_or(unexpected(ServiceError::invalidRequest("did not end")));
    }

private slots:
    // Runs once, before the first test. The keyring requirement comes first because these tests
    // save and delete the session entry.
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
    }

    // Tests rely on this clean start: they index requests from 0, and several expect that no key
    // is stored until they save one. The speed-up goes back to 1 because some tests raise it and
    // leave it raised.
    void init()
    {
        m_service.reset();
        m_store->remove(session);
        m_waits.clear();
        Clock::setSpeedUp(1);
        // Collects the waits the client asks for, in order. The values are the unscaled ones, so
        // 1500 ms is recorded as 1500 ms even at a speed-up of 50.
        Clock::setSleepObserver([this](Clock::Duration d) { m_waits.push_back(d); });
    }

    // The observer holds a pointer to this object and writes to m_waits, so it must not outlive
    // the test. Qt Test calls cleanup after a failed test as well.
    void cleanup() { Clock::setSleepObserver({}); }

    // Sends the same call signed and unsigned. The key is looked up for each request, so removing
    // it takes effect on the next call of the same client.
    void request_differsOnlyInAuthorizationBeforeAndAfterTheKeyIsDeleted()
    {
        m_service.script("GET", "/api/meetings/m1/transcript", {ScriptedReply::json(200, R"({"status":"s","segments":[]})")});
        m_store->save("k-123", session);
        QVERIFY(await(m_client->transcript("m1")).value());
        m_store->remove(session);
        QVERIFY(await(m_client->transcript("m1")).value());

        const auto requests = m_service.requests();
        QCOMPARE(requests.size(), std::size_t(2));
        QCOMPARE(requests[0].header("authorization"), std::string("Bearer k-123"));
        QVERIFY(!requests[1].headers.count("authorization"));
        // Takes authorization out of a copy of the signed headers; equality with the unsigned ones
        // then shows that no other header was added, lost or changed.
        auto before = requests[0].headers;
        before.erase("authorization");
        QCOMPARE(before, requests[1].headers);
        QCOMPARE(requests[0].method, requests[1].method);
        QCOMPARE(requests[0].path, requests[1].path);
        QCOMPARE(requests[0].body, requests[1].body);
    }

    // The rows fix the order of the rules. 402 wins whatever the body or key and has a fixed text.
    // 401 means an expired session only when a key is stored; otherwise it is treated like other
    // failures, which show the service's own error text if there is one and else a sentence with
    // the status number.
    void mapError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<APIError::Case>("expected");
        QTest::addColumn<QString>("description");

        const QString limit = "Você chegou ao limite de minutos deste mês. A transcrição volta no próximo mês.";
        // Without a key a 401 answers a sign-in attempt, so the service's text about the password
        // must reach the user instead of the message about an expired session.
        QTest::newRow("rejected sign-in") << 401 << QByteArray(R"({"error":"E-mail ou senha incorretos."})") << false
                                          << APIError::Case::server << "E-mail ou senha incorretos.";
        QTest::newRow("401 with a key") << 401 << QByteArray(R"({"error":"x"})") << true << APIError::Case::expired
                                        << "Sua sessão expirou. Entre de novo.";
        QTest::newRow("401 without key or text") << 401 << QByteArray() << false << APIError::Case::server
                                                 << "Erro 401. Tente de novo.";
        QTest::newRow("402 with its own text") << 402 << QByteArray(R"({"error":"acabou"})") << false
                                               << APIError::Case::limitReached << limit;
        QTest::newRow("402 before 401 rules") << 402 << QByteArray() << true << APIError::Case::limitReached << limit;
        QTest::newRow("500 with text") << 500 << QByteArray(R"({"error":"Falhou aqui."})") << true
                                       << APIError::Case::server << "Falhou aqui.";
        QTest::newRow("404 html") << 404 << QByteArray("<html>not found</html>") << false << APIError::Case::server
                                  << "Erro 404. Tente de novo.";
        // From here on the body offers no usable text: error is null, a number, empty or blank, or
        // the body is no object. Each falls back to the status sentence.
        QTest::newRow("503 error null") << 503 << QByteArray(R"({"error":null})") << false << APIError::Case::server
                                        << "Erro 503. Tente de novo.";
        QTest::newRow("error not text") << 400 << QByteArray(R"({"error":5})") << false << APIError::Case::server
                                        << "Erro 400. Tente de novo.";
        QTest::newRow("error empty text") << 400 << QByteArray(R"({"error":""})") << false << APIError::Case::server
                                          << "Erro 400. Tente de novo.";
        QTest::newRow("error only blanks") << 503 << QByteArray(R"({"error":" \n "})") << false
                                           << APIError::Case::server << "Erro 503. Tente de novo.";
        QTest::newRow("body an array") << 409 << QByteArray(R"(["error"])") << false << APIError::Case::server
                                       << "Erro 409. Tente de novo.";
        QTest::newRow("300") << 300 << QByteArray("{}") << false << APIError::Case::server << "Erro 300. Tente de novo.";
        QTest::newRow("not HTTP") << 0 << QByteArray() << false << APIError::Case::server << "Erro 0. Tente de novo.";
    }

    void mapError()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, keyStored);
        QFETCH(APIError::Case, expected);
        QFETCH(QString, description);
        if (keyStored)
            m_store->save("k", session);
        // A spy records only what is emitted after its creation, so it has to exist before the
        // reply is mapped.
        QSignalSpy expiredSpy(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        // The Authorization value the refused request carried. It matches the stored key k here,
        // which is what lets a 401 count as expired.
        const QByteArray sentWith = keyStored ? QByteArray("Bearer k") : QByteArray();

        // No row expects a network error, so a call that does not end fails the next comparison.
        const APIError error = await(m_client->mapError(status, body, sentWith)).value_or(APIError::network());

        QCOMPARE(error.kind(), expected);
        QCOMPARE(error.description(), description);
        QCOMPARE(expiredSpy.count(), expected == APIError::Case::expired ? 1 : 0);
    }

    // Null texts: no key (the request went unsigned; nobody is signed in when the reply is mapped).
    void mapError_401EndsOnlyTheSessionItRefused_data()
    {
        QTest::addColumn<QString>("sentKey");
        QTest::addColumn<QString>("currentKey");
        QTest::addColumn<bool>("expires");
        // The one row that ends the session: the refused key is still the one in use. In the
        // others the 401 says nothing about the present key, and expiring would sign out a user
        // who has just signed in again.
        QTest::newRow("the current key") << "k-new" << "k-new" << true;
        QTest::newRow("an older key") << "k-old" << "k-new" << false;
        QTest::newRow("unsigned while a key is held") << QString() << "k-new" << false;
        QTest::newRow("signed, since signed out") << "k-old" << QString() << false;
    }

    void mapError_401EndsOnlyTheSessionItRefused()
    {
        QFETCH(QString, sentKey);
        QFETCH(QString, currentKey);
        QFETCH(bool, expires);
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(401, "{}"); });
        if (!sentKey.isNull())
            m_store->save(sentKey, session);
        // Builds the request while sentKey is stored, so its Authorization is settled here. The
        // store changes next and the request goes out last, which reproduces a key replaced while
        // a call is under way.
        const auto request = await(m_client->request("/api/me", "GET"));
        QVERIFY(request && *request);
        if (currentKey.isNull())
            m_store->remove(session);
        else
            m_store->save(currentKey, session);
        QSignalSpy expiredSpy(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        // The first star opens await's layer, the second the request's own result; the request is
        // moved out, so it can be sent just once.
        const auto reply = await(m_client->send<UserProfile>(std::move(**request)));

        QVERIFY(reply && !*reply);
        QCOMPARE(reply->error().is(APIError::Case::expired), expires);
        QCOMPARE(expiredSpy.count(), expires ? 1 : 0);
        // The stored key is the same afterwards in all four rows, the expired one included: the
        // client announces the end of the session and leaves the entry alone.
        QCOMPARE(m_store->read(session, 5s), currentKey.isNull() ? std::nullopt : std::optional<QString>(currentKey));
    }

    void decoding_failureShowsASentenceAndKeepsTheDetail()
    {
        // Valid JSON with a number where the profile needs text, so the failure comes from
        // decoding the member and not from parsing.
        m_service.script("GET", "/api/me", {ScriptedReply::json(200, R"({"email":5})")});
        const auto reply = await(m_client->call<std::optional<UserProfile>>("GET", "/api/me"));
        QVERIFY(reply && !*reply);
        QCOMPARE(reply->error().kind(), ServiceError::Kind::decoding);
        QCOMPARE(reply->error().description(),
                 QStringLiteral("O serviço mandou uma resposta que não entendi. Tente de novo."));
        // Either word will do, as the exact wording of the detail comes from the JSON library.
        QVERIFY2(reply->error().detail().contains("email") || reply->error().detail().contains("type"),
                 qPrintable(reply->error().detail()));
    }

    void expired_postsOneNotificationPerCall()
    {
        m_store->save("k", session);
        m_service.setFallback([](const RecordedRequest &) { return ScriptedReply::json(401, "{}"); });
        QSignalSpy expiredSpy(&SessionEvents::instance(), &SessionEvents::sessionExpired);

        const auto transcript = await(m_client->transcript("m1"));
        QVERIFY2(transcript && transcript->error().is(APIError::Case::expired), qPrintable(transcript->error().description()));
        QCOMPARE(expiredSpy.count(), 1);

        // A 401 ends the upload without a retry. One more signal and one chunk request show that
        // it was neither repeated nor announced twice.
        QVERIFY(upload(*m_client).error().is(APIError::Case::expired));
        QCOMPARE(expiredSpy.count(), 2);
        QCOMPARE(m_service.requests("POST", "/api/meetings/m1/chunks").size(), std::size_t(1));
    }

    void createMeeting_sendsTheThreeMembersAsJson()
    {
        m_store->save("k", session);
        m_service.script("POST", "/api/meetings",
                         {ScriptedReply::json(201, R"({"id":"abc","title":"Reunião no computador","createdAt":"c","status":"recording","platform":"Mac","kind":"meeting"})")});
        const auto meeting = await(m_client->createMeeting("Reunião no computador", "Mac", "meeting"));
        QVERIFY(meeting && *meeting);
        QCOMPARE((*meeting)->id, QString("abc"));

        const auto sent = m_service.requests().at(0);
        QCOMPARE(sent.header("content-type"), std::string("application/json"));
        QCOMPARE(sent.header("authorization"), std::string("Bearer k"));
        // Compared as parsed JSON, so the order of the members doesn't matter. The three texts
        // contain no colon followed by a space, which is why the search below can tell compact
        // output from spaced output.
        const auto expected = nlohmann::json{{"title", "Reunião no computador"}, {"platform", "Mac"}, {"kind", "meeting"}};
        QVERIFY2(nlohmann::json::parse(sent.body) == expected, sent.body.c_str());
        QCOMPARE(sent.body.find(": "), std::string::npos); // compact
    }

    // Both calls take 200 to 299 as success, but stop also needs a body that parses as JSON,
    // whatever its value: null and [] pass, an empty body is a decoding error. Delete ignores the
    // body.
    void stopAndDelete_statusAndBodyRules_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("stopKind"); // -1 success, else ServiceError::Kind
        QTest::addColumn<int>("deleteKind");

        const int ok = -1, decoding = int(ServiceError::Kind::decoding), api = int(ServiceError::Kind::api);
        QTest::newRow("204 empty") << "204" << decoding << ok;
        QTest::newRow("200 empty object") << "200:{}" << ok << ok;
        QTest::newRow("200 null") << "200:null" << ok << ok;
        QTest::newRow("200 empty body") << "200:" << decoding << ok;
        QTest::newRow("299") << "299:[]" << ok << ok;
        QTest::newRow("300") << "300:{}" << api << api;
        QTest::newRow("500") << "500:{}" << api << api;
    }

    void stopAndDelete_statusAndBodyRules()
    {
        QFETCH(QString, reply);
        QFETCH(int, stopKind);
        QFETCH(int, deleteKind);
        // A bare 204 would otherwise come with the body {}, and stop would then succeed where the
        // row expects a decoding error.
        ScriptedReply scripted = parseReply(reply);
        if (scripted.status == 204)
            scripted.body.clear();
        m_service.script("POST", "/api/meetings/m1/stop", {scripted});
        m_service.script("DELETE", "/api/meetings/m1", {scripted});

        const auto stopped = await(m_client->stopMeeting("m1")).value();
        const auto deleted = await(m_client->deleteMeeting("m1")).value();

        QCOMPARE(stopped ? -1 : int(stopped.error().kind()), stopKind);
        QCOMPARE(deleted ? -1 : int(deleted.error().kind()), deleteKind);
        const auto stopRequest = m_service.requests("POST", "/api/meetings/m1/stop").at(0);
        // Stop has no arguments yet sends an empty JSON object with its content type, while delete
        // sends no body.
        QCOMPARE(stopRequest.body, std::string("{}"));
        QCOMPARE(stopRequest.header("content-type"), std::string("application/json"));
        QCOMPARE(m_service.requests("DELETE", "/api/meetings/m1").at(0).body, std::string());
    }

    void uploadChunk_sendsTheMultipartBodyByteForByte()
    {
        m_service.script("POST", "/api/meetings/m7/chunks", {ScriptedReply::json(200, "")});
        // The length is given because the first byte is zero and would end a plain C string at
        // once. The content has a line break, the start of a boundary and a byte that isn't valid
        // UTF-8, so escaping, text conversion or trimming would show up in the comparison.
        const QByteArray audio("\x00\x01\r\n--nuvra-\xff\r\n", 14);
        QVERIFY(await(m_client->uploadChunk("m7", audio, "tab-120000.m4a", "audio/mp4", 120000, 8000, "tab"))->hasValue());
        QVERIFY(await(m_client->uploadChunk("m7", audio, "tab-128000.m4a", "audio/mp4", 128000, -5, "tab"))->hasValue());

        const auto sent = m_service.requests();
        QCOMPARE(sent.size(), std::size_t(2));
        // The boundary is nuvra- followed by a UUID in upper case without braces. It is new for
        // each call, so the test captures it from the header and builds the expected body around
        // it.
        const QRegularExpression contentType("^multipart/form-data; boundary=(nuvra-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$");
        const auto match = contentType.match(QString::fromStdString(sent[0].header("content-type")));
        QVERIFY2(match.hasMatch(), sent[0].header("content-type").c_str());
        const std::string b = match.captured(1).toStdString();
        // Order and line breaks count: source, startMs and durationMs come before the audio, a
        // blank line separates each part's headers from its content, and the last boundary ends
        // with two more dashes.
        const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\ntab\r\n"
                                     "--" + b + "\r\nContent-Disposition: form-data; name=\"startMs\"\r\n\r\n120000\r\n"
                                     "--" + b + "\r\nContent-Disposition: form-data; name=\"durationMs\"\r\n\r\n8000\r\n"
                                     "--" + b + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"tab-120000.m4a\"\r\n"
                                     "Content-Type: audio/mp4\r\n\r\n" + audio.toStdString() +
                                     "\r\n--" + b + "--\r\n";
        QCOMPARE(sent[0].body, expected);
        QCOMPARE(sent[0].path, std::string("/api/meetings/m7/chunks"));

        // Every call has a boundary of its own; negative numbers are written plainly.
        QVERIFY(sent[1].header("content-type") != sent[0].header("content-type"));
        QVERIFY(sent[1].body.find("name=\"durationMs\"\r\n\r\n-5\r\n") != std::string::npos);
    }

    // Server errors and lost connections are tried up to four times, other refusals once. Wait n
    // lasts n times 1500 ms and follows each failed attempt, the fourth included, so four failures
    // list four waits. When the script has fewer replies than attempts, its last one repeats.
    void uploadChunk_retries_data()
    {
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("outcome"); // "ok" or the error's description
        QTest::addColumn<QList<int>>("waitsMs");
        QTest::addColumn<bool>("transient"); // a failure worth trying again later

        QTest::newRow("503 503 200") << QStringList{"503", "503", "200"} << 3 << "ok" << QList<int>{1500, 3000} << false;
        // Each reply has its own text to show that the error of the last attempt is the one
        // reported.
        QTest::newRow("500 four times") << QStringList{R"(500:{"error":"um"})", R"(500:{"error":"dois"})",
                                                     R"(500:{"error":"três"})", R"(500:{"error":"quatro"})"}
                                        << 4 << "quatro" << QList<int>{1500, 3000, 4500, 6000} << true;
        QTest::newRow("500 without text") << QStringList{"500"} << 4 << "Erro 500. Tente de novo."
                                          << QList<int>{1500, 3000, 4500, 6000} << true;
        QTest::newRow("402 at once") << QStringList{"402"} << 1
                                     << "Você chegou ao limite de minutos deste mês. A transcrição volta no próximo mês."
                                     << QList<int>{} << false;
        QTest::newRow("404 at once") << QStringList{"404"} << 1 << "Erro 404. Tente de novo." << QList<int>{} << false;
        QTest::newRow("401 without a key") << QStringList{"401"} << 1 << "Erro 401. Tente de novo." << QList<int>{}
                                           << false;
        QTest::newRow("dropped four times") << QStringList{"drop"} << 4
                                            << "Sem conexão. Confira a internet e tente de novo."
                                            << QList<int>{1500, 3000, 4500, 6000} << true;
        // A refusal that won't change with time stops the retries even after they have begun: one
        // wait after the 500, none after the 400.
        QTest::newRow("500 then 400") << QStringList{"500", "400"} << 2 << "Erro 400. Tente de novo."
                                      << QList<int>{1500} << false;
    }

    void uploadChunk_retries()
    {
        QFETCH(QStringList, replies);
        QFETCH(int, attempts);
        QFETCH(QString, outcome);
        QFETCH(QList<int>, waitsMs);
        QFETCH(bool, transient);
        std::vector<ScriptedReply> scripted;
        for (const auto &r : replies)
            scripted.push_back(parseReply(r));
        m_service.script("POST", "/api/meetings/m1/chunks", scripted);
        // Four failures wait 15 s in all, which becomes 300 ms.
        Clock::setSpeedUp(50);

        const auto result = upload(*m_client);

        QCOMPARE(result ? QString("ok") : result.error().description(), outcome);
        // A success has no error to ask, so the flag in the first row is not used.
        if (!result)
            QCOMPARE(result.error().isTransient(), transient);
        const int received = int(m_service.requests("POST", "/api/meetings/m1/chunks").size());
        // Qt itself sends a request once more when a reused connection closes without an answer.
        if (replies.contains("drop"))
            QVERIFY(received >= attempts);
        else
            QCOMPARE(received, attempts);
        std::vector<Clock::Duration> expectedWaits;
        // Builds each duration from a bare count, which matches the table only as long as
        // Clock::Duration counts milliseconds.
        for (int ms : waitsMs)
            expectedWaits.emplace_back(ms);
        QCOMPARE(m_waits, expectedWaits);
        // The same body every time.
        const auto sent = m_service.requests();
        // Equal bodies mean equal boundaries too. As each call makes a new boundary, the body must
        // be built once, before the first attempt, and reused.
        for (const auto &r : sent)
            QCOMPARE(r.body, sent.front().body);
    }

    void uploadChunk_waitsGrowOneTwoThreeFour()
    {
        m_service.script("POST", "/api/meetings/m1/chunks", {ScriptedReply::json(500, "{}")});
        Clock::setSpeedUp(10); // 150, 300, 450 and 600 ms
        QVERIFY(!upload(*m_client));
        // Taken once the upload has returned, because the fourth wait comes after the last request
        // and no later arrival marks its end.
        const auto ended = std::chrono::steady_clock::now();

        const auto sent = m_service.requests();
        QCOMPARE(sent.size(), std::size_t(4));
        const std::vector<std::chrono::steady_clock::time_point> marks{sent[0].receivedAt, sent[1].receivedAt,
                                                                       sent[2].receivedAt, sent[3].receivedAt, ended};
        // Measures real time between arrivals, not only the waits asked for. For n = 3 the step is
        // 450 ms, and gaps from 427.5 to 720 ms pass; the wider upper side leaves room for the
        // request itself and a busy machine.
        for (int n = 1; n <= 4; ++n) {
            const double gap = std::chrono::duration<double, std::milli>(marks[n] - marks[n - 1]).count();
            const double step = 150.0 * n;
            QVERIFY2(gap >= step * 0.95 && gap <= step * 1.6,
                     qPrintable(QString("wait %1: %2 ms for %3 ms").arg(n).arg(gap).arg(step)));
        }
    }

    // No request reaches a service here, so the four recorded waits are what shows the four
    // attempts. They add up to 150 ms at this speed.
    void uploadChunk_withoutAConnectionTriesFourTimes()
    {
        APIClient unreachable(QUrl(QString("http://127.0.0.1:%1").arg(closedPort())), *m_store);
        Clock::setSpeedUp(100);
        const auto result = upload(unreachable);
        QVERIFY(result.error().is(APIError::Case::network));
        QVERIFY(result.error().isTransient());
        QCOMPARE(m_waits, (std::vector<Clock::Duration>{1500ms, 3000ms, 4500ms, 6000ms}));
    }

    void perform_transportFailuresAreNetwork_data()
    {
        QTest::addColumn<int>("kind"); // 0 dropped, 1 body cut short after a 200, 2 no answer before the timeout

        QTest::newRow("dropped") << 0;
        QTest::newRow("200 then cut") << 1;
        QTest::newRow("timeout") << 2;
    }

    void perform_transportFailuresAreNetwork()
    {
        QFETCH(int, kind);
        // A complete copy of this reply would be accepted, so in each row the failure can only
        // come from the transport.
        ScriptedReply reply = ScriptedReply::json(200, R"({"status":"s","segments":[]})");
        if (kind == 0)
            reply = ScriptedReply::dropped();
        if (kind == 1)
            reply.truncated = true;
        // Shorter than the usual 60 s timeout, so the timeout comes first only thanks to the
        // speed-up below.
        if (kind == 2)
            reply.delay = 20s;
        m_service.script("GET", "/api/meetings/m1/transcript", {reply});
        Clock::setSpeedUp(100); // the 60 s transfer timeout becomes 0.6 s

        const auto result = await(m_client->transcript("m1"));
        QVERIFY(result);
        QVERIFY(result->error().is(APIError::Case::network));
    }

    // Ids that could change the path if pasted into it: empty or dot segments, also
    // percent-encoded, separators, query and fragment marks, line breaks, and blanks or letters
    // outside ASCII.
    void meetingPath_refusesIdsThatAreNotOneSafeSegment_data()
    {
        QTest::addColumn<QString>("id");

        for (const char *id : {"", ".", "..", "../me", "a/b", "a?b=1", "a#b", "%2e%2e", "a b", "ação", "a\\b", "a\r\nb", "a;b"})
            QTest::newRow(id) << QString::fromUtf8(id);
    }

    void meetingPath_refusesIdsThatAreNotOneSafeSegment()
    {
        QFETCH(QString, id);
        QVERIFY(!await(m_client->transcript(id))->hasValue());
        QVERIFY(!await(m_client->stopMeeting(id))->hasValue());
        QVERIFY(!await(m_client->deleteMeeting(id))->hasValue());
        // The id is refused before anything is sent, and the error isn't transient, so the upload
        // neither waits nor tries again. The zero request count below covers all four calls.
        const auto uploaded = upload(*m_client, id);
        QCOMPARE(uploaded.error().kind(), ServiceError::Kind::invalidRequest);
        QVERIFY(!uploaded.error().isTransient());
        QVERIFY(!uploaded.error().description().isEmpty());
        QCOMPARE(m_service.requestCount(), 0);
        QVERIFY(m_waits.empty());
    }

    // Letters, digits and the marks - _ . ~ need no escaping in a URL, so the id must arrive
    // unchanged. A dot is refused only when the segment consists of nothing else, as in the rows
    // above.
    void meetingPath_keepsASafeIdAsItIs()
    {
        m_service.script("GET", "/api/meetings/Ab-9_.~x/transcript", {ScriptedReply::json(200, R"({"status":"s","segments":[]})")});
        QVERIFY(await(m_client->transcript("Ab-9_.~x"))->hasValue());
        QCOMPARE(m_service.requests().at(0).path, std::string("/api/meetings/Ab-9_.~x/transcript"));
    }

    // The client can be built from an error text in place of an address. It then answers a call
    // with that text instead of trying to connect.
    void request_refusedServiceAddressFailsEveryCall()
    {
        APIClient refused(unexpected(QString("Endereço do serviço recusado")), *m_store);
        const auto result = await(refused.transcript("m1"));
        QCOMPARE(result->error().description(), QString("Endereço do serviço recusado"));
    }
};

QTEST_GUILESS_MAIN(TestAPIClient)
#include "tst_apiclient.moc"
