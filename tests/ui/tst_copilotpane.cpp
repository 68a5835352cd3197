/*
 * Shows a real CopilotPane against a scripted LoopbackService, works it with simulated clicks and
 * keys, and checks both the widgets and the recorded requests. Before each test, init clears the
 * service and scripts the assistant's GET and PUT; a test that asks a question scripts the POST
 * replies itself. Each test gets a new pane from shownPane and its widgets from partsOf, while
 * client and store are shared. The clock runs ten times faster, so waits are written with
 * Clock::scaled.
 */
#include "common/Clock.h"
#include "copilot/Copilot.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/LoopbackService.h"
#include "support/ServiceFixture.h"
#include "ui/CopilotPane.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;

namespace {

// Contains the id m1, which the tests pass to shownPane; with another id the scripts for this path
// would not match.
const std::string assistPath = "/api/meetings/m1/assist";

// JSON text with sorted keys, so bodies compare whatever order they were written in.
QString canonical(const nlohmann::json &json)
{
    return QString::fromStdString(json.dump());
}

// The parser throws on a body that is not JSON, so this is only for requests that must carry one.
QString bodyOf(const RecordedRequest &request)
{
    return canonical(nlohmann::json::parse(request.body));
}

// The pane's parts, found as a user's tools would find them: by what they are and what they say.
struct Parts
{
    // The pane owns these widgets, so the pointers are good only while it lives; one that was not
    // found is null.
    QLabel *answer;
    QLineEdit *question;
    QPushButton *ask;
    QToolButton *contextToggle;
    QPlainTextEdit *context;
    QLabel *noMeeting;
};

// Looks up by type and object name, and a mismatch in either gives null. The order must follow the
// fields of Parts: answer and noMeeting are both labels, so the compiler would not notice a swap.
Parts partsOf(CopilotPane &pane)
{
    Parts parts{pane.findChild<QLabel *>("answer"),          pane.findChild<QLineEdit *>("question"),
                pane.findChild<QPushButton *>("askButton"),  pane.findChild<QToolButton *>("contextToggle"),
                pane.findChild<QPlainTextEdit *>("contextEditor"), pane.findChild<QLabel *>("noMeeting")};
    return parts;
}

} // namespace

// QObject has to be the first base class, as moc requires.
class TestCopilotPane : public QObject, public ServiceFixture
{
    Q_OBJECT


    std::vector<RecordedRequest> puts() const { return m_service.requests("PUT", "/api/assistant"); }

    // Sets the meeting before the pane is shown, as its first state. Gives null when the window
    // does not appear, so each test checks the pointer first.
    std::unique_ptr<CopilotPane> shownPane(std::optional<QString> meetingId)
    {
        auto pane = std::make_unique<CopilotPane>(*m_client);
        pane->setMeetingId(std::move(meetingId));
        // A fixed size gives every test the same layout to start from.
        pane->resize(340, 420);
        pane->show();
        if (!QTest::qWaitForWindowExposed(pane.get()))
            return {};
        return pane;
    }

private slots:
    void initTestCase()
    {
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        setUpKeyringClient();
        // The value of the key does not matter, since the scripted replies are chosen by method
        // and path.
        m_store->save("k", "session");
        Clock::setSpeedUp(10);
    }

    // Also runs after initTestCase has skipped, when no store was made, hence the null check.
    void cleanupTestCase()
    {
        if (m_store)
            m_store->remove("session");
        Clock::setSpeedUp(1);
    }

    // The body null stands for an account without a saved context. A single reply repeats, so any
    // number of loads or saves is answered.
    void init()
    {
        m_service.reset();
        m_service.script("GET", "/api/assistant", {ScriptedReply::json(200, "null")});
        m_service.script("PUT", "/api/assistant", {ScriptedReply::json(200, "{}")});
    }

