#include "audio/AudioLog.h"

namespace nuvra {

Q_LOGGING_CATEGORY(audioLog, "nuvra.audio")

} // namespace nuvra
