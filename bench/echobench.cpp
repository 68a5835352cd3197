// Echo cancellation on the rig of the tests: a private sound server whose output reaches the virtual
// microphone through a real delayed, attenuated path. Records both captures once (far end alone, the user
// alone, both at once), with each buffer's arrival time, then replays that recording through the canceller
// with each candidate engine and reports the echo removed, the user's voice kept and the processing's CPU.
//
// usage: echobench [--path loopback|reverberant] [--latency MS]
//        echobench --switch (the default output changes mid-recording)
// Needs pulseaudio, pulseaudio-utils, espeak-ng and sox (scripts/install-deps test).

#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "echo/EchoCanceller.h"
#include "support/EchoRig.h"
#include "support/SoundFiles.h"
#include "support/TestAsync.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>

using namespace nuvra;
using namespace nuvra::test;

namespace {

constexpr int rate = EchoEngine::sampleRate;

// speexdsp's MDF canceller with its preprocessor taking the residual echo away (noise reduction off: only
// echo).
class SpeexEchoEngine final : public EchoEngine
{
public:
    explicit SpeexEchoEngine(int tailMs)
    {
        m_echo = speex_echo_state_init(frameSamples, tailMs * rate / 1000);
        int r = rate;
        speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        m_pre = speex_preprocess_state_init(frameSamples, rate);
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
        int off = 0;
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
    }
    ~SpeexEchoEngine() override
    {
        speex_preprocess_state_destroy(m_pre);
        speex_echo_state_destroy(m_echo);
    }

    void reset() override
    {
        speex_echo_state_reset(m_echo);
        m_far.clear();
    }

    void farEnd(const float *frame) override
    {
        std::array<spx_int16_t, frameSamples> samples;
        for (int i = 0; i < frameSamples; ++i)
            samples[std::size_t(i)] = spx_int16_t(std::clamp(frame[i] * 32767.0f, -32768.0f, 32767.0f));
        m_far.push_back(samples);
    }

    void nearEnd(float *frame, int delayMs) override
    {
        // The far frame of this frame's moment: delayMs behind the newest; its echo lies within the tail.
        const std::size_t backlog = std::size_t(delayMs / 10) + 1;
        while (m_far.size() > backlog)
            m_far.pop_front();
        std::array<spx_int16_t, frameSamples> far{};
        if (m_far.size() == backlog) {
            far = m_far.front();
            m_far.pop_front();
        }
        spx_int16_t near[frameSamples], out[frameSamples];
        for (int i = 0; i < frameSamples; ++i)
            near[i] = spx_int16_t(std::clamp(frame[i] * 32767.0f, -32768.0f, 32767.0f));
        speex_echo_cancellation(m_echo, near, far.data(), out);
        speex_preprocess_run(m_pre, out);
        for (int i = 0; i < frameSamples; ++i)
            frame[i] = float(out[i]) / 32768.0f;
    }

private:
    SpeexEchoState *m_echo = nullptr;
    SpeexPreprocessState *m_pre = nullptr;
    std::deque<std::array<spx_int16_t, frameSamples>> m_far;
};

// WebRTC's mobile canceller (AECM): fixed point, one echo-path estimate per frequency instead of an adaptive
// filter of several partitions, made for phones; it gives up reverberant tails and double talk. Its own class
// here rather than a mode of the program's engine, which it is not a candidate to replace (barely cheaper on
// this machine, 10 dB at a 150 ms path).
class WebRtcMobileEchoEngine final : public EchoEngine
{
public:
    explicit WebRtcMobileEchoEngine(webrtc::EchoControlMobile::RoutingMode mode)
    {
        m_apm.reset(webrtc::AudioProcessing::Create());
        m_apm->high_pass_filter()->Enable(false);
        m_apm->noise_suppression()->Enable(false);
        m_apm->gain_control()->Enable(false);
        m_apm->echo_cancellation()->Enable(false);
        m_apm->echo_control_mobile()->set_routing_mode(mode);
        m_apm->echo_control_mobile()->enable_comfort_noise(false);
        m_apm->echo_control_mobile()->Enable(true);
    }

    void farEnd(const float *frame) override
    {
        const float *in[] = {frame};
        float out[frameSamples];
        float *outs[] = {out};
        m_apm->ProcessReverseStream(in, m_config, m_config, outs);
    }

    void nearEnd(float *frame, int delayMs) override
    {
        m_apm->set_stream_delay_ms(delayMs);
        const float *in[] = {frame};
        float *out[] = {frame};
        m_apm->ProcessStream(in, m_config, m_config, out);
    }

