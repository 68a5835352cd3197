#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace nuvra::dev {

// What a chunk upload's audio part turned out to be once decoded.
struct ChunkAudio
{
    double seconds = 0;
};

// Decodes a whole .m4a body in memory with libavformat/libavcodec and accepts it only when it is AAC, 16 kHz,
// mono, with at least one decoded sample and no decoding error. Otherwise, a short reason in Portuguese.
std::variant<ChunkAudio, std::string> checkChunkAudio(std::string_view body);

} // namespace nuvra::dev
