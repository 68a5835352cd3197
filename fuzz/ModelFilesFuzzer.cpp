#include "FuzzCheck.h"
#include "speech/SafeTensors.h"
#include "speech/WhisperModel.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Input: one byte for which file of a model folder the rest is (safetensors, config.json,
// generation_config.json, tokenizer.json with a vocabulary of 1502 + the byte's high bits), then the file.
using namespace nuvra;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int kind = data[0] & 3;
    const auto *bytes = reinterpret_cast<const std::byte *>(data + 1);
    const std::size_t length = size - 1;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), length);

    switch (kind) {
    case 0: {
        const auto tensors = SafeTensors::parse(bytes, length);
        if (!tensors)
            break;
        for (const auto &[name, view] : *tensors) {
            check(view.data >= bytes && view.bytes <= length &&
                      static_cast<std::size_t>(view.data - bytes) <= length - view.bytes,
                  "a tensor's bytes lie inside the file");
            check(view.elements() >= 0, "a tensor has a count of elements");
        }
        break;
    }
    case 1: {
        const auto config = parseWhisperConfig(text);
        if (config)
            check(config->width > 0 && config->heads > 0 && config->width % config->heads == 0 &&
                      config->vocabulary >= 51865 && config->audioPositions == 1500,
                  "an accepted config has a usable shape");
        break;
    }
    case 2: {
        WhisperTokens tokens;
        const auto generation = parseWhisperGeneration(text, tokens);
        if (generation) {
            for (const int token : generation->suppressed)
                check(token >= 0 && token < 51866, "suppressed tokens are in the vocabulary");
            check(tokens.portuguese >= 0 && tokens.transcribe >= 0, "the prompt's tokens are known");
        }
        break;
    }
    case 3: {
        const int vocabulary = 1502 + (data[0] >> 2);
        WhisperTokens tokens;
        tokens.noTimestamps = 0;
        const auto spellings = parseWhisperVocabulary(text, vocabulary, tokens);
        if (spellings)
            check(static_cast<int>(spellings->size()) == vocabulary && tokens.lastTimestamp < vocabulary &&
                      tokens.noSpeech >= 0 && tokens.noSpeech < vocabulary,
                  "an accepted vocabulary covers every id");
        break;
    }
    }
    return 0;
}
