#include "recording/MeetingOffers.h"
#include "common/SavedSetting.h"

#include "capture/MicrophoneUseWatcher.h"
#include "common/Clock.h"
#include "recording/MeetingRecorder.h"

#include <QSettings>

namespace nuvra {

QString MeetingOffers::Offer::notice() const
{
    return body() + u' ' + title();
}

QString MeetingOffers::Offer::title() const
{
    return kind == Kind::record ? QStringLiteral("Começou uma reunião?")
                                : QStringLiteral("A reunião acabou?");
}

QString MeetingOffers::Offer::body() const
{
    return program + (kind == Kind::record ? QStringLiteral(" está usando o microfone.")
                                           : QStringLiteral(" parou de usar o microfone."));
}

QString MeetingOffers::Offer::action() const
{
    return kind == Kind::record ? QStringLiteral("Gravar reunião") : QStringLiteral("Encerrar e gerar ata");
}

MeetingOffers::MeetingOffers(MeetingRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder), m_enabled(QSettings().value(settingKey, true).toBool())
{
    m_release.setSingleShot(true);
    m_release.setTimerType(Qt::PreciseTimer);
    connect(&m_release, &QTimer::timeout, this, &MeetingOffers::releaseWaited);
    connect(&m_recorder, &MeetingRecorder::runningChanged, this, &MeetingOffers::recordingChanged);
    // The choice has been made once the recording ends, whichever way it was ended.
    connect(&m_recorder, &MeetingRecorder::finishingChanged, this, [this] {
        if (m_recorder.finishing()) {
            m_release.stop();
            withdraw(Offer::Kind::finish);
        }
    });
}

void MeetingOffers::watch(MicrophoneUseWatcher *watcher)
{
    m_watcher = watcher;
    // Connected before start(), so that nothing the watcher reports while starting is missed.
    connect(watcher, &MicrophoneUseWatcher::useLasted, this, &MeetingOffers::useLasted);
    connect(watcher, &MicrophoneUseWatcher::microphoneTaken, this, &MeetingOffers::taken);
    connect(watcher, &MicrophoneUseWatcher::microphoneReleased, this, &MeetingOffers::released);
    if (m_enabled)
        watcher->start();
}

void MeetingOffers::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    saveSetting(settingKey, enabled);
    if (!enabled) {
        m_release.stop();
        m_used.clear();
        setOffer(std::nullopt);
    }
    // Nobody asked to be told: nobody is watched.
    if (m_watcher) {
        if (enabled)
            m_watcher->start();
        else
            m_watcher->stop();
    }
    emit enabledChanged(enabled);
}

void MeetingOffers::setMayOfferRecording(bool may)
{
    m_mayOfferRecording = may;
    if (!may)
        withdraw(Offer::Kind::record);
}

bool MeetingOffers::recording() const
{
    // A recording that is finishing is neither recording nor idle, so in that phase a lasting use
    // brings no offer and a release starts no wait.
    return m_recorder.running() && !m_recorder.finishing();
}

bool MeetingOffers::idle() const
{
    return !m_recorder.running() && !m_recorder.finishing();
}

bool MeetingOffers::noneHeld() const
{
    // Asks for the programs using the microphone now; those outside m_used may hold it without
    // changing the answer.
    const QStringList held = m_watcher ? m_watcher->programsUsing() : QStringList();
    for (const QString &program : m_used)
        if (held.contains(program))
            return false;
    return true;
}

void MeetingOffers::recordingChanged()
{
    // Runs on both start and end, so that uses and a wait from one recording do not count in the
    // next.
    m_release.stop();
    m_used.clear();
    m_lastReleased.clear();
    if (m_recorder.running()) {
        withdraw(Offer::Kind::record);
        // Reset only here: a finish offer that was withdrawn is not made a second time in the same
        // recording.
        m_finishOffered = false;
        // The call that prompted the recording (or any that runs already) is one whose end will count.
        if (m_watcher && m_enabled)
            for (const QString &program : m_watcher->lastingUses())
                m_used.insert(program);
    } else {
        withdraw(Offer::Kind::finish);
    }
}

void MeetingOffers::useLasted(const QString &program)
{
    if (!m_enabled)
        return;
    if (recording()) {
        // Inserted before taken() is called, because taken() ignores programs that are not in
        // m_used.
        m_used.insert(program);
        taken(program);
        return;
    }
    // One offer at a time: a second call starting meanwhile does not replace the first one's.
    if (idle() && m_mayOfferRecording && !m_offer)
        setOffer(Offer{Offer::Kind::record, program});
}

void MeetingOffers::taken(const QString &program)
{
    // The use came back: the meeting goes on.
    if (recording() && m_used.contains(program)) {
        m_release.stop();
        withdraw(Offer::Kind::finish);
    }
}

void MeetingOffers::released(const QString &program)
{
    // The use that prompted the offer is over; a release by another program leaves the offer
    // standing.
    if (m_offer && m_offer->kind == Offer::Kind::record && m_offer->program == program)
        setOffer(std::nullopt);
    // With two programs in m_used, the release of the first changes nothing while the second still
    // holds the microphone.
    if (!recording() || !m_used.contains(program) || !noneHeld())
        return;
    m_lastReleased = program;
    // Starting a timer that already runs begins its wait anew, so the time counts from the latest
    // such release.
    if (!m_finishOffered)
        m_release.start(Clock::timerInterval(releaseWait));
}

void MeetingOffers::releaseWaited()
{
    // Asked again because the state may have changed during the wait.
    if (!m_enabled || !recording() || m_finishOffered || !noneHeld())
        return;
    m_finishOffered = true;
    setOffer(Offer{Offer::Kind::finish, m_lastReleased});
}

void MeetingOffers::withdraw(Offer::Kind kind)
{
    if (m_offer && m_offer->kind == kind)
        setOffer(std::nullopt);
}

void MeetingOffers::setOffer(std::optional<Offer> offer)
{
    if (offer == m_offer)
        return;
    m_offer = std::move(offer);
    emit offerChanged();
}

} // namespace nuvra
