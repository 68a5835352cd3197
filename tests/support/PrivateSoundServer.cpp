#include "support/PrivateSoundServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QtGlobal>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <tuple>

namespace nuvra::test {

QStringList PrivateSoundServer::standardLayout(int micRate, int micChannels)
{
    const QString map = micChannels == 1 ? QStringLiteral("mono") : QStringLiteral("front-left,front-right");
    return {
        QStringLiteral("load-module module-null-sink sink_name=speakers rate=48000 channels=2"),
        QStringLiteral("load-module module-null-sink sink_name=micfeed rate=%1 channels=%2").arg(micRate).arg(micChannels),
        QStringLiteral("load-module module-remap-source master=micfeed.monitor source_name=virtmic "
                       "master_channel_map=%1 channel_map=%1")
            .arg(map),
        QStringLiteral("set-default-sink speakers"),
        QStringLiteral("set-default-source virtmic"),
    };
}

QString PrivateSoundServer::stack()
{
    const QString stack = qEnvironmentVariable("NUVRA_SOUND_STACK");
    return stack.isEmpty() ? QStringLiteral("pulseaudio") : stack;
}

PrivateSoundServer::~PrivateSoundServer()
{
    for (auto &feed : m_feeds) {
        feed->kill();
        feed->waitForFinished();
    }
    if (m_started)
        script({QStringLiteral("stop")});
}

bool PrivateSoundServer::script(const QStringList &arguments, QString *output) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PULSE_SERVER"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(NUVRA_SOUND_SERVER_SCRIPT),
                  QStringList{arguments.first(), m_dir.path()} + arguments.mid(1));
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return ok;
}

bool PrivateSoundServer::start(const QStringList &configuration)
{
    if (!m_dir.isValid())
        return false;
    QFile layout(m_dir.filePath(QStringLiteral("layout")));
    if (!layout.open(QIODevice::WriteOnly))
        return false;
    layout.write(configuration.join(QLatin1Char('\n')).toUtf8() + '\n');
    layout.close();
    return restart();
}

bool PrivateSoundServer::restart()
{
    m_started = true;
    QString address;
    if (!script({QStringLiteral("start"), stack()}, &address) || address.isEmpty()) {
        qWarning("the private %s sound server did not start", qPrintable(stack()));
        return false;
    }
    m_address = address;
    m_answeredAt = std::chrono::steady_clock::now();
    // Feeds of a server that was killed went with it: they start again on the new one.
    std::vector<std::tuple<QString, int, int>> feeds;
    feeds.swap(m_fed);
    for (auto &feed : m_feeds) {
        feed->kill();
        feed->waitForFinished();
    }
    m_feeds.clear();
    for (const auto &[sink, rate, channels] : feeds)
        if (!keepAlive(sink, rate, channels))
            return false;
    return true;
}

QProcessEnvironment PrivateSoundServer::clientEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), m_address);
    return env;
}

bool PrivateSoundServer::pactl(const QStringList &arguments, QString *output) const
{
    return test::pactl(arguments, clientEnvironment(), output);
}

QString PrivateSoundServer::defaultSink() const
{
    QString name;
    return pactl({QStringLiteral("get-default-sink")}, &name) ? name : QString();
}

QString PrivateSoundServer::defaultSource() const
{
    QString name;
    return pactl({QStringLiteral("get-default-source")}, &name) ? name : QString();
}

namespace {

QStringList names(const PrivateSoundServer &server, const QString &kind)
{
    QString listed;
    if (!server.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &listed))
        return {};
    QStringList found;
    for (const QString &line : listed.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1)
            found << fields[1];
    }
    return found;
}

} // namespace

QStringList PrivateSoundServer::sinks() const
{
    return names(*this, QStringLiteral("sinks"));
}

QStringList PrivateSoundServer::sources() const
{
    return names(*this, QStringLiteral("sources"));
}

bool PrivateSoundServer::setDefaultSink(const QString &name)
{
    return pactl({QStringLiteral("set-default-sink"), name}) &&
           waitUntil([&] { return defaultSink() == name; });
}

bool PrivateSoundServer::setDefaultSource(const QString &name)
{
    return pactl({QStringLiteral("set-default-source"), name}) &&
           waitUntil([&] { return defaultSource() == name; });
}

bool PrivateSoundServer::keepAlive(const QString &sink, int rate, int channels)
{
    auto feed = std::make_unique<QProcess>();
    feed->setProcessEnvironment(clientEnvironment());
    endWithParent(*feed);
    feed->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    feed->start(QStringLiteral("pacat"),
                {QStringLiteral("-d"), sink, QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                 QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=%1").arg(channels),
                 QStringLiteral("--latency-msec=50"), QStringLiteral("/dev/zero")});
    if (!feed->waitForStarted())
        return false;
    m_feeds.push_back(std::move(feed));
    m_fed.emplace_back(sink, rate, channels);
    // Sound played before the feed flows would meet the stalled monitor and be lost.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QString sinks;
        if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks))
            return false;
        for (const QString &line : sinks.split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 2 && fields[1] == sink && fields.last() == QLatin1String("RUNNING"))
                return warmUp(sink + QStringLiteral(".monitor"));
        }
        QThread::msleep(20);
    }
    return false;
}

bool PrivateSoundServer::warmUp(const QString &source) const
{
    // The first recording of a monitor waits until the feed flows; take that wait here, once.
    QProcess reader;
    reader.setProcessEnvironment(clientEnvironment());
    endWithParent(reader);
    reader.start(QStringLiteral("parec"),
                 {QStringLiteral("-d"), source, QStringLiteral("--raw"), QStringLiteral("--latency-msec=20")});
    const QDeadlineTimer deadline(5000);
    while (reader.bytesAvailable() < 4 && reader.waitForReadyRead(int(deadline.remainingTime())))
        ;
    const bool flowing = reader.bytesAvailable() >= 4;
    reader.kill();
    reader.waitForFinished();
    return flowing;
}

void PrivateSoundServer::kill()
{
    script({QStringLiteral("kill")});
}

void PrivateSoundServer::freeze()
{
    script({QStringLiteral("freeze")});
}

void endWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

ScopedPulseServer::ScopedPulseServer(const QString &address)
    : m_previous(qgetenv("PULSE_SERVER")), m_hadPrevious(qEnvironmentVariableIsSet("PULSE_SERVER"))
{
    qputenv("PULSE_SERVER", address.toUtf8());
}

ScopedPulseServer::~ScopedPulseServer()
{
    if (m_hadPrevious)
        qputenv("PULSE_SERVER", m_previous);
    else
        qunsetenv("PULSE_SERVER");
}

QString deadServerAddress(const QString &dir)
{
    const QString path = dir + QStringLiteral("/dead");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
    // Bound and closed without listening: the file stays, and connecting to it is refused.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    close(fd);
    return QStringLiteral("unix:") + path;
}

bool pactl(const QStringList &arguments, const QProcessEnvironment &env, QString *output)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("pactl"), arguments);
    const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return ok;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    return QTest::qWaitFor(condition, int(timeout.count()));
}

std::unique_ptr<QProcess> play(const QString &path, const QString &device, const QProcessEnvironment &env)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    endWithParent(*process);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments;
    if (!device.isEmpty())
        arguments << QStringLiteral("-d") << device;
    process->start(QStringLiteral("paplay"), arguments << path);
    return process;
}

} // namespace nuvra::test
