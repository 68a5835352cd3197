#include "audio/AudioConverter.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace nuvra;

// Lets AudioFormat be a column type in the data tables. The macro has to stand outside any
// namespace, which is why the anonymous one below is closed and opened again around its second
// use.
Q_DECLARE_METATYPE(nuvra::AudioFormat)

namespace {

struct Tone
{
    double frequency = 0; // 0: a constant level
    double amplitude = 0;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Tone>)

namespace {

// Frames [start, start + frames) of one tone per channel, in any format.
PcmBuffer toneBuffer(const AudioFormat &format, const std::vector<Tone> &tones, std::int64_t start,
                     std::int64_t frames)
{
    // The time of each frame counts from the start of the stream, not of the buffer, so
    // consecutive calls join without a jump in phase. With fewer tones than channels the list is
    // used cyclically: a single tone goes to all channels.
    PcmBuffer buffer(format, frames);
    for (std::int64_t i = 0; i < buffer.frames(); ++i) {
        for (int c = 0; c < format.channels; ++c) {
            const Tone &tone = tones[static_cast<std::size_t>(c) % tones.size()];
            const double t = static_cast<double>(start + i) / format.sampleRate;
            const double value = tone.frequency == 0
                                     ? tone.amplitude
                                     : tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t);
            const int plane = format.interleaved ? 0 : c;
            // Interleaved frames sit side by side in plane 0: frame 3 of channel 1 in stereo is at
            // 3 * 2 + 1 = 7. In planar layout it is at index 3 of plane 1.
            const std::int64_t index = format.interleaved ? i * format.channels + c : i;
            if (format.sampleType == SampleType::float32)
                buffer.floatPlane(plane)[index] = static_cast<float>(value);
            else
                buffer.int16Plane(plane)[index] = static_cast<std::int16_t>(std::lround(value * 32767));
        }
    }
    return buffer;
}

std::vector<float> samplesOf(const PcmBuffer &buffer)
{
    // Reads plane 0 as floats, one per frame, so this fits only mono float output.
    const float *data = buffer.floatPlane(0);
    return std::vector<float>(data, data + buffer.frames());
}

void append(std::vector<float> &to, const PcmBuffer &buffer)
{
    const std::vector<float> more = samplesOf(buffer);
    to.insert(to.end(), more.begin(), more.end());
}

// Amplitude of one frequency in a stretch of samples (a single-bin DFT).
double amplitudeAt(const std::vector<float> &samples, std::size_t from, std::size_t count, double frequency,
                   int rate)
{
    // Correlates the samples with a cosine and a sine, so the phase at which the stretch begins
    // does not matter. The tests take 8000 samples at 16000 Hz, half a second, which holds whole
    // periods of any even frequency: 220 of 440 Hz and 500 of 1000 Hz. Over whole periods the
    // other tone cancels out. The caller must make sure that from + count samples exist.
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        re += samples[from + i] * std::cos(phase);
        im += samples[from + i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(count);
}

// Converts a stream cut into buffers of the given length and returns everything that came out.
std::vector<float> convertInPieces(AudioConverter &converter, const std::vector<Tone> &tones,
                                   std::int64_t total, std::int64_t piece)
{
    // The last piece may be shorter: 96000 frames in pieces of 997 end with one of 288. A piece as
    // long as the total converts everything in a single call. What the converter still holds at
    // the end is not part of the result.
    std::vector<float> out;
    for (std::int64_t start = 0; start < total; start += piece) {
        const std::int64_t frames = std::min(piece, total - start);
        append(out, converter.convert(toneBuffer(converter.inputFormat(), tones, start, frames)));
    }
    return out;
}

constexpr AudioFormat stereoFloat48k{48000, 2, SampleType::float32, true};
constexpr AudioFormat speechInt16{16000, 1, SampleType::int16, false};

} // namespace

class TestAudioConverter : public QObject
{
    Q_OBJECT

private slots:
    void convertedCapacity_isResampledLengthPlus64_data()
    {
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("inputRate");
        QTest::addColumn<int>("targetRate");
        QTest::addColumn<qint64>("capacity");
        // 4800 * 16000 / 48000 = 1600, plus 64 gives 1664. The next row fixes the rounding: 2048 *
        // 16000 / 44100 is about 743.04, which counts as 743 and gives 807. In the last row two
        // thirds of a frame count as none, leaving just the 64.
        QTest::newRow("100 ms at 48 kHz") << qint64(4800) << 48000 << 16000 << qint64(1664);
        QTest::newRow("2048 frames at 44.1 kHz") << qint64(2048) << 44100 << 16000 << qint64(807);
        QTest::newRow("same rate") << qint64(1600) << 16000 << 16000 << qint64(1664);
        QTest::newRow("upsampling") << qint64(1000) << 8000 << 16000 << qint64(2064);
        QTest::newRow("fewer frames than one output") << qint64(2) << 48000 << 16000 << qint64(64);
    }

