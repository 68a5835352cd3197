#include "app/AppDelegate.h"

#include "app/FloatingPanel.h"
#include "app/TrayMenu.h"
#include "common/Detach.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "ui/Icons.h"
#include "ui/OpacitySetting.h"
#include "ui/PanelView.h"
#include "ui/TopBar.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>
#include <QShortcut>
#include <QSystemTrayIcon>

namespace nuvra {

AppDelegate::AppDelegate(APIClient &client, std::unique_ptr<MacSession> session,
                         std::unique_ptr<MeetingRecorder> recorder, QUrl site, bool trayAvailable, QObject *parent)
    : QObject(parent), m_client(client), m_session(std::move(session)), m_recorder(std::move(recorder)),
      m_site(std::move(site)), m_trayAvailable(trayAvailable), m_opacity(std::make_unique<OpacitySetting>()),
      m_menu(std::make_unique<TrayMenu>(*m_session, *m_recorder, m_site))
{
    connect(m_menu.get(), &TrayMenu::togglePanelRequested, this, &AppDelegate::togglePanel);
    connect(m_menu.get(), &TrayMenu::quitRequested, this, [this] { detach(quit()); });
    if (m_trayAvailable) {
        m_tray = new QSystemTrayIcon(appIcon(), this);
        m_tray->setToolTip(QStringLiteral("Nuvra IA"));
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                togglePanel();
        });
        m_tray->show();
    }
}

AppDelegate::~AppDelegate()
{
    delete m_panel;
}

FloatingPanel *AppDelegate::panel() const
{
    return m_panel;
}

void AppDelegate::makePanel()
{
    m_view = new PanelView(*m_session, *m_recorder, m_client, *m_opacity, m_site);
    auto *panel = new FloatingPanel(m_view, m_trayAvailable);
    connect(m_view->topBar(), &TopBar::minimizeRequested, panel, &QWidget::showMinimized);
    connect(m_view->topBar(), &TopBar::hideRequested, this, &AppDelegate::hidePanelRequested);
    // The menu's keys work wherever the panel has the focus, too.
    for (QAction *action : {m_menu->toggleAction(), m_menu->quitAction()}) {
        auto *shortcut = new QShortcut(action->shortcut(), panel);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, action, &QAction::trigger);
    }
    delete m_panel;
    m_panel = panel;
    m_panel->placeAtLaunch();
    m_panel->bringForward();
}

void AppDelegate::togglePanel()
{
    if (!m_panel)
        return;
    if (!m_panel->isVisible() || m_panel->isMinimized())
        m_panel->bringForward();
    else
        m_panel->hide();
}

void AppDelegate::showPanel()
{
    if (m_panel)
        m_panel->bringForward();
}

void AppDelegate::hidePanelRequested()
{
    // Without a tray icon a hidden panel could not be got back: it goes to the task bar instead.
    if (m_trayAvailable)
        togglePanel();
    else if (m_panel)
        m_panel->showMinimized();
}

QCoro::Task<> AppDelegate::quit()
{
    QPointer<AppDelegate> self(this);
    MeetingRecorder &recorder = *m_recorder;
    if (recorder.running())
        co_await recorder.finish();
    // A stop that was already under way (from the panel or the limit) is waited for as well.
    while (self && recorder.running())
        co_await qCoro(&recorder, &MeetingRecorder::runningChanged);
    if (self)
        m_terminate();
}

} // namespace nuvra
