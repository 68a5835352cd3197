#include "recording/MeetingRecorder.h"

#include "chunks/ChunkWriter.h"
#include "chunks/PendingChunks.h"
#include "common/Clock.h"
#include "common/Detach.h"
#include "common/DiskWrites.h"
#include "common/MainThread.h"
#include "common/PlatformTexts.h"
#include "echo/EchoCanceller.h"
#include "recording/CaptionEvent.h"
#include "recording/CrashRecovery.h"
#include "recording/PendingCaptions.h"
#include "recording/RecordingJournal.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvra {

namespace {

// These two strings key the offsets, the live lines and the lost sources, are handed to the
// recognizer factory and the chunk writers, and begin the ids of the lines heard here.
const QString mic = QStringLiteral("mic");
const QString tab = QStringLiteral("tab");

QString speakerOf(const QString &source)
{
    return source == mic ? QStringLiteral("Você") : QStringLiteral("Participantes");
}

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A stretch of real time as the product's fixed waits measure it (tests run the clock faster).
std::chrono::milliseconds scaledAge(std::chrono::steady_clock::time_point since)
{
    // With a clock sped up 10 times, 12 real seconds count as 120000 ms and so reach the
    // two-minute output warning. The cast drops fractions of a millisecond.
    const auto real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since);
    return std::chrono::milliseconds(static_cast<std::int64_t>(real.count() * Clock::speedUp()));
}

} // namespace

MeetingRecorder::MeetingRecorder(APIClient &client, std::unique_ptr<MicrophoneSource> microphone,
                                 std::unique_ptr<SystemAudio> system, RecognizerFactory makeRecognizer,
                                 QString tempDir, QString keptDir, QObject *parent)
    : QObject(parent), m_client(client), m_microphone(std::move(microphone)), m_system(std::move(system)),
      m_makeRecognizer(std::move(makeRecognizer)), m_tempDir(std::move(tempDir)),
      m_keptDir(std::move(keptDir))
{
    m_ticker.setTimerType(Qt::PreciseTimer);
    connect(&m_ticker, &QTimer::timeout, this, &MeetingRecorder::tick);
    connect(&DiskWrites::instance(), &DiskWrites::changed, this, &MeetingRecorder::diskChanged);
    QPointer<MeetingRecorder> self(this);
    for (const QString &source : {mic, tab}) {
        const auto onOutage = [self, source](const SoundOutage &outage) {
            runOnGuiThread([self, source, outage] {
                if (self)
                    self->soundOutage(source, outage);
            });
        };
        if (source == mic)
            m_microphone->setOnOutage(onOutage);
        else
            m_system->setOnOutage(onOutage);
    }
}

MeetingRecorder::~MeetingRecorder()
{
    // The loop is detached and holds its own copy of the token, so cancelling is the only way to
    // tell it to end.
    if (m_loop)
        m_loop->cancel();
}

