// Decodes the chunk files that chunkbench wrote, lays them end to end and compares them with
// the converted audio the encoder was given: waveform SNR, segmental SNR, log-spectral distance and the
// energy and SNR of each frequency band. One column per folder, so coders can be set side by side.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <vector>

namespace {

constexpr int rate = 16000;
// 32 ms at 16 kHz, which gives 257 bins 31.25 Hz apart from 0 to 8000 Hz. fft needs a power of two
// here.
constexpr int fftSize = 512;

struct Band
{
    double low;
    double high;
};

// The ranges meet without gaps, and a bin on a shared edge belongs to the upper one: bin 8, at 250
// Hz, counts in 250-500. compare closes the last range at 8000 Hz so that the top bin is counted
// too.
const std::vector<Band> bands{{0, 250},     {250, 500},   {500, 1000},  {1000, 2000}, {2000, 3000},
                              {3000, 4000}, {4000, 5500}, {5500, 7000}, {7000, 8000}};

// The file is bare float samples in the machine's own byte order, without a header; leftover bytes
// short of a whole float are dropped. An unreadable file gives an empty vector, which main reports
// as having no samples.
std::vector<float> readFloats(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    std::vector<float> samples(static_cast<std::size_t>(data.size()) / sizeof(float));
    std::memcpy(samples.data(), data.constData(), samples.size() * sizeof(float));
    return samples;
}

// Has ffmpeg write mono 16 kHz floats to its standard output, the same form as the reference. A
// decode that takes over 60 s or ends in an error gives an empty vector.
std::vector<float> decode(const QString &ffmpeg, const QString &path)
{
    QProcess process;
    process.start(ffmpeg, {"-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-ar", "16000", "-"});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    const QByteArray data = process.readAllStandardOutput();
    std::vector<float> samples(static_cast<std::size_t>(data.size()) / sizeof(float));
    std::memcpy(samples.data(), data.constData(), samples.size() * sizeof(float));
    return samples;
}

// Asks for the stream's duration in its own time base, printed as a bare number ready to parse.
// timeline uses it as a count of frames, which holds when the time base is 1/16000 s. A failed
// call gives 0.
qint64 durationOf(const QString &ffprobe, const QString &path)
{
    QProcess process;
    process.start(ffprobe, {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration_ts",
                            "-of", "default=noprint_wrappers=1:nokey=1", path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return 0;
    return process.readAllStandardOutput().trimmed().toLongLong();
}

// The chunks of one folder, in the order of their start, decoded back to back: each chunk's own frames only,
// since the decoder keeps the padding of its last AAC frame. The start in the name is rounded to the
// millisecond, so it orders the chunks but does not place them.
std::vector<float> timeline(const QString &ffmpeg, const QString &ffprobe, const QDir &dir,
                            std::size_t length, int &files)
{
    std::map<qint64, QString> byStart;
    const QRegularExpression name("^[a-z]+-(\\d+)\\.m4a$");
    for (const QString &entry : dir.entryList({"*.m4a"}, QDir::Files)) {
        const auto match = name.match(entry);
        // Keyed by number, so 6000 comes before 18000, which sorting by name would reverse. Two
        // files with the same start share a key and the later one listed replaces the other, so a
        // folder should hold the chunks of one source.
        if (match.hasMatch())
            byStart[match.captured(1).toLongLong()] = dir.filePath(entry);
    }
    std::vector<float> heard;
    files = 0;
    for (const auto &[startMs, path] : byStart) {
        // With a reference cut short by --seconds, chunks beyond its end are neither decoded nor
        // counted in files.
        if (heard.size() >= length)
            break;
        const std::vector<float> decoded = decode(ffmpeg, path);
        const auto frames =
            std::min<std::size_t>(decoded.size(), static_cast<std::size_t>(durationOf(ffprobe, path)));
        heard.insert(heard.end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(frames));
        ++files;
    }
    // compare indexes both signals by the reference's length, so the result must be exactly that
    // long. Missing audio becomes silence and counts as error.
    heard.resize(length, 0.0f);
    return heard;
}

// An in-place radix-2 transform: the input is put in bit-reversed order, then joined in blocks of
// 2, 4, 8 and so on up to n. The length must be a power of two, and the result is not scaled.
void fft(std::vector<std::complex<double>> &x)
{
    const std::size_t n = x.size();
    // j counts along with i but with its bits reversed, by carrying from the top bit down: for n =
    // 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j moves each pair once; otherwise
    // the second visit would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Triangular filters on the mel scale, as speech recognizers' front ends use, over the FFT's bins.
std::vector<std::vector<double>> melFilters(int count)
{
    const auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
    const auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
    std::vector<double> edges;
    // count + 2 edges, evenly spaced in mel from 60 to 7600 Hz. Filter m runs from edge m to edge
    // m + 2 and peaks at the one between, so neighbours overlap and 40 filters need 42 edges.
    for (int i = 0; i <= count + 1; ++i)
        edges.push_back(hz(mel(60) + (mel(7600) - mel(60)) * i / (count + 1)));
    std::vector<std::vector<double>> filters(static_cast<std::size_t>(count),
                                             std::vector<double>(fftSize / 2 + 1));
    for (int m = 0; m < count; ++m) {
        for (std::size_t k = 0; k <= fftSize / 2; ++k) {
            const double f = static_cast<double>(k) * rate / fftSize;
            const double lo = edges[static_cast<std::size_t>(m)],
                         mid = edges[static_cast<std::size_t>(m) + 1],
                         hi = edges[static_cast<std::size_t>(m) + 2];
            // Weights rise from 0 at lo to 1 at mid and fall back to 0 at hi. With 40 filters the
            // first spans about 60 to 154 Hz and peaks near 106 Hz, so the bin at 93.75 Hz gets
            // about 0.74.
            if (f > lo && f < hi)
                filters[static_cast<std::size_t>(m)][k] =
                    f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
        }
    }
    return filters;
}

// The figures for one folder. compare fills in all but files, which main sets from timeline's
// count. SNRs are better when higher, distances when lower; correlation has no unit.
struct Quality
{
    int files = 0;
    double snr = 0;
    double segmentalSnr = 0;
    double correlation = 0;
    double logSpectralDistance = 0;
    double speechBandDistance = 0;
    double melDistance = 0;
    std::vector<double> bandLevel; // decoded energy relative to the reference, dB
    std::vector<double> bandSnr;
};

// Returns the squared magnitude of bins 0 to 256; for real input the rest mirror them. at +
// fftSize must not pass the end of samples. The power is unscaled, and compare's fixed thresholds
// and floors are on that scale.
std::vector<double> powerSpectrum(const std::vector<float> &samples, std::size_t at,
                                  const std::vector<double> &window)
{
    std::vector<std::complex<double>> x(fftSize);
    for (int i = 0; i < fftSize; ++i)
        x[static_cast<std::size_t>(i)] =
            samples[at + static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
    fft(x);
    std::vector<double> power(fftSize / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k)
        power[k] = std::norm(x[k]);
    return power;
}

// heard must be at least as long as reference, which timeline sees to. Whole-signal sums come
// first, then 20 ms segments, then overlapping spectra.
Quality compare(const std::vector<float> &reference, const std::vector<float> &heard)
{
    Quality q;
    double signal = 0, noise = 0, cross = 0, heardEnergy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double r = reference[i], h = heard[i];
        signal += r * r;
        noise += (h - r) * (h - r);
        cross += r * h;
        heardEnergy += h * h;
    }
    // The floor keeps a perfect copy from dividing by zero. Level errors count as noise here: a
    // copy at half amplitude scores about 6 dB, while its correlation below is still 1.
    q.snr = 10 * std::log10(signal / std::max(noise, 1e-30));
    q.correlation = cross / std::sqrt(signal * heardEnergy);

    // 20 ms segments that carry sound (above -50 dBFS), each clamped to -10…35 dB as is usual.
    constexpr std::size_t segment = 320;
    double segmentalSum = 0;
    int segments = 0;
    for (std::size_t at = 0; at + segment <= reference.size(); at += segment) {
        double s = 0, n = 0;
        for (std::size_t i = at; i < at + segment; ++i) {
            s += double(reference[i]) * reference[i];
            n += (double(heard[i]) - reference[i]) * (double(heard[i]) - reference[i]);
        }
        // Looks at the reference alone, so a pause stays out of the average whatever the decoder
        // put there.
        if (std::sqrt(s / segment) < 0.003)
            continue;
        segmentalSum += std::clamp(10 * std::log10(s / std::max(n, 1e-30)), -10.0, 35.0);
        ++segments;
    }
    q.segmentalSnr = segments ? segmentalSum / segments : 0;

    std::vector<double> window(fftSize);
    // A Hann window that divides by fftSize rather than fftSize - 1, so that copies half a frame
    // apart, the step of the loop below, add up to 1.
    for (int i = 0; i < fftSize; ++i)
        window[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / fftSize);
    std::vector<double> refBand(bands.size()), heardBand(bands.size()), errorBand(bands.size());
    std::vector<float> error(reference.size());
    // The spectrum of the difference also catches wrong phase. A band may match in energy, giving
    // a level near 0 dB, and still have a poor SNR.
    for (std::size_t i = 0; i < reference.size(); ++i)
        error[i] = heard[i] - reference[i];
    double lsdSum = 0, speechLsdSum = 0, melSum = 0;
    const auto mels = melFilters(40);
    int lsdFrames = 0;
    for (std::size_t at = 0; at + fftSize <= reference.size(); at += fftSize / 2) {
        const auto r = powerSpectrum(reference, at, window);
        const auto h = powerSpectrum(heard, at, window);
        const auto e = powerSpectrum(error, at, window);
        // Decides further down whether the frame enters the distances. The band sums come before
        // that check and so take in quiet frames too.
        double frameEnergy = 0;
        for (double p : r)
            frameEnergy += p;
        for (std::size_t b = 0; b < bands.size(); ++b) {
            for (std::size_t k = 0; k < r.size(); ++k) {
                const double f = static_cast<double>(k) * rate / fftSize;
                if (f >= bands[b].low &&
                    (f < bands[b].high || (b + 1 == bands.size() && f <= bands[b].high))) {
                    refBand[b] += r[k];
                    heardBand[b] += h[k];
                    errorBand[b] += e[k];
                }
            }
        }
        // Log-spectral distance over frames with sound: how far the decoded spectrum is from the input's.
        // Once over every bin, once over the bins up to 4 kHz within 50 dB of the frame's loudest (what one
        // hears of the speech rather than of the noise floor).
        if (frameEnergy < 1e-2)
            continue;
        const double loudest = *std::max_element(r.begin(), r.end());
        double d = 0, speech = 0;
        int speechBins = 0;
        // Starts at 1 to leave out the constant offset, hence the r.size() - 1 = 256 in the mean
        // below. The small term added on both sides keeps the logarithm finite and mutes
        // differences between bins near zero.
        for (std::size_t k = 1; k < r.size(); ++k) {
            const double diff = 10 * std::log10((r[k] + 1e-9) / (h[k] + 1e-9));
            d += diff * diff;
            if (static_cast<double>(k) * rate / fftSize <= 4000 && r[k] > loudest * 1e-5) {
                speech += diff * diff;
                ++speechBins;
            }
        }
        // The same on 40 mel bands' log energies: roughly what a recognizer's features see.
        double melD = 0;
        for (const auto &filter : mels) {
            double re = 0, he = 0;
            for (std::size_t k = 0; k < r.size(); ++k) {
                re += filter[k] * r[k];
                he += filter[k] * h[k];
            }
            const double diff = 10 * std::log10((re + 1e-6) / (he + 1e-6));
            melD += diff * diff;
        }
        // Each frame gives a root mean square difference in dB, and the results are the means of
        // those over lsdFrames. A frame with no bin up to 4 kHz near enough to its loudest adds 0
        // to the speech sum and still counts.
        melSum += std::sqrt(melD / static_cast<double>(mels.size()));
        lsdSum += std::sqrt(d / static_cast<double>(r.size() - 1));
        speechLsdSum += speechBins ? std::sqrt(speech / speechBins) : 0;
        ++lsdFrames;
    }
    q.logSpectralDistance = lsdFrames ? lsdSum / lsdFrames : 0;
    q.speechBandDistance = lsdFrames ? speechLsdSum / lsdFrames : 0;
    q.melDistance = lsdFrames ? melSum / lsdFrames : 0;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        // Power ratios in dB: half the reference's energy reads about -3 dB. The floors keep a
        // band without energy finite.
        q.bandLevel.push_back(10 * std::log10(std::max(heardBand[b], 1e-30) / std::max(refBand[b], 1e-30)));
        q.bandSnr.push_back(10 * std::log10(std::max(refBand[b], 1e-30) / std::max(errorBand[b], 1e-30)));
    }
    return q;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString referencePath;
    double seconds = 0;
    QStringList dirs;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--reference" && i + 1 < args.size())
            referencePath = args[++i];
        else if (args[i] == "--seconds" && i + 1 < args.size())
            seconds = args[++i].toDouble();
        else
            dirs << args[i];
    }
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    const QString ffprobe = QStandardPaths::findExecutable("ffprobe");
    if (referencePath.isEmpty() || dirs.isEmpty() || ffmpeg.isEmpty() || ffprobe.isEmpty()) {
        std::fprintf(stderr,
                     "usage: chunkquality --reference FILE [--seconds N] DIR... (needs ffmpeg, ffprobe)\n"
                     "  FILE: the 16 kHz mono float samples chunkbench --reference wrote\n");
        return 2;
    }
    std::vector<float> reference = readFloats(referencePath);
    // Can shorten the reference but not extend it: 10 seconds keep at most 160000 samples.
    // timeline takes its length from the result.
    if (seconds > 0)
        reference.resize(std::min(reference.size(), static_cast<std::size_t>(seconds * rate)));
    if (reference.empty()) {
        std::fprintf(stderr, "no reference samples in %s\n", qPrintable(referencePath));
        return 1;
    }

    std::vector<Quality> results;
    for (const QString &dir : dirs) {
        int files = 0;
        const std::vector<float> heard = timeline(ffmpeg, ffprobe, QDir(dir), reference.size(), files);
        results.push_back(compare(reference, heard));
        results.back().files = files;
    }

    std::printf("%-24s", "metric");
    for (const QString &dir : dirs)
        std::printf(" %16s", qPrintable(QDir(dir).dirName().right(16)));
    std::printf("\n");
    const auto row = [&](const char *label, auto value) {
        std::printf("%-24s", label);
        for (const Quality &q : results)
            std::printf(" %16.3f", value(q));
        std::printf("\n");
    };
    row("files", [](const Quality &q) { return double(q.files); });
    row("snr_db", [](const Quality &q) { return q.snr; });
    row("segmental_snr_db", [](const Quality &q) { return q.segmentalSnr; });
    row("correlation", [](const Quality &q) { return q.correlation; });
    row("log_spectral_dist_db", [](const Quality &q) { return q.logSpectralDistance; });
    row("lsd_speech_0-4k_db", [](const Quality &q) { return q.speechBandDistance; });
    row("log_mel_dist_db", [](const Quality &q) { return q.melDistance; });
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const QString label = QString("band_%1-%2_level_db").arg(bands[b].low).arg(bands[b].high);
        // The text behind qPrintable lives until the end of this statement, long enough for row to
        // print it.
        row(qPrintable(label), [b](const Quality &q) { return q.bandLevel[b]; });
    }
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const QString label = QString("band_%1-%2_snr_db").arg(bands[b].low).arg(bands[b].high);
        row(qPrintable(label), [b](const Quality &q) { return q.bandSnr[b]; });
    }
    return 0;
}
