/*
 * Runs Copilot against a scripted loopback service and checks the requests it sends and the state
 * it shows: answer, question, context and busy flag. A case scripts the replies, drives a Copilot
 * through the fixture's client, and then reads back what the service recorded. Asking and loading
 * are tasks to be awaited, while a changed context is saved by itself after a delay, so saves are
 * polled for. The clock runs faster for the whole class, and the service is reset before each case
 * so that request counts start from zero.
 */
#include "common/Clock.h"
#include "copilot/Copilot.h"
#include "copilot/CopilotRecords.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <QSignalSpy>
#include <QTest>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Contains the meeting id m1, so the cases that ask have to set that same id.
const std::string assistPath = "/api/meetings/m1/assist";
constexpr double speedUp = 10; // the 0.8 s save delay becomes 80 ms

// JSON text with sorted keys, so bodies compare whatever order they were written in.
QString canonical(const nlohmann::json &json)
{
    return QString::fromStdString(json.dump());
}

// Parsing first removes differences in spacing and member order; a body that is not JSON makes
// parse throw.
QString bodyOf(const RecordedRequest &request)
{
    return canonical(nlohmann::json::parse(request.body));
}

// Long enough for any save that is going to be sent to have been sent.
void waitPastSaveDelay()
{
    // Four times the scaled delay: 4 x 80 ms = 320 ms. Used where a case has to show that no
    // further save comes, which polling alone cannot do.
    QTest::qWait(static_cast<int>(Clock::scaled(Copilot::saveDelay).count() * 4));
}

} // namespace

// QObject has to stay the first base class, as moc requires.
class TestCopilot : public QObject, public ServiceFixture
{
    Q_OBJECT