QCoro::Task<> MeetingRecorder::start(QString title)
{
    if (m_starting || m_running || m_finishing)
        co_return;
    m_starting = true;
    QPointer<MeetingRecorder> self(this);
    const auto done = [&] {
        if (self)
            self->m_starting = false;
    };

    setError(std::nullopt);
    setNotice(std::nullopt);
    setFinishedTitle(std::nullopt);
    setStopPending(false);
    m_startNotice.reset();
    m_outageNotice.reset();
    m_soundAway.clear();
    m_soundLostSeconds = 0;
    m_diskNotice.reset();
    m_audioLostSeconds = 0;
    m_diskRefused = DiskWrites::instance().refused();
    if (m_recovery)
        m_recovery->dismiss();

    const bool granted = co_await m_microphone->requestPermission();
    if (!self)
        co_return;
    if (!granted) {
        setError(texts::microphonePermissionError());
        co_return done();
    }

    m_title = title.isEmpty() ? texts::defaultMeetingTitle() : title;
    const auto meeting = co_await m_client.createMeeting(m_title, QStringLiteral("Mac"), QStringLiteral("meeting"));
    if (!self)
        co_return;
    if (!meeting) {
        setError(meeting.error().description());
        co_return done();
    }

    ++m_recording;
    setMeetingId(meeting->id);
    m_started = std::chrono::steady_clock::now();
    if (!m_journalFolder.isEmpty()) {
        JournalRecord record;
        record.meetingId = meeting->id;
        record.title = m_title;
        record.account = m_account.value_or(QString()).toLower();
        record.startedAt = QDateTime::currentMSecsSinceEpoch();
        m_journal = std::make_shared<RecordingJournal>(m_journalFolder, std::move(record));
    }
    m_finals.clear();
    m_live.clear();
    m_captions = PendingCaptions::open(*m_meetingId, keptRoot());
    if (m_account)
        m_captions->setAccount(*m_account);
    setLines({});
    m_offsets.clear();
    setAppleSpeech(false);

    if (m_makeRecognizer) {
        std::shared_ptr<SpeechRecognizer> micSpeech = m_makeRecognizer(mic);
        std::shared_ptr<SpeechRecognizer> sysSpeech = m_makeRecognizer(tab);
        if (micSpeech && sysSpeech) {
            bool started = co_await micSpeech->start(textCallback(mic));
            if (started && self)
                started = co_await sysSpeech->start(textCallback(tab));
            if (!self)
                co_return;
            if (started) {
                m_micSpeech = micSpeech;
                m_sysSpeech = sysSpeech;
                setAppleSpeech(true);
                const double t = secondsBetween(m_started, std::chrono::steady_clock::now());
                m_offsets = {{mic, t}, {tab, t}};
            } else {
                co_await micSpeech->stop();
                co_await sysSpeech->stop();
                if (!self)
                    co_return;
            }
        }
    }

    if (m_journal)
        m_journal->setMode(m_appleSpeech ? JournalRecord::liveMode() : JournalRecord::serverMode());

    if (!m_appleSpeech) {
        m_micWriter = std::make_shared<ChunkWriter>(m_client, m_tempDir);
        m_sysWriter = std::make_shared<ChunkWriter>(m_client, m_tempDir);
        if (const auto journal = m_journal) {
            for (const auto &writer : {m_micWriter, m_sysWriter})
                writer->setOnChunkEvent([journal](const ChunkEvent &event) { journal->note(event); });
        }
        const auto onLimit = [self](QString message) {
            runOnGuiThread([self, message] {
                if (self)
                    self->handleLimit(message);
            });
        };
        m_kept = std::make_shared<PendingChunks>(keptRoot(), *m_meetingId);
        if (m_account)
            m_kept->setAccount(*m_account);
        m_kept->setOnLost([self](const KeptChunk &chunk) {
            if (self)
                self->audioLost(chunk);
        });
        m_micWriter->start(*m_meetingId, mic, onLimit, m_kept);
        m_sysWriter->start(*m_meetingId, tab, onLimit, m_kept);
        co_await announceTabAudio();
        if (!self)
            co_return;
    }

    m_micActivity->reset(std::chrono::steady_clock::now());
    m_sysActivity->reset(std::chrono::steady_clock::now());
    const auto microphone = co_await m_microphone->start(consumerFor(mic));
    if (!self)
        co_return;
    std::optional<QString> microphoneFailure;
    if (!microphone)
        microphoneFailure = microphone.error().description;
    else if (!microphone->isValid())
        microphoneFailure = QStringLiteral("o computador não tem uma entrada de som que funcione.");
    if (microphoneFailure) {
        // Also after a failed start: the source still holds its callback, and with it the writer.
        co_await m_microphone->stop();
        if (!self)
            co_return;
        setError(QStringLiteral("Não deu para ligar o microfone: ") + *microphoneFailure);
        co_await releaseAttempt();
        if (!self)
            co_return;
        co_await m_client.deleteMeeting(*m_meetingId);
        if (!self)
            co_return;
        if (const auto journal = std::exchange(m_journal, nullptr))
            journal->remove();
        setMeetingId(std::nullopt);
        co_return done();
    }

    const auto system = co_await m_system->start(consumerFor(tab));
    if (!self)
        co_return;
    setSystemAudioOn(system.hasValue());
    if (!system) {
        m_startNotice = texts::systemAudioUnavailableNotice();
        setNotice(m_startNotice);
    }
    // The time starts from this recording's start, not from where the last one stopped.
    setElapsed(secondsBetween(m_started, std::chrono::steady_clock::now()));
    setRunning(true);
    startTimers();
    done();
}

