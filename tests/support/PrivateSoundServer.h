#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

// Skips a test that plays into the shared sound server of scripts/with-sound-server when it is not there.
#define NUVRA_REQUIRE_SOUND_SERVER()                                                                          \
    do {                                                                                                      \
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))                                                      \
            QSKIP("needs a sound server: run it as scripts/with-sound-server <test> (PULSE_SERVER is not set)"); \
    } while (false)

namespace nuvra::test {

// A sound server of one test's own, for what a test may not do to the shared one: take devices away, switch
// the defaults, kill it. The same stack as the shared one (scripts/sound-server), in a short private directory.
class PrivateSoundServer
{
public:
    // "pulseaudio" or "pipewire": what scripts/with-sound-server runs, and what servers of a test's own run.
    static QString stack();
    static bool onPipeWire() { return stack() == QLatin1String("pipewire"); }

    // Like scripts/with-sound-server: null sink "speakers" as default output, virtual microphone "virtmic" fed
    // through the null sink "micfeed" (at micRate Hz, micChannels channels) as default input.
    static QStringList standardLayout(int micRate = 48000, int micChannels = 1);

    PrivateSoundServer() = default;
    ~PrivateSoundServer();

    // Starts the server with these configuration lines (PulseAudio script lines: load-module …, set-default-sink
    // …) and waits until it answers.
    bool start(const QStringList &configuration);
    // Starts it again, as it was configured, after kill(): its devices and the feeds that kept them alive too.
    bool restart();
    // When the server last began to answer (before its feeds were started).
    std::chrono::steady_clock::time_point answeredAt() const { return m_answeredAt; }
    QString address() const { return m_address; }
    // The environment of a client of this server.
    QProcessEnvironment clientEnvironment() const;
    // Runs pactl against this server; true when it succeeded. output gets what it printed.
    bool pactl(const QStringList &arguments, QString *output = nullptr) const;
    // What the server itself says now. A test judges what a change did once the server names it: PipeWire's
    // session manager applies a default, or makes a module's device, a moment after pactl has returned.
    QString defaultSink() const;
    QString defaultSource() const;
    QStringList sinks() const; // names, as `pactl list short sinks` gives them
    QStringList sources() const;
    // Makes name the default output (input) and returns once the server names it; false when it never does.
    bool setDefaultSink(const QString &name);
    bool setDefaultSource(const QString &name);
    // Feeds a null sink silence for as long as the server runs (an idle one stalls its monitor), and returns
    // once its monitor delivers.
    bool keepAlive(const QString &sink, int rate, int channels);
    // Returns once a recording of source has delivered its first bytes.
    bool warmUp(const QString &source) const;
    // Ends the server at once, as a crash would, and waits until it is gone.
    void kill();
    // Stops the server's process without ending it: its socket accepts connections and nothing answers.
    void freeze();

private:
    bool script(const QStringList &arguments, QString *output = nullptr) const;

    QTemporaryDir m_dir{QStringLiteral("/tmp/nuvra-tst.XXXXXX")};
    QString m_address;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_answeredAt;
    std::vector<std::unique_ptr<QProcess>> m_feeds;
    std::vector<std::tuple<QString, int, int>> m_fed; // sink, rate, channels of each feed
};

// Points libpulse clients of this process at another server for as long as it lives.
class ScopedPulseServer
{
public:
    explicit ScopedPulseServer(const QString &address);
    ~ScopedPulseServer();

private:
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// Makes a child process end with this one, so that a crashing test leaves no server or player behind.
void endWithParent(QProcess &process);

// A server address where nothing answers: a socket file that nobody listens on any more.
QString deadServerAddress(const QString &dir);

bool pactl(const QStringList &arguments, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
           QString *output = nullptr);

// Turns the event loop until condition holds; false when it still does not after timeout. For helpers that
// cannot use QTRY_VERIFY (which returns from the test function).
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Plays a sound file with paplay (to the default output when device is empty); finishes on its own.
std::unique_ptr<QProcess> play(const QString &path, const QString &device = {},
                               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace nuvra::test
