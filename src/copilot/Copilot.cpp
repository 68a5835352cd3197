/*
 * Holds the state behind the assistant's pane and talks to one service path for the saved context
 * and to another, per meeting, for questions. The setters ignore an equal value and otherwise emit
 * their signal; a changed context also restarts a delayed save. Member coroutines check a QPointer
 * after awaiting a request, since the object can be destroyed while the request is out.
 */
#include "copilot/Copilot.h"

#include "common/Clock.h"
#include "common/Detach.h"
#include "copilot/CopilotRecords.h"
#include "service/APIClient.h"

#include <QPointer>

namespace nuvra {

namespace {

const QString assistantPath = QStringLiteral("/api/assistant");

// Free of the Copilot on purpose: the pane may be gone by the time the delay is over, and the text still goes.
QCoro::Task<> saveContext(APIClient &client, QString text, CancelToken token)
{
    // A wait cancelled by a newer save ends here: edits at 0, 300 and 600 ms lead to one PUT, at
    // about 1400 ms, with the last text.
    if (!co_await Clock::sleep(Copilot::saveDelay, token))
        co_return;
    auto request = co_await client.request(assistantPath, QByteArrayLiteral("PUT"));
    if (!request)
        co_return;
    nlohmann::json body = nlohmann::json::object();
    body["context"] = text.toStdString();
    if (!APIClient::setJsonBody(*request, body))
        co_return;
    // The outcome does not matter: the next change saves again.
    co_await client.perform(std::move(*request));
}

} // namespace

QString notEnoughSpeechText()
{
    return QStringLiteral("Ainda sem falas suficientes. As sugestões aparecem quando a conversa começar.");
}

Copilot::Copilot(APIClient &client, QObject *parent) : QObject(parent), m_client(client) {}

Copilot::~Copilot() = default;

void Copilot::setMeetingId(std::optional<QString> meetingId)
{
    if (meetingId == m_meetingId)
        return;
    m_meetingId = std::move(meetingId);
    emit meetingIdChanged();
}

void Copilot::setContext(const QString &context)
{
    if (context == m_context)
        return;
    m_context = context;
    emit contextChanged(m_context);
    scheduleSave();
}

void Copilot::setQuestion(const QString &question)
{
    if (question == m_question)
        return;
    m_question = question;
    emit questionChanged(m_question);
}

void Copilot::setAnswer(const QString &answer)
{
    if (answer == m_answer)
        return;
    m_answer = answer;
    emit answerChanged(m_answer);
}

void Copilot::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged(m_busy);
}

void Copilot::scheduleSave()
{
    if (m_pendingSave)
        m_pendingSave->cancel();
    // A fresh token for the new save, because the one just cancelled would end it too.
    m_pendingSave = CancelToken();
    detach(saveContext(m_client, m_context, *m_pendingSave));
}

QCoro::Task<> Copilot::loadConfig()
{
    if (m_loaded)
        co_return;
    // Set before the request: a failed load is not repeated while this object lives.
    m_loaded = true;
    QPointer<Copilot> self(this);
    const auto reply = co_await m_client.call<std::optional<AssistantConfig>>(QByteArrayLiteral("GET"), assistantPath);
    if (!self || !reply || !*reply)
        co_return;
    // A reply without a context counts as empty text.
    setContext((*reply)->context.value_or(QString()));
}

QCoro::Task<> Copilot::ask()
{
    // Copied before the member is cleared below, since the request body still needs it.
    const QString question = m_question;
    if (!m_meetingId || m_busy)
        co_return;
    // Raised before the first suspension, so a second call made while the request is out returns
    // at the check above.
    setBusy(true);
    setQuestion(QString());

    const auto path = APIClient::meetingPath(*m_meetingId, QStringLiteral("/assist"));
    if (!path) {
        setAnswer(path.error().description());
        setBusy(false);
        co_return;
    }
    nlohmann::json body = nlohmann::json::object();
    body["context"] = m_context.toStdString();
    body["question"] = question.toStdString();
    QPointer<Copilot> self(this);
    const auto reply = co_await m_client.call<AssistReply>(QByteArrayLiteral("POST"), *path, std::move(body));
    if (!self)
        co_return;
    // An error shows its description, and a text wins over the empty flag; a reply with neither
    // leaves the previous answer in place.
    if (!reply)
        setAnswer(reply.error().description());
    else if (reply->text)
        setAnswer(*reply->text);
    else if (reply->empty.value_or(false))
        setAnswer(notEnoughSpeechText());
    setBusy(false);
}

} // namespace nuvra
