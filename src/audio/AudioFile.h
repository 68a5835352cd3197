#pragma once

#include "common/Expected.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace nuvra {

// The longest audio readAudioFile takes unless told otherwise: 4 hours in the chunk format are 230 million
// samples, about 920 MB.
inline constexpr std::chrono::seconds longestAudioFile = std::chrono::hours(4);

// The samples of a sound file in the chunk format (16 kHz mono float), converted as the chunk writer converts
// a capture: any container and codec FFmpeg reads, any rate, any number of channels (averaged). It reads the
// audio stream FFmpeg itself would play. A file cut short gives the audio before the cut. The error says in
// Portuguese what is wrong, without the file's name, which the caller puts in front of it.
Expected<std::vector<float>, std::string> readAudioFile(const std::filesystem::path &file,
                                                        std::chrono::seconds longest = longestAudioFile);

} // namespace nuvra
