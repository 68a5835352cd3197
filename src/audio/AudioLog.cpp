/*
 * Defines the log category the audio code shares.
 */
#include "audio/AudioLog.h"

namespace nuvra {

// A second definition elsewhere would fail to link.
Q_LOGGING_CATEGORY(audioLog, "nuvra.audio", QtInfoMsg)

} // namespace nuvra
