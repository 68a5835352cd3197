#include "app/AppDelegate.h"

#include "app/Autostart.h"
#include "app/FloatingPanel.h"
#include "app/FreedesktopNotifier.h"
#include "app/GlobalShortcut.h"
#include "app/TrayMenu.h"
#include "capture/MicrophoneUseWatcher.h"
#include "common/Detach.h"
#include "recording/MeetingOffers.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "ui/FormatElapsed.h"
#include "ui/Icons.h"
#include "ui/MainPane.h"
#include "ui/OpacitySetting.h"
#include "ui/PanelView.h"
#include "ui/TopBar.h"

#include <QAction>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace nuvra {

AppDelegate::AppDelegate(APIClient &client, std::unique_ptr<MacSession> session,
                         std::unique_ptr<MeetingRecorder> recorder, OnDeviceSpeech &onDevice, QUrl site,
                         bool trayAvailable, QObject *parent)
    : QObject(parent), m_client(client), m_session(std::move(session)), m_recorder(std::move(recorder)),
      m_onDevice(onDevice), m_site(std::move(site)), m_trayAvailable(trayAvailable),
      m_opacity(std::make_unique<OpacitySetting>()), m_offers(std::make_unique<MeetingOffers>(*m_recorder)),
      m_notifier(std::make_unique<FreedesktopNotifier>()),
      m_menu(std::make_unique<TrayMenu>(*m_session, *m_recorder, *m_offers, m_onDevice, m_site))
{
    const auto mayOfferRecording = [this] {
        m_offers->setMayOfferRecording(m_session->loggedIn() && !m_session->external());
    };
    connect(m_session.get(), &MacSession::loggedInChanged, this, mayOfferRecording);
    connect(m_session.get(), &MacSession::externalChanged, this, mayOfferRecording);
    mayOfferRecording();
    connect(m_offers.get(), &MeetingOffers::offerChanged, this, &AppDelegate::presentOffer);
    connect(m_notifier.get(), &DesktopNotifier::actionInvoked, this, &AppDelegate::offerChosen);
    connect(m_menu.get(), &TrayMenu::togglePanelRequested, this, &AppDelegate::togglePanel);
    connect(m_menu.get(), &TrayMenu::quitRequested, this, [this] { detach(quit()); });
    // Signing out ends a recording first, the normal way (the panel says "Encerrando…"), while its uploads and
    // its stop can still be signed.
    m_session->addSignOutStep([recorder = QPointer<MeetingRecorder>(m_recorder.get())]() -> QCoro::Task<> {
        return endRecording(recorder);
    });

    m_autostart = new QAction(QStringLiteral("Abrir ao entrar no computador"), this);
    m_autostart->setCheckable(true);
    m_autostart->setChecked(Autostart::forThisProgram().enabled());
    connect(m_autostart, &QAction::triggered, this, [this](bool checked) {
        const Autostart autostart = Autostart::forThisProgram();
        autostart.setEnabled(checked);
        // What the desktop will do, also when the entry could not be written or removed.
        m_autostart->setChecked(autostart.enabled());
    });
    m_menu->addSetting(m_autostart);

    if (m_trayAvailable)
        showTrayIcon();
    connect(m_recorder.get(), &MeetingRecorder::runningChanged, this, &AppDelegate::updateTrayIcon);
    connect(m_recorder.get(), &MeetingRecorder::elapsedChanged, this, &AppDelegate::updateTrayIcon);
    connect(&m_onDevice, &OnDeviceSpeech::stateChanged, this, &AppDelegate::updateTrayIcon);
    connect(&m_onDevice, &OnDeviceSpeech::progressChanged, this, &AppDelegate::updateTrayIcon);
}

void AppDelegate::offerGlobalShortcut(GlobalShortcut &shortcut)
{
    m_globalShortcut = new QAction(QStringLiteral("Atalho de teclado para gravar ou encerrar"), this);
    m_globalShortcut->setCheckable(true);
    m_globalShortcut->setChecked(shortcut.enabled());
    // Where the desktop has no portal for it, the menu says nothing of a shortcut.
    m_globalShortcut->setVisible(shortcut.available());
    connect(&shortcut, &GlobalShortcut::availableChanged, m_globalShortcut, &QAction::setVisible);
    connect(m_globalShortcut, &QAction::toggled, &shortcut, &GlobalShortcut::setEnabled);
    m_menu->addSetting(m_globalShortcut);
}

void AppDelegate::updateTrayIcon()
{
    if (!m_tray)
        return;
    const bool recording = m_recorder->running();
    if (recording != m_trayShowsRecording || m_tray->icon().isNull()) {
        m_tray->setIcon(recording ? withRecordingDot(m_trayBase) : m_trayBase);
        m_trayShowsRecording = recording;
    }
    QString tip = recording ? QStringLiteral("Nuvra IA — gravando ") + formatElapsed(m_recorder->elapsed())
                            : QStringLiteral("Nuvra IA");
    // A download takes minutes: its progress is one look at the tray away, also while recording.
    if (m_onDevice.state() == OnDeviceSpeech::State::downloading)
        tip += u'\n' + m_onDevice.statusText();
    if (m_tray->toolTip() != tip)
        m_tray->setToolTip(tip);
}

