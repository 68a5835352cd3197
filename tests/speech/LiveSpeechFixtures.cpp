#include "LiveSpeechFixtures.h"

#include "support/SoundFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <cmath>
#include <map>
#include <set>

namespace nuvra::test {

namespace {

const QString englishModelRoot = QStringLiteral("/usr/share/pocketsphinx/model/en-us");

QString lmLine(double probability, const QString &words, std::optional<double> backoff = std::nullopt)
{
    QString line = QString::number(std::log10(probability), 'f', 4) + QLatin1Char(' ') + words;
    if (backoff)
        line += QLatin1Char(' ') + QString::number(std::log10(*backoff), 'f', 4);
    return line;
}

// A bigram model in ARPA text: successors seen in the sentences share almost all of the mass, the rest backs
// off to a uniform unigram.
QString arpaModel(const QStringList &sentences)
{
    std::set<QString> vocabulary{QStringLiteral("</s>")};
    std::map<QString, std::map<QString, int>> follows;
    for (const QString &sentence : sentences) {
        QStringList words = sentence.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        vocabulary.insert(words.begin(), words.end());
        words.prepend(QStringLiteral("<s>"));
        words.append(QStringLiteral("</s>"));
        for (qsizetype i = 0; i + 1 < words.size(); ++i)
            ++follows[words[i]][words[i + 1]];
    }
    QStringList unigrams{lmLine(1e-99, QStringLiteral("<s>"), 0.001)};
    for (const QString &word : vocabulary)
        unigrams << lmLine(1.0 / double(vocabulary.size()), word,
                           word == QLatin1String("</s>") ? std::nullopt : std::optional<double>(0.001));
    QStringList bigrams;
    for (const auto &[first, seconds] : follows) {
        int total = 0;
        for (const auto &entry : seconds)
            total += entry.second;
        for (const auto &[second, count] : seconds)
            bigrams << lmLine(0.999 * count / total, first + QLatin1Char(' ') + second);
    }
    QString text;
    QTextStream out(&text);
    out << "\\data\\\nngram 1=" << unigrams.size() << "\nngram 2=" << bigrams.size() << "\n\n\\1-grams:\n"
        << unigrams.join(QLatin1Char('\n')) << "\n\n\\2-grams:\n"
        << bigrams.join(QLatin1Char('\n')) << "\n\n\\end\\\n";
    return text;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

QString englishAcousticModel()
{
    return englishModelRoot + QStringLiteral("/en-us");
}

QString makeSentenceModel(const QString &dir, const QStringList &sentences)
{
    QDir root(dir);
    if (!root.mkpath(QStringLiteral("acoustic")))
        return {};
    const QDir source(englishAcousticModel());
    for (const QString &name : source.entryList(QDir::Files)) {
        if (!QFile::link(source.filePath(name), root.filePath(QStringLiteral("acoustic/") + name)))
            return {};
    }

    std::set<QString> vocabulary;
    for (const QString &sentence : sentences) {
        for (const QString &word : sentence.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            vocabulary.insert(word);
    }
    QFile full(englishModelRoot + QStringLiteral("/cmudict-en-us.dict"));
    if (!full.open(QIODevice::ReadOnly))
        return {};
    QByteArray dictionary;
    std::set<QString> found;
    while (!full.atEnd()) {
        const QByteArray line = full.readLine();
        QString word = QString::fromUtf8(line.left(line.indexOf(' ')));
        word = word.left(word.indexOf(QLatin1Char('(')));
        if (vocabulary.count(word)) {
            dictionary += line;
            found.insert(word);
        }
    }
    if (found != vocabulary)
        return {};
    if (!writeFile(root.filePath(QStringLiteral("sentences.dict")), dictionary) ||
        !writeFile(root.filePath(QStringLiteral("sentences.lm")), arpaModel(sentences).toUtf8()))
        return {};
    return dir;
}

std::vector<float> englishSpeech(const QString &dir, const QString &name, const QString &text, int sampleRate)
{
    const QString path = QDir(dir).filePath(name + QStringLiteral(".wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), path, text});
    if (!espeak.waitForFinished(60000) || espeak.exitStatus() != QProcess::NormalExit ||
        espeak.exitCode() != 0)
        return {};
    return readMono(path, sampleRate);
}

std::size_t speechOnset(const std::vector<float> &samples)
{
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.01f)
            return i;
    }
    return samples.size();
}

std::vector<PcmBuffer> toBuffers(const std::vector<float> &samples, const AudioFormat &format, int frames)
{
    std::vector<PcmBuffer> buffers;
    for (std::size_t done = 0; done < samples.size(); done += std::size_t(frames)) {
        PcmBuffer buffer(format, std::int64_t(std::min(std::size_t(frames), samples.size() - done)));
        for (std::int64_t i = 0; i < buffer.frames(); ++i) {
            const float x = samples[done + std::size_t(i)];
            for (int c = 0; c < format.channels; ++c) {
                const int plane = format.interleaved ? 0 : c;
                const std::int64_t index = format.interleaved ? i * format.channels + c : i;
                if (format.sampleType == SampleType::float32)
                    buffer.floatPlane(plane)[index] = x;
                else
                    buffer.int16Plane(plane)[index] =
                        std::int16_t(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767));
            }
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

} // namespace nuvra::test
