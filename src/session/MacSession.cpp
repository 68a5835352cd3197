/*
 * Keeps the program's signed-in state in step with the stored key and the service. open() reads a
 * stored key and signIn() gets a new one; both lead to startWatcher(), which fetches the profile
 * and starts the loop around poll(). signOut() and the sessionExpired notification meet in
 * clearSession(). State can change at each co_await, so the coroutines hold a QPointer to notice a
 * destroyed session, and open(), poll() and refreshProfile() also compare m_generation to notice a
 * sign-out.
 */
#include "session/MacSession.h"

#include "common/Clock.h"
#include "common/Detach.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"

#include <QPointer>

namespace nuvra {

namespace {
const QString sessionAccount = QString::fromUtf8(CredentialStore::sessionAccount);
const QString unnamedSpeaker = QStringLiteral("Fala");
} // namespace

MacSession::MacSession(APIClient &client, CredentialStore &store, QObject *parent)
    : QObject(parent), m_client(client), m_store(store)
{
    // Queued: the notification may come from any thread, and the work runs as its own step on this one.
    connect(&SessionEvents::instance(), &SessionEvents::sessionExpired, this, &MacSession::clearSession,
            Qt::QueuedConnection);
    // A key already held is taken before this returns; a keyring read leaves the session opening meanwhile.
    m_opening = true;
    detach(open());
}

QCoro::Task<> MacSession::open()
{
    QPointer<MacSession> self(this);
    // clearSession() raises m_generation, while signIn() leaves it alone and shows in m_loggedIn,
    // so both are tested after the wait.
    const quint64 generation = m_generation;
    const auto key = co_await m_store.sessionKey(startupKeyWait);
    if (!self)
        co_return;
    // A sign-in or a sign-out while the keyring was read has decided already.
    if (m_generation == generation && !m_loggedIn && key) {
        setLoggedIn(true);
        startWatcher();
    }
    // After setLoggedIn(), so that when a key was found no listener sees a moment of neither
    // opening nor signed in.
    setOpening(false);
}

MacSession::MacSession(QObject *parent) : MacSession(APIClient::shared(), CredentialStore::shared(), parent) {}

MacSession::~MacSession()
{
    if (m_watcher)
        m_watcher->cancel();
}

// A failed request returns its error with the state untouched. If the session is destroyed during
// a wait, the result is a success with nothing more done.
QCoro::Task<Expected<void, ServiceError>> MacSession::signIn(QString email, QString password)
{
    QPointer<MacSession> self(this);
    nlohmann::json body = nlohmann::json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    password.clear();
    const auto reply = co_await m_client.call<AuthResponse>(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/login"),
                                                            std::move(body));
    if (!reply)
        co_return unexpected(reply.error());
    if (!self)
        co_return {};
    // Requests are signed with the key from now on, whatever the keyring does with it.
    const bool kept = co_await m_store.saveAsync(reply->key, sessionAccount);
    if (!self)
        co_return {};
    setOpening(false);
    setKeyNotKept(!kept);
    setLoggedIn(true);
    startWatcher();
    co_return {};
}

QCoro::Task<> MacSession::signOut()
{
    if (m_signingOut)
        co_return;
    QPointer<MacSession> self(this);
    m_signingOut = true;
    // A copy, because a step may add another step while it is awaited, and growing the vector
    // would invalidate this loop.
    const auto steps = m_signOutSteps;
    for (const auto &step : steps) {
        co_await step();
        if (!self)
            co_return;
    }
    m_signingOut = false;
    co_await m_client.call<std::optional<Empty>>(QByteArrayLiteral("POST"), QStringLiteral("/api/auth/logout"),
                                                 nlohmann::json::object());
    if (self)
        clearSession();
}

// Raising the generation and cancelling the watcher come first, so replies still on their way are
// dropped by poll(), refreshProfile() and open(). loggedIn falls last: its listeners find the user
// and the meeting already empty.
void MacSession::clearSession()
{
    ++m_generation;
    if (m_watcher)
        m_watcher->cancel();
    m_store.remove(sessionAccount);
    setKeyNotKept(false);
    setUser(std::nullopt);
    setExternal(std::nullopt);
    setExternalLines({});
    setLoggedIn(false);
}

QCoro::Task<> MacSession::refreshProfile()
{
    QPointer<MacSession> self(this);
    const quint64 generation = m_generation;
    const auto profile = co_await m_client.call<std::optional<UserProfile>>(QByteArrayLiteral("GET"),
                                                                            QStringLiteral("/api/me"));
    if (!self || self->m_generation != generation)
        co_return;
    setUser(profile ? *profile : std::nullopt);
}

void MacSession::startWatcher()
{
    detach(refreshProfile());
    // Cancelled before it is replaced: otherwise the old loop would run on beside the new one,
    // with no token left here to stop it.
    if (m_watcher)
        m_watcher->cancel();
    m_watcher = CancelToken();
    detach(watch(*m_watcher));
}

QCoro::Task<> MacSession::watch(CancelToken token)
{
    QPointer<MacSession> self(this);
    while (!token.isCancelled() && self) {
        co_await self->poll(token);
        // Needs nothing of the object, so it may run after the session was destroyed in poll();
        // the loop condition then ends the loop.
        co_await Clock::sleep(pollPause, token);
    }
}

QCoro::Task<> MacSession::pollExternal()
{
    co_await poll(m_watcher.value_or(CancelToken()));
}

QCoro::Task<> MacSession::poll(CancelToken token)
{
    if (!m_loggedIn)
        co_return;
    QPointer<MacSession> self(this);
    // A reply that lands after a sign-out would show another account's meeting: the token and the generation
    // both tell that the watcher that asked is gone.
    const quint64 generation = m_generation;
    const auto stale = [&] { return !self || token.isCancelled() || self->m_generation != generation; };

    const auto meetings = co_await m_client.call<std::vector<MeetingSummary>>(QByteArrayLiteral("GET"),
                                                                              QStringLiteral("/api/meetings"));
    // A failed request keeps the last known meeting rather than clearing it.
    if (stale() || !meetings)
        co_return;
    std::optional<MeetingSummary> choice;
    // The first match in the service's order wins: with a not recording, b recording but our own,
    // and c and d recording, c is chosen.
    for (const auto &meeting : *meetings) {
        if (meeting.status == u"recording" && (!m_ownMeetingId || meeting.id != *m_ownMeetingId) &&
            !m_ignoredMeetings.count(meeting.id)) {
            choice = meeting;
            break;
        }
    }
    const bool sameMeeting = choice && m_external && choice->id == m_external->id;
    // Cleared before the meeting changes, so the old lines are not seen under the new meeting.
    // With no meeting before or now, nothing is touched.
    if (!sameMeeting && (choice || m_external))
        setExternalLines({});
    setExternal(choice);
    if (!choice)
        co_return;

    const auto tail = co_await m_client.transcript(choice->id);
    if (stale() || !tail)
        co_return;
    const auto &segments = tail->segments;
    // With 75 segments first is 15, leaving 15 to 74; with 60 or fewer it is 0. Comparing before
    // subtracting keeps the unsigned difference from wrapping.
    const std::size_t first = segments.size() > externalLinesKept ? segments.size() - externalLinesKept : 0;
    std::vector<SpokenLine> lines;
    lines.reserve(segments.size() - first);
    for (std::size_t i = first; i < segments.size(); ++i)
        lines.push_back(lineFromSegment(segments[i], unnamedSpeaker));
    setExternalLines(std::move(lines));
}

QCoro::Task<> MacSession::stopExternal()
{
    if (!m_external)
        co_return;
    QPointer<MacSession> self(this);
    co_await m_client.stopMeeting(m_external->id);
    if (!self)
        co_return;
    setExternal(std::nullopt);
    setExternalLines({});
}

// The setters share one pattern: an equal value returns early, so a poll that finds nothing new
// emits nothing, and the member is written before the signal, so a slot reads the new value.
void MacSession::setLoggedIn(bool loggedIn)
{
    if (m_loggedIn == loggedIn)
        return;
    m_loggedIn = loggedIn;
    emit loggedInChanged(loggedIn);
}

void MacSession::setOpening(bool opening)
{
    if (m_opening == opening)
        return;
    m_opening = opening;
    emit openingChanged(opening);
}

void MacSession::setKeyNotKept(bool notKept)
{
    if (m_keyNotKept == notKept)
        return;
    m_keyNotKept = notKept;
    emit keyNotKeptChanged(notKept);
}

void MacSession::setUser(std::optional<UserProfile> user)
{
    if (m_user == user)
        return;
    m_user = std::move(user);
    emit userChanged();
}

void MacSession::setExternal(std::optional<MeetingSummary> external)
{
    if (m_external == external)
        return;
    m_external = std::move(external);
    emit externalChanged();
}

void MacSession::setExternalLines(std::vector<SpokenLine> lines)
{
    if (m_externalLines == lines)
        return;
    m_externalLines = std::move(lines);
    emit externalLinesChanged();
}

} // namespace nuvra
