#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// Whisper's tokens are byte-level BPE: each vocabulary entry spells bytes with the GPT-2 table of printable
// characters (bytes 33–126, 161–172 and 174–255 stand for themselves, the other 68 for 256 + n, so a space is
// "Ġ"). The bytes of consecutive tokens are UTF-8 only when joined: one token can end inside "ç" or "ã".

// The bytes a vocabulary entry stands for; nothing when the entry has a character outside the table.
std::optional<std::string> bytesOfTokenSpelling(std::string_view spelling);

// The joined bytes of text tokens; special tokens (empty in tokenBytes) and ids outside it add nothing.
std::string bytesOfTokens(std::span<const int> tokens, const std::vector<std::string> &tokenBytes);

// The longest prefix of bytes that does not end inside a UTF-8 character: what provisional text can show
// while the rest of a character is still to come.
std::string_view completeUtf8Prefix(std::string_view bytes);

// Valid UTF-8 for any bytes: a sequence the model broke off or garbled becomes U+FFFD instead of reaching the
// screen or the service as invalid text. Spaces at both ends are trimmed.
std::string textOfBytes(std::string_view bytes);

} // namespace nuvra