QCoro::Task<> MeetingRecorder::releaseAttempt()
{
    QPointer<MeetingRecorder> self(this);
    // The members are emptied before the first wait, so nothing else can reach these objects while
    // they stop. The local pointers keep them alive until then.
    auto micSpeech = std::exchange(m_micSpeech, nullptr);
    auto sysSpeech = std::exchange(m_sysSpeech, nullptr);
    m_micWriter.reset();
    m_sysWriter.reset();
    m_echo.reset();
    m_kept.reset();
    if (micSpeech)
        co_await micSpeech->stop();
    if (sysSpeech)
        co_await sysSpeech->stop();
    if (self)
        setAppleSpeech(false);
}

double MeetingRecorder::level(const QString &source) const
{
    return (source == mic ? m_micActivity : m_sysActivity)->level();
}

MeetingRecorder::Consumer MeetingRecorder::consumerFor(const QString &source)
{
    // The returned callbacks capture shared pointers and not the recorder, because they run on the
    // audio side. They keep feeding the objects that were current when they were made, even after
    // the members have been reset.
    auto activity = source == mic ? m_micActivity : m_sysActivity;
    Consumer next;
    // A recognizer takes precedence over a writer. With neither present, next stays empty, and the
    // sound is still observed for the level and the silence warnings.
    if (auto speech = source == mic ? m_micSpeech : m_sysSpeech)
        next = [speech](const PcmBuffer &buffer) { speech->append(buffer); };
    else if (auto writer = source == mic ? m_micWriter : m_sysWriter)
        next = [writer](const PcmBuffer &buffer) { writer->append(buffer); };
    // The microphone reaches its consumer through the canceller; the computer's sound is its reference.
    if (source == mic && next && EchoCanceller::enabledInSettings()) {
        m_echo = std::make_shared<EchoCanceller>(std::move(next));
        return [echo = m_echo, activity](const PcmBuffer &buffer) {
            activity->observe(buffer);
            echo->appendMicrophone(buffer);
        };
    }
    // This serves the computer's sound, and also the microphone when cancelling is off; echo is
    // null for the latter. The reference goes to the canceller before the buffer goes on to its
    // own consumer.
    return [next, echo = source == tab ? m_echo : nullptr, activity](const PcmBuffer &buffer) {
        activity->observe(buffer);
        if (echo)
            echo->appendReference(buffer);
        if (next)
            next(buffer);
    };
}

SpeechRecognizer::OnText MeetingRecorder::textCallback(const QString &source)
{
    QPointer<MeetingRecorder> self(this);
    return [self, source](const QString &text, bool isFinal, double seconds) {
        runOnGuiThread([self, source, text, isFinal, seconds] {
            if (self)
                self->heard(source, text, isFinal, seconds);
        });
    };
}

void MeetingRecorder::startTimers()
{
    m_ticker.start(Clock::timerInterval(tickInterval));
    // An earlier loop is cancelled first, so that two loops do not send or poll side by side.
    if (m_loop)
        m_loop->cancel();
    m_loop = CancelToken();
    detach(runLoop(*m_loop));
}

void MeetingRecorder::tick()
{
    setElapsed(secondsBetween(m_started, std::chrono::steady_clock::now()));
    updateSilenceWarnings();
}

void MeetingRecorder::soundOutage(const QString &source, const SoundOutage &outage)
{
    // Outages are of interest only while a meeting is being captured; once finishing has begun,
    // the sources are being stopped anyway.
    if (!m_meetingId || m_finishing)
        return;
    if (outage.kind == SoundOutage::Kind::lost) {
        m_soundAway.insert(source);
    } else {
        m_soundAway.erase(source);
        // The longest gap is told, not the sum, since both sources are usually away over the same
        // stretch: gaps of 4 s and 6 s give one message of 6 s. A gap of 0.4 s rounds to 0 and is
        // not mentioned.
        m_soundLostSeconds = std::max(m_soundLostSeconds, outage.seconds);
        // Told once both sources are back, and only where sound was really missed.
        if (m_soundAway.empty()) {
            const long seconds = std::lround(std::exchange(m_soundLostSeconds, 0));
            if (seconds >= 1)
                m_outageNotice = QStringLiteral("O som ficou fora do ar por %1 s e voltou.").arg(seconds);
        }
    }
    updateSilenceWarnings();
}