    void firstShow_explainsAndKeepsTheContextClosed()
    {
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        QVERIFY(p.answer && p.question && p.ask && p.contextToggle && p.context && p.noMeeting);

        QCOMPARE(p.answer->text(), QStringLiteral("Durante a reunião, toque em Sugerir: o copiloto lê a conversa e diz "
                                                  "o que você pode falar ou perguntar agora."));
        QCOMPARE(p.question->placeholderText(), QStringLiteral("Pergunte ao copiloto…"));
        QCOMPARE(p.question->accessibleName(), QStringLiteral("Pergunte ao copiloto…"));
        QCOMPARE(p.ask->text(), QStringLiteral("Sugerir"));
        QVERIFY(p.ask->isEnabled());
        QCOMPARE(p.contextToggle->text(), QStringLiteral("Contexto da reunião"));
        QVERIFY(!p.contextToggle->isChecked());
        QVERIFY(!p.context->isVisible());
        QVERIFY(!p.noMeeting->isVisible());
        // Showing the pane starts the load, which reaches the service's own thread a little later,
        // so the count is polled.
        QTRY_COMPARE(m_service.requests("GET", "/api/assistant").size(), std::size_t(1));
    }

    void contextGroup_opensWithItsEditor()
    {
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        QTest::mouseClick(p.contextToggle, Qt::LeftButton);
        QVERIFY(p.context->isVisible());
        QCOMPARE(p.context->height(), 70);
        QCOMPARE(p.context->accessibleName(), QStringLiteral("Contexto da reunião"));
        // The group is opened with the mouse and closed with the space bar, so both ways of using
        // the toggle are covered.
        QTest::keyClick(p.contextToggle, Qt::Key_Space);
        QVERIFY(!p.context->isVisible());
    }

    void noMeeting_disablesTheButtonAndSaysHowToBegin()
    {
        auto pane = shownPane(std::nullopt);
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        QVERIFY(!p.ask->isEnabled());
        QVERIFY(p.noMeeting->isVisible());
        QCOMPARE(p.noMeeting->text(), QStringLiteral("Comece uma gravação para usar o copiloto."));
        QVERIFY(p.question->isEnabled());

        // Return without a meeting must keep the typed question and start nothing.
        QTest::keyClicks(p.question, QStringLiteral("oi"));
        QTest::keyClick(p.question, Qt::Key_Return);
        QCOMPARE(p.question->text(), QStringLiteral("oi"));
        QVERIFY(!pane->copilot().busy());

        // The same pane follows the meeting both ways, without being made again.
        pane->setMeetingId(QStringLiteral("m1"));
        QVERIFY(p.ask->isEnabled());
        QVERIFY(!p.noMeeting->isVisible());
        pane->setMeetingId(std::nullopt);
        QVERIFY(!p.ask->isEnabled());
        QVERIFY(p.noMeeting->isVisible());
        QCOMPARE(m_service.requests("POST", assistPath).size(), std::size_t(0));
    }

    void returnInTheField_sendsAndClearsAtOnceThenShowsTheAnswer()
    {
        ScriptedReply slow = ScriptedReply::json(200, R"({"text":"Pergunte sobre o prazo de entrega."})");
        // The delay keeps the request open long enough to check the waiting state before the
        // answer arrives.
        slow.delay = 300ms;
        m_service.script("POST", assistPath, {slow});
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        // Taken before anything is typed, to compare with the layout while the answer is pending.
        const QRect askGeometry = p.ask->geometry();
        const QRect questionGeometry = p.question->geometry();

        QTest::keyClicks(p.question, QStringLiteral("E agora?"));
        QTest::keyClick(p.question, Qt::Key_Return);
        // A changed text only posts a layout request. Delivering it now lets a change of size show
        // before the geometry is compared.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

        QCOMPARE(p.question->text(), QString());
        QCOMPARE(p.ask->text(), QStringLiteral("…"));
        // Neither the button nor the field beside it changes size for the "…".
        QCOMPARE(p.ask->geometry(), askGeometry);
        QCOMPARE(p.question->geometry(), questionGeometry);
        QVERIFY(!p.ask->isEnabled());
        QVERIFY(p.question->isEnabled());
        QTRY_COMPARE(p.answer->text(), QStringLiteral("Pergunte sobre o prazo de entrega."));
        QCOMPARE(p.ask->text(), QStringLiteral("Sugerir"));
        QVERIFY(p.ask->isEnabled());
        const auto asked = m_service.requests("POST", assistPath);
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(bodyOf(asked[0]), canonical(nlohmann::json({{"context", ""}, {"question", "E agora?"}})));
    }

    void button_withAnEmptyQuestionAsksForASuggestion()
    {
        m_service.script("POST", assistPath, {ScriptedReply::json(200, R"({"empty":true})")});
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);

        QTest::mouseClick(p.ask, Qt::LeftButton);

