#pragma once

#include <QString>

namespace nuvra {

// Clock text for a time into a meeting: "05:07" below one hour, "1:02:03" from one hour on. Whole seconds,
// rounded down; negative or non-finite input reads as 0.
QString formatElapsed(double seconds);

} // namespace nuvra
