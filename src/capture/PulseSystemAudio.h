#pragma once

#include "capture/PulseCapture.h"
#include "capture/SystemAudio.h"

namespace nuvra {

// The computer's output on Linux: the monitor of the sound server's default output device, following it when
// the user picks other speakers or a headset connects.
class PulseSystemAudio final : public SystemAudio
{
public:
    PulseSystemAudio() = default;

    QCoro::Task<Expected<void, Failure>> start(OnBuffer onBuffer) override;
    QCoro::Task<> stop() override;
    void setOnOutage(OnSoundOutage onOutage) override { m_capture.setOnOutage(std::move(onOutage)); }
    PulseCapture::State state() const { return m_capture.state(); }

private:
    PulseCapture m_capture{PulseSession::Target::outputMonitor, "nuvra.system-audio"};
};

} // namespace nuvra
