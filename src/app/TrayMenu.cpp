#include "app/TrayMenu.h"

#include "common/Detach.h"
#include "common/ServiceConfig.h"
#include "recording/MeetingOffers.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"

#include <QActionGroup>
#include <QDesktopServices>

namespace nuvra {

namespace {

// Drawn as a rounded card by the style sheet: see-through outside it.
void makeCard(QMenu *menu)
{
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setWindowFlag(Qt::FramelessWindowHint);
    menu->setWindowFlag(Qt::NoDropShadowWindowHint);
}

} // namespace

TrayMenu::TrayMenu(MacSession &session, MeetingRecorder &recorder, MeetingOffers &offers,
                   OnDeviceSpeech &onDevice, const QUrl &site, QWidget *parent)
    : QMenu(parent), m_session(session), m_recorder(recorder), m_speech(onDevice)
{
    m_toggle = addAction(QStringLiteral("Mostrar ou esconder o painel"));
    m_toggle->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+H")));
    m_finish = addAction(QStringLiteral("Encerrar e gerar ata"));
    m_offers = new QAction(QStringLiteral("Avisar quando uma reunião começar"), this);
    m_offers->setCheckable(true);
    m_offers->setChecked(offers.enabled());
    addSeparator();
    m_openSite = addAction(QStringLiteral("Abrir ") + site.host());
    m_signOut = addAction(QStringLiteral("Sair da conta"));
    m_quitSeparator = addSeparator();
    m_quit = addAction(QStringLiteral("Fechar o Nuvra IA"));
    m_quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    addSetting(m_offers);
    addOnDeviceSpeech();
    makeCard(this);

    connect(m_toggle, &QAction::triggered, this, &TrayMenu::togglePanelRequested);
    connect(m_finish, &QAction::triggered, this, [this] { detach(m_recorder.finish()); });
    connect(m_offers, &QAction::toggled, &offers, &MeetingOffers::setEnabled);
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

void TrayMenu::addOnDeviceSpeech()
{
    m_onDevice = new QAction(QStringLiteral("Transcrição no próprio computador"), this);
    m_onDevice->setCheckable(true);
    m_onDevice->setChecked(m_speech.enabled());
    // Tells, and cannot be chosen: the download's progress, or why no model can be had.
    m_onDeviceStatus = new QAction(this);
    m_onDeviceStatus->setEnabled(false);
    m_speechModels = new QMenu(QStringLiteral("Modelo de fala"), this);
    makeCard(m_speechModels);
    auto *models = new QActionGroup(m_speechModels);
    models->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    for (const SpeechModelChoice &choice : speechModelChoices()) {
        QAction *item = m_speechModels->addAction(choice.title);
        item->setCheckable(true);
        item->setData(choice.key);
        models->addAction(item);
        connect(item, &QAction::triggered, this, [this, key = choice.key] { m_speech.setModel(key); });
    }
    addSetting(m_onDevice);
    addSetting(m_onDeviceStatus);
    addSetting(m_speechModels->menuAction());

    connect(m_onDevice, &QAction::triggered, &m_speech, &OnDeviceSpeech::setEnabled);
    connect(&m_speech, &OnDeviceSpeech::enabledChanged, m_onDevice, &QAction::setChecked);
    connect(&m_speech, &OnDeviceSpeech::enabledChanged, this, &TrayMenu::updateOnDeviceSpeech);
    connect(&m_speech, &OnDeviceSpeech::stateChanged, this, &TrayMenu::updateOnDeviceSpeech);
    connect(&m_speech, &OnDeviceSpeech::progressChanged, this, &TrayMenu::updateOnDeviceSpeech);
    connect(&m_speech, &OnDeviceSpeech::modelChanged, this, &TrayMenu::updateOnDeviceSpeech);
    updateOnDeviceSpeech();
}

void TrayMenu::updateOnDeviceSpeech()
{
    QString status = m_speech.statusText();
    m_onDeviceStatus->setVisible(m_speech.enabled() && !status.isEmpty());
    // A reason may name a folder: an "&" in it is a letter, not a mnemonic.
    m_onDeviceStatus->setText(status.replace(u'&', QStringLiteral("&&")));
    for (QAction *item : m_speechModels->actions())
        item->setChecked(item->data().toString() == m_speech.model().key);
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
