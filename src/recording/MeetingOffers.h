#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>
#include <set>

namespace nuvra {

class MeetingRecorder;
class MicrophoneUseWatcher;

// Offers, never acts: to record when another program has held a microphone for a while (a call began), and to
// end the recording when every program that used a microphone during it has let go for releaseWait (the call
// ended). The user's switch turns both off, and watching with them. GUI thread.
class MeetingOffers : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *settingKey = "nuvra.meetingOffers";
    static constexpr std::chrono::seconds releaseWait{30};

    struct Offer
    {
        enum class Kind { record, finish };
        Kind kind = Kind::record;
        QString program;

        // The panel's notice.
        QString notice() const;
        // The desktop notification's title, body and action.
        QString title() const;
        QString body() const;
        QString action() const;
        bool operator==(const Offer &) const = default;
    };

    explicit MeetingOffers(MeetingRecorder &recorder, QObject *parent = nullptr);

    // Follows what the watcher sees, and has it watch while the offers are on. Call once.
    void watch(MicrophoneUseWatcher *watcher);

    // The user's switch, kept in the settings; on by default.
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // Whether a recording may be offered besides the recorder being idle: someone is signed in and the panel
    // does not follow a meeting of the browser extension. The owner keeps it current.
    void setMayOfferRecording(bool may);

    const std::optional<Offer> &offer() const { return m_offer; }

signals:
    void enabledChanged(bool enabled);
    void offerChanged();

private:
    bool recording() const;
    bool idle() const;
    bool noneHeld() const;
    void recordingChanged();
    void useLasted(const QString &program);
    void taken(const QString &program);
    void released(const QString &program);
    void releaseWaited();
    void withdraw(Offer::Kind kind);
    void setOffer(std::optional<Offer> offer);

    MeetingRecorder &m_recorder;
    MicrophoneUseWatcher *m_watcher = nullptr;
    bool m_enabled = true;
    bool m_mayOfferRecording = false;
    std::optional<Offer> m_offer;
    // This recording's: the programs whose use counted during it, the last of them to let go, and whether the
    // end was offered already.
    std::set<QString> m_used;
    QString m_lastReleased;
    bool m_finishOffered = false;
    QTimer m_release;
};

} // namespace nuvra