namespace {

// Panels that draw their icons in one colour (GNOME's, Plasma's) get the monochrome icon, where the icon
// theme has it; others the full-colour one.
QIcon trayBaseIcon()
{
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const bool monochrome = desktop.contains(QLatin1String("GNOME"), Qt::CaseInsensitive) ||
                            desktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive);
    const QIcon symbolic = QIcon::fromTheme(QStringLiteral("br.com.nuvraia.NuvraIA-symbolic"));
    return monochrome && !symbolic.isNull() ? symbolic : appIcon();
}

} // namespace

void AppDelegate::showTrayIcon()
{
    m_trayBase = trayBaseIcon();
    m_tray = new QSystemTrayIcon(this);
    updateTrayIcon();
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            togglePanel();
    });
    // Shown once the event loop turns: at start-up, after the panel has gone to the screen (the tray's own
    // window took a tenth of the start-up).
    QTimer::singleShot(0, m_tray, &QSystemTrayIcon::show);
}

void AppDelegate::setTrayAvailable(bool available)
{
    if (available == m_trayAvailable)
        return;
    m_trayAvailable = available;
    if (available) {
        showTrayIcon();
    } else {
        delete m_tray;
        m_tray = nullptr;
    }
    if (m_view)
        m_view->topBar()->setHideAvailable(available);
    if (m_panel) {
        m_panel->setTrayAvailable(available);
        // The tray that could bring a hidden panel back is gone: the panel comes back by itself.
        if (!available && !m_panel->isVisible())
            m_panel->bringForward();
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

void AppDelegate::makePanel(bool show)
{
    m_view =
        new PanelView(*m_session, *m_recorder, m_client, *m_opacity, m_site, m_offers.get(), &m_onDevice);
    // The same menu as the tray's, for desktops without a tray and for whoever looks at the panel.
    m_view->topBar()->setMenu(m_menu.get());
    m_view->topBar()->setHideAvailable(m_trayAvailable);
    auto *panel = new FloatingPanel(m_view, m_trayAvailable);
    connect(m_view->topBar(), &TopBar::minimizeRequested, panel, &QWidget::showMinimized);
    connect(m_view->topBar(), &TopBar::hideRequested, this, &AppDelegate::hidePanelRequested);
    // The menu's keys work wherever the panel has the focus. The actions themselves are the panel's: a key
    // with a second action in the same window would run neither.
    panel->addActions({m_menu->toggleAction(), m_menu->quitAction()});
    delete m_panel;
    m_panel = panel;
    m_panel->placeAtLaunch();
    if (show || !m_trayAvailable)
        m_panel->bringForward();
}

void AppDelegate::togglePanel()
{
    if (!m_panel)
        return;
    if (!m_panel->isVisible() || m_panel->isMinimized())
        m_panel->bringForward();
    else if (m_trayAvailable)
        m_panel->hide();
    else
        m_panel->showMinimized(); // hidden, nothing could bring it back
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

void AppDelegate::watchMicrophoneUse(std::unique_ptr<MicrophoneUseWatcher> watcher)
{
    m_watcher = std::move(watcher);
    m_offers->watch(m_watcher.get());
}

void AppDelegate::presentOffer()
{
    using Kind = MeetingOffers::Offer::Kind;
    const auto &offer = m_offers->offer();
    if (!offer) {
        m_notifier->withdraw();
        return;
    }
    // The notice sits above the panel's tabs: the panel comes forward for a meeting that starts, without
    // taking the keyboard from the call (push-to-talk, its chat).
    if (offer->kind == Kind::record && m_panel)
        m_panel->bringForward(FloatingPanel::Activation::keepFocus);
    m_notifier->show(offer->title(), offer->body(),
                     offer->kind == Kind::record ? QStringLiteral("record") : QStringLiteral("finish"),
                     offer->action());
}

void AppDelegate::offerChosen(const QString &actionKey)
{
    // The same paths as the panel's record button and the menu's item, so the choice behaves as they do.
    if (actionKey == QLatin1String(DesktopNotifier::defaultAction)) {
        showPanel();
    } else if (actionKey == QLatin1String("record")) {
        if (MainPane *pane = m_view ? m_view->mainPane() : nullptr)
            detach(pane->record());
    } else if (actionKey == QLatin1String("finish") && m_recorder->running()) {
        m_menu->finishAction()->trigger();
    }
}

QCoro::Task<> AppDelegate::endRecording(QPointer<MeetingRecorder> recorder)
{
    if (recorder && recorder->running())
        co_await recorder->finish();
    // A stop that was already under way (from the panel or the limit) is waited for as well.
    while (recorder && recorder->running())
        co_await qCoro(recorder.data(), &MeetingRecorder::runningChanged);
}

QCoro::Task<> AppDelegate::quit()
{
    QPointer<AppDelegate> self(this);
    co_await endRecording(m_recorder.get());
    if (!self)
        co_return;
    if (m_panel)
        m_panel->allowClose();
    m_terminate();
}

} // namespace nuvra
