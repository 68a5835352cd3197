/*
 * Sets FFmpeg's log level in a static's initializer, so racing first callers wait.
 */
#include "audio/FFmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace nuvra {

void keepFFmpegQuiet()
{
    static const bool done = [] {
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)done;
}

} // namespace nuvra
