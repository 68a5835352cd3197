/*
 * Carries out the verbs that reach the running program and turns each outcome into an Answer with
 * an exit code and a text. answer() sets one deadline and picks the verb; toggling and recording
 * first wait for the stored session, and recording then checks for a refusal, starts, and reads
 * the result from the recorder. Stopping and telling the status do not wait. No state is kept
 * here: it is read from the delegate's recorder and session, and the coroutines that wait hold
 * QPointers to notice objects destroyed meanwhile.
 */
#include "app/InstanceCommands.h"

#include "app/AppDelegate.h"
#include "common/Clock.h"
#include "common/Detach.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "ui/FormatElapsed.h"
#include "ui/MainPane.h"
#include "ui/PanelView.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <cmath>
#include <functional>

namespace nuvra {

using remote::Answer;

namespace {

// A client that names no deadline (an earlier version) waits about as long as any other.
constexpr std::chrono::milliseconds defaultWait{4500};

// Takes the earlier of the local limit and the client's. runVerb() sets answerBy 300 ms before the
// end of its 5000 ms: if 50 ms have gone, 4650 remain and the local 4500 wins; if 2000 ms went on
// opening the program, 2700 remain and the client's limit wins.
QDeadlineTimer deadlineOf(const remote::Request &request)
{
    QDeadlineTimer deadline(defaultWait);
    if (request.answerBy) {
        // The clients' clock is this machine's monotonic clock, as ours.
        QDeadlineTimer asked;
        asked.setDeadline(*request.answerBy);
        deadline = std::min(deadline, asked);
    }
    return deadline;
}

// Clock::atMost() is given a duration, so the time that remains is worked out anew at each wait,
// and successive waits share one limit. A deadline already past gives 0.
std::chrono::milliseconds left(const QDeadlineTimer &deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
}

// The recorder's state in the words of status, with the key that JSON gives it.
struct State
{
    QString key;
    QString text;
};

} // namespace

InstanceCommands::InstanceCommands(AppDelegate &delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate)
{}

// The request is taken by value so that it lives in the coroutine's frame while a verb waits.
QCoro::Task<Answer> InstanceCommands::answer(remote::Request request)
{
    namespace verbs = remote::verbs;
    const QDeadlineTimer deadline = deadlineOf(request);
    // This answer stands when no branch below matches, as with an empty verb.
    Answer answer = Answer::refused(remote::usage, remote::unknownVerb(request.verb));
    if (request.verb == verbs::record) {
        answer = co_await record(request.title, deadline);
    } else if (request.verb == verbs::toggle) {
        answer = co_await toggle(deadline);
    } else if (request.verb == verbs::stop) {
        answer = stop();
    } else if (request.verb == verbs::status) {
        // The exit code follows recording() alone: a recording that is starting or finishing gives
        // notRecording, though the text names its state.
        answer = Answer::output(recording() ? remote::ok : remote::notRecording,
                                request.json ? statusJson() : statusLine());
    } else if (request.verb == verbs::show) {
        m_delegate.showPanel();
        answer = Answer::output(remote::ok, QString());
    }
    co_return answer;
}

void InstanceCommands::toggleFromShortcut()
{
    // Nobody reads the answer: a refusal to record has brought the panel forward already.
    detach([](QPointer<InstanceCommands> self) -> QCoro::Task<> {
        // The object comes as a parameter, not a capture: parameters are copied into the
        // coroutine's frame, while captures would vanish with the temporary lambda at the first
        // suspension.
        if (!self)
            co_return;
        const QDeadlineTimer deadline(remote::answerLimit);
        const Answer answer = co_await self->toggle(deadline);
        Q_UNUSED(answer);
    }(this));
}

QCoro::Task<Answer> InstanceCommands::toggle(QDeadlineTimer deadline)
{
    QPointer<InstanceCommands> self(this);
    co_await sessionOpened(deadline);
    if (!self)
        co_return Answer::refused(remote::failed, QString());
    const MeetingRecorder &recorder = m_delegate.recorder();
    // A recording being finished goes on to record(), where refusalToRecord() answers finishing;
    // one that is only starting gets alreadyRecording there.
    if (recorder.running() && !recorder.finishing())
        co_return stop();
    Answer answer = co_await record(QString(), deadline);
    co_return answer;
}

QCoro::Task<Answer> InstanceCommands::record(QString title, QDeadlineTimer deadline)
{
    QPointer<InstanceCommands> self(this);
    // The wait comes first because refusalToRecord() turns down a session that is still opening.
    // After toggle() has waited, this returns at once if the session is open, and the shared
    // deadline keeps it from adding time.
    co_await sessionOpened(deadline);
    if (!self)
        co_return Answer::refused(remote::failed, QString());
    if (auto refusal = refusalToRecord())
        co_return *refusal;
    // The start may outlast this coroutine, so the lambda holds guarded pointers and its own copy
    // of the title instead of this. Without a panel view the pane is null, and an untitled
    // recording starts directly on the recorder.
    QPointer<MeetingRecorder> recorder(&m_delegate.recorder());
    QPointer<MainPane> pane(m_delegate.panelView() ? m_delegate.panelView()->mainPane() : nullptr);
    // Named, not made inside the awaited expression: g++ 12 destroys such temporaries twice.
    std::function<QCoro::Task<>(CancelToken)> start = [recorder, pane, title](CancelToken) -> QCoro::Task<> {
        // Without a title, as the record button: the name typed in the panel, cleared once it runs.
        if (title.isEmpty() && pane)
            co_await pane->record();
        else if (recorder)
            co_await recorder->start(title);
    };
    co_await Clock::atMost(left(deadline), std::move(start));
    if (!self || !recorder)
        co_return Answer::refused(remote::failed, QString());
    // The wait may have ended by completion or by time, so the recorder itself tells the outcome:
    // running is success, then its own error, then a start still under way, and last the general
    // failure.
    if (recorder->running())
        co_return Answer::output(remote::ok, statusLine());
    if (recorder->error())
        co_return Answer::refused(remote::failed, *recorder->error());
    if (recorder->starting())
        co_return Answer::refused(remote::noAnswer,
                                  QStringLiteral("A gravação ainda está começando; confira com "
                                                 "nuvra status."));
    co_return Answer::refused(remote::failed, QStringLiteral("Não deu para começar a gravar."));
}

std::optional<Answer> InstanceCommands::refusalToRecord()
{
    // finishing is tested before running because a recorder can be both, as stop() and recording()
    // also allow for; the other order would report the old recording as still going on.
    const MeetingRecorder &recorder = m_delegate.recorder();
    const MacSession &session = m_delegate.session();
    if (recorder.finishing())
        return Answer::refused(remote::finishing,
                               QStringLiteral("A gravação anterior ainda está sendo "
                                              "encerrada; tente de novo em alguns segundos."));
    if (recorder.running())
        return Answer::refused(remote::alreadyRecording,
                               QStringLiteral("Já está gravando “%1”.").arg(recorder.title()));
    if (recorder.starting())
        return Answer::refused(remote::alreadyRecording, QStringLiteral("Uma gravação já está começando."));
    // Tested before loggedIn(), so that a stored session still being read is not taken for signed
    // out and does not bring the panel forward.
    if (session.opening())
        return Answer::refused(remote::signedOut,
                               QStringLiteral("Sua sessão ainda está abrindo; tente de novo em "
                                              "alguns segundos."));
    if (!session.loggedIn()) {
        // A key binding has no terminal to show this in: the panel, with its sign-in, comes forward.
        m_delegate.showPanel();
        return Answer::refused(remote::signedOut,
                               QStringLiteral("Entre na sua conta no painel do Nuvra IA para "
                                              "gravar."));
    }
    return std::nullopt;
}

Answer InstanceCommands::stop()
{
    MeetingRecorder &recorder = m_delegate.recorder();
    if (!recorder.running())
        return Answer::refused(remote::notRecording, QStringLiteral("Nenhuma gravação em andamento."));
    if (recorder.finishing())
        return Answer::refused(remote::finishing, QStringLiteral("A gravação já está sendo encerrada."));
    // The same stop as the menu's "Encerrar e gerar ata": the panel's second click is for the mouse only. The
    // answer comes once it has begun; the last uploads and the minutes follow in the program.
    detach(recorder.finish());
    return Answer::output(remote::ok, statusLine());
}

QCoro::Task<> InstanceCommands::sessionOpened(QDeadlineTimer deadline)
{
    QPointer<MacSession> session(&m_delegate.session());
    if (!session->opening())
        co_return;
    std::function<QCoro::Task<>(CancelToken)> opened = [session](CancelToken) -> QCoro::Task<> {
        // The state is checked again after each signal, as openingChanged tells of a change and
        // not of its direction. The pointer is tested first, since the session may be gone by
        // then.
        while (session && session->opening())
            co_await qCoro(session.data(), &MacSession::openingChanged);
    };
    // Nothing tells the caller whether the session opened or the time ran out. A session still
    // opening is caught afterwards by refusalToRecord().
    co_await Clock::atMost(left(deadline), std::move(opened));
}

bool InstanceCommands::recording() const
{
    const MeetingRecorder &recorder = m_delegate.recorder();
    // The same test by which toggle() chooses to stop, so status and toggle agree on what counts
    // as recording.
    return recorder.running() && !recorder.finishing();
}

namespace {

State stateOf(const MeetingRecorder &recorder, const MacSession &session)
{
    // The first match wins, so the recorder's activity hides the session's: a recording under way
    // is reported even when nobody is logged in.
    if (recorder.finishing())
        return {QStringLiteral("finishing"), QStringLiteral("encerrando")};
    if (recorder.running())
        return {
            QStringLiteral("recording"),
            QStringLiteral("gravando %1 \"%2\"").arg(formatElapsed(recorder.elapsed()), recorder.title())};
    if (recorder.starting())
        return {QStringLiteral("starting"), QStringLiteral("começando")};
    if (session.opening())
        return {QStringLiteral("opening"), QStringLiteral("abrindo")};
    if (!session.loggedIn())
        return {QStringLiteral("signed-out"), QStringLiteral("não conectado")};
    return {QStringLiteral("stopped"), QStringLiteral("parado")};
}

} // namespace

QString InstanceCommands::statusLine() const
{
    return stateOf(m_delegate.recorder(), m_delegate.session()).text;
}

QString InstanceCommands::statusJson() const
{
    const MeetingRecorder &recorder = m_delegate.recorder();
    const State state = stateOf(recorder, m_delegate.session());
    // "text" and "class" as waybar's custom modules read them.
    QJsonObject object{{"state", state.key}, {"class", state.key}, {"text", state.text}};
    // Tied to running() and not to the state's key, so title and elapsed can also stand beside
    // "finishing" while the recorder still counts as running. The fraction is dropped: 61.9 is
    // sent as 61.
    if (recorder.running()) {
        object.insert("title", recorder.title());
        object.insert("elapsed", double(std::floor(recorder.elapsed())));
    }
    // The compact form has no line breaks, so the client prints the whole object as one line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace nuvra
