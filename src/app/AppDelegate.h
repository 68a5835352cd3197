#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QAction;
class QSystemTrayIcon;

namespace nuvra {

class APIClient;
class DesktopNotifier;
class FloatingPanel;
class GlobalShortcut;
class MacSession;
class MeetingOffers;
class MeetingRecorder;
class MicrophoneUseWatcher;
class OnDeviceSpeech;
class OpacitySetting;
class PanelView;
class TrayMenu;

// Owns what lives as long as the program: the account session, the recorder, the panel and the tray icon.
// Transcription on this computer is the program's too, but the recorder's recognizers use it: it is made
// before the recorder and outlives this object.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // Takes the session and the recorder over. trayAvailable: whether the desktop shows tray icons.
    AppDelegate(APIClient &client, std::unique_ptr<MacSession> session,
                std::unique_ptr<MeetingRecorder> recorder, OnDeviceSpeech &onDevice, QUrl site,
                bool trayAvailable, QObject *parent = nullptr);
    ~AppDelegate() override;

    MacSession &session() const { return *m_session; }
    MeetingRecorder &recorder() const { return *m_recorder; }
    OnDeviceSpeech &onDeviceSpeech() const { return m_onDevice; }
    FloatingPanel *panel() const;
    PanelView *panelView() const { return m_view; }
    TrayMenu *menu() const { return m_menu.get(); }
    MeetingOffers &offers() const { return *m_offers; }
    OpacitySetting &opacity() const { return *m_opacity; }
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    // "Abrir ao entrar no computador", in the tray menu and the panel's menu.
    QAction *autostartAction() const { return m_autostart; }
    // The switch of the desktop's global shortcut, in the same menus; null until offered, hidden while the
    // desktop has no portal for it.
    QAction *globalShortcutAction() const { return m_globalShortcut; }

    // Offers the global shortcut's switch in the menus once the desktop is known to have the portal.
    void offerGlobalShortcut(GlobalShortcut &shortcut);

    // Offers to record when another program's microphone use lasts, and to end when it is over, as the
    // watcher sees it; without a watcher there are no offers. Call once.
    void watchMicrophoneUse(std::unique_ptr<MicrophoneUseWatcher> watcher);
    // Makes and places the panel (at launch) and shows it, unless show is false (started at login with a
    // tray).
    void makePanel(bool show = true);
    // A tray appeared or went away: the tray icon, the panel's window kind and its hide button follow.
    void setTrayAvailable(bool available);
    // Hides a visible panel; shows and brings forward a hidden or minimised one.
    void togglePanel();
    // A second launch (or the desktop) asked for the program: the panel comes forward.
    void showPanel();
    // "Fechar o Nuvra IA": ends a recording the normal way, then ends the program.
    QCoro::Task<> quit();
    // What ends the program (QCoreApplication::quit); tests watch it instead.
    void setTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }

private:
    void hidePanelRequested();
    void presentOffer();
    void offerChosen(const QString &actionKey);
    void showTrayIcon();
    // Ends a recording through the normal stop and returns once it has ended (also one already ending).
    static QCoro::Task<> endRecording(QPointer<MeetingRecorder> recorder);
    // The tray's icon and tooltip tell a recording and its time; the tooltip also a model download's
    // progress.
    void updateTrayIcon();

    APIClient &m_client;
    std::unique_ptr<MacSession> m_session;
    std::unique_ptr<MeetingRecorder> m_recorder;
    OnDeviceSpeech &m_onDevice;
    QUrl m_site;
    bool m_trayAvailable;
    std::unique_ptr<OpacitySetting> m_opacity;
    std::unique_ptr<MeetingOffers> m_offers;
    std::unique_ptr<MicrophoneUseWatcher> m_watcher;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<TrayMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QAction *m_autostart = nullptr;
    QAction *m_globalShortcut = nullptr;
    QIcon m_trayBase;
    bool m_trayShowsRecording = false;
    QPointer<FloatingPanel> m_panel;
    PanelView *m_view = nullptr;
    std::function<void()> m_terminate = [] { QCoreApplication::quit(); };
};

} // namespace nuvra