// A folder of ours refuses writes, or takes them again: said while it lasts, and once it is over.
void MeetingRecorder::diskChanged()
{
    if (!m_meetingId)
        return;
    const bool refused = DiskWrites::instance().refused();
    if (std::exchange(m_diskRefused, refused) && !refused && m_audioLostSeconds == 0)
        m_diskNotice = QStringLiteral("O disco tem espaço de novo, e nenhum áudio se perdeu.");
    updateSilenceWarnings();
}

void MeetingRecorder::audioLost(const KeptChunk &chunk)
{
    m_audioLostSeconds += double(chunk.durationMs) / 1000;
    m_diskNotice =
        QStringLiteral("Sem espaço no disco nem na memória reservada: os %1 s de áudio mais antigos "
                       "que esperavam a conexão se perderam.")
            .arg(std::lround(m_audioLostSeconds));
    updateSilenceWarnings();
}

void MeetingRecorder::updateSilenceWarnings()
{
    std::optional<QString> notice = m_diskNotice     ? m_diskNotice
                                    : m_outageNotice ? m_outageNotice
                                                     : m_startNotice;
    const auto micHeardWithin = [&](std::chrono::seconds window) { return scaledAge(m_micActivity->lastSound()) < window; };
    if (m_systemAudioOn && scaledAge(m_sysActivity->lastSound()) >= outputSilenceWarning &&
        micHeardWithin(outputSilenceWarning))
        notice = QStringLiteral("Não estou ouvindo o som do computador há 2 minutos: confira a saída de som.");
    if (scaledAge(m_micActivity->lastSignal()) >= microphoneSilenceWarning)
        notice = QStringLiteral("O microfone não manda som há 1 minuto: confira se ele está mudo ou desconectado.");
    if (m_meetingId && m_diskRefused)
        notice =
            DiskWrites::instance().full()
                ? QStringLiteral("O disco do computador está cheio: o áudio está sendo guardado na memória "
                                 "até liberar espaço.")
                : QStringLiteral("Não consigo gravar no disco do computador: o áudio está sendo guardado na "
                                 "memória até ser possível de novo.");
    // Nothing comes from either source then: neither the microphone nor the output is to blame.
    if (!m_soundAway.empty())
        notice = QStringLiteral("O servidor de som do computador parou. Tentando reconectar…");
    setNotice(notice);
}

QCoro::Task<> MeetingRecorder::runLoop(CancelToken token)
{
    QPointer<MeetingRecorder> self(this);
    while (!token.isCancelled()) {
        co_await Clock::sleep(loopInterval, token);
        if (!self)
            co_return;
        // Each round is awaited before the next sleep begins, so a slow service stretches the
        // interval instead of piling up requests.
        if (self->m_appleSpeech)
            co_await self->sendCaptions();
        else
            co_await self->pollTranscript();
    }
}

