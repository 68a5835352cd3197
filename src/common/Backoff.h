#pragma once

#include <algorithm>
#include <chrono>

namespace nuvra {

// The pause before try number `tries` (0 for the first) to reach something that went away: first, then twice
// as long each time, never longer than longest.
constexpr std::chrono::milliseconds backoffPause(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                                 int tries)
{
    return std::min(first * (1 << std::clamp(tries, 0, 16)), longest);
}

} // namespace nuvra
