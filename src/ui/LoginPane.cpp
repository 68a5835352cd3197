/*
 * Builds the sign-in form and runs a sign-in against the session as a coroutine. The button and
 * Return in the password field both lead to signIn(), which marks the pane busy and detaches
 * runSignIn(). That awaits the session's result, then shows the error or clears the password, and
 * ends the busy state. The button's enabled state is derived in one place from m_busy and the two
 * fields, so a change to any of them has to be followed by updateButton().
 */
#include "ui/LoginPane.h"

#include "common/Detach.h"
#include "common/ServiceConfig.h"
#include "session/MacSession.h"
#include "ui/Style.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvra {

namespace {
// Covers the tab and Unicode's space separators, the no-break space among them. Line breaks are
// control characters and don't count.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QPushButton *linkButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("kind", QStringLiteral("link"));
    style::setRole(button, style::Role::link);
    return button;
}
} // namespace

// Narrows [begin, end) from both sides: " a b " gives begin 1 and end 4, hence "a b", with the
// inner space kept. Text of blanks alone moves begin up to end, so the result is empty.
QString trimBlanks(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

LoginPane::LoginPane(MacSession &session, const QUrl &site, QWidget *parent)
    : QWidget(parent), m_session(session), m_email(new QLineEdit(this)), m_password(new QLineEdit(this)),
      m_error(new QLabel(this)), m_signIn(new QPushButton(this)),
      m_createAccount(linkButton(QStringLiteral("Criar conta grátis"), this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("Entre na sua conta"), this);
    title->setFont(style::font(style::Text::title, true));
    layout->addWidget(title);
    auto *subtitle = new QLabel(
        QStringLiteral("A mesma do ") + site.host() + QStringLiteral(", do iPhone e da extensão."), this);
    subtitle->setFont(style::font(style::Text::callout));
    subtitle->setWordWrap(true);
    // The host comes from outside this code, so the label must not detect markup in it.
    subtitle->setTextFormat(Qt::PlainText);
    style::setRole(subtitle, style::Role::secondary);
    layout->addWidget(subtitle);

    m_email->setPlaceholderText(QStringLiteral("E-mail"));
    m_email->setAccessibleName(QStringLiteral("E-mail"));
    // What Qt can tell password managers and input methods: a user name here, a secret below.
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                 Qt::ImhNoPredictiveText);
    layout->addWidget(m_email);
    m_password->setPlaceholderText(QStringLiteral("Senha"));
    m_password->setAccessibleName(QStringLiteral("Senha"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                    Qt::ImhNoAutoUppercase);
    layout->addWidget(m_password);

    m_error->setFont(style::font(style::Text::callout));
    m_error->setWordWrap(true);
    // The service's words, shown as they are: never as markup.
    m_error->setTextFormat(Qt::PlainText);
    style::setRole(m_error, style::Role::error);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->hide();
    layout->addWidget(m_error);

    m_signIn->setDefault(true);
    m_signIn->setMinimumHeight(30);
    m_signIn->setProperty("kind", QStringLiteral("primary"));
    layout->addWidget(m_signIn);
    layout->addWidget(m_createAccount, 0, Qt::AlignLeft);
    layout->addStretch(1);

    connect(m_email, &QLineEdit::textChanged, this, &LoginPane::updateButton);
    connect(m_password, &QLineEdit::textChanged, this, &LoginPane::updateButton);
    connect(m_password, &QLineEdit::returnPressed, this, &LoginPane::signIn);
    connect(m_signIn, &QPushButton::clicked, this, &LoginPane::signIn);
    // The lambda holds its own copy of site, since the constructor's reference may be gone by the
    // time of a click.
    connect(m_createAccount, &QPushButton::clicked, this,
            [site] { QDesktopServices::openUrl(sitePage(site, QStringLiteral("/criar-conta"))); });
    // Gives the button its first label, and disables it as both fields are still empty.
    setBusy(false);
}

QWidget *LoginPane::firstFocus() const
{
    return m_email->text().isEmpty() ? m_email : m_password;
}

void LoginPane::signIn()
{
    // Set before the task starts, so that the task's own setBusy(false) comes last even if it
    // finishes at once.
    setBusy(true);
    m_error->clear();
    m_error->hide();
    // Only the e-mail is trimmed; blanks in a password may belong to it.
    detach(runSignIn(trimBlanks(m_email->text()), m_password->text()));
}

// Takes its strings by value, because the coroutine outlives the call that started it.
QCoro::Task<> LoginPane::runSignIn(QString email, QString password)
{
    // Has to be made before the wait: it turns null if the pane is destroyed meanwhile.
    QPointer<LoginPane> self(this);
    const auto result = co_await m_session.signIn(std::move(email), std::move(password));
    // A successful sign-in takes this pane off the screen: it may be gone now.
    if (!self)
        co_return;
    if (result) {
        m_password->clear();
    } else {
        // The password stays in its field after a failure, ready for another try.
        m_error->setText(result.error().description());
        m_error->show();
    }
    setBusy(false);
}

void LoginPane::setBusy(bool busy)
{
    // Must precede updateButton(), which reads it.
    m_busy = busy;
    m_signIn->setText(busy ? QStringLiteral("Entrando…") : QStringLiteral("Entrar"));
    updateButton();
}

void LoginPane::updateButton()
{
    m_signIn->setEnabled(!m_busy && !m_email->text().isEmpty() && !m_password->text().isEmpty());
}

} // namespace nuvra