    std::vector<RecordedRequest> puts() const { return m_service.requests("PUT", "/api/assistant"); }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
        // The value stored here is the one that appears as "Bearer k" in the authorization headers
        // checked below.
        m_store->save("k", "session");
        Clock::setSpeedUp(speedUp);
    }

    void cleanupTestCase()
    {
        // Also called when initTestCase was skipped or failed, in which case there may be no store
        // yet.
        if (m_store)
            m_store->remove("session");
        Clock::setSpeedUp(1);
    }

    void init()
    {
        m_service.reset();
        // Any case that changes the context causes a save, so an answer for it is ready from the
        // start; a case can script its own instead.
        m_service.script("PUT", "/api/assistant", {ScriptedReply::json(200, "{}")});
    }

    // A missing member and a null one both decode to an empty optional, and unknown members are
    // ignored. A member of the wrong type fails the whole reply instead of being dropped.
    void records_decode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<bool>>("empty");
        QTest::newRow("all") << QByteArray(R"({"text":"x","empty":true})") << true << std::optional<QString>("x")
                             << std::optional<bool>(true);
        QTest::newRow("none") << QByteArray("{}") << true << std::optional<QString>() << std::optional<bool>();
        QTest::newRow("nulls") << QByteArray(R"({"text":null,"empty":null,"other":1})") << true
                               << std::optional<QString>() << std::optional<bool>();
        QTest::newRow("number as text") << QByteArray(R"({"text":5})") << false << std::optional<QString>()
                                        << std::optional<bool>();
        QTest::newRow("text as boolean") << QByteArray(R"({"empty":"true"})") << false << std::optional<QString>()
                                         << std::optional<bool>();
        QTest::newRow("not an object") << QByteArray("[]") << false << std::optional<QString>()
                                       << std::optional<bool>();
    }

    void records_decode()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(std::optional<QString>, text);
        QFETCH(std::optional<bool>, empty);
        const auto reply = json::decodeBody<AssistReply>(json, nullptr);
        QCOMPARE(reply.has_value(), decodes);
        if (reply)
            QCOMPARE(*reply, (AssistReply{text, empty}));
    }

    // Unlike the reply above, this one may be null as a whole, which still counts as decoded.
    void records_assistantConfig_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<std::optional<QString>>("context");
        QTest::newRow("context") << QByteArray(R"({"context":"Acme"})") << true << false
                                 << std::optional<QString>("Acme");
        QTest::newRow("missing") << QByteArray("{}") << true << false << std::optional<QString>();
        QTest::newRow("null member") << QByteArray(R"({"context":null})") << true << false
                                     << std::optional<QString>();
        QTest::newRow("null reply") << QByteArray("null") << true << true << std::optional<QString>();
        QTest::newRow("number") << QByteArray(R"({"context":1})") << false << false << std::optional<QString>();
    }

    void records_assistantConfig()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(bool, isNull);
        QFETCH(std::optional<QString>, context);
        // Two layers: the outer one is empty when the body does not decode, the inner one when the
        // body is the JSON value null.
        const auto reply = json::decodeBody<std::optional<AssistantConfig>>(json, nullptr);
        QCOMPARE(reply.has_value(), decodes);
        // Nothing is left to compare for a body that must not decode.
        if (!reply)
            return;
        QCOMPARE(!reply->has_value(), isNull);
        if (*reply)
            QCOMPARE((*reply)->context, context);
    }

    // The order of precedence: a text wins, even an empty one; without a text, empty set to true
    // shows the fixed sentence; otherwise the previous answer stays. Errors replace the answer
    // with a message, taken from the reply's error member if there is one in the server error
    // rows.
    void ask_replyDecidesTheAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("expected");
        const QString before = QStringLiteral("antes");
        // An empty string is a text and clears the answer, while a null or missing text further
        // down leaves it alone.
        QTest::newRow("empty text empties the answer") << 200 << QByteArray(R"({"text":""})") << false << QString("");
        QTest::newRow("empty shows the fixed text") << 200 << QByteArray(R"({"empty":true})") << false
                                                    << notEnoughSpeechText();
        QTest::newRow("text wins over empty") << 200 << QByteArray(R"({"text":"x","empty":true})") << false
                                              << QString("x");
        QTest::newRow("nothing keeps the answer") << 200 << QByteArray("{}") << false << before;
        QTest::newRow("nulls keep the answer") << 200 << QByteArray(R"({"text":null,"empty":null})") << false
                                               << before;
        QTest::newRow("empty false keeps the answer") << 200 << QByteArray(R"({"empty":false})") << false << before;
        QTest::newRow("server error") << 500 << QByteArray(R"({"error":"O assistente falhou."})") << false
                                      << QString("O assistente falhou.");
        QTest::newRow("server error without text") << 500 << QByteArray("{}") << false
                                                   << QString("Erro 500. Tente de novo.");
        QTest::newRow("expired session") << 401 << QByteArray("{}") << false
                                         << QString("Sua sessão expirou. Entre de novo.");
        // The status and body of this row are not used, because the drop flag selects a reply that
        // breaks the connection.
        QTest::newRow("dropped connection") << 0 << QByteArray() << true
                                            << QString("Sem conexão. Confira a internet e tente de novo.");
        QTest::newRow("reply that does not decode")
            << 200 << QByteArray(R"({"text":5})") << false
            << QStringLiteral("O serviço mandou uma resposta que não entendi. Tente de novo.");
    }

    void ask_replyDecidesTheAnswer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(QString, expected);
        // The first reply gives every row the same earlier answer, without which keeping the
        // answer and clearing it would look alike.
        m_service.script("POST", assistPath,
                         {ScriptedReply::json(200, R"({"text":"antes"})"),
                          drop ? ScriptedReply::dropped() : ScriptedReply::json(status, body.toStdString())});
        Copilot copilot(*m_client);
        copilot.setMeetingId(QStringLiteral("m1"));
        QVERIFY(await(copilot.ask()));
        QCOMPARE(copilot.answer(), QStringLiteral("antes"));

        QVERIFY(await(copilot.ask()));

        QCOMPARE(copilot.answer(), expected);
        // Checked for the error rows too: a failed request must not leave the copilot busy, or it
        // would ignore every later question.
        QVERIFY(!copilot.busy());
        // At least: the network layer sends a request again once by itself when a connection drops.
        QVERIFY(m_service.requests("POST", assistPath).size() >= 2);
    }

    void ask_sendsTheContextAndTheQuestion_data()
    {
        QTest::addColumn<QString>("question");
        // Even an empty question is sent, as an empty string and not as a missing member.
        QTest::newRow("empty question asks for a suggestion") << QString();
        QTest::newRow("typed question") << QStringLiteral("O que pergunto sobre o orçamento?");
    }

    void ask_sendsTheContextAndTheQuestion()
    {
        QFETCH(QString, question);
        m_service.script("POST", assistPath, {ScriptedReply::json(200, R"({"text":"ok"})")});
        Copilot copilot(*m_client);
        copilot.setMeetingId(QStringLiteral("m1"));
        copilot.setContext(QStringLiteral("Cliente: Acme, reunião de renovação"));
        copilot.setQuestion(question);

        QVERIFY(await(copilot.ask()));

        const auto asked = m_service.requests("POST", assistPath);
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].header("content-type"), std::string("application/json"));
        QCOMPARE(asked[0].header("authorization"), std::string("Bearer k"));
        const nlohmann::json expected = {{"context", "Cliente: Acme, reunião de renovação"},
                                         {"question", question.toStdString()}};
        QCOMPARE(bodyOf(asked[0]), canonical(expected));
        // The question was taken over into the request, so the field is empty again.
        QCOMPARE(copilot.question(), QString());
        // The context change above saves once; let it go out before the next test.
        QTRY_COMPARE(puts().size(), std::size_t(1));
    }

    void ask_isBusyAndClearsTheQuestionAtOnce()
    {
        ScriptedReply slow = ScriptedReply::json(200, R"({"text":"Pergunte sobre o prazo."})");
        // Keeps the reply away long enough to observe the state in between.
        slow.delay = 300ms;
        m_service.script("POST", assistPath, {slow});
        Copilot copilot(*m_client);
        copilot.setMeetingId(QStringLiteral("m1"));
        copilot.setQuestion(QStringLiteral("E agora?"));
        QSignalSpy busy(&copilot, &Copilot::busyChanged);

        // The task runs up to its first wait before ask() returns, so the next two checks need no
        // turn of the event loop.
        auto task = copilot.ask();

        QVERIFY(copilot.busy());
        QCOMPARE(copilot.question(), QString());
        QVERIFY(await(std::move(task)));
        QVERIFY(!copilot.busy());
        QCOMPARE(copilot.answer(), QStringLiteral("Pergunte sobre o prazo."));
        // Once for turning busy and once for turning idle again.
        QCOMPARE(busy.count(), 2);
    }

    void ask_whileBusyDoesNothing()
    {
        ScriptedReply slow = ScriptedReply::json(200, R"({"text":"primeira"})");
        slow.delay = 300ms;
        m_service.script("POST", assistPath, {slow});
        Copilot copilot(*m_client);
        copilot.setMeetingId(QStringLiteral("m1"));
        auto first = copilot.ask();
        // Set after the first ask, which clears the field; set earlier, it would have been sent as
        // the first question.
        copilot.setQuestion(QStringLiteral("segunda"));

        QVERIFY(await(copilot.ask()));

        // The refused ask must not consume the question, so the user's text is still there to be
        // sent later.
        QCOMPARE(copilot.question(), QStringLiteral("segunda"));
        // The second ask came back while the first was still waiting, and it must not have reset
        // the flag that belongs to the first.
        QVERIFY(copilot.busy());
        QVERIFY(await(std::move(first)));
        QCOMPARE(m_service.requests("POST", assistPath).size(), std::size_t(1));
        QCOMPARE(copilot.answer(), QStringLiteral("primeira"));
    }

    void ask_withoutAMeetingDoesNothing()
    {
        Copilot copilot(*m_client);
        copilot.setQuestion(QStringLiteral("oi"));

        QVERIFY(await(copilot.ask()));

        QCOMPARE(copilot.question(), QStringLiteral("oi"));
        QVERIFY(!copilot.busy());
        // No context was set, so not even a save may show up in this count.
        QCOMPARE(m_service.requestCount(), 0);
    }

    void ask_withAnUnsafeMeetingIdShowsTheErrorAndSendsNothing()
    {
        Copilot copilot(*m_client);
        // The id becomes part of the request path: /api/meetings/../admin/assist would resolve to
        // /api/admin/assist. It therefore has to be refused before anything is sent.
        copilot.setMeetingId(QStringLiteral("../admin"));

        QVERIFY(await(copilot.ask()));

        QCOMPARE(copilot.answer(), QStringLiteral("O serviço mandou um identificador de reunião inválido. Tente de novo."));
        QVERIFY(!copilot.busy());
        QCOMPARE(m_service.requestCount(), 0);
    }

    void save_quickChangesSendOnePutWithTheLastText()
    {
        Copilot copilot(*m_client);
        // The event loop does not turn between these changes, so no save can go out before the
        // last one.
        for (const char *text : {"a", "ab", "abc", "abcd", "abcde"})
            copilot.setContext(text);
        const auto lastChange = std::chrono::steady_clock::now();

        QTRY_COMPARE(puts().size(), std::size_t(1));
        // The first save has arrived; this extra time is for a second one, which would be wrong.
        waitPastSaveDelay();

        const auto saved = puts();
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(bodyOf(saved[0]), canonical(nlohmann::json({{"context", "abcde"}})));
        QCOMPARE(saved[0].header("content-type"), std::string("application/json"));
        QCOMPARE(saved[0].header("authorization"), std::string("Bearer k"));
        // The delay counts from the last change and not from the first: at least 80 ms at this
        // speed.
        QVERIFY(saved[0].receivedAt - lastChange >= Clock::scaled(Copilot::saveDelay));
    }

    void save_eachSettledTextIsSaved()
    {
        Copilot copilot(*m_client);
        copilot.setContext(QStringLiteral("primeira"));
        // Waiting for the first save matters: a change made earlier would replace the pending text
        // and only one request would be sent.
        QTRY_COMPARE(puts().size(), std::size_t(1));
        copilot.setContext(QStringLiteral("segunda"));
        QTRY_COMPARE(puts().size(), std::size_t(2));
        QCOMPARE(bodyOf(puts()[1]), canonical(nlohmann::json({{"context", "segunda"}})));
    }

    void save_stillSentWhenTheCopilotIsGone()
    {
        {
            Copilot copilot(*m_client);
            copilot.setContext(QStringLiteral("fica salvo"));
        }
        QTRY_COMPARE(puts().size(), std::size_t(1));
        QCOMPARE(bodyOf(puts()[0]), canonical(nlohmann::json({{"context", "fica salvo"}})));
    }

    void save_failureIsIgnored()
    {
        // One failure for each of the two saves. The second must still be sent after the first
        // failed, and neither may touch the context or the answer.
        m_service.script("PUT", "/api/assistant", {ScriptedReply::json(500, "{}"), ScriptedReply::json(404, "{}")});
        Copilot copilot(*m_client);
        copilot.setContext(QStringLiteral("um"));
        QTRY_COMPARE(puts().size(), std::size_t(1));
        copilot.setContext(QStringLiteral("dois"));
        QTRY_COMPARE(puts().size(), std::size_t(2));
        QCOMPARE(copilot.context(), QStringLiteral("dois"));
        QCOMPARE(copilot.answer(), QString());
    }

    // Whatever goes wrong with the load, an error status or a body that does not decode, the
    // context simply stays empty.
    void load_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("context");
        QTest::newRow("saved context") << 200 << QByteArray(R"({"context":"Cliente: Acme"})")
                                       << QStringLiteral("Cliente: Acme");
        QTest::newRow("no context") << 200 << QByteArray("{}") << QString();
        QTest::newRow("null context") << 200 << QByteArray(R"({"context":null})") << QString();
        QTest::newRow("null reply") << 200 << QByteArray("null") << QString();
        QTest::newRow("server error") << 500 << QByteArray("{}") << QString();
        QTest::newRow("reply that does not decode") << 200 << QByteArray(R"({"context":7})") << QString();
    }

    // A loaded text is a change like any other: it is saved back once; an empty one changes nothing.
    void load()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, context);
        m_service.script("GET", "/api/assistant", {ScriptedReply::json(status, body.toStdString())});
        Copilot copilot(*m_client);

        QVERIFY(await(copilot.loadConfig()));

        QCOMPARE(copilot.context(), context);
        // True for the failing rows as well: it says that loading was tried, not that it
        // succeeded.
        QVERIFY(copilot.loaded());
        if (!context.isEmpty())
            QTRY_COMPARE(puts().size(), std::size_t(1));
        // The rows with an empty context have nothing to poll for, so this wait is what would
        // reveal an unwanted save; for the others it would reveal a second one.
        waitPastSaveDelay();
        const auto saved = puts();
        QCOMPARE(saved.size(), std::size_t(context.isEmpty() ? 0 : 1));
        if (!context.isEmpty())
            QCOMPARE(bodyOf(saved[0]), canonical(nlohmann::json({{"context", context.toStdString()}})));
    }

    void load_onceInTheCopilotsLifeEvenWhenItFails()
    {
        ScriptedReply slow = ScriptedReply::json(500, "{}");
        // Keeps the first load pending while the second call is made.
        slow.delay = 200ms;
        m_service.script("GET", "/api/assistant", {slow});
        Copilot copilot(*m_client);

        auto first = copilot.loadConfig();
        // Set as soon as the call is made, before any reply; that is what holds back the second
        // call.
        QVERIFY(copilot.loaded());
        QVERIFY(await(copilot.loadConfig()));
        QVERIFY(await(std::move(first)));
        // The third call comes after the first has failed, and it must not try again either: three
        // calls, one request.
        QVERIFY(await(copilot.loadConfig()));

        QCOMPARE(m_service.requests("GET", "/api/assistant").size(), std::size_t(1));
        QCOMPARE(m_service.requests("GET", "/api/assistant")[0].header("authorization"), std::string("Bearer k"));
    }
};

QTEST_GUILESS_MAIN(TestCopilot)
#include "tst_copilot.moc"
