#include "echo/EchoEngine.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

namespace nuvra {

namespace {

webrtc::EchoCancellation::SuppressionLevel levelOf(EchoSuppression suppression)
{
    switch (suppression) {
    case EchoSuppression::low:
        return webrtc::EchoCancellation::kLowSuppression;
    case EchoSuppression::moderate:
    case EchoSuppression::followsTalk:
        return webrtc::EchoCancellation::kModerateSuppression;
    case EchoSuppression::high:
        return webrtc::EchoCancellation::kHighSuppression;
    }
    return webrtc::EchoCancellation::kModerateSuppression;
}

class WebRtcEchoEngine final : public EchoEngine
{
public:
    explicit WebRtcEchoEngine(EchoSuppression suppression)
        : m_followsTalk(suppression == EchoSuppression::followsTalk)
    {
        webrtc::Config config;
        // The two captures' latencies are not known here: a longer filter and the module's own delay search.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        m_apm.reset(webrtc::AudioProcessing::Create(config));
        m_apm->high_pass_filter()->Enable(false);
        m_apm->noise_suppression()->Enable(false);
        m_apm->gain_control()->Enable(false);
        m_apm->voice_detection()->Enable(false);
        m_apm->level_estimator()->Enable(false);
        m_apm->echo_cancellation()->enable_drift_compensation(false);
        m_apm->echo_cancellation()->set_suppression_level(levelOf(suppression));
        m_apm->echo_cancellation()->Enable(true);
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
        const double before = m_followsTalk ? energy(frame) : 0;
        m_apm->ProcessStream(in, m_config, m_config, out);
        if (m_followsTalk)
            followTalk(before, energy(frame));
    }

    void reset() override { m_apm->Initialize(); }

private:
    static double energy(const float *frame)
    {
        double sum = 0;
        for (int i = 0; i < frameSamples; ++i)
            sum += double(frame[i]) * frame[i];
        return sum / frameSamples;
    }

    // Much of the microphone coming through the canceller is someone talking, not the echo (of which little
    // is left once the engine has learnt its path): the residual echo is then suppressed less, so that the
    // voice is not.
    void followTalk(double before, double after)
    {
        // Over the last ~50 ms: single frames of the echo come through now and then.
        m_before = 0.8 * m_before + 0.2 * before;
        m_after = 0.8 * m_after + 0.2 * after;
        const bool talking = m_before > 1e-6 && m_after > m_before * keptWhileTalking;
        m_talkFrames = talking ? talkHangover : std::max(0, m_talkFrames - 1);
        const bool low = m_talkFrames > 0;
        if (low != m_low) {
            m_low = low;
            m_apm->echo_cancellation()->set_suppression_level(
                low ? webrtc::EchoCancellation::kLowSuppression : webrtc::EchoCancellation::kModerateSuppression);
        }
    }

    // About -17 dB: once the path is learnt, the echo alone comes out 25-40 dB down, a voice 2-6 dB.
    static constexpr double keptWhileTalking = 0.02;
    // Half a second: a voice's short pauses keep it.
    static constexpr int talkHangover = 50;

    const bool m_followsTalk;
    double m_before = 0;
    double m_after = 0;
    int m_talkFrames = 0;
    bool m_low = false;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    const webrtc::StreamConfig m_config{sampleRate, 1};
};

} // namespace

std::unique_ptr<EchoEngine> makeWebRtcEchoEngine(EchoSuppression suppression)
{
    return std::make_unique<WebRtcEchoEngine>(suppression);
}

} // namespace nuvra