    void convertedCapacity_isResampledLengthPlus64()
    {
        QFETCH(qint64, frames);
        QFETCH(int, inputRate);
        QFETCH(int, targetRate);
        QFETCH(qint64, capacity);
        QCOMPARE(convertedCapacity(frames, inputRate, targetRate), capacity);
    }

    void create_answersWhetherTheFormatsCanBeConverted_data()
    {
        QTest::addColumn<AudioFormat>("input");
        QTest::addColumn<AudioFormat>("target");
        QTest::addColumn<bool>("possible");
        QTest::newRow("stereo 48 kHz to the chunk format") << stereoFloat48k << chunkAudioFormat << true;
        QTest::newRow("int16 planar 44.1 kHz to int16 mono")
            << AudioFormat{44100, 2, SampleType::int16, false} << speechInt16 << true;
        QTest::newRow("eight channels")
            << AudioFormat{48000, 8, SampleType::float32, false} << chunkAudioFormat << true;
        QTest::newRow("no sample rate")
            << AudioFormat{0, 2, SampleType::float32, true} << chunkAudioFormat << false;
        QTest::newRow("no channels") << AudioFormat{48000, 0, SampleType::float32, true} << chunkAudioFormat
                                     << false;
        QTest::newRow("negative rate")
            << AudioFormat{-44100, 1, SampleType::float32, true} << chunkAudioFormat << false;
        // The input of this row and the next is usable, so only the target can be the reason for
        // the refusal.
        QTest::newRow("stereo target")
            << stereoFloat48k << AudioFormat{16000, 2, SampleType::float32, false} << false;
        QTest::newRow("target without rate")
            << stereoFloat48k << AudioFormat{0, 1, SampleType::float32, false} << false;
        QTest::newRow("more channels than the resampler takes")
            << AudioFormat{48000, 65, SampleType::float32, false} << chunkAudioFormat << false;
    }

    void create_answersWhetherTheFormatsCanBeConverted()
    {
        QFETCH(AudioFormat, input);
        QFETCH(AudioFormat, target);
        QFETCH(bool, possible);
        const auto converter = AudioConverter::create(input, target);
        QCOMPARE(converter != nullptr, possible);
        // A refused pair of formats yields a null pointer, which has no formats to compare.
        if (converter) {
            QCOMPARE(converter->inputFormat(), input);
            QCOMPARE(converter->targetFormat(), target);
        }
    }

    void convert_keepsExactCountsOverManyBuffers_data()
    {
        QTest::addColumn<AudioFormat>("input");
        QTest::addColumn<qint64>("bufferFrames");
        QTest::addColumn<int>("buffers");
        // The long runs make tiny errors add up. A converter that rounded each buffer on its own
        // would turn 2048 frames at 44.1 kHz into 743 instead of 743.04 and be some 38 frames
        // short after 1000 buffers; 1000 frames at 22.05 kHz would lose about 0.62 each time, over
        // 600 in all.
        QTest::newRow("48 kHz stereo, 100 ms") << stereoFloat48k << qint64(4800) << 600;
        QTest::newRow("44.1 kHz mono, 100 ms")
            << AudioFormat{44100, 1, SampleType::float32, true} << qint64(4410) << 600;
        QTest::newRow("44.1 kHz stereo, 2048 frames")
            << AudioFormat{44100, 2, SampleType::float32, false} << qint64(2048) << 1000;
        QTest::newRow("22.05 kHz int16, 1000 frames")
            << AudioFormat{22050, 1, SampleType::int16, true} << qint64(1000) << 1000;
        QTest::newRow("16 kHz, 1600 frames")
            << AudioFormat{16000, 1, SampleType::float32, true} << qint64(1600) << 300;
        QTest::newRow("8 kHz, 333 frames")
            << AudioFormat{8000, 1, SampleType::float32, true} << qint64(333) << 1000;
    }

