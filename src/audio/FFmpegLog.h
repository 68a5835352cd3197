#pragma once

namespace nuvra {

// Sets FFmpeg's log level to errors only, once per process: the program writes no log, and the encoder would
// print its statistics at every close.
void keepFFmpegQuiet();

} // namespace nuvra
