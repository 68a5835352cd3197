#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace nuvra {

class APIClient;
class LoginPane;
class MacSession;
class MainPane;
class MeetingOffers;
class MeetingRecorder;
class OnDeviceSpeech;
class OpacitySetting;
class OpeningPane;
class TopBar;

// Everything the floating panel shows: the top bar, a faint divider, and the sign-in pane or the main pane as
// the session is signed in or not (the opening pane while start-up waits for the keyring), over a translucent
// rounded card.
class PanelView : public QWidget
{
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 14;

    // offers: what the main pane offers to record or to end (none when null). onDevice: what the main pane
    // tells of the next recording's transcription (nothing when null).
    PanelView(MacSession &session, MeetingRecorder &recorder, APIClient &client, OpacitySetting &opacity,
              const QUrl &site, MeetingOffers *offers = nullptr, OnDeviceSpeech *onDevice = nullptr,
              QWidget *parent = nullptr);

    TopBar *topBar() const { return m_topBar; }
    LoginPane *loginPane() const;
    MainPane *mainPane() const;
    OpeningPane *openingPane() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void showPane();
    void focusPane();

    MacSession &m_session;
    MeetingRecorder &m_recorder;
    APIClient &m_client;
    OpacitySetting &m_opacity;
    MeetingOffers *m_offers;
    OnDeviceSpeech *m_onDevice;
    QUrl m_site;
    TopBar *m_topBar;
    QWidget *m_divider;
    QPointer<LoginPane> m_login;
    QPointer<MainPane> m_main;
    QPointer<OpeningPane> m_opening;
    QPoint m_dragOffset;
    bool m_shownOnce = false;
};

} // namespace nuvra