    void reset() override { m_apm->Initialize(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    const webrtc::StreamConfig m_config{rate, 1};
};

class PassThrough final : public EchoEngine
{
public:
    void farEnd(const float *) override {}
    void nearEnd(float *, int) override {}
    void reset() override {}
};

struct Arrival
{
    bool microphone = false;
    EchoCanceller::TimePoint at;
    PcmBuffer buffer;
};

// Both captures as they arrived, and the marks of the script in the microphone's timeline (16 kHz samples).
struct Take
{
    std::mutex mutex;
    std::vector<Arrival> arrivals; // guarded by mutex
    std::int64_t micFrames = 0;    // guarded by mutex: at the microphone's own rate
    int micRate = 48000;           // guarded by mutex

    std::int64_t now()
    {
        std::lock_guard lock(mutex);
        return micFrames * rate / micRate;
    }
    std::vector<Arrival> taken()
    {
        std::lock_guard lock(mutex);
        return arrivals;
    }
};

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool played(QProcess &player)
{
    return player.waitForStarted() && player.waitForFinished(60000) && player.exitCode() == 0;
}

// Starts both captures into the take.
bool startTake(Take &take, PulseMicrophoneSource &microphone, PulseSystemAudio &system)
{
    const auto micStarted = await(microphone.start([&take](const PcmBuffer &buffer) {
        std::lock_guard lock(take.mutex);
        take.micFrames += buffer.frames();
        take.micRate = buffer.format().sampleRate;
        take.arrivals.push_back({true, std::chrono::steady_clock::now(), buffer});
    }));
    const auto systemStarted = await(system.start([&take](const PcmBuffer &buffer) {
        std::lock_guard lock(take.mutex);
        take.arrivals.push_back({false, std::chrono::steady_clock::now(), buffer});
    }));
    if (micStarted && micStarted->hasValue() && systemStarted && systemStarted->hasValue())
        return true;
    qCritical("the captures did not start");
    return false;
}

// What the microphone heard, at the canceller's rate.
std::vector<float> heardIn(const std::vector<Arrival> &arrivals)
{
    std::vector<float> heard;
    SourceConverter converter(EchoCanceller::outputFormat);
    for (const Arrival &a : arrivals) {
        if (!a.microphone)
            continue;
        const PcmBuffer converted = converter.convert(a.buffer);
        heard.insert(heard.end(), converted.floatPlane(0), converted.floatPlane(0) + converted.frames());
    }
    return heard;
}

// The take replayed through a canceller with the engine: the microphone that comes out.
std::vector<float> cleanedBy(const std::vector<Arrival> &arrivals, std::unique_ptr<EchoEngine> engine)
{
    std::vector<float> cleaned;
    std::mutex cleanedMutex;
    {
        EchoCanceller canceller(
            [&](const PcmBuffer &buffer) {
                std::lock_guard lock(cleanedMutex);
                cleaned.insert(cleaned.end(), buffer.floatPlane(0), buffer.floatPlane(0) + buffer.frames());
            },
            std::move(engine));
        for (const Arrival &a : arrivals) {
            if (a.microphone)
                canceller.appendMicrophone(a.buffer, a.at);
            else
                canceller.appendReference(a.buffer, a.at);
        }
        await(canceller.flush());
    }
    // The canceller's thread has ended: nothing writes to cleaned any more.
    return cleaned;
}

} // namespace

// The default output changes while the far end talks: records it once, then shows, for the chosen engine, how
// much echo is removed in every half second from the change on.
int switchOutput(EchoRig &rig, const QString &far)
{
    Take take;
    PulseMicrophoneSource microphone;
    PulseSystemAudio system;
    if (!startTake(take, microphone, system))
        return 1;
    QTest::qWait(300);
    auto player = rig.playOut(far, QStringLiteral("speakers"));
    QTest::qWait(3000);
    if (!rig.switchOutput(QStringLiteral("headset"), 150))
        return 1;
    const std::int64_t switched = take.now();
    player->kill();
    player->waitForFinished();
    player = rig.playOut(far, QStringLiteral("headset"));
    QTest::qWait(6000);
    player->kill();
    player->waitForFinished();
    await(microphone.stop());
    await(system.stop());

    const std::vector<Arrival> arrivals = take.taken();
    const std::vector<float> heard = heardIn(arrivals);
    const std::vector<float> cleaned = cleanedBy(arrivals, makeWebRtcEchoEngine());
    std::printf("echo removed from the output's change on (50 ms path, then 150 ms), every half second:\n");
    for (int half = -4; half < 12; ++half) {
        const Window window{switched + half * rate / 2, switched + (half + 1) * rate / 2};
        std::printf("%+5.1f s %6.1f dB\n", half / 2.0, decibels(power(heard, window) / power(cleaned, window)));
    }
    const Window settled{switched + 3 * rate, switched + 5 * rate};
    std::printf("3 to 5 s after: %.1f dB\n", decibels(power(heard, settled) / power(cleaned, settled)));
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    EchoRig::Path path = EchoRig::Path::loopback;
    int latency = 80;
    const QStringList args = app.arguments();
    const bool switching = args.contains(QStringLiteral("--switch"));
    if (switching)
        latency = 50;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--path")
            path = args[i + 1] == "reverberant" ? EchoRig::Path::reverberant : EchoRig::Path::loopback;
        else if (args[i] == "--latency")
            latency = args[i + 1].toInt();
    }

