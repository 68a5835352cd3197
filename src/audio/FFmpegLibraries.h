#pragma once

#include <QString>

namespace nuvra {

// FFmpeg's libraries are opened on first use, not when the program starts: they bring about 130 other
// libraries with them (every codec the distribution builds in), and loading those before the panel could show
// more than doubled the start-up. The functions the program calls are forwarders, defined in
// FFmpegLibraries.cpp, that open the library the first time one of them runs.

// Opens them now (once, from any thread; the first caller waits), so that the first recording does not wait
// for them. Empty on success, else what could not be opened: the program cannot record then (a broken
// installation), and the first call into FFmpeg ends it with that message.
QString openFFmpeg();

} // namespace nuvra
