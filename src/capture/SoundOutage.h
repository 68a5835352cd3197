#pragma once

#include <QString>

#include <functional>

namespace nuvra {

// The sound server went away in the middle of a capture (lost), or a capture runs again on a server that came
// back (restored). The time in between is silence on the capture's timeline, so the sources stay in step.
struct SoundOutage
{
    enum class Kind { lost, restored };
    Kind kind = Kind::lost;
    double seconds = 0; // restored: the audio the capture did not get, in seconds
    QString detail;     // lost: the server's own words, for logs
};
using OnSoundOutage = std::function<void(const SoundOutage &)>;

} // namespace nuvra