QCoro::Task<> MeetingRecorder::finish()
{
    if (!m_running || !m_meetingId || m_finishing)
        co_return;
    QPointer<MeetingRecorder> self(this);
    const QString meetingId = *m_meetingId;
    // Set before the first wait, so that a second finish, from the user or from a writer's limit,
    // returns at the guard above.
    setFinishing(true);

    if (m_loop)
        m_loop->cancel();
    m_ticker.stop();
    // The silence warnings speak of a capture that is over now.
    setNotice(m_startNotice);

    // The sources stop first, so that no new sound arrives while the canceller is flushed. The
    // flush must in turn come before the recognizers or writers end, as they receive its last
    // frames.
    co_await m_microphone->stop();
    if (!self)
        co_return;
    co_await m_system->stop();
    if (!self)
        co_return;
    // The microphone's last frames wait there for reference that will not come any more.
    if (const auto echo = std::exchange(m_echo, nullptr)) {
        co_await echo->flush();
        if (!self)
            co_return;
    }

    if (m_micSpeech || m_sysSpeech) {
        // Both at once: each stop may wait for its recognizer's last result.
        std::optional<QCoro::Task<>> micStopped, sysStopped;
        // A QCoro task starts running when it is created, so both stops are under way before the
        // first is awaited. The local copies keep the recognizers alive meanwhile.
        auto micSpeech = m_micSpeech, sysSpeech = m_sysSpeech;
        if (micSpeech)
            micStopped.emplace(micSpeech->stop());
        if (sysSpeech)
            sysStopped.emplace(sysSpeech->stop());
        if (micStopped)
            co_await std::move(*micStopped);
        if (sysStopped)
            co_await std::move(*sysStopped);
        // Results already on their way to this thread still count.
        co_await Clock::sleep(lateResultsPause);
        if (!self)
            co_return;
    }

    // Words that never got a final result are kept as final lines here. This comes after the pause
    // because a late final result removes its live entry, and the same words would otherwise be
    // added twice.
    for (const auto &[source, line] : std::exchange(m_live, {})) {
        if (line.text.isEmpty())
            continue;
        SpokenLine final = line;
        final.live = false;
        addFinal(final, source);
    }
    m_micSpeech.reset();
    m_sysSpeech.reset();

    {
        // Both at once: each may wait up to the same bound for the chunks the service has not taken yet.
        auto micWriter = std::exchange(m_micWriter, nullptr), sysWriter = std::exchange(m_sysWriter, nullptr);
        std::optional<QCoro::Task<>> micFinished, sysFinished;
        if (micWriter)
            micFinished.emplace(micWriter->finish());
        if (sysWriter)
            sysFinished.emplace(sysWriter->finish());
        if (micFinished)
            co_await std::move(*micFinished);
        if (sysFinished)
            co_await std::move(*sysFinished);
        if (!self)
            co_return;
    }
    // Chunks still waiting for the service are speech the transcript cannot show yet.
    const auto kept = std::exchange(m_kept, nullptr);
    const bool audioKept = kept && !kept->isEmpty();

    // The live lines turned final above have only just queued their events, so this flush has to
    // follow them.
    co_await sendCaptions();
    if (!self)
        co_return;
    // Like the kept chunks: what the service did not take is sent again within the same bound, then left on
    // disk for the crash recovery.
    const auto captions = m_captions;
    if (captions && captions->isUsable() && !captions->isEmpty()) {
        co_await captions->settle(m_client, PendingChunks::finishWait);
        if (!self)
            co_return;
    }
    const bool captionsKept = captions && captions->isUsable() && !captions->isEmpty();

    // An id that cannot be sent to was refused all along: nothing reached the meeting, and it cannot be
    // ended.
    if (const auto path = APIClient::meetingPath(meetingId); !path) {
        setError(path.error().description());
        endRecording();
        co_return;
    }
    // The minutes are written from what the service holds when it is stopped: with audio or captions still
    // kept, the stop waits for them.
    if (audioKept || captionsKept) {
        endPending(meetingId, kept);
        co_return;
    }
    // The meeting is deleted only when the service answers with no segments and no final line was
    // made here. A failed request proves nothing about the content, so it leads to the stop as
    // well.
    const auto transcript = co_await m_client.transcript(meetingId);
    if (!self)
        co_return;
    // Lines the user saw (their captions delivered) are never thrown away with the meeting.
    if (!transcript || !transcript->segments.empty() || !m_finals.empty()) {
        const auto stopped = co_await m_client.stopMeeting(meetingId);
        if (!self)
            co_return;
        if (!stopped) {
            endPending(meetingId, kept);
            co_return;
        }
        setFinishedTitle(m_title);
    } else {
        co_await m_client.deleteMeeting(meetingId);
        if (!self)
            co_return;
        setError(QStringLiteral("Não deu para ouvir ninguém falando, então nada foi salvo."));
    }
    endRecording();
}

void MeetingRecorder::endPending(const QString &meetingId, std::shared_ptr<PendingChunks> kept)
{
    // The record is taken while m_journal is still set, since endRecording lets go of it. The
    // meeting's id is stored separately for the same reason: endRecording clears m_meetingId, and
    // the recovered signal is matched against the stored one.
    std::optional<JournalRecord> record;
    if (m_journal)
        record = m_journal->setStopPending();
    setFinishedTitle(m_title);
    setStopPending(true);
    m_pendingMeetingId = meetingId;
    endRecording(true);
    if (record && m_recovery)
        m_recovery->take(std::move(*record), std::move(kept));
}

void MeetingRecorder::endRecording(bool keepJournal)
{
    // Ended here, as it should be: nothing is left for the next launch to finish.
    if (const auto journal = std::exchange(m_journal, nullptr); journal && !keepJournal)
        journal->remove();
    // Running goes off before finishing, so a slot of runningChanged still sees finishing as true.
    // The lines and finals stay readable until the next start clears them.
    setRunning(false);
    setFinishing(false);
    setMeetingId(std::nullopt);
    setSystemAudioOn(false);
}

