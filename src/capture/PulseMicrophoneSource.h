#pragma once

#include "capture/MicrophoneSource.h"
#include "capture/PulseCapture.h"

namespace nuvra {

// The microphone on Linux: the sound server's default input, following it when the user picks another one or a
// headset connects. Desktop Linux has no microphone permission outside sandboxes.
class PulseMicrophoneSource final : public MicrophoneSource
{
public:
    PulseMicrophoneSource() = default;

    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<Expected<AudioFormat, Failure>> start(OnBuffer onBuffer) override;
    QCoro::Task<> stop() override;
    void setOnOutage(OnSoundOutage onOutage) override { m_capture.setOnOutage(std::move(onOutage)); }
    PulseCapture::State state() const { return m_capture.state(); }

private:
    PulseCapture m_capture{PulseSession::Target::input, "nuvra.mic-tap"};
};

} // namespace nuvra
