#pragma once

#include <QCoroTask>
#include <QUrl>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabBar;
class QVBoxLayout;

namespace nuvra {

class APIClient;
class CopilotPane;
class LevelMeter;
class LinesView;
class MacSession;
class MeetingOffers;
class MeetingRecorder;
class OnDeviceSpeech;

// The signed-in pane: the "Transcrição" tab, whose face follows the state (this program recording, the browser
// extension recording, or idle), and the "Copiloto" tab.
class MainPane : public QWidget
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds stopConfirmation{4000};

    // offers: shown as notices above the tabs (none when null). onDevice: the idle face tells whether the
    // next recording is transcribed on this computer (no such hint when null).
    MainPane(MacSession &session, MeetingRecorder &recorder, APIClient &client, const QUrl &site,
             MeetingOffers *offers = nullptr, OnDeviceSpeech *onDevice = nullptr, QWidget *parent = nullptr);

    enum class Face { recording, extension, idle };
    Face face() const;
    int tab() const { return m_tab; }
    void setTab(int tab);
    bool confirmStop() const { return m_confirmStop; }
    // What the keyboard starts on in the face shown: the name field when idle, else the transcript.
    QWidget *firstFocus() const;

    QTabBar *tabBar() const { return m_tabs; }
    LinesView *recordingLines() const { return m_recordingLines; }
    LinesView *extensionLines() const { return m_extensionLines; }
    // The live levels of the microphone ("Você") and of the computer's sound ("Participantes"), above the
    // recording's transcript.
    LevelMeter *microphoneMeter() const { return m_microphoneMeter; }
    LevelMeter *systemMeter() const { return m_systemMeter; }
    QPushButton *recordingStopButton() const { return m_recordingStop; }
    QPushButton *extensionStopButton() const { return m_extensionStop; }
    QPushButton *recordButton() const { return m_record; }
    QLineEdit *nameField() const { return m_name; }
    QLabel *noticeLabel() const { return m_notice; }
    // Tells that the keyring did not keep the session key (until a recording starts or the user signs out).
    QLabel *keyNoticeLabel() const { return m_keyNotice; }
    QLabel *recordOfferLabel() const { return m_recordOffer; }
    QLabel *finishOfferLabel() const { return m_finishOffer; }
    QLabel *transcriptionLabel() const { return m_transcription; }
    QLabel *extensionTitleLabel() const { return m_extensionTitle; }
    QLabel *bannerLabel() const { return m_banner; }
    QLabel *errorLabel() const { return m_error; }
    // What became of a recording that a crash interrupted, once it is finished.
    QLabel *recoveryLabel() const { return m_recovery; }
    QWidget *hints() const { return m_hints; }
    QLabel *headphonesHint() const { return m_headphonesHint; }
    // Where the next recording's audio is transcribed, and why not here; null without on-device speech.
    QLabel *onDeviceHint() const { return m_onDeviceHint; }
    QPushButton *meetingsLink() const { return m_meetingsLink; }
    QPushButton *signOutLink() const { return m_signOutLink; }
    CopilotPane *copilot() const { return m_copilot; }
    // The meeting the copilot works on: this program's, else the extension's.
    std::optional<QString> copilotMeetingId() const;
    // What the record button does: starts a recording under the typed name, which is cleared once it runs.
    QCoro::Task<> record();

protected:
    void changeEvent(QEvent *event) override;

private:
    QIcon stopIcon() const;
    QWidget *buildRecordingFace();
    QWidget *buildExtensionFace();
    QWidget *buildIdleFace(const QUrl &site);
    QPushButton *makeStopButton(QWidget *parent);
    void rebuildLists();
    void refresh();
    void updateStopButtons();
    // What the banner says of a recording whose meeting was stopped.
    QString finishedBanner(const QString &title) const;
    void showNextRecordingMode();
    void stopClicked(bool extension);
    void setConfirmStop(bool confirm);
    QCoro::Task<> disarmLater();

    MacSession &m_session;
    MeetingRecorder &m_recorder;
    APIClient &m_client;
    MeetingOffers *m_offers;
    OnDeviceSpeech *m_onDevice;
    int m_tab = 0;
    bool m_confirmStop = false;
    std::optional<Face> m_shownFace;

    QLabel *m_keyNotice;
    QTabBar *m_tabs;
    QWidget *m_transcript;
    QVBoxLayout *m_transcriptLayout;
    QWidget *m_recordingFace;
    QWidget *m_extensionFace;
    QWidget *m_idleFace;
    QScrollArea *m_idleScroll;
    LevelMeter *m_microphoneMeter;
    LevelMeter *m_systemMeter;
    LinesView *m_recordingLines = nullptr;
    LinesView *m_extensionLines = nullptr;
    QLabel *m_notice;
    QLabel *m_finishOffer;
    QPushButton *m_recordingStop = nullptr;
    QLabel *m_transcription;
    QLabel *m_extensionTitle;
    QPushButton *m_extensionStop = nullptr;
    QLabel *m_banner;
    QWidget *m_bannerRow;
    QLabel *m_error;
    QLabel *m_recovery;
    QLineEdit *m_name;
    QLabel *m_recordOffer;
    QPushButton *m_record;
    QWidget *m_hints;
    QLabel *m_headphonesHint;
    QLabel *m_onDeviceHint = nullptr;
    QPushButton *m_meetingsLink;
    QPushButton *m_signOutLink;
    CopilotPane *m_copilot = nullptr;
    QUrl m_site;
};

} // namespace nuvra
