#pragma once

#include <QMenu>
#include <QUrl>

class QAction;
class QSystemTrayIcon;

namespace nuvra {

class MacSession;
class MeetingOffers;
class MeetingRecorder;
class OnDeviceSpeech;

// The menu of the tray icon, in order: show or hide the panel; end and write the minutes (while recording);
// open the web site; sign out (while signed in); the settings (the switch of the meeting offers, the switch
// of transcription on this computer with its state and the choice of its model, then those added to it);
// close the program. Items follow the session, the recorder, the offers and the on-device speech. The panel's
// "Mais opções" button opens this same menu.
class TrayMenu : public QMenu
{
    Q_OBJECT
public:
    TrayMenu(MacSession &session, MeetingRecorder &recorder, MeetingOffers &offers, OnDeviceSpeech &onDevice,
             const QUrl &site, QWidget *parent = nullptr);

    QAction *toggleAction() const { return m_toggle; }
    QAction *finishAction() const { return m_finish; }
    QAction *offersAction() const { return m_offers; }
    // "Transcrição no próprio computador", the line under it that tells how far it got (or why it cannot be
    // had), and the submenu of the models.
    QAction *onDeviceAction() const { return m_onDevice; }
    QAction *onDeviceStatusAction() const { return m_onDeviceStatus; }
    QMenu *speechModelMenu() const { return m_speechModels; }
    QAction *openSiteAction() const { return m_openSite; }
    QAction *signOutAction() const { return m_signOut; }
    QAction *quitAction() const { return m_quit; }
    // The texts of the items a user sees now, separators as "-".
    QStringList visibleItems() const;
    // Adds a setting (a checkable item) to the group of settings, which sits just before the closing item.
    void addSetting(QAction *action);

signals:
    void togglePanelRequested();
    void quitRequested();

private:
    void update();
    void addOnDeviceSpeech();
    void updateOnDeviceSpeech();

    MacSession &m_session;
    MeetingRecorder &m_recorder;
    OnDeviceSpeech &m_speech;
    QAction *m_toggle;
    QAction *m_finish;
    QAction *m_offers;
    QAction *m_onDevice = nullptr;
    QAction *m_onDeviceStatus = nullptr;
    QMenu *m_speechModels = nullptr;
    QAction *m_openSite;
    QAction *m_signOut;
    QAction *m_quit;
    QAction *m_quitSeparator;
    QAction *m_settingsSeparator = nullptr;
};

} // namespace nuvra
