#pragma once

#include "audio/PcmBuffer.h"
#include "capture/SoundOutage.h"
#include "common/Expected.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace nuvra {

// Captures what the computer plays (in a call: the other people's voices) as mono 48000 Hz float32 buffers.
// Used from the GUI thread; the buffers arrive on the source's own serial thread, "nuvra.system-audio".
class SystemAudio
{
public:
    struct Failure
    {
        enum class Kind {
            noServer,  // no sound server answered
            noDisplay, // no output device can be monitored
            refused,   // the server would not record the output
            stopped,   // stop() came before the capture was running
        };
        Kind kind = Kind::noServer;
        QString description; // for people, in Portuguese
        QString detail;      // the sound server's own words, for logs

        static Failure noDisplay(QString detail = {});
    };
    using OnBuffer = std::function<void(const PcmBuffer &)>;

    virtual ~SystemAudio() = default;

    // Completes once the capture runs, or fails. onBuffer is stored before anything can fail; it gets every
    // buffer, one at a time and in order, on the capture thread until stop(), so what it refers to must live
    // until stop() has completed or this object is gone.
    virtual QCoro::Task<Expected<void, Failure>> start(OnBuffer onBuffer) = 0;
    // Never fails; from any state. When it completes, onBuffer has had its last call and is released.
    virtual QCoro::Task<> stop() = 0;
    // Before start: gets, on the buffers' thread and in order with them, each time the sound server went away
    // during the capture and each time the capture runs again. Sources that cannot lose a server say nothing.
    virtual void setOnOutage(OnSoundOutage onOutage) { (void)onOutage; }
};

} // namespace nuvra