    void convert_keepsExactCountsOverManyBuffers()
    {
        QFETCH(AudioFormat, input);
        QFETCH(qint64, bufferFrames);
        QFETCH(int, buffers);
        const auto converter = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(converter);
        const std::vector<Tone> tones{{440, 0.3}, {1250, 0.2}};

        // What a perfect resampler would have produced by now, minus what came out: the frames held back.
        std::vector<std::int64_t> heldBack;
        std::int64_t inTotal = 0;
        std::int64_t outTotal = 0;
        for (int b = 0; b < buffers; ++b) {
            const PcmBuffer out = converter->convert(toneBuffer(input, tones, inTotal, bufferFrames));
            // The capacity must cover every single call, including those in which a block held
            // back earlier comes out together with the new frames.
            QVERIFY(out.frames() <= convertedCapacity(bufferFrames, input.sampleRate, 16000));
            if (!out.isEmpty())
                QCOMPARE(out.format(), chunkAudioFormat);
            inTotal += bufferFrames;
            outTotal += out.frames();
            // Multiplying the running total before dividing keeps the rounding below one frame for
            // the whole stream, rather than one per buffer.
            heldBack.push_back(inTotal * 16000 / input.sampleRate - outTotal);
        }
        // The resampler hands out its output in blocks, so the frames held back swing from buffer to buffer,
        // but within the same bounds all along: no drift either way.
        const auto half = heldBack.begin() + buffers / 2;
        // The first ten buffers are left out, since the converter is still filling up then.
        const auto early = std::minmax_element(heldBack.begin() + 10, half);
        const auto late = std::minmax_element(half, heldBack.end());
        const QString range = QString("held back %1..%2, then %3..%4")
                                  .arg(*early.first)
                                  .arg(*early.second)
                                  .arg(*late.first)
                                  .arg(*late.second);
        // One frame of slack allows for the integer division above, which cuts off a fraction that
        // differs from buffer to buffer.
        QVERIFY2(*late.first >= *early.first - 1 && *late.second <= *early.second + 1, qPrintable(range));
        // A negative count would mean more output than the input can account for. The upper bound
        // of 2048 frames is 128 ms at 16 kHz.
        QVERIFY2(*early.first >= 0 && *early.second < 2048, qPrintable(range));
    }

    void convert_inPiecesEqualsConvertingAtOnce_data()
    {
        QTest::addColumn<AudioFormat>("input");
        QTest::addColumn<qint64>("piece");
        QTest::newRow("48 kHz stereo in 100 ms buffers") << stereoFloat48k << qint64(4800);
        QTest::newRow("48 kHz planar in odd buffers")
            << AudioFormat{48000, 2, SampleType::float32, false} << qint64(997);
        QTest::newRow("44.1 kHz mono in 2048 frames")
            << AudioFormat{44100, 1, SampleType::float32, true} << qint64(2048);
        QTest::newRow("22.05 kHz int16 in 2205 frames")
            << AudioFormat{22050, 1, SampleType::int16, true} << qint64(2205);
    }

