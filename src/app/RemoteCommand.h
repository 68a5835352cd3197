#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace nuvra::remote {

// How long a command line verb may take, from its start to its answer, whatever the instance does.
constexpr std::chrono::milliseconds answerLimit{5000};

// The exit codes of `nuvra <verb>`: scripts tell the cases apart by them.
enum ExitCode : int {
    ok = 0, // done; for status: recording
    notRecording = 1,
    noInstance = 2,
    signedOut = 3,
    alreadyRecording = 4,
    finishing = 5, // a recording is being finished
    usage = 6,     // an unknown verb or option
    failed = 7,    // the instance tried and could not (the recorder's own message says why)
    noAnswer = 8,  // the instance did not answer within answerLimit
};

// The verbs, as typed and as they travel.
namespace verbs {
inline const QString record = QStringLiteral("record");
inline const QString stop = QStringLiteral("stop");
inline const QString toggle = QStringLiteral("toggle");
inline const QString status = QStringLiteral("status");
inline const QString show = QStringLiteral("show");
} // namespace verbs
QStringList knownVerbs();
// The refusal of a verb that is none of these.
QString unknownVerb(const QString &verb);
// Verbs that open the program first when no instance runs.
bool startsProgram(const QString &verb);

// One line from a client to the running instance. Earlier versions sent the bare word "show", which still
// reads as the verb show.
struct Request
{
    explicit Request(QString verb = {}, QString title = {}, bool json = false)
        : verb(std::move(verb)), title(std::move(title)), json(json)
    {}

    QString verb;
    QString title;     // record: the meeting's name; empty takes the name typed in the panel
    bool json = false; // status: the answer as JSON
    // When the client stops waiting (the monotonic clock in milliseconds, which all processes of the machine
    // share); an instance answers before then.
    std::optional<qint64> answerBy;

    QByteArray encode() const;
    static Request decode(const QByteArray &line);
};

// The one line the instance answers: the exit code, and a text for the client's standard output, or for its
// standard error when the instance refused or failed.
struct Answer
{
    int code = ok;
    QString text;
    bool refusal = false;

    static Answer output(int code, QString text) { return {code, std::move(text), false}; }
    static Answer refused(int code, QString text) { return {code, std::move(text), true}; }

    QByteArray encode() const;
    static std::optional<Answer> decode(const QByteArray &line);
};

// Sends the verb to the running instance (opening the program first for record, toggle and show) and prints
// its answer; returns the exit code. Needs no display, and never waits longer than answerLimit.
int runVerb(const Request &request);

} // namespace nuvra::remote