    QTemporaryDir dir(QStringLiteral("/tmp/nuvra-bench.XXXXXX"));
    const QString far =
        makeSpeech(dir.path(), "far",
                   "Boa tarde a todos, vamos começar a reunião de hoje com as novidades do projeto, "
                   "e depois cada um conta como foi a semana.");
    const QString user = makeSpeech(dir.path(), "user", "Concordo, eu posso cuidar disso amanhã cedo.");
    EchoRig rig;
    if (far.isEmpty() || user.isEmpty() || !rig.start(path, latency)) {
        qCritical("the rig did not start");
        return 1;
    }
    ScopedPulseServer pointed(rig.server().address());
    if (switching)
        return switchOutput(rig, far);

    Take take;
    PulseMicrophoneSource microphone;
    PulseSystemAudio system;
    if (!startTake(take, microphone, system))
        return 1;
    QTest::qWait(300);
    const std::int64_t farStart = take.now();
    const std::int64_t farFrom = farStart + 2 * rate;
    auto player = rig.playOut(far);
    if (!played(*player))
        return 1;
    const Window farAlone{farFrom, take.now()};
    QTest::qWait(300);
    const std::int64_t userFrom = take.now();
    player = rig.playIn(user);
    if (!played(*player))
        return 1;
    QTest::qWait(300);
    const Window userAlone{userFrom, take.now()};
    const std::int64_t bothFrom = take.now();
    auto farPlayer = rig.playOut(far);
    QTest::qWait(1000);
    player = rig.playIn(user);
    if (!played(*player))
        return 1;
    const Window doubleTalk{bothFrom + rate, take.now()};
    if (!played(*farPlayer))
        return 1;
    await(microphone.stop());
    await(system.stop());

    const std::vector<Arrival> arrivals = take.taken();
    const std::vector<float> heard = heardIn(arrivals);
    const double seconds = double(heard.size()) / rate;
    const double clean = power(heard, userAlone);
    std::printf("rig: %s, %d ms; %.1f s recorded; echo at the microphone %.1f dB below the voice\n",
                path == EchoRig::Path::reverberant ? "reverberant" : "loopback", latency, seconds,
                decibels(clean / power(heard, farAlone)));
    // The first 2 s of the far end show the convergence; the first 6 s are the microphone's first chunk,
    // silent for the chunk writer when its RMS stays under the writer's threshold.
    const Window converging{farStart, farStart + 2 * rate};
    const Window firstChunk{farStart, farStart + 6 * rate};
    std::printf("%-34s %12s %12s %12s %12s %12s %12s %10s\n", "candidate", "echo removed", "first 2 s",
                "first 6 s", "user alone", "user shape", "double talk", "CPU");

    const std::vector<std::pair<const char *, std::function<std::unique_ptr<EchoEngine>()>>> candidates{
        {"none (conversion and framing only)", [] { return std::make_unique<PassThrough>(); }},
        {"webrtc 0.3, low", [] { return makeWebRtcEchoEngine(EchoSuppression::low); }},
        {"webrtc 0.3, moderate", [] { return makeWebRtcEchoEngine(EchoSuppression::moderate); }},
        {"webrtc 0.3, high", [] { return makeWebRtcEchoEngine(EchoSuppression::high); }},
        {"webrtc 0.3, follows talk (chosen)", [] { return makeWebRtcEchoEngine(EchoSuppression::followsTalk); }},
        {"webrtc 0.3 mobile, speakerphone",
         [] { return std::make_unique<WebRtcMobileEchoEngine>(webrtc::EchoControlMobile::kSpeakerphone); }},
        {"webrtc 0.3 mobile, loud speakerphone",
         [] { return std::make_unique<WebRtcMobileEchoEngine>(webrtc::EchoControlMobile::kLoudSpeakerphone); }},
        {"speexdsp, 128 ms tail + preprocess", [] { return std::make_unique<SpeexEchoEngine>(128); }},
        {"speexdsp, 256 ms tail + preprocess", [] { return std::make_unique<SpeexEchoEngine>(256); }},
    };
    for (const auto &[name, make] : candidates) {
        const double before = cpuSeconds();
        const std::vector<float> cleaned = cleanedBy(arrivals, make());
        const double cpu = cpuSeconds() - before;
        std::printf("%-34s %9.1f dB %9.1f dB %8.4f RMS %+9.2f dB %12.3f %+9.2f dB %8.2f %%\n", name,
                    decibels(power(heard, farAlone) / power(cleaned, farAlone)),
                    decibels(power(heard, converging) / power(cleaned, converging)),
                    std::sqrt(power(cleaned, firstChunk)), decibels(power(cleaned, userAlone) / clean),
                    envelopeCorrelation(heard, cleaned, userAlone),
                    decibels(power(cleaned, doubleTalk) / clean), 100 * cpu / seconds);
    }
    return 0;
}
