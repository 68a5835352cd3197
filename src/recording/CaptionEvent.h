#pragma once

#include "recording/SpokenLine.h"

#include <nlohmann/json.hpp>

namespace nuvra {

// Words of a text as the service counts them: pieces between U+0020 spaces, empty pieces not counted (tabs and
// line breaks do not separate).
int wordCount(const QString &text);

// A final line as the service receives it: {"id": "mac-" + line id, "name", "text", "start", "end", "self"},
// where end = start + max(words × 0.4, 1.5) and self tells the microphone.
nlohmann::json captionEvent(const SpokenLine &line, const QString &source);

} // namespace nuvra