    void convert_inPiecesEqualsConvertingAtOnce()
    {
        QFETCH(AudioFormat, input);
        QFETCH(qint64, piece);
        const std::vector<Tone> tones{{523.25, 0.6}, {2500, 0.25}};
        // Two seconds of input, ideally 32000 frames out; the check below for more than 31000
        // keeps the comparison from passing on a short or empty result.
        const std::int64_t total = 2 * input.sampleRate;

        // Two converters, because each carries its filter state from one call to the next and a
        // shared one would start the second run with leftovers of the first.
        const auto whole = AudioConverter::create(input, chunkAudioFormat);
        const auto pieces = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(whole && pieces);
        const std::vector<float> once = convertInPieces(*whole, tones, total, total);
        const std::vector<float> cut = convertInPieces(*pieces, tones, total, piece);

        // Each holds back its own tail; what both produced must match sample for sample.
        QVERIFY2(std::abs(static_cast<std::int64_t>(once.size()) - static_cast<std::int64_t>(cut.size())) <
                     1024,
                 qPrintable(QString("%1 vs %2").arg(once.size()).arg(cut.size())));
        QVERIFY(std::min(once.size(), cut.size()) > 31000);
        double worst = 0;
        for (std::size_t i = 0; i < std::min(once.size(), cut.size()); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(once[i] - cut[i])));
        // The limit is about a third of one 16-bit step (1 / 32768 is about 3.1e-5). State lost at
        // the edge of a buffer would show up as a far larger jump.
        QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    }

    void convert_aGapComesOutAsAGapWithWhatFollowsInItsPlace_data()
    {
        QTest::addColumn<AudioFormat>("input");
        QTest::addColumn<qint64>("gapFrames");
        QTest::newRow("48 kHz stereo, 1.3 s") << stereoFloat48k << qint64(62401);
        QTest::newRow("44.1 kHz mono, 0.7 s")
            << AudioFormat{44100, 1, SampleType::float32, true} << qint64(30871);
        QTest::newRow("22.05 kHz int16, an hour")
            << AudioFormat{22050, 1, SampleType::int16, true} << qint64(22050) * 3600;
    }

    // Time a capture lost is a gap of its length in, and out: what follows stands where it would after that
    // much silence, within a frame, whatever the rate and however long the gap.
    void convert_aGapComesOutAsAGapWithWhatFollowsInItsPlace()
    {
        QFETCH(AudioFormat, input);
        QFETCH(qint64, gapFrames);
        const auto converter = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(converter);
        const std::vector<Tone> tones{{440, 0.5}};
        const std::int64_t second = input.sampleRate;
        std::int64_t outBefore = 0;
        for (std::int64_t start = 0; start < second; start += 1000)
            outBefore +=
                converter
                    ->convert(toneBuffer(input, tones, start, std::min<std::int64_t>(1000, second - start)))
                    .frames();
        const PcmBuffer gap = converter->convert(PcmBuffer::gap(input, gapFrames));
        QVERIFY(gap.isGap());
        QCOMPARE(gap.format(), chunkAudioFormat);
        QCOMPARE(gap.planeBytes(), std::size_t(0));
        // The gap ends where the input's own end stands at the output's rate.
        QCOMPARE(outBefore + gap.frames(), (second + gapFrames) * 16000 / input.sampleRate);

        // A tone that starts right after it starts at its own moment on the output's timeline.
        std::vector<float> after;
        for (std::int64_t start = 0; start < second; start += 1000)
            append(after, converter->convert(toneBuffer(input, {{0, 0.5}}, start, 1000)));
        const auto first =
            std::find_if(after.begin(), after.end(), [](float v) { return std::abs(v) > 0.25f; });
        QVERIFY(first != after.end());
        const std::int64_t onset = outBefore + gap.frames() + (first - after.begin());
        const std::int64_t expected = (second + gapFrames) * 16000 / input.sampleRate;
        QVERIFY2(std::abs(onset - expected) <= 1, qPrintable(QString("%1 vs %2").arg(onset).arg(expected)));
    }

