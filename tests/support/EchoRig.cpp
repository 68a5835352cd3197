#include "support/EchoRig.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace nuvra::test {

double power(const std::vector<float> &samples, Window window)
{
    const auto to = std::min<std::int64_t>(window.to, std::int64_t(samples.size()));
    double sum = 0;
    for (std::int64_t i = window.from; i < to; ++i)
        sum += double(samples[std::size_t(i)]) * samples[std::size_t(i)];
    return to > window.from ? sum / double(to - window.from) : 0;
}

double decibels(double powerRatio)
{
    return 10 * std::log10(std::max(powerRatio, 1e-20));
}

std::vector<double> envelope(const std::vector<float> &samples, Window window)
{
    std::vector<double> levels;
    for (std::int64_t at = window.from;
         at + 160 <= std::min<std::int64_t>(window.to, std::int64_t(samples.size())); at += 160)
        levels.push_back(std::sqrt(power(samples, {at, at + 160})));
    return levels;
}

double correlation(const std::vector<double> &a, const std::vector<double> &b)
{
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2)
        return 0;
    const double ma = std::accumulate(a.begin(), a.begin() + std::ptrdiff_t(n), 0.0) / double(n);
    const double mb = std::accumulate(b.begin(), b.begin() + std::ptrdiff_t(n), 0.0) / double(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}
double envelopeCorrelation(const std::vector<float> &a, const std::vector<float> &b, Window window)
{
    const std::vector<double> reference = envelope(a, window);
    double best = -1;
    for (std::int64_t lag = 0; lag <= 160; lag += 8)
        best = std::max(best, correlation(reference, envelope(b, {window.from + lag, window.to + lag})));
    return best;
}

EchoRig::~EchoRig()
{
    for (auto &process : m_path) {
        process->kill();
        process->waitForFinished();
    }
}

bool EchoRig::start(Path path, int latencyMs)
{
    if (!m_server.start(PrivateSoundServer::standardLayout()) ||
        !m_server.keepAlive(QStringLiteral("speakers"), 48000, 2) ||
        !m_server.keepAlive(QStringLiteral("micfeed"), 48000, 1))
        return false;
    switch (path) {
    case Path::loopback:
        return addLoopback(QStringLiteral("speakers"), latencyMs);
    case Path::reverberant:
        return addReverberantPath();
    case Path::none:
        return true;
    }
    return false;
}

bool EchoRig::addLoopback(const QString &sink, int latencyMs)
{
    QString module;
    if (!m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                         QStringLiteral("source=%1.monitor").arg(sink), QStringLiteral("sink=micfeed"),
                         QStringLiteral("latency_msec=%1").arg(latencyMs),
                         QStringLiteral("source_dont_move=true"), QStringLiteral("sink_dont_move=true")},
                        &module))
        return false;
    module = module.trimmed();
    // The loopback's stream into the feed is the one its module owns; the server may make it a moment later.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QString inputs;
        if (!m_server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &inputs))
            return false;
        QString input;
        for (const QString &line : inputs.split(QLatin1Char('\n'))) {
            const QString field = line.trimmed();
            if (field.startsWith(QLatin1String("Sink Input #")))
                input = field.mid(12);
            else if (field == QLatin1String("Owner Module: ") + module)
                return m_server.pactl({QStringLiteral("set-sink-input-volume"), input,
                                       QStringLiteral("%1%").arg(echoVolumePercent)});
        }
        QThread::msleep(20);
    }
    return false;
}

bool EchoRig::addReverberantPath()
{
    const QString format = QStringLiteral("--format=float32le");
    auto record = std::make_unique<QProcess>();
    auto room = std::make_unique<QProcess>();
    auto feed = std::make_unique<QProcess>();
    for (QProcess *process : {record.get(), room.get(), feed.get()}) {
        process->setProcessEnvironment(m_server.clientEnvironment());
        endWithParent(*process);
    }
    record->setStandardOutputProcess(room.get());
    room->setStandardOutputProcess(feed.get());
    room->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList raw{
        QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"), QStringLiteral("floating-point"),
        QStringLiteral("-b"), QStringLiteral("32"),  QStringLiteral("-r"), QStringLiteral("48000"),
        QStringLiteral("-c"), QStringLiteral("1")};
    record->start(QStringLiteral("parec"),
                  {QStringLiteral("-d"), QStringLiteral("speakers.monitor"), QStringLiteral("--raw"), format,
                   QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                   QStringLiteral("--latency-msec=20")});
    // A small buffer keeps sox from adding more delay than a room would; -10 dB as the loopback.
    room->start(QStringLiteral("sox"),
                QStringList{QStringLiteral("--buffer"), QStringLiteral("1024")} + raw +
                    QStringList{QStringLiteral("-")} + raw +
                    QStringList{QStringLiteral("-"), QStringLiteral("reverb"), QStringLiteral("40"),
                                QStringLiteral("50"), QStringLiteral("60"), QStringLiteral("vol"),
                                QStringLiteral("0.316")});
    feed->start(QStringLiteral("pacat"),
                {QStringLiteral("-d"), QStringLiteral("micfeed"), QStringLiteral("--raw"), format,
                 QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                 QStringLiteral("--latency-msec=40")});
    const bool started = record->waitForStarted() && room->waitForStarted() && feed->waitForStarted();
    m_path.push_back(std::move(record));
    m_path.push_back(std::move(room));
    m_path.push_back(std::move(feed));
    return started;
}

std::unique_ptr<QProcess> EchoRig::playOut(const QString &file, const QString &device)
{
    return play(file, device, m_server.clientEnvironment());
}

std::unique_ptr<QProcess> EchoRig::playIn(const QString &file)
{
    return play(file, QStringLiteral("micfeed"), m_server.clientEnvironment());
}

bool EchoRig::switchOutput(const QString &sink, int latencyMs)
{
    QString ignored;
    return m_server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                           QStringLiteral("sink_name=%1").arg(sink), QStringLiteral("rate=48000"),
                           QStringLiteral("channels=2")},
                          &ignored) &&
           m_server.keepAlive(sink, 48000, 2) && addLoopback(sink, latencyMs) &&
           m_server.setDefaultSink(sink);
}

} // namespace nuvra::test
