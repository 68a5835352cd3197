/*
 * Builds the copilot's panel and ties its widgets to a Copilot object that holds the question, the
 * context, the answer and the meeting. What the user types goes to Copilot through its setters,
 * and its change signals bring the state back into the widgets. showAnswer() and
 * updateQuestionRow() redraw from Copilot's current state, and the constructor calls them once at
 * the end for the first picture.
 */
#include "ui/CopilotPane.h"

#include "common/Detach.h"
#include "copilot/Copilot.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace nuvra {

namespace {

const QString askLabel = QStringLiteral("Sugerir");
const QString busyLabel = QStringLiteral("…");

// The third-level title of the answer: between the body and the panel's title.
QFont answerFont()
{
    QFont f = style::font(style::Text::body);
    // A 10-point body gives 11.5. This needs a body font set in points: Qt reports -1 for one set
    // in pixels.
    f.setPointSizeF(f.pointSizeF() * 1.15);
    return f;
}

} // namespace

QString copilotExplanationText()
{
    return QStringLiteral("Durante a reunião, toque em Sugerir: o copiloto lê a conversa e diz o que você pode "
                          "falar ou perguntar agora.");
}

// Copilot is a child of the pane and is destroyed with it; the widgets made without a parent get
// theirs when they enter a layout or the scroll area.
CopilotPane::CopilotPane(APIClient &client, QWidget *parent)
    : QWidget(parent), m_copilot(new Copilot(client, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_answer = new QLabel;
    m_answer->setObjectName(QStringLiteral("answer"));
    m_answer->setWordWrap(true);
    m_answer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Text that looks like HTML is shown as it stands, not rendered.
    m_answer->setTextFormat(Qt::PlainText);
    m_answer->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Reachable with Tab, so the answer can be selected and copied without a mouse.
    m_answer->setFocusPolicy(Qt::StrongFocus);
    auto *answerArea = new QScrollArea;
    answerArea->setObjectName(QStringLiteral("answerArea"));
    answerArea->setWidgetResizable(true);
    answerArea->setFrameShape(QFrame::NoFrame);
    answerArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    answerArea->setWidget(m_answer);
    // The panel paints the surface under the answer, as see-through as the rest of it.
    answerArea->viewport()->setAutoFillBackground(false);
    // Must come after setWidget(), which turns background filling on for the widget it is given.
    m_answer->setAutoFillBackground(false);
    m_answer->setContentsMargins(style::textInset, 4, style::textInset, 4);
    layout->addWidget(answerArea, 1);

    auto *questionRow = new QHBoxLayout;
    m_question = new QLineEdit;
    m_question->setObjectName(QStringLiteral("question"));
    m_question->setPlaceholderText(QStringLiteral("Pergunte ao copiloto…"));
    m_question->setAccessibleName(QStringLiteral("Pergunte ao copiloto…"));
    m_ask = new QPushButton(askLabel);
    m_ask->setObjectName(QStringLiteral("askButton"));
    // "…" says nothing to a screen reader: the name stays that of the action.
    m_ask->setAccessibleName(askLabel);
    // In a dialog an auto-default button also reacts to Enter, which the question field already
    // handles through returnPressed.
    m_ask->setAutoDefault(false);
    // As wide while it reads "…": the button and the field beside it keep still.
    m_ask->ensurePolished();
    m_ask->setMinimumWidth(m_ask->sizeHint().width());
    questionRow->addWidget(m_question, 1);
    questionRow->addWidget(m_ask);
    layout->addLayout(questionRow);

    m_contextToggle = new QToolButton;
    m_contextToggle->setObjectName(QStringLiteral("contextToggle"));
    m_contextToggle->setText(QStringLiteral("Contexto da reunião"));
    m_contextToggle->setCheckable(true);
    m_contextToggle->setAutoRaise(true);
    m_contextToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_contextToggle->setFocusPolicy(Qt::StrongFocus);
    m_contextToggle->setFont(style::font(style::Text::caption));
    m_context = new QPlainTextEdit;
    m_context->setObjectName(QStringLiteral("contextEditor"));
    m_context->setAccessibleName(QStringLiteral("Contexto da reunião"));
    m_context->setFont(style::font(style::Text::callout));
    m_context->setFixedHeight(70);
    // Tab leaves the editor, so every control stays reachable by keyboard.
    m_context->setTabChangesFocus(true);
    layout->addWidget(m_contextToggle, 0, Qt::AlignLeft);
    layout->addWidget(m_context);

    m_noMeeting = new QLabel(QStringLiteral("Comece uma gravação para usar o copiloto."));
    m_noMeeting->setObjectName(QStringLiteral("noMeeting"));
    m_noMeeting->setWordWrap(true);
    m_noMeeting->setFont(style::font(style::Text::caption));
    m_noMeeting->setTextFormat(Qt::PlainText);
    style::setRole(m_noMeeting, style::Role::secondary);
    layout->addWidget(m_noMeeting);

    // textEdited reports typing but not setText(), so a question set by Copilot does not come back
    // to it.
    connect(m_question, &QLineEdit::textEdited, m_copilot, &Copilot::setQuestion);
    connect(m_copilot, &Copilot::questionChanged, this, [this](const QString &question) {
        if (m_question->text() != question)
            m_question->setText(question);
    });
    connect(m_question, &QLineEdit::returnPressed, this, [this] { detach(m_copilot->ask()); });
    connect(m_ask, &QPushButton::clicked, this, [this] { detach(m_copilot->ask()); });
    connect(m_copilot, &Copilot::busyChanged, this, &CopilotPane::updateQuestionRow);
    connect(m_copilot, &Copilot::meetingIdChanged, this, &CopilotPane::updateQuestionRow);
    connect(m_copilot, &Copilot::answerChanged, this, &CopilotPane::showAnswer);

    connect(m_context, &QPlainTextEdit::textChanged, this, [this] { m_copilot->setContext(m_context->toPlainText()); });
    connect(m_copilot, &Copilot::contextChanged, this, [this](const QString &context) {
        // textChanged also fires for setPlainText(), so without this test the two connections
        // could call each other in turn, and typing could reset the cursor and the undo history.
        if (m_context->toPlainText() != context)
            m_context->setPlainText(context);
    });
    connect(m_contextToggle, &QToolButton::toggled, this, &CopilotPane::setContextOpen);

    // The toggle starts unchecked and emits nothing, so the closed state is set by hand. These
    // calls come after the widgets joined the layout: showing one without a parent would open it
    // as a window.
    setContextOpen(false);
    showAnswer();
    updateQuestionRow();
}

CopilotPane::~CopilotPane() = default;

void CopilotPane::setMeetingId(std::optional<QString> meetingId)
{
    m_copilot->setMeetingId(std::move(meetingId));
}

void CopilotPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again when the pane reappears, so loadConfig() is called each time.
    detach(m_copilot->loadConfig());
}

void CopilotPane::showAnswer()
{
    const QString &answer = m_copilot->answer();
    if (answer.isEmpty()) {
        m_answer->setText(copilotExplanationText());
        m_answer->setFont(style::font(style::Text::callout));
        style::setRole(m_answer, style::Role::secondary);
    } else {
        m_answer->setText(answer);
        m_answer->setFont(answerFont());
        // The same label serves both texts, so the explanation's secondary role has to be taken
        // off again.
        style::clearRole(m_answer);
    }
}

// Busy with a meeting gives a disabled "…"; idle without one gives a disabled "Sugerir" and shows
// the hint below. The question field stays editable in both cases.
void CopilotPane::updateQuestionRow()
{
    const bool busy = m_copilot->busy();
    const bool hasMeeting = m_copilot->meetingId().has_value();
    m_ask->setText(busy ? busyLabel : askLabel);
    m_ask->setEnabled(!busy && hasMeeting);
    m_noMeeting->setVisible(!hasMeeting);
}

void CopilotPane::setContextOpen(bool open)
{
    m_contextToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    // Closing hides the editor but keeps its text, and Copilot's context stays as it was.
    m_context->setVisible(open);
}

} // namespace nuvra
