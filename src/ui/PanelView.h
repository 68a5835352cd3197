#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace nuvra {

class APIClient;
class LoginPane;
class MacSession;
class MainPane;
class MeetingRecorder;
class OpacitySetting;
class TopBar;

// Everything the floating panel shows: the top bar, a faint divider, and the sign-in pane or the main pane as
// the session is signed in or not, over a translucent rounded card.
class PanelView : public QWidget
{
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 14;

    PanelView(MacSession &session, MeetingRecorder &recorder, APIClient &client, OpacitySetting &opacity,
              const QUrl &site, QWidget *parent = nullptr);

    TopBar *topBar() const { return m_topBar; }
    LoginPane *loginPane() const;
    MainPane *mainPane() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void showPane();

    MacSession &m_session;
    MeetingRecorder &m_recorder;
    APIClient &m_client;
    OpacitySetting &m_opacity;
    QUrl m_site;
    TopBar *m_topBar;
    QWidget *m_divider;
    QPointer<LoginPane> m_login;
    QPointer<MainPane> m_main;
    QPoint m_dragOffset;
};

} // namespace nuvra
