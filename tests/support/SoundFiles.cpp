#include "support/SoundFiles.h"

#include <QDir>
#include <QProcess>

#include <cstring>

namespace nuvra::test {

namespace {

bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

} // namespace

QString makeSpeech(const QString &dir, const QString &name, const QString &text, const QString &voice)
{
    const QString path = QDir(dir).filePath(name + QStringLiteral(".wav"));
    return run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), path, text})
               ? path
               : QString();
}

QString makeTone(const QString &dir, const QString &name, double seconds, double amplitude)
{
    const QString path = QDir(dir).filePath(name + QStringLiteral(".wav"));
    return run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                       QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                       QStringLiteral("16"), path, QStringLiteral("synth"), QString::number(seconds),
                                       QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"),
                                       QString::number(amplitude)})
               ? path
               : QString();
}

std::vector<float> readMono(const QString &path, int sampleRate)
{
    QByteArray raw;
    if (!run(QStringLiteral("sox"),
             {path, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"), QStringLiteral("floating-point"),
              QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-r"), QString::number(sampleRate),
              QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-")},
             &raw))
        return {};
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> decodeMono(const QString &path, int sampleRate)
{
    QByteArray raw;
    if (!run(QStringLiteral("ffmpeg"),
             {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-f"),
              QStringLiteral("f32le"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
              QString::number(sampleRate), QStringLiteral("-")},
             &raw))
        return {};
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

} // namespace nuvra::test
