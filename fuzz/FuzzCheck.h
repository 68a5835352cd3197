#pragma once

#include <cstdio>
#include <cstdlib>

namespace nuvra::fuzz {

// A broken invariant stops the run: libFuzzer keeps the input as a crash, and the corpus replay fails.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char *what)
{
    if (!holds)
        fail(what);
}

} // namespace nuvra::fuzz
