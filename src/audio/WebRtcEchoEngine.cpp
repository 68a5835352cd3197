#include "audio/EchoEngine.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace nuvra {

namespace {

webrtc::EchoCancellation::SuppressionLevel levelOf(EchoSuppression suppression)
{
    switch (suppression) {
    case EchoSuppression::low:
        return webrtc::EchoCancellation::kLowSuppression;
    case EchoSuppression::moderate:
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
        m_apm->ProcessStream(in, m_config, m_config, out);
    }

    void reset() override { m_apm->Initialize(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    const webrtc::StreamConfig m_config{sampleRate, 1};
};

} // namespace

std::unique_ptr<EchoEngine> makeWebRtcEchoEngine(EchoSuppression suppression)
{
    return std::make_unique<WebRtcEchoEngine>(suppression);
}

} // namespace nuvra
