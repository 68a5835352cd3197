#pragma once

#include <QLoggingCategory>

namespace nuvra {

// Where the audio path says what it lost and why: a server that went away, a stream read to its end, a
// resampler that had to fall back. Information and warnings are on by default; debug lines (each try to reach
// a server again) with QT_LOGGING_RULES="nuvra.audio.debug=true".
Q_DECLARE_LOGGING_CATEGORY(audioLog)

} // namespace nuvra