        QTRY_COMPARE(p.answer->text(), notEnoughSpeechText());
        const auto asked = m_service.requests("POST", assistPath);
        QCOMPARE(asked.size(), std::size_t(1));
        const nlohmann::json sent = nlohmann::json::parse(asked[0].body);
        // The field must be sent as an empty string; leaving it out or sending null would fail
        // here.
        QVERIFY(sent.contains("question") && sent["question"].is_string());
        QCOMPARE(sent["question"].get<std::string>(), std::string());
    }

    void answer_errorIsShownAndEmptyTextBringsBackTheExplanation()
    {
        // The replies are used in order: the first click gets the error and the second the empty
        // text.
        m_service.script("POST", assistPath,
                         {ScriptedReply::json(500, R"({"error":"O assistente falhou."})"),
                          ScriptedReply::json(200, R"({"text":""})")});
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        const QString explanation = p.answer->text();

        QTest::mouseClick(p.ask, Qt::LeftButton);
        QTRY_COMPARE(p.answer->text(), QStringLiteral("O assistente falhou."));
        // A click on a disabled button does nothing, so the test waits for the first request to
        // finish.
        QTRY_VERIFY(p.ask->isEnabled());
        QTest::mouseClick(p.ask, Qt::LeftButton);
        QTRY_COMPARE(p.answer->text(), explanation);
    }

    void contextEditor_fiveKeystrokesSendOnePut()
    {
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        // The first load must have reached the service before the typing starts.
        QTRY_COMPARE(m_service.requests("GET", "/api/assistant").size(), std::size_t(1));
        QTest::mouseClick(p.contextToggle, Qt::LeftButton);

        QTest::keyClicks(p.context, QStringLiteral("Acme!"));
        const auto lastKey = std::chrono::steady_clock::now();

        QTRY_COMPARE(puts().size(), std::size_t(1));
        // After the first PUT, four more save delays pass, so a second one caused by the same
        // keystrokes would have arrived.
        QTest::qWait(static_cast<int>(Clock::scaled(Copilot::saveDelay).count() * 4));
        const auto saved = puts();
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(bodyOf(saved[0]), canonical(nlohmann::json({{"context", "Acme!"}})));
        // The PUT may come only after a full save delay has passed since the last key.
        QVERIFY(saved[0].receivedAt - lastKey >= Clock::scaled(Copilot::saveDelay));
    }

    void load_showsTheSavedContextOnceAndSavesItBack()
    {
        m_service.script("GET", "/api/assistant", {ScriptedReply::json(200, R"({"context":"Cliente: Acme"})")});
        // No meeting is given, so this also shows that the context loads without one.
        auto pane = shownPane(std::nullopt);
        QVERIFY(pane);
        const Parts p = partsOf(*pane);

        QTRY_COMPARE(p.context->toPlainText(), QStringLiteral("Cliente: Acme"));
        // Filling the editor with the loaded text counts as a change, so one save follows without
        // any typing.
        QTRY_COMPARE(puts().size(), std::size_t(1));
        QCOMPARE(bodyOf(puts()[0]), canonical(nlohmann::json({{"context", "Cliente: Acme"}})));

        // Hiding and showing the same pane must neither load nor save again.
        pane->hide();
        pane->show();
        QTest::qWait(static_cast<int>(Clock::scaled(Copilot::saveDelay).count() * 4));
        QCOMPARE(m_service.requests("GET", "/api/assistant").size(), std::size_t(1));
        QCOMPARE(puts().size(), std::size_t(1));
    }

    void keyboard_everyControlIsReachable()
    {
        auto pane = shownPane(QStringLiteral("m1"));
        QVERIFY(pane);
        const Parts p = partsOf(*pane);
        // The group is opened first, so that the editor is on screen like the other controls.
        p.contextToggle->setChecked(true);
        for (QWidget *w : std::initializer_list<QWidget *>{p.answer, p.question, p.ask, p.contextToggle, p.context})
            QVERIFY2(w->focusPolicy() & Qt::TabFocus, qPrintable(w->objectName()));
        // A QPlainTextEdit normally takes Tab as text, which would trap keyboard users in the
        // editor.
        QVERIFY(p.context->tabChangesFocus());
    }
};

// Widgets need the QApplication that this macro makes.
QTEST_MAIN(TestCopilotPane)
#include "tst_copilotpane.moc"
