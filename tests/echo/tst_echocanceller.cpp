#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "echo/EchoCanceller.h"
#include "support/CapturedAudio.h"
#include "support/EchoRig.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QTemporaryDir>
#include <QTest>

#include <mutex>

using namespace nuvra;
using namespace nuvra::test;
using namespace std::chrono_literals;
using Path = EchoRig::Path;

namespace {

constexpr int rate = EchoEngine::sampleRate;

// Both captures of a rig, the microphone going through a canceller; keeps what the microphone heard (at the
// canceller's rate, sample for sample with what came out of it).
class Recording
{
public:
    Recording() : m_canceller(std::make_shared<EchoCanceller>(m_cleaned.receiver())) {}

    QCoro::Task<bool> start()
    {
        // Named, not made inside the awaited expressions: GCC 12 destroys such temporaries twice.
        MicrophoneSource::OnBuffer microphone = microphoneReceiver();
        SystemAudio::OnBuffer system = [canceller = m_canceller](const PcmBuffer &buffer) {
            canceller->appendReference(buffer);
        };
        if (!(co_await m_microphone.start(std::move(microphone))).hasValue())
            co_return false;
        co_return (co_await m_system.start(std::move(system))).hasValue();
    }

    QCoro::Task<> stop()
    {
        co_await m_microphone.stop();
        co_await m_system.stop();
        co_await m_canceller->flush();
    }

    // Where the microphone's timeline is now.
    std::int64_t now() const { return std::int64_t(m_heard.samples().size()); }
    std::vector<float> heard() const { return m_heard.samples(); }
    std::vector<float> cleaned() const { return m_cleaned.samples(); }

private:
    MicrophoneSource::OnBuffer microphoneReceiver()
    {
        return [heard = m_heard.receiver(), canceller = m_canceller,
                converter =
                    std::make_shared<SourceConverter>(EchoCanceller::outputFormat)](const PcmBuffer &buffer) {
            if (const PcmBuffer converted = converter->convert(buffer); !converted.isEmpty())
                heard(converted);
            canceller->appendMicrophone(buffer);
        };
    }

    CapturedAudio m_heard;
    CapturedAudio m_cleaned;
    std::shared_ptr<EchoCanceller> m_canceller;
    PulseMicrophoneSource m_microphone;
    PulseSystemAudio m_system;
};

bool waitFor(QProcess &player)
{
    return player.waitForStarted() && player.waitForFinished(30000) && player.exitCode() == 0;
}

// Lets the timeline run on while the event loop turns.
void pass(std::chrono::milliseconds time)
{
    QTest::qWait(int(time.count()));
}

} // namespace

class TestEchoCanceller : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/nuvra-tst.XXXXXX")};
    QString m_farEnd, m_farEndLong, m_user;

