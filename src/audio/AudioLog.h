#pragma once

#include <QLoggingCategory>

namespace nuvra {

// Where the audio path says what it lost and why: a server that went away, a stream read to its end, a
// resampler that had to fall back. Enabled for warnings by default, like every Qt category.
Q_DECLARE_LOGGING_CATEGORY(audioLog)

} // namespace nuvra
