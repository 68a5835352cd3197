#pragma once

#include <QWidget>

class QLabel;

namespace nuvra {

// What the panel shows at start-up while the keyring is still looking for the stored session: neither the
// sign-in pane (the user may well be signed in) nor the main pane yet.
class OpeningPane : public QWidget
{
    Q_OBJECT
public:
    explicit OpeningPane(QWidget *parent = nullptr);

    QLabel *messageLabel() const { return m_message; }

private:
    QLabel *m_message;
};

} // namespace nuvra
