#include "SpeechStreams.h"

#include "audio/AudioFile.h"

#include <QDir>
#include <QProcess>

#include <cmath>
#include <random>

namespace nuvra::test {

namespace {
constexpr int rate = 16000;
}

std::int64_t samplesOf(double seconds)
{
    return std::llround(seconds * rate);
}

std::vector<Sentence> corpusSentencesSpoken(const CorpusRendering &rendering, QString *error)
{
    std::vector<Sentence> sentences;
    for (const CorpusItem &item : rendering.items) {
        auto samples = readAudioFile(item.wavPath.toStdString());
        if (!samples) {
            *error = item.id + QStringLiteral(": ") + QString::fromStdString(samples.error());
            return {};
        }
        const auto from = static_cast<std::size_t>(samplesOf(item.speechStart));
        const auto to = std::min(samples->size(), static_cast<std::size_t>(samplesOf(item.speechEnd)));
        sentences.push_back(
            {item.id, item.text, std::vector<float>(samples->begin() + from, samples->begin() + to)});
    }
    return sentences;
}

Stream joined(const std::vector<Sentence> &sentences, const std::vector<double> &pauses, float hissLevel)
{
    Stream stream;
    stream.samples.assign(static_cast<std::size_t>(rate), 0.f);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0)
            stream.samples.resize(stream.samples.size() + static_cast<std::size_t>(samplesOf(pauses[i - 1])),
                                  0.f);
        const auto start = static_cast<std::int64_t>(stream.samples.size());
        stream.samples.insert(stream.samples.end(), sentences[i].samples.begin(), sentences[i].samples.end());
        stream.speech.push_back({start, static_cast<std::int64_t>(stream.samples.size())});
    }
    stream.samples.resize(stream.samples.size() + static_cast<std::size_t>(rate), 0.f);
    std::mt19937 random(7);
    std::normal_distribution<float> hiss(0.f, hissLevel);
    for (float &sample : stream.samples)
        sample += hiss(random);
    return stream;
}

std::vector<float> synthesized(const QString &dir, const QStringList &arguments)
{
    const QString file = QDir(dir).filePath(QStringLiteral("sound.wav"));
    QProcess process;
    process.start(QStringLiteral("sox"),
                  QStringList{QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                              QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                              QStringLiteral("16"), file} +
                      arguments);
    if (!process.waitForFinished() || process.exitCode() != 0)
        return {};
    auto samples = readAudioFile(file.toStdString());
    return samples ? std::move(samples).value() : std::vector<float>();
}

} // namespace nuvra::test
