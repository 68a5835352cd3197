#pragma once

#include <QCoroTask>
#include <QUrl>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nuvra {

class MacSession;

// Blanks at both ends of a typed e-mail go (spaces of every kind and tabs); line breaks stay.
QString trimBlanks(const QString &text);

// "Entre na sua conta": e-mail and password, handed to the session; the reason a sign-in failed, in red.
class LoginPane : public QWidget
{
    Q_OBJECT
public:
    // site: the web site's origin (its host is named in the subtitle; "/criar-conta" opens sign-up).
    LoginPane(MacSession &session, const QUrl &site, QWidget *parent = nullptr);

    QLineEdit *emailField() const { return m_email; }
    QLineEdit *passwordField() const { return m_password; }
    QPushButton *signInButton() const { return m_signIn; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *createAccountButton() const { return m_createAccount; }
    bool busy() const { return m_busy; }
    // Where typing starts: the e-mail field, or the password field once the e-mail is filled.
    QWidget *firstFocus() const;

    // Starts a sign-in with what the fields hold (the button's rules are the button's, not this).
    void signIn();

private:
    QCoro::Task<> runSignIn(QString email, QString password);
    void setBusy(bool busy);
    void updateButton();

    MacSession &m_session;
    QLineEdit *m_email;
    QLineEdit *m_password;
    QLabel *m_error;
    QPushButton *m_signIn;
    QPushButton *m_createAccount;
    bool m_busy = false;
};

} // namespace nuvra
