#pragma once

#include <QCoroTask>
#include <QUrl>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class QVBoxLayout;

namespace nuvra {

class APIClient;
class CopilotPane;
class LinesView;
class MacSession;
class MeetingRecorder;

// The signed-in pane: the "Transcrição" tab, whose face follows the state (this program recording, the browser
// extension recording, or idle), and the "Copiloto" tab.
class MainPane : public QWidget
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds stopConfirmation{4000};

    MainPane(MacSession &session, MeetingRecorder &recorder, APIClient &client, const QUrl &site,
             QWidget *parent = nullptr);

    enum class Face { recording, extension, idle };
    Face face() const;
    int tab() const { return m_tab; }
    void setTab(int tab);
    bool confirmStop() const { return m_confirmStop; }

    QTabBar *tabBar() const { return m_tabs; }
    LinesView *recordingLines() const { return m_recordingLines; }
    LinesView *extensionLines() const { return m_extensionLines; }
    QPushButton *recordingStopButton() const { return m_recordingStop; }
    QPushButton *extensionStopButton() const { return m_extensionStop; }
    QPushButton *recordButton() const { return m_record; }
    QLineEdit *nameField() const { return m_name; }
    QLabel *noticeLabel() const { return m_notice; }
    QLabel *transcriptionLabel() const { return m_transcription; }
    QLabel *extensionTitleLabel() const { return m_extensionTitle; }
    QLabel *bannerLabel() const { return m_banner; }
    QLabel *errorLabel() const { return m_error; }
    QWidget *hints() const { return m_hints; }
    QPushButton *meetingsLink() const { return m_meetingsLink; }
    QPushButton *signOutLink() const { return m_signOutLink; }
    CopilotPane *copilot() const { return m_copilot; }
    // The meeting the copilot works on: this program's, else the extension's.
    std::optional<QString> copilotMeetingId() const;

private:
    QWidget *buildRecordingFace();
    QWidget *buildExtensionFace();
    QWidget *buildIdleFace(const QUrl &site);
    QPushButton *makeStopButton(QWidget *parent);
    void rebuildLists();
    void refresh();
    void updateStopButtons();
    void stopClicked(bool extension);
    void setConfirmStop(bool confirm);
    QCoro::Task<> disarmLater();
    QCoro::Task<> record();

    MacSession &m_session;
    MeetingRecorder &m_recorder;
    APIClient &m_client;
    int m_tab = 0;
    bool m_confirmStop = false;

    QTabBar *m_tabs;
    QWidget *m_transcript;
    QVBoxLayout *m_transcriptLayout;
    QWidget *m_recordingFace;
    QWidget *m_extensionFace;
    QWidget *m_idleFace;
    LinesView *m_recordingLines = nullptr;
    LinesView *m_extensionLines = nullptr;
    QLabel *m_notice;
    QPushButton *m_recordingStop;
    QLabel *m_transcription;
    QLabel *m_extensionTitle;
    QPushButton *m_extensionStop;
    QLabel *m_banner;
    QWidget *m_bannerRow;
    QLabel *m_error;
    QLineEdit *m_name;
    QPushButton *m_record;
    QWidget *m_hints;
    QPushButton *m_meetingsLink;
    QPushButton *m_signOutLink;
    CopilotPane *m_copilot = nullptr;
    QUrl m_site;
};

} // namespace nuvra
