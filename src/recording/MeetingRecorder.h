#pragma once

#include "capture/MicrophoneSource.h"
#include "capture/SystemAudio.h"
#include "common/CancelToken.h"
#include "recording/SourceActivity.h"
#include "recording/SpokenLine.h"
#include "speech/SpeechRecognizer.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace nuvra {

class APIClient;
class ChunkWriter;
class EchoCanceller;
class CrashRecovery;
class PendingCaptions;
class PendingChunks;
struct KeptChunk;
class RecordingJournal;

// The recording controller: starts and ends a recording of the microphone ("mic") and the computer's output
// ("tab"), either recognizing speech on this computer (live mode: lines and caption events) or uploading the
// audio in chunks (server mode: the service's transcript is polled). One per program, on the GUI thread; its
// observable state changes only there and is announced by signals. Operations never fail: outcomes land in
// error and notice.
class MeetingRecorder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool finishing READ finishing NOTIFY finishingChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(bool appleSpeech READ appleSpeech NOTIFY appleSpeechChanged)
    Q_PROPERTY(bool systemAudioOn READ systemAudioOn NOTIFY systemAudioOnChanged)
    Q_PROPERTY(bool stopPending READ stopPending NOTIFY stopPendingChanged)

public:
    // Makes the on-device recognizer of a source, or null when this computer has none.
    using RecognizerFactory = std::function<std::unique_ptr<SpeechRecognizer>(const QString &source)>;

    static constexpr std::chrono::milliseconds tickInterval{500};
    static constexpr std::chrono::milliseconds loopInterval{2500};
    static constexpr std::chrono::milliseconds lateResultsPause{300};
    static constexpr std::size_t linesShown = 200;
    // How long a source may stay quiet before the recorder says so.
    static constexpr std::chrono::seconds outputSilenceWarning{120};
    static constexpr std::chrono::seconds microphoneSilenceWarning{60};

    // tempDir: where the chunk writers put their files (the user's private runtime folder when empty).
    // keptDir: where chunks and caption events that could not be sent yet wait (KeptFolders::defaultRoot()
    // when empty).
    MeetingRecorder(APIClient &client, std::unique_ptr<MicrophoneSource> microphone,
                    std::unique_ptr<SystemAudio> system, RecognizerFactory makeRecognizer, QString tempDir = {},
                    QString keptDir = {}, QObject *parent = nullptr);
    ~MeetingRecorder() override;

    bool running() const { return m_running; }
    // A start is under way: the recording does not run yet. Its end shows in running or error.
    bool starting() const { return m_starting; }
    bool finishing() const { return m_finishing; }
    // The title of the recording that runs or ended last (the default title when none was typed).
    const QString &title() const { return m_title; }
    double elapsed() const { return m_elapsed; }
    const std::vector<SpokenLine> &lines() const { return m_lines; }
    const std::optional<QString> &meetingId() const { return m_meetingId; }
    bool appleSpeech() const { return m_appleSpeech; }
    bool systemAudioOn() const { return m_systemAudioOn; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &notice() const { return m_notice; }
    const std::optional<QString> &finishedTitle() const { return m_finishedTitle; }
    // The last recording ended here, but its meeting could not be stopped yet (no connection, a failing
    // service, audio or captions the service has not taken): the crash recovery delivers what is kept and
    // then stops it. False again once it has.
    bool stopPending() const { return m_stopPending; }
    // Caption events of this recording that the next flush sends.
    const std::vector<nlohmann::json> &pending() const;
    const std::vector<SpokenLine> &finals() const { return m_finals; }
    // How loud a source ("mic" or "tab") is now: the root mean square of its loudest recent buffer, falling
    // since (SourceActivity::level); 0 before anything came. Cheap: meant for a meter that reads it a few
    // times a second.
    double level(const QString &source) const;

    // Keeps a journal of every recording in folder (none when empty), from which the next launch finishes a
    // recording that a crash interrupted.
    void setJournalFolder(QString folder) { m_journalFolder = std::move(folder); }
    // The signed-in account's e-mail, for the journal: a recording is finished by the account that made it.
    void setAccount(std::optional<QString> account);
    // What tells of recordings finished after a crash; a start clears its messages with the recorder's own.
    void setCrashRecovery(CrashRecovery *recovery);
    CrashRecovery *crashRecovery() const;

    // Starts a recording under the typed title (the default title when empty). Ignored while another start is
    // under way or a recording runs, so the microphone never gets two taps.
    QCoro::Task<> start(QString title);
    // Ends the recording: the service keeps the meeting (and writes its minutes), or deletes it when nobody was
    // heard. Does nothing when no recording runs; returns at once while another finish is under way.
    QCoro::Task<> finish();

    // One recognizer result, on the GUI thread.
    void heard(const QString &source, const QString &text, bool isFinal, double seconds);
    void addFinal(const SpokenLine &line, const QString &source);
    void rebuildLines();
    static SpokenLine lineFromSegment(const Segment &segment);

    QCoro::Task<> announceTabAudio();
    QCoro::Task<> sendCaptions();
    QCoro::Task<> pollTranscript();
    // The chunk writers' limit callback: shows the message and ends the recording.
    void handleLimit(const QString &message);

signals:
    void runningChanged();
    void finishingChanged();
    void elapsedChanged();
    void linesChanged();
    void meetingIdChanged();
    void appleSpeechChanged();
    void systemAudioOnChanged();
    void errorChanged();
    void noticeChanged();
    void finishedTitleChanged();
    void stopPendingChanged();

private:
    using Consumer = std::function<void(const PcmBuffer &)>;

    void startTimers();
    void tick();
    QCoro::Task<> runLoop(CancelToken token);
    SpeechRecognizer::OnText textCallback(const QString &source);
    Consumer consumerFor(const QString &source);
    QCoro::Task<> releaseAttempt();
    void updateSilenceWarnings();
    void soundOutage(const QString &source, const SoundOutage &outage);
    void diskChanged();
    void audioLost(const KeptChunk &chunk);
    // keepJournal: the meeting is not stopped yet, and the journal says so until it is.
    void endRecording(bool keepJournal = false);
    // The recording is over, its meeting not stopped yet: the journal goes to the crash recovery.
    void endPending(const QString &meetingId, std::shared_ptr<PendingChunks> kept);
    QString keptRoot() const;

    void setRunning(bool value);
    void setFinishing(bool value);
    void setElapsed(double value);
    void setLines(std::vector<SpokenLine> lines);
    void setMeetingId(std::optional<QString> value);
    void setAppleSpeech(bool value);
    void setSystemAudioOn(bool value);
    void setError(std::optional<QString> value);
    void setNotice(std::optional<QString> value);
    void setFinishedTitle(std::optional<QString> value);
    void setStopPending(bool value);

    APIClient &m_client;
    std::unique_ptr<MicrophoneSource> m_microphone;
    std::unique_ptr<SystemAudio> m_system;
    RecognizerFactory m_makeRecognizer;
    QString m_tempDir;
    QString m_keptDir;
    QString m_journalFolder;
    std::optional<QString> m_account;
    QPointer<CrashRecovery> m_recovery;

    // Observable.
    bool m_running = false;
    bool m_finishing = false;
    double m_elapsed = 0;
    std::vector<SpokenLine> m_lines;
    std::optional<QString> m_meetingId;
    bool m_appleSpeech = false;
    bool m_systemAudioOn = false;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    std::optional<QString> m_finishedTitle;
    bool m_stopPending = false;
    QString m_pendingMeetingId; // the meeting whose stop is pending

    // One recording's parts. Shared with the audio callbacks, which keep feeding the object current when they
    // were installed.
    std::shared_ptr<SpeechRecognizer> m_micSpeech;
    std::shared_ptr<SpeechRecognizer> m_sysSpeech;
    std::shared_ptr<ChunkWriter> m_micWriter;
    std::shared_ptr<ChunkWriter> m_sysWriter;
    std::shared_ptr<PendingChunks> m_kept; // the writers' chunks that wait for the service
    std::shared_ptr<EchoCanceller> m_echo; // between the microphone and its consumer, when on
    std::shared_ptr<RecordingJournal> m_journal; // shared with the writers' event callbacks
    std::shared_ptr<SourceActivity> m_micActivity = std::make_shared<SourceActivity>();
    std::shared_ptr<SourceActivity> m_sysActivity = std::make_shared<SourceActivity>();

    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::map<QString, double> m_offsets;
    std::vector<SpokenLine> m_finals;
    std::map<QString, SpokenLine> m_live;
    std::shared_ptr<PendingCaptions> m_captions; // this recording's caption events the service has not taken
    QTimer m_ticker;
    std::optional<CancelToken> m_loop;
    QString m_title;
    // The notice the start sequence left; the silence warnings show over it and give it back when they clear.
    std::optional<QString> m_startNotice;
    // Sources whose sound server went away and has not come back; once all are back, what was missed is told.
    std::set<QString> m_soundAway;
    double m_soundLostSeconds = 0;
    std::optional<QString> m_outageNotice;
    // While a folder of ours refuses writes; what the disk's trouble cost, once told.
    bool m_diskRefused = false;
    double m_audioLostSeconds = 0;
    std::optional<QString> m_diskNotice;
    bool m_starting = false;
    // Counts recordings, so that a poll answered after its recording ended does not touch the next one.
    quint64 m_recording = 0;
};

} // namespace nuvra
