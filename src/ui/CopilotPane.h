#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace nuvra {

class APIClient;
class Copilot;

// The copilot tab: the assistant's answer, the question row ("Sugerir"), the meeting context the user keeps,
// and, without a meeting, how to begin. The state and the requests are Copilot's; this only shows them.
// The saved context is loaded when the pane is first shown.
class CopilotPane : public QWidget
{
    Q_OBJECT

public:
    explicit CopilotPane(APIClient &client, QWidget *parent = nullptr);
    ~CopilotPane() override;

    // The meeting to ask about: the recorder's, else the extension meeting's, else none.
    void setMeetingId(std::optional<QString> meetingId);

    Copilot &copilot() const { return *m_copilot; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showAnswer();
    void updateQuestionRow();
    void setContextOpen(bool open);

    Copilot *m_copilot = nullptr;
    QLabel *m_answer = nullptr;
    QLineEdit *m_question = nullptr;
    QPushButton *m_ask = nullptr;
    QToolButton *m_contextToggle = nullptr;
    QPlainTextEdit *m_context = nullptr;
    QLabel *m_noMeeting = nullptr;
};

// Shown in the answer area while there is no answer.
QString copilotExplanationText();

} // namespace nuvra