    // A libswresample built without soxr (NUVRA_RESAMPLER names an engine this one lacks): the converter falls
    // back to swr's own, says so once in the log, and the audio still comes out at its level.
    void create_withoutTheChosenResamplerFallsBackToSwrsOwn()
    {
        // Both the variable and the expected message have to be in place before create() runs.
        // ignoreMessage() also makes the test fail if the warning never comes.
        qputenv("NUVRA_RESAMPLER", "missing-engine");
        QTest::ignoreMessage(QtWarningMsg,
                             "this libswresample has no soxr resampler: converting with its own (swr), "
                             "which lets a little aliasing near 8 kHz through");
        const auto converter = AudioConverter::create({48000, 2, SampleType::float32, true}, chunkAudioFormat);
        // Cleared before the first check, because a failing QVERIFY returns at once and would
        // leave the variable set for the tests that follow.
        qunsetenv("NUVRA_RESAMPLER");
        QVERIFY(converter);
        const std::vector<float> out = convertInPieces(*converter, {{440, 0.5}}, 48000, 4800);
        QVERIFY(out.size() > 15000);
        QVERIFY2(std::abs(amplitudeAt(out, 4000, 8000, 440, 16000) - 0.5) < 0.01,
                 qPrintable(QString::number(amplitudeAt(out, 4000, 8000, 440, 16000))));
    }

