#pragma once

#include "common/CancelToken.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace nuvra {

class APIClient;

// The copilot tab's state and operations, without widgets: the meeting context the user keeps (loaded once,
// saved 0.8 s after the last change), the question being typed, and the assistant's last answer. Lives on the
// GUI thread; CopilotPane shows it.
class Copilot : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString answer READ answer NOTIFY answerChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(QString question READ question WRITE setQuestion NOTIFY questionChanged)

public:
    static constexpr std::chrono::milliseconds saveDelay{800};

    explicit Copilot(APIClient &client, QObject *parent = nullptr);
    // A save still waiting goes out when its delay is over: it holds the client and the text, not this object.
    ~Copilot() override;

    const std::optional<QString> &meetingId() const { return m_meetingId; }
    void setMeetingId(std::optional<QString> meetingId);

    const QString &answer() const { return m_answer; }
    bool busy() const { return m_busy; }
    bool loaded() const { return m_loaded; }
    const QString &context() const { return m_context; }
    const QString &question() const { return m_question; }

    // Every change schedules a save of the new text.
    void setContext(const QString &context);
    void setQuestion(const QString &question);

    // Loads the saved context, once in this object's life (also when the load fails).
    QCoro::Task<> loadConfig();
    // Sends the question being typed (empty: asks for a suggestion) about the meeting. Does nothing without a
    // meeting or while a question is on its way; otherwise busy and the cleared question are set before it
    // returns to the caller's first wait.
    QCoro::Task<> ask();

signals:
    void meetingIdChanged();
    void answerChanged(const QString &answer);
    void busyChanged(bool busy);
    void contextChanged(const QString &context);
    void questionChanged(const QString &question);

private:
    void scheduleSave();
    void setAnswer(const QString &answer);
    void setBusy(bool busy);

    APIClient &m_client;
    std::optional<QString> m_meetingId;
    QString m_context;
    QString m_question;
    QString m_answer;
    bool m_busy = false;
    bool m_loaded = false;
    std::optional<CancelToken> m_pendingSave;
};

// The answer shown when the assistant found too little speech to suggest anything.
QString notEnoughSpeechText();

} // namespace nuvra