void MeetingRecorder::handleLimit(const QString &message)
{
    setError(message);
    detach(finish());
}

void MeetingRecorder::heard(const QString &source, const QString &text, bool isFinal, double seconds)
{
    // Results are still taken while finishing, because stopping a recognizer can bring its last
    // one.
    if (!m_running && !m_finishing)
        return;
    // With an offset of 1.5 s, a microphone result at 4.25 s starts at 5.75 s and gets the id
    // "mic-5750". A source without an offset counts from 0.
    const auto offset = m_offsets.find(source);
    const double start = seconds + (offset == m_offsets.end() ? 0.0 : offset->second);
    const double milliseconds = std::trunc(start * 1000);
    // A time that is not a number, or too large for the identifier, cannot become a line.
    if (!std::isfinite(milliseconds) || std::abs(milliseconds) >= 9.2e18)
        return;
    const SpokenLine line{source + u'-' + QString::number(static_cast<qint64>(milliseconds)), start,
                          speakerOf(source), text, !isFinal};
    // Each source has at most one live line: a newer partial result replaces it, an empty one
    // withdraws it, and a final one removes it even when its own text is empty.
    if (!isFinal) {
        if (text.isEmpty())
            m_live.erase(source);
        else
            m_live[source] = line;
    } else {
        m_live.erase(source);
        if (!text.isEmpty())
            addFinal(line, source);
    }
    rebuildLines();
}

void MeetingRecorder::setCrashRecovery(CrashRecovery *recovery)
{
    // Without this, a replaced recovery object would still be able to clear the pending stop.
    if (m_recovery)
        disconnect(m_recovery, nullptr, this, nullptr);
    m_recovery = recovery;
    if (!m_recovery)
        return;
    // Once the pending stop went through, the banner's usual words are true.
    connect(m_recovery, &CrashRecovery::recovered, this, [this](const QString &meetingId) {
        if (m_stopPending && meetingId == m_pendingMeetingId)
            setStopPending(false);
    });
}

CrashRecovery *MeetingRecorder::crashRecovery() const
{
    return m_recovery;
}

void MeetingRecorder::setAccount(std::optional<QString> account)
{
    m_account = std::move(account);
    // Signing out during a recording changes only m_account: the journal, chunks and captions keep
    // the account they were last given. A sign-in during the recording is passed on to all three.
    if (!m_account || !m_meetingId)
        return;
    if (m_journal)
        m_journal->setAccount(*m_account);
    if (m_kept)
        m_kept->setAccount(*m_account);
    if (m_captions)
        m_captions->setAccount(*m_account);
}

void MeetingRecorder::addFinal(const SpokenLine &line, const QString &source)
{
    // The user saw a line: a meeting finished after a crash is kept even when the service holds nothing.
    if (m_journal)
        m_journal->setHeard();
    m_finals.push_back(line);
    if (m_captions)
        m_captions->add(captionEvent(line, source));
}

const std::vector<nlohmann::json> &MeetingRecorder::pending() const
{
    // The function returns a reference, so the case without a store needs an empty vector that
    // outlives the call.
    static const std::vector<nlohmann::json> none;
    return m_captions ? m_captions->queued() : none;
}

QString MeetingRecorder::keptRoot() const
{
    return m_keptDir.isEmpty() ? KeptFolders::defaultRoot() : m_keptDir;
}

void MeetingRecorder::rebuildLines()
{
    std::vector<SpokenLine> provisional;
    for (const auto &[source, line] : m_live)
        provisional.push_back(line);
    const auto byStart = [](const SpokenLine &a, const SpokenLine &b) { return a.start < b.start; };
    std::stable_sort(provisional.begin(), provisional.end(), byStart);
    // Finals of the two sources can arrive out of order, so the whole copy is sorted by start. The
    // sort is stable: at equal times a final line stays ahead of a provisional one.
    std::vector<SpokenLine> all = m_finals;
    all.insert(all.end(), provisional.begin(), provisional.end());
    std::stable_sort(all.begin(), all.end(), byStart);
    // Only the latest lines are shown: of 230, the first 30 are dropped. m_finals itself keeps
    // them all.
    if (all.size() > linesShown)
        all.erase(all.begin(), all.end() - linesShown);
    setLines(std::move(all));
}

