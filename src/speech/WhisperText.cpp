#include "speech/WhisperText.h"

#include <array>

namespace nuvra {

namespace {

bool standsForItself(int byte)
{
    return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

// Code point → byte for the characters 256 and up: the bytes that do not stand for themselves, in order.
const std::array<int, 68> &shiftedBytes()
{
    static const std::array<int, 68> table = [] {
        std::array<int, 68> bytes{};
        std::size_t next = 0;
        for (int byte = 0; byte < 256; ++byte)
            if (!standsForItself(byte))
                bytes[next++] = byte;
        return bytes;
    }();
    return table;
}

// The length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot start one.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid sequence at bytes[at], 0 when it is not one (overlong and surrogate forms too), and
// -1 when it is the valid start of a sequence that the bytes end inside.
int validSequenceAt(std::string_view bytes, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const int length = sequenceLength(lead);
    if (length <= 1)
        return length;
    for (int i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return -1;
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if (!isContinuation(next))
            return 0;
        if (i == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
                       (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F)))
            return 0;
    }
    return length;
}

} // namespace

std::optional<std::string> bytesOfTokenSpelling(std::string_view spelling)
{
    std::string bytes;
    for (std::size_t at = 0; at < spelling.size();) {
        const int length = validSequenceAt(spelling, at);
        if (length <= 0)
            return std::nullopt;
        char32_t code = 0;
        const auto lead = static_cast<unsigned char>(spelling[at]);
        code = length == 1 ? lead : lead & (0x7F >> length);
        for (int i = 1; i < length; ++i)
            code = (code << 6) | (static_cast<unsigned char>(spelling[at + i]) & 0x3F);
        at += length;
        if (code < 256 && standsForItself(static_cast<int>(code)))
            bytes.push_back(static_cast<char>(code));
        else if (code >= 256 && code < 256 + shiftedBytes().size())
            bytes.push_back(static_cast<char>(shiftedBytes()[code - 256]));
        else
            return std::nullopt;
    }
    return bytes;
}

std::string bytesOfTokens(std::span<const int> tokens, const std::vector<std::string> &tokenBytes)
{
    std::string bytes;
    for (const int token : tokens)
        if (token >= 0 && static_cast<std::size_t>(token) < tokenBytes.size())
            bytes += tokenBytes[token];
    return bytes;
}

std::string_view completeUtf8Prefix(std::string_view bytes)
{
    // A character is at most 4 bytes: only a lead byte in the last three can start one that is cut.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t at = from; at < bytes.size(); ++at)
        if (sequenceLength(static_cast<unsigned char>(bytes[at])) > 1 && validSequenceAt(bytes, at) == -1)
            return bytes.substr(0, at);
    return bytes;
}

std::string textOfBytes(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = validSequenceAt(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            text.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r");
    return text.substr(first, last - first + 1);
}

} // namespace nuvra
