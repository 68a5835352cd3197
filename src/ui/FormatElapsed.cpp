#include "ui/FormatElapsed.h"

#include <cmath>

namespace nuvra {

QString formatElapsed(double seconds)
{
    // No caller passes such values; clamping keeps the text a clock either way.
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const auto s = static_cast<qint64>(std::floor(seconds));
    if (s < 3600)
        return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

} // namespace nuvra