private slots:
    void canceller_withoutTheComputersSound_passesTheMicrophoneUntouched_data()
    {
        QTest::addColumn<int>("referenceBuffers");
        QTest::newRow("system audio off or refused") << 0;
        QTest::newRow("system audio stopped") << 20;
    }

    void canceller_withoutTheComputersSound_passesTheMicrophoneUntouched()
    {
        QFETCH(int, referenceBuffers);
        CapturedAudio out;
        EchoCanceller canceller(out.receiver());
        const AudioFormat micFormat{44100, 2, SampleType::float32, true};
        const auto start = std::chrono::steady_clock::now();
        const auto at = [&](int buffer) {
            return start + buffer * std::chrono::microseconds(2048 * 1000000LL / 44100);
        };
        std::uint32_t seed = 7;
        const auto buffer = [&](const AudioFormat &format) {
            PcmBuffer b(format, 2048);
            for (std::int64_t i = 0; i < 2048 * format.channels; ++i) {
                seed = seed * 1664525u + 1013904223u;
                b.floatPlane(0)[i] = float(seed >> 8) / float(1 << 24) * 0.2f - 0.1f;
            }
            return b;
        };
        // The converter the canceller's own must match, sample for sample.
        SourceConverter expected(EchoCanceller::outputFormat);
        std::size_t total = 0;
        // The computer's sound playing, until it stops (longer than maxHold before the buffers below).
        for (int i = 0; i < referenceBuffers; ++i) {
            const PcmBuffer quiet(micFormat, 2048);
            total += std::size_t(expected.convert(quiet).frames());
            canceller.appendReference(buffer({48000, 1, SampleType::float32, true}), at(i));
            canceller.appendMicrophone(quiet, at(i));
        }
        std::vector<float> untouched;
        const int first = referenceBuffers + (referenceBuffers ? 10 : 0);
        for (int i = first; i < first + 20; ++i) {
            const PcmBuffer mic = buffer(micFormat);
            const PcmBuffer converted = expected.convert(mic);
            untouched.insert(untouched.end(), converted.floatPlane(0),
                             converted.floatPlane(0) + converted.frames());
            canceller.appendMicrophone(mic, at(i));
        }
        total += untouched.size();
        // Not held back: every whole 10 ms frame goes out without waiting for the end.
        QTRY_VERIFY(out.samples().size() + 160 > total);
        QVERIFY(await(canceller.flush()));
        const auto samples = out.samples();
        QCOMPARE(samples.size(), total);
        QVERIFY(
            std::equal(untouched.begin(), untouched.end(), samples.end() - std::ptrdiff_t(untouched.size())));
    }

    // Time the microphone lost passes through as one gap, in its place between the audio around it, however
    // long; the reference's gap only ends its stretch.
    void canceller_passesLostTimeOnAsAGapInItsPlace()
    {
        std::mutex mutex;
        std::vector<float> samples;
        std::vector<std::pair<std::size_t, std::int64_t>> gaps; // where, how long
        EchoCanceller canceller([&](const PcmBuffer &buffer) {
            std::lock_guard lock(mutex);
            if (buffer.isGap()) {
                gaps.emplace_back(samples.size(), buffer.frames());
                return;
            }
            samples.insert(samples.end(), buffer.floatPlane(0), buffer.floatPlane(0) + buffer.frames());
        });
        const AudioFormat micFormat{44100, 1, SampleType::float32, true};
        const AudioFormat systemFormat{48000, 1, SampleType::float32, true};
        std::uint32_t seed = 11;
        const auto noise = [&](const AudioFormat &format) {
            PcmBuffer b(format, 2048);
            for (std::int64_t i = 0; i < 2048; ++i) {
                seed = seed * 1664525u + 1013904223u;
                b.floatPlane(0)[i] = float(seed >> 8) / float(1 << 24) * 0.2f - 0.1f;
            }
            return b;
        };
        const auto start = std::chrono::steady_clock::now();
        const auto at = [&](int buffer) {
            return start + buffer * std::chrono::microseconds(2048 * 1000000LL / 44100);
        };
        SourceConverter expected(EchoCanceller::outputFormat);
        std::int64_t before = 0;
        for (int i = 0; i < 20; ++i) {
            const PcmBuffer mic = noise(micFormat);
            before += expected.convert(mic).frames();
            canceller.appendMicrophone(mic, at(i));
            canceller.appendReference(noise(systemFormat), at(i));
        }
        const std::int64_t lost = std::int64_t(3600) * micFormat.sampleRate;
        const PcmBuffer gapOut = expected.convert(PcmBuffer::gap(micFormat, lost));
        const auto hourLater = at(20) + std::chrono::hours(1);
        canceller.appendMicrophone(PcmBuffer::gap(micFormat, lost), hourLater);
        canceller.appendReference(PcmBuffer::gap(systemFormat, std::int64_t(3600) * systemFormat.sampleRate),
                                  hourLater);
        std::vector<float> after;
        for (int i = 0; i < 20; ++i) {
            const PcmBuffer mic = noise(micFormat);
            const PcmBuffer converted = expected.convert(mic);
            after.insert(after.end(), converted.floatPlane(0), converted.floatPlane(0) + converted.frames());
            canceller.appendMicrophone(mic, hourLater + (at(i) - start));
        }
        QVERIFY(await(canceller.flush()));
        std::lock_guard lock(mutex);
        QCOMPARE(gaps.size(), std::size_t(1));
        // What came before went out whole before the gap, so the gap ends where the converter says.
        QCOMPARE(std::int64_t(gaps[0].first) + gaps[0].second, before + gapOut.frames());
        QCOMPARE(samples.size(), gaps[0].first + after.size());
        // The computer's sound stopped before the gap: what follows comes out untouched, in its place.
        QVERIFY(std::equal(after.begin(), after.end(), samples.end() - std::ptrdiff_t(after.size())));
    }

    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_farEnd = makeSpeech(
            m_dir.path(), QStringLiteral("far"),
            QStringLiteral("Boa tarde a todos, vamos começar a reunião de hoje com as novidades do "
                           "projeto."));
        m_farEndLong =
            makeSpeech(m_dir.path(), QStringLiteral("farlong"),
                       QStringLiteral("Na semana passada terminamos a primeira versão do aplicativo e "
                                      "agora precisamos decidir quem vai cuidar dos testes com os "
                                      "clientes, e também do orçamento para o próximo trimestre."));
        m_user = makeSpeech(m_dir.path(), QStringLiteral("user"),
                            QStringLiteral("Concordo, eu posso cuidar disso amanhã cedo."));
        QVERIFY(!m_farEnd.isEmpty() && !m_farEndLong.isEmpty() && !m_user.isEmpty());
    }

    void canceller_removesTheComputersSoundAndKeepsTheVoice_data()
    {
        QTest::addColumn<Path>("path");
        QTest::addColumn<int>("latencyMs");
        QTest::newRow("speakers, 50 ms") << Path::loopback << 50;
        QTest::newRow("speakers, 150 ms") << Path::loopback << 150;
        QTest::newRow("speakers in a reverberant room") << Path::reverberant << 0;
        QTest::newRow("headphones") << Path::none << 0;
    }

    void canceller_removesTheComputersSoundAndKeepsTheVoice()
    {
        QFETCH(Path, path);
        QFETCH(int, latencyMs);
        EchoRig rig;
        QVERIFY(rig.start(path, latencyMs));
        ScopedPulseServer pointed(rig.server().address());
        Recording recording;
        QVERIFY(await(recording.start()).value_or(false));
        pass(300ms);

        // The far end alone: converging in its first 2 s, then measured.
        const Window farEnd{recording.now() + 2 * rate, 0};
        auto far = rig.playOut(m_farEnd);
        QVERIFY(waitFor(*far));
        const Window farAlone{farEnd.from, recording.now()};
        pass(300ms);

        // The user alone.
        const std::int64_t userStart = recording.now();
        auto user = rig.playIn(m_user);
        QVERIFY(waitFor(*user));
        pass(300ms);
        const Window userAlone{userStart, recording.now()};

        // Both at once.
        const std::int64_t bothStart = recording.now();
        far = rig.playOut(m_farEnd);
        pass(500ms);
        user = rig.playIn(m_user);
        QVERIFY(waitFor(*user));
        const Window doubleTalk{bothStart + rate / 2, recording.now()};
        QVERIFY(waitFor(*far));
        QVERIFY(await(recording.stop()));

        const auto heard = recording.heard();
        const auto cleaned = recording.cleaned();
        QVERIFY(cleaned.size() + 2000 > heard.size());
        const double clean = power(heard, userAlone);
        QVERIFY(clean > 1e-4);
        if (path != Path::none) {
            const double removed = decibels(power(heard, farAlone) / power(cleaned, farAlone));
            qInfo("echo removed: %.1f dB (the microphone heard it at %.1f dB below the voice)", removed,
                  decibels(clean / power(heard, farAlone)));
            QVERIFY2(removed >= 25, qPrintable(QString::number(removed)));
        }
        const double userLevel = decibels(power(cleaned, userAlone) / clean);
        const double userShape = envelopeCorrelation(heard, cleaned, userAlone);
        const double talkLevel = decibels(power(cleaned, doubleTalk) / clean);
        qInfo("user alone: %+.2f dB, envelope correlation %.3f; both talking: %+.2f dB", userLevel, userShape,
              talkLevel);
        QVERIFY2(std::abs(userLevel) <= 1, qPrintable(QString::number(userLevel)));
        QVERIFY2(userShape >= 0.95, qPrintable(QString::number(userShape)));
        if (path == Path::none) {
            // Nothing to cancel: the voice comes through as the microphone heard it, the far end playing or
            // not.
            const double shape = envelopeCorrelation(heard, cleaned, doubleTalk);
            QVERIFY2(std::abs(talkLevel) <= 1, qPrintable(QString::number(talkLevel)));
            QVERIFY2(shape >= 0.95, qPrintable(QString::number(shape)));
        } else {
            QVERIFY2(std::abs(talkLevel) <= 6, qPrintable(QString::number(talkLevel)));
        }
    }

    void canceller_convergesAgainWhenTheOutputChanges()
    {
        EchoRig rig;
        QVERIFY(rig.start(Path::loopback, 50));
        ScopedPulseServer pointed(rig.server().address());
        Recording recording;
        QVERIFY(await(recording.start()).value_or(false));
        pass(300ms);
        auto far = rig.playOut(m_farEndLong, QStringLiteral("speakers"));
        QVERIFY(far->waitForStarted());
        pass(3s);

        // A headset with a longer way into the microphone becomes the default; the call's sound moves there.
        QVERIFY(rig.switchOutput(QStringLiteral("headset"), 150));
        const std::int64_t switched = recording.now();
        far->kill();
        far->waitForFinished();
        far = rig.playOut(m_farEndLong, QStringLiteral("headset"));
        QVERIFY(far->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(recording.now() > switched + 5 * rate, 10000);
        far->kill();
        far->waitForFinished();
        QVERIFY(await(recording.stop()));

        const Window settled{switched + 3 * rate, switched + 5 * rate};
        const auto heard = recording.heard();
        QVERIFY(power(heard, settled) > 1e-5);
        const double removed = decibels(power(heard, settled) / power(recording.cleaned(), settled));
        qInfo("echo removed 3 to 5 s after the change: %.1f dB", removed);
        QVERIFY2(removed >= 25, qPrintable(QString::number(removed)));
    }
};

QTEST_GUILESS_MAIN(TestEchoCanceller)
#include "tst_echocanceller.moc"
