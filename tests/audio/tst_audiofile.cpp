#include "audio/AudioFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <numbers>

using namespace nuvra;

namespace {

constexpr double toneSeconds = 1.5;

bool runFFmpeg(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool hasEncoder(const QString &name)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-encoders"});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput()).contains(u' ' + name + u' ');
}

// A 440 Hz tone of toneSeconds, one expression per channel (aevalsrc), written with the given options.
bool makeTone(const QString &path, const QString &channels, int rate, const QStringList &options)
{
    const QString source = QString("aevalsrc=%1:s=%2:d=%3").arg(channels).arg(rate).arg(toneSeconds);
    return runFFmpeg(QStringList{"-f", "lavfi", "-i", source} + options + QStringList{path});
}

// Amplitude of one frequency in a stretch of samples (a single-bin DFT).
double amplitudeAt(const std::vector<float> &samples, std::size_t from, std::size_t count, double frequency)
{
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / 16000;
        re += samples[from + i] * std::cos(phase);
        im += samples[from + i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(count);
}

double rms(const std::vector<float> &samples)
{
    double sum = 0;
    for (const float sample : samples)
        sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

} // namespace

class TestAudioFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const auto write = [this](const QString &name, const QByteArray &contents) {
            QFile file(path(name));
            return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
        };
        QVERIFY(write("texto.txt", "Ata da reunião de pauta: nada de áudio aqui.\n"));
        QVERIFY(write("texto.wav", "Ata da reunião de pauta: nada de áudio aqui.\n"));
        QVERIFY(write("vazio.wav", {}));
        QVERIFY(QDir(m_dir.path()).mkdir("pasta.wav"));
        QVERIFY(makeTone(path("longo.wav"), "0.5*sin(2*PI*440*t)", 16000, {"-c:a", "pcm_s16le"}));
        QFile whole(path("longo.wav"));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        const QByteArray wav = whole.readAll();
        QVERIFY(write("cabecalho.wav", wav.left(30)));
        QVERIFY(makeTone(path("inteiro.m4a"), "0.5*sin(2*PI*440*t)", 16000, {"-c:a", "aac"}));
        QFile m4a(path("inteiro.m4a"));
        QVERIFY(m4a.open(QIODevice::ReadOnly));
        // ffmpeg writes the index (moov) after the audio: the first half has none.
        QVERIFY(write("metade.m4a", m4a.readAll().left(m4a.size() / 2)));
        QVERIFY(runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5", "-c:v", "mpeg4",
                           path("video.mp4")}));
    }

    void readAudioFile_givesTheWholeToneAt16kHzMono_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("channels");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<double>("amplitude"); // of the channels' average
        QTest::addColumn<double>("tolerance");
        QTest::addColumn<double>("kept"); // the share of the file's bytes left: a file cut short
        // What the decoder may give past the end: AAC pads to whole frames of 1024, and FFmpeg's mov reader
        // keeps the padding that the edit list would cut.
        QTest::addColumn<double>("padding");

        const QString tone = "0.5*sin(2*PI*440*t)";
        const auto codec = [](std::initializer_list<QString> options) { return QStringList(options); };
        QTest::newRow("wav s16 22050 mono")
            << "s16.wav" << tone << 22050 << codec({"-c:a", "pcm_s16le"}) << 0.5 << 0.005 << 1.0 << 0.0;
        QTest::newRow("wav f32 48000 stereo, tone on the left only")
            << "f32.wav" << QString("0.6*sin(2*PI*440*t)|0") << 48000 << codec({"-c:a", "pcm_f32le"}) << 0.3
            << 0.005 << 1.0 << 0.0;
        QTest::newRow("wav u8 8000") << "u8.wav" << tone << 8000 << codec({"-c:a", "pcm_u8"}) << 0.5 << 0.01
                                     << 1.0 << 0.0;
        QTest::newRow("wav s32 44100")
            << "s32.wav" << tone << 44100 << codec({"-c:a", "pcm_s32le"}) << 0.5 << 0.005 << 1.0 << 0.0;
        QTest::newRow("wav f64 96000 six channels")
            << "f64.wav" << QStringList(6, "0.4*sin(2*PI*440*t)").join('|') << 96000
            << codec({"-c:a", "pcm_f64le"}) << 0.4 << 0.005 << 1.0 << 0.0;
        QTest::newRow("flac 24 bits 44100 stereo")
            << "s24.flac" << tone + '|' + tone << 44100 << codec({"-c:a", "flac", "-sample_fmt", "s32"})
            << 0.5 << 0.005 << 1.0 << 0.0;
        QTest::newRow("ogg opus 48000")
            << "opus.ogg" << tone << 48000 << codec({"-c:a", "libopus", "-b:a", "64k"}) << 0.5 << 0.03 << 1.0
            << 0.0;
        // LAME's file comes out 5 % quieter: FFmpeg's own decoder measures the same.
        QTest::newRow("mp3 44100") << "lame.mp3" << tone << 44100
                                   << codec({"-c:a", "libmp3lame", "-b:a", "128k"}) << 0.5 << 0.05 << 1.0
                                   << 0.0;
        QTest::newRow("m4a aac 8000") << "aac.m4a" << tone << 8000 << codec({"-c:a", "aac", "-b:a", "32k"})
                                      << 0.5 << 0.03 << 1.0 << 1024.0 / 8000;
        QTest::newRow("wav s16 22050 cut in the middle")
            << "cortado.wav" << tone << 22050 << codec({"-c:a", "pcm_s16le"}) << 0.5 << 0.005 << 0.5 << 0.0;
    }

    void readAudioFile_givesTheWholeToneAt16kHzMono()
    {
        QFETCH(QString, file);
        QFETCH(QString, channels);
        QFETCH(int, rate);
        QFETCH(QStringList, options);
        QFETCH(double, amplitude);
        QFETCH(double, tolerance);
        QFETCH(double, kept);
        QFETCH(double, padding);
        const QString encoder = options.at(options.indexOf("-c:a") + 1);
        if (!hasEncoder(encoder))
            QSKIP(qPrintable("this ffmpeg has no " + encoder + " encoder"));
        QVERIFY(makeTone(path(file), channels, rate, options));
        if (kept < 1) {
            QFile cut(path(file));
            QVERIFY(cut.resize(static_cast<qint64>(static_cast<double>(cut.size()) * kept)));
        }

        const auto read = readAudioFile(path(file).toStdString());
        QVERIFY2(read, read ? "" : read.error().c_str());
        const std::vector<float> &samples = *read;
        const double seconds = static_cast<double>(samples.size()) / 16000;
        const double expected = toneSeconds * kept;
        QVERIFY2(seconds > expected - 0.005 && seconds < expected + padding + 0.005,
                 qPrintable(QString::number(seconds)));

        // 800 samples are 22 whole periods: the start is not delayed, and the end is not lost in the
        // resampler.
        const std::vector<float> tone(
            samples.begin(),
            samples.begin() + std::min<std::ptrdiff_t>(std::lround(expected * 16000), std::ssize(samples)));
        const double levels[] = {amplitudeAt(tone, 0, 800, 440),
                                 amplitudeAt(tone, tone.size() / 2 - 4000, 8000, 440),
                                 amplitudeAt(tone, tone.size() - 800, 800, 440)};
        const QString measured = QString("start %1, middle %2, end %3, rms %4")
                                     .arg(levels[0])
                                     .arg(levels[1])
                                     .arg(levels[2])
                                     .arg(rms(tone));
        for (const double level : levels)
            QVERIFY2(std::abs(level - amplitude) < tolerance * 2, qPrintable(measured));
        QVERIFY2(std::abs(levels[1] - amplitude) < tolerance, qPrintable(measured));
        // Nothing but the tone: its RMS is the whole signal's.
        QVERIFY2(std::abs(rms(tone) - amplitude / std::numbers::sqrt2) < tolerance, qPrintable(measured));
    }

    void readAudioFile_refusesWhatIsNotAudio_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("longest"); // seconds
        QTest::addColumn<QString>("error");
        const int hours4 = 4 * 3600;
        QTest::newRow("missing") << "nao-existe.wav" << hours4 << "o arquivo não existe";
        QTest::newRow("a folder") << "pasta.wav" << hours4 << "o caminho é uma pasta, não um arquivo";
        QTest::newRow("empty") << "vazio.wav" << hours4 << "o arquivo está vazio";
        QTest::newRow("text") << "texto.txt" << hours4
                              << "o arquivo não é um áudio que o FFmpeg reconheça (ou está corrompido)";
        QTest::newRow("text named .wav")
            << "texto.wav" << hours4
            << "o arquivo não é um áudio que o FFmpeg reconheça (ou está corrompido)";
        QTest::newRow("wav cut inside its header")
            << "cabecalho.wav" << hours4
            << "o arquivo não é um áudio que o FFmpeg reconheça (ou está corrompido)";
        QTest::newRow("m4a cut before its index")
            << "metade.m4a" << hours4
            << "o arquivo não é um áudio que o FFmpeg reconheça (ou está corrompido)";
        QTest::newRow("video without sound") << "video.mp4" << hours4 << "o arquivo não tem trilha de áudio";
        QTest::newRow("longer than allowed")
            << "longo.wav" << 1 << "o áudio passa de 1 segundo, o máximo que se lê de um arquivo";
    }

    void readAudioFile_refusesWhatIsNotAudio()
    {
        QFETCH(QString, file);
        QFETCH(int, longest);
        QFETCH(QString, error);
        const auto read = readAudioFile(path(file).toStdString(), std::chrono::seconds(longest));
        QVERIFY(!read);
        QCOMPARE(QString::fromStdString(read.error()), error);
    }
};

QTEST_GUILESS_MAIN(TestAudioFile)
#include "tst_audiofile.moc"
