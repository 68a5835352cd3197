/*
 * Builds the tray menu's fixed entries once; later changes only toggle their visibility or check
 * mark, or add settings. A click either leaves as a signal for the owner or calls the session,
 * recorder or offers directly. Their change signals bring the state back. The session and recorder
 * are held by reference, so they must outlive the menu.
 */
#include "app/TrayMenu.h"

#include "common/Detach.h"
#include "common/ServiceConfig.h"
#include "recording/MeetingOffers.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"

#include <QDesktopServices>

namespace nuvra {

TrayMenu::TrayMenu(MacSession &session, MeetingRecorder &recorder, MeetingOffers &offers, const QUrl &site,
                   QWidget *parent)
    : QMenu(parent), m_session(session), m_recorder(recorder)
{
    m_toggle = addAction(QStringLiteral("Mostrar ou esconder o painel"));
    m_toggle->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+H")));
    m_finish = addAction(QStringLiteral("Encerrar e gerar ata"));
    // Not added to the menu here: addSetting() places it once m_quitSeparator exists.
    m_offers = new QAction(QStringLiteral("Avisar quando uma reunião começar"), this);
    m_offers->setCheckable(true);
    // Set before toggled is connected, so the starting value is not sent back to the offers.
    m_offers->setChecked(offers.enabled());
    addSeparator();
    m_openSite = addAction(QStringLiteral("Abrir ") + site.host());
    m_signOut = addAction(QStringLiteral("Sair da conta"));
    m_quitSeparator = addSeparator();
    m_quit = addAction(QStringLiteral("Fechar o Nuvra IA"));
    m_quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    addSetting(m_offers);
    // Drawn as a rounded card by the style sheet: see-through outside it.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlag(Qt::FramelessWindowHint);
    setWindowFlag(Qt::NoDropShadowWindowHint);

    connect(m_toggle, &QAction::triggered, this, &TrayMenu::togglePanelRequested);
    connect(m_finish, &QAction::triggered, this, [this] { detach(m_recorder.finish()); });
    connect(m_offers, &QAction::toggled, &offers, &MeetingOffers::setEnabled);
    // This does not loop with the connection above, as QAction emits toggled only when the check
    // state changes.
    connect(&offers, &MeetingOffers::enabledChanged, m_offers, &QAction::setChecked);
    connect(m_openSite, &QAction::triggered, this,
            [site] { QDesktopServices::openUrl(sitePage(site, QStringLiteral("/reunioes"))); });
    connect(m_signOut, &QAction::triggered, this, [this] { detach(m_session.signOut()); });
    connect(m_quit, &QAction::triggered, this, &TrayMenu::quitRequested);
    connect(&m_session, &MacSession::loggedInChanged, this, &TrayMenu::update);
    connect(&m_recorder, &MeetingRecorder::runningChanged, this, &TrayMenu::update);
    update();
}

// Hides QWidget::update(), so inside this class the name means refreshing the items, not
// repainting.
void TrayMenu::update()
{
    m_finish->setVisible(m_recorder.running());
    m_signOut->setVisible(m_session.loggedIn());
}

void TrayMenu::addSetting(QAction *action)
{
    // Made with the first setting; each setting then goes in just before m_quitSeparator, which
    // keeps them in the order added.
    if (!m_settingsSeparator)
        m_settingsSeparator = insertSeparator(m_quitSeparator);
    insertAction(m_quitSeparator, action);
}

QStringList TrayMenu::visibleItems() const
{
    QStringList items;
    for (const QAction *action : actions())
        if (action->isVisible())
            items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return items;
}

} // namespace nuvra
