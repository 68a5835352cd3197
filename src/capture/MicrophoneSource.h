#pragma once

#include "audio/PcmBuffer.h"
#include "capture/SoundOutage.h"
#include "common/Expected.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace nuvra {

// The microphone: the default input, in its own rate and channel count, as interleaved float32 buffers of about
// 2048 frames. Used from the GUI thread; the buffers arrive on one thread of the source's own.
class MicrophoneSource
{
public:
    struct Failure
    {
        enum class Kind {
            noServer, // no sound server answered
            noInput,  // no input device, or the default input is not a microphone
            refused,  // the server would not record the input
            stopped,  // stop() came before the tap was running
        };
        Kind kind = Kind::noServer;
        QString description; // for people, in Portuguese: a whole sentence
        QString detail;      // the sound server's own words, for logs
    };
    using OnBuffer = std::function<void(const PcmBuffer &)>;

    virtual ~MicrophoneSource() = default;

    // Whether the program may record the microphone, asking the user where the platform has such a question.
    virtual QCoro::Task<bool> requestPermission() = 0;
    // Installs the tap and gives the format of its buffers once it runs, or fails. onBuffer gets every buffer,
    // one at a time and in order, on the tap's thread until stop() (what it refers to must live until stop() has
    // completed or this object is gone); when the default input changes to a device of another format, later
    // buffers carry that format.
    virtual QCoro::Task<Expected<AudioFormat, Failure>> start(OnBuffer onBuffer) = 0;
    // Removes the tap; never fails, also when the sound server is gone. When it completes, onBuffer has had its
    // last call and is released.
    virtual QCoro::Task<> stop() = 0;
    // Before start: gets, on the buffers' thread and in order with them, each time the sound server went away
    // during the capture and each time the capture runs again. Sources that cannot lose a server say nothing.
    virtual void setOnOutage(OnSoundOutage onOutage) { (void)onOutage; }
};

} // namespace nuvra