SpokenLine MeetingRecorder::lineFromSegment(const Segment &segment)
{
    // The qualifier is needed: inside the class, the plain name would find this one-argument
    // member and not the free function.
    return nuvra::lineFromSegment(segment, QStringLiteral("Participantes"));
}

QCoro::Task<> MeetingRecorder::announceTabAudio()
{
    if (!m_meetingId)
        co_return;
    const auto path = APIClient::meetingPath(*m_meetingId, QStringLiteral("/tab-audio"));
    if (!path)
        co_return;
    nlohmann::json body = nlohmann::json::object();
    body["startMs"] = 0;
    // The answer is not looked at, so a failed announcement does not hold up the start.
    co_await m_client.call<std::optional<Empty>>(QByteArrayLiteral("POST"), *path, std::move(body));
}

QCoro::Task<> MeetingRecorder::sendCaptions()
{
    if (!m_meetingId || !m_captions)
        co_return;
    // The store of this recording, held: a flush that ends after the next recording has started puts what
    // failed back where it belongs.
    const auto captions = m_captions;
    co_await captions->flush(m_client);
}

QCoro::Task<> MeetingRecorder::pollTranscript()
{
    if (!m_meetingId)
        co_return;
    QPointer<MeetingRecorder> self(this);
    const quint64 recording = m_recording;
    const auto transcript = co_await m_client.transcript(*m_meetingId);
    if (!self || !transcript || self->m_recording != recording)
        co_return;
    // Each reply is the whole transcript. A line held already stays as it is, its texts shared with the
    // panel's copy: built anew, every line's texts were allocated again at each change, among the reply's
    // passing allocations, and held twice.
    const std::vector<SpokenLine> &held = m_lines;
    std::vector<SpokenLine> lines;
    lines.reserve(transcript->segments.size());
    for (const auto &segment : transcript->segments) {
        SpokenLine line = lineFromSegment(segment);
        const std::size_t row = lines.size();
        lines.push_back(row < held.size() && held[row] == line ? held[row] : std::move(line));
    }
    setLines(std::move(lines));
}

void MeetingRecorder::setRunning(bool value)
{
    // std::exchange stores the new value and returns the old one, so the signal goes out only on a
    // real change, and slots already read the new value. The other setters keep the same rule.
    if (std::exchange(m_running, value) != value)
        emit runningChanged();
}

void MeetingRecorder::setFinishing(bool value)
{
    if (std::exchange(m_finishing, value) != value)
        emit finishingChanged();
}

void MeetingRecorder::setElapsed(double value)
{
    if (std::exchange(m_elapsed, value) != value)
        emit elapsedChanged();
}

void MeetingRecorder::setLines(std::vector<SpokenLine> lines)
{
    // Polling delivers the whole transcript each time; the comparison keeps an unchanged one from
    // announcing new lines.
    if (m_lines == lines)
        return;
    m_lines = std::move(lines);
    emit linesChanged();
}

void MeetingRecorder::setMeetingId(std::optional<QString> value)
{
    if (m_meetingId == value)
        return;
    m_meetingId = std::move(value);
    emit meetingIdChanged();
}

void MeetingRecorder::setAppleSpeech(bool value)
{
    if (std::exchange(m_appleSpeech, value) != value)
        emit appleSpeechChanged();
}

void MeetingRecorder::setSystemAudioOn(bool value)
{
    if (std::exchange(m_systemAudioOn, value) != value)
        emit systemAudioOnChanged();
}

void MeetingRecorder::setError(std::optional<QString> value)
{
    if (m_error == value)
        return;
    m_error = std::move(value);
    emit errorChanged();
}

void MeetingRecorder::setNotice(std::optional<QString> value)
{
    // The notice is worked out anew at every tick, so this check is what keeps the signal from
    // repeating twice a second.
    if (m_notice == value)
        return;
    m_notice = std::move(value);
    emit noticeChanged();
}

void MeetingRecorder::setStopPending(bool value)
{
    if (std::exchange(m_stopPending, value) != value)
        emit stopPendingChanged();
}

void MeetingRecorder::setFinishedTitle(std::optional<QString> value)
{
    // A title is set when the meeting was stopped or its stop is pending. It stays empty when the
    // meeting was deleted because nothing was heard.
    if (m_finishedTitle == value)
        return;
    m_finishedTitle = std::move(value);
    emit finishedTitleChanged();
}

} // namespace nuvra