    void convert_downmixAveragesTheChannels_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<std::vector<Tone>>("tones");
        QTest::addColumn<double>("level");
        // A frequency of 0 gives a constant level, so the expected mix is the plain mean of the
        // channels: 0.8 and 0.2 give 0.5, and 0.3, 0.6 and 0.9 give 1.8 / 3 = 0.6. A mix that
        // summed them would give 1.8.
        QTest::newRow("stereo, both at 0.5") << 2 << std::vector<Tone>{{0, 0.5}} << 0.5;
        QTest::newRow("stereo, 0.8 and 0.2") << 2 << std::vector<Tone>{{0, 0.8}, {0, 0.2}} << 0.5;
        QTest::newRow("stereo in opposite phase") << 2 << std::vector<Tone>{{0, 0.7}, {0, -0.7}} << 0.0;
        QTest::newRow("three channels") << 3 << std::vector<Tone>{{0, 0.3}, {0, 0.6}, {0, 0.9}} << 0.6;
        QTest::newRow("four at full scale") << 4 << std::vector<Tone>{{0, 1.0}} << 1.0;
        QTest::newRow("six at full scale") << 6 << std::vector<Tone>{{0, -1.0}} << -1.0;
    }

    void convert_downmixAveragesTheChannels()
    {
        QFETCH(int, channels);
        QFETCH(std::vector<Tone>, tones);
        QFETCH(double, level);
        const AudioFormat input{48000, channels, SampleType::float32, true};
        const auto converter = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(converter);
        const std::vector<float> out = convertInPieces(*converter, tones, 48000, 4800);
        QVERIFY(out.size() > 15000);
        // The resampler's filter rings at the onset of a step; past it the level is steady.
        for (std::size_t i = 1000; i < out.size(); ++i)
            QVERIFY2(std::abs(out[i] - level) < 1e-3, qPrintable(QString("%1 at %2").arg(out[i]).arg(i)));
    }

    void convert_downmixOfFullScaleStaysWithinFullScale_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("stereo") << 2;
        QTest::newRow("four channels") << 4;
        QTest::newRow("six channels") << 6;
        QTest::newRow("eight channels") << 8;
    }

    void convert_downmixOfFullScaleStaysWithinFullScale()
    {
        QFETCH(int, channels);
        const AudioFormat input{48000, channels, SampleType::float32, false};
        const auto converter = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(converter);
        const std::vector<float> out = convertInPieces(*converter, {{1000, 1.0}}, 48000, 4800);
        QVERIFY(out.size() > 15000);
        // The comparison goes by magnitude, so the element found may be a negative one; abs()
        // turns it into the peak. The start of the filter is skipped here as well.
        const auto peak = std::abs(*std::max_element(
            out.begin() + 1000, out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
        // A non-normalised downmix would peak at 0.707 × channels; float rounding of the sine may add 1e-7.
        QVERIFY2(peak <= 1.0f + 1e-6f && peak > 0.99f, qPrintable(QString::number(peak, 'g', 9)));
    }

    void convert_readsEveryLayoutAndSampleType_data()
    {
        QTest::addColumn<AudioFormat>("input");
        QTest::newRow("float interleaved") << stereoFloat48k;
        QTest::newRow("float planar") << AudioFormat{48000, 2, SampleType::float32, false};
        QTest::newRow("int16 interleaved") << AudioFormat{48000, 2, SampleType::int16, true};
        QTest::newRow("int16 planar") << AudioFormat{48000, 2, SampleType::int16, false};
        QTest::newRow("int16 planar at 44.1 kHz") << AudioFormat{44100, 2, SampleType::int16, false};
    }

    void convert_readsEveryLayoutAndSampleType()
    {
        QFETCH(AudioFormat, input);
        const auto converter = AudioConverter::create(input, chunkAudioFormat);
        QVERIFY(converter);
        // A different tone on each channel: mixing up the channels or the samples' layout changes the result.
        const std::vector<float> out =
            convertInPieces(*converter, {{440, 0.4}, {1000, 0.2}}, input.sampleRate, input.sampleRate / 10);
        QVERIFY(out.size() > 15000);
        // Each tone is on one of two channels, so averaging halves it: 0.4 becomes 0.2 and 0.2
        // becomes 0.1. Nothing was played at 2000 Hz; energy there would point to distortion or
        // samples read at the wrong stride.
        QVERIFY(std::abs(amplitudeAt(out, 1600, 8000, 440, 16000) - 0.2) < 0.002);
        QVERIFY(std::abs(amplitudeAt(out, 1600, 8000, 1000, 16000) - 0.1) < 0.002);
        QVERIFY(amplitudeAt(out, 1600, 8000, 2000, 16000) < 0.001);
    }

    void convert_toInt16MonoAtTheRecognizerRate()
    {
        const auto converter = AudioConverter::create(stereoFloat48k, speechInt16);
        QVERIFY(converter);
        std::vector<float> out;
        for (std::int64_t start = 0; start < 48000; start += 4800) {
            const PcmBuffer converted =
                converter->convert(toneBuffer(stereoFloat48k, {{700, 0.5}}, start, 4800));
            // Checked for every buffer, the first included, so each call here must return a buffer
            // that carries the target format.
            QCOMPARE(converted.format(), speechInt16);
            for (std::int64_t i = 0; i < converted.frames(); ++i)
                out.push_back(converted.int16Plane(0)[i] / 32768.0f);
        }
        QVERIFY(out.size() > 15000);
        QVERIFY(std::abs(amplitudeAt(out, 1600, 8000, 700, 16000) - 0.5) < 0.002);
    }

    void convert_dropsBuffersOfAnotherFormat()
    {
        const auto converter = AudioConverter::create(stereoFloat48k, chunkAudioFormat);
        QVERIFY(converter);
        const AudioFormat other{44100, 2, SampleType::float32, true};
        // Same channels and sample type, only the rate differs: that alone must be enough for a
        // drop. The last check shows that neither the foreign buffer nor the empty one keeps the
        // converter from working on.
        QVERIFY(converter->convert(toneBuffer(other, {{440, 0.5}}, 0, 4410)).isEmpty());
        QVERIFY(converter->convert(PcmBuffer(stereoFloat48k, 0)).isEmpty());
        QVERIFY(!converter->convert(toneBuffer(stereoFloat48k, {{440, 0.5}}, 0, 4800)).isEmpty());
    }

    void sourceConverter_keepsItsConverterWhileTheFormatStays()
    {
        SourceConverter source(chunkAudioFormat);
        // The converter is made by the first buffer that can be converted, not by the constructor.
        QVERIFY(!source.current());
        source.convert(toneBuffer(stereoFloat48k, {{440, 0.5}}, 0, 4800));
        const AudioConverter *first = source.current();
        QVERIFY(first);
        std::int64_t produced = 0;
        for (int b = 1; b < 50; ++b) {
            produced += source.convert(toneBuffer(stereoFloat48k, {{440, 0.5}}, b * 4800, 4800)).frames();
            QCOMPARE(source.current(), first);
        }
        // A new converter per buffer would hold back its filter's delay every time.
        QVERIFY2(produced > 49 * 1600 - 1024, qPrintable(QString::number(produced)));
    }

    void sourceConverter_formatChangeStartsANewConverter()
    {
        SourceConverter source(chunkAudioFormat);
        std::vector<float> before;
        for (std::int64_t start = 0; start < 48000; start += 4800)
            append(before, source.convert(toneBuffer(stereoFloat48k, {{1000, 0.5}}, start, 4800)));
        // Rate, channel count and sample type all change at once, and the tone moves from 1000 to
        // 440 Hz, so what belongs to the old stream can be told apart in the output.
        const AudioFormat changed{22050, 1, SampleType::int16, true};
        std::vector<float> after;
        std::vector<std::int64_t> counts;
        for (std::int64_t start = 0; start < 22050; start += 2205) {
            const PcmBuffer out = source.convert(toneBuffer(changed, {{440, 0.5}}, start, 2205));
            QVERIFY(source.current());
            QCOMPARE(source.current()->inputFormat(), changed);
            counts.push_back(out.frames());
            append(after, out);
        }
        // The new converter starts with an empty filter, so its first buffer yields less than 100 ms.
        QVERIFY2(counts.front() < 1600 - 50, qPrintable(QString::number(counts.front())));
        QVERIFY(after.size() > 15000);
        QVERIFY(std::abs(amplitudeAt(after, 1600, 8000, 440, 16000) - 0.5) < 0.002);
        // A trace of 1000 Hz here would mean that sound from before the change leaked into the new
        // stream.
        QVERIFY(amplitudeAt(after, 1600, 8000, 1000, 16000) < 0.001);
        QVERIFY(std::abs(amplitudeAt(before, 1600, 8000, 1000, 16000) - 0.5) < 0.002);
    }

    void sourceConverter_dropsWhatCannotBeConverted_data()
    {
        QTest::addColumn<AudioFormat>("target");
        QTest::addColumn<AudioFormat>("input");
        QTest::addColumn<qint64>("frames");
        QTest::newRow("no sample rate")
            << chunkAudioFormat << AudioFormat{0, 2, SampleType::float32, true} << qint64(4800);
        QTest::newRow("no channels") << chunkAudioFormat << AudioFormat{48000, 0, SampleType::float32, true}
                                     << qint64(4800);
        QTest::newRow("no frames") << chunkAudioFormat << stereoFloat48k << qint64(0);
        QTest::newRow("target that is not mono")
            << AudioFormat{16000, 2, SampleType::float32, false} << stereoFloat48k << qint64(4800);
    }

    void sourceConverter_dropsWhatCannotBeConverted()
    {
        QFETCH(AudioFormat, target);
        QFETCH(AudioFormat, input);
        QFETCH(qint64, frames);
        SourceConverter source(target);
        QVERIFY(source.convert(toneBuffer(input, {{440, 0.5}}, 0, frames)).isEmpty());
        // Nothing can be converted to a target that is not mono, so the comparison that follows
        // makes sense only for the rows with the chunk format.
        if (target != chunkAudioFormat)
            return;
        // What comes next is converted as if the dropped buffer had never come.
        SourceConverter fresh(target);
        // The two are compared call by call, so a converter left over from the dropped buffer
        // would already differ in the first result, through its filter state or its frame count.
        for (int b = 0; b < 10; ++b) {
            const PcmBuffer buffer = toneBuffer(stereoFloat48k, {{440, 0.5}}, b * 4800, 4800);
            QCOMPARE(samplesOf(source.convert(buffer)), samplesOf(fresh.convert(buffer)));
        }
    }

    void sourceConverter_resetForgetsTheConverter()
    {
        SourceConverter source(chunkAudioFormat);
        source.convert(toneBuffer(stereoFloat48k, {{440, 0.5}}, 0, 4800));
        QVERIFY(source.current());
        source.reset();
        QVERIFY(!source.current());
        // After a reset the next buffer has to build a converter again, without any further call.
        QVERIFY(!source.convert(toneBuffer(stereoFloat48k, {{440, 0.5}}, 0, 4800)).isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestAudioConverter)
#include "tst_audioconverter.moc"
