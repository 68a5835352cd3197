#pragma once

#include "common/CancelToken.h"
#include "recording/SpokenLine.h"
#include "service/APIError.h"
#include "service/WireRecords.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace nuvra {

class APIClient;
class CredentialStore;

// The signed-in state of the program: whether a session key is stored, the user's profile, and the meeting the
// service's browser extension is recording (followed every 4 seconds while signed in). Lives on the GUI
// thread; every change of its observable state happens there and is announced by a signal.
class MacSession : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)

public:
    static constexpr std::chrono::milliseconds pollPause{4000};
    static constexpr int externalLinesKept = 60;
    // A keyring that is slow at login may take this long to give the stored key.
    static constexpr std::chrono::milliseconds startupKeyWait{30000};

    // Signed in as soon as the keyring gives a stored key (no request needed); then the profile and the follower
    // start. Until the keyring has answered, the session is opening.
    MacSession(APIClient &client, CredentialStore &store, QObject *parent = nullptr);
    explicit MacSession(QObject *parent = nullptr);
    ~MacSession() override;

    bool loggedIn() const { return m_loggedIn; }
    // The stored key is still being read at start-up: neither signed in nor out yet.
    bool opening() const { return m_opening; }
    // The last sign-in's key could not be stored in the keyring: this run is signed in, the next one will not be.
    bool keyNotKept() const { return m_keyNotKept; }
    // The user has seen the notice and moved on (started a recording).
    void dismissKeyNotKept() { setKeyNotKept(false); }
    const std::optional<UserProfile> &user() const { return m_user; }
    const std::optional<MeetingSummary> &external() const { return m_external; }
    const std::vector<SpokenLine> &externalLines() const { return m_externalLines; }

    // The meeting this program records itself; the follower leaves it alone.
    const std::optional<QString> &ownMeetingId() const { return m_ownMeetingId; }
    void setOwnMeetingId(std::optional<QString> id) { m_ownMeetingId = std::move(id); }
    // A meeting of this program that it does not record now (one interrupted by a crash): never followed.
    void ignoreMeeting(const QString &id) { m_ignoredMeetings.insert(id); }

    // The only operation that fails. The password goes into the login request's body and nowhere else.
    QCoro::Task<Expected<void, ServiceError>> signIn(QString email, QString password);
    // Runs the steps added here in order, tells the service, then forgets the session whatever it answered (also
    // without a connection). A second sign-out while one is under way does nothing.
    QCoro::Task<> signOut();
    // What has to end while the session key is still held: a recording, passes over kept data.
    void addSignOutStep(std::function<QCoro::Task<>()> step) { m_signOutSteps.push_back(std::move(step)); }
    bool signingOut() const { return m_signingOut; }
    void clearSession();
    QCoro::Task<> refreshProfile();
    void startWatcher();

    // One pass of the follower: the first meeting recorded elsewhere, and its last 60 transcript lines.
    QCoro::Task<> pollExternal();
    // Ends the followed meeting on the service and forgets it here, whatever the service answered.
    QCoro::Task<> stopExternal();

signals:
    void loggedInChanged(bool loggedIn);
    void openingChanged(bool opening);
    void keyNotKeptChanged(bool notKept);
    void userChanged();
    void externalChanged();
    void externalLinesChanged();

private:
    QCoro::Task<> open();
    QCoro::Task<> watch(CancelToken token);
    QCoro::Task<> poll(CancelToken token);

    void setLoggedIn(bool loggedIn);
    void setOpening(bool opening);
    void setKeyNotKept(bool notKept);
    void setUser(std::optional<UserProfile> user);
    void setExternal(std::optional<MeetingSummary> external);
    void setExternalLines(std::vector<SpokenLine> lines);

    APIClient &m_client;
    CredentialStore &m_store;

    bool m_loggedIn = false;
    bool m_opening = false;
    bool m_keyNotKept = false;
    std::optional<UserProfile> m_user;
    std::optional<MeetingSummary> m_external;
    std::vector<SpokenLine> m_externalLines;
    std::optional<QString> m_ownMeetingId;
    std::set<QString> m_ignoredMeetings;
    std::optional<CancelToken> m_watcher;
    std::vector<std::function<QCoro::Task<>()>> m_signOutSteps;
    bool m_signingOut = false;
    // Counts sign-outs: a reply requested before the last one belongs to a session that no longer exists.
    quint64 m_generation = 0;
};

} // namespace nuvra
