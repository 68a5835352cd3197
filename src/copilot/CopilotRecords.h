#pragma once

#include "service/JsonDecoding.h"

#include <QString>

#include <optional>

namespace nuvra {

// The user's saved meeting context (GET /api/assistant).
struct AssistantConfig
{
    std::optional<QString> context;

    bool operator==(const AssistantConfig &) const = default;
};

// The assistant's reply to a question about a meeting.
struct AssistReply
{
    std::optional<QString> text;
    std::optional<bool> empty; // true: the meeting has too little speech to suggest anything

    bool operator==(const AssistReply &) const = default;
};

namespace json {
template <>
struct Decoder<AssistantConfig>
{
    static AssistantConfig decode(const nlohmann::json &j);
};
template <>
struct Decoder<AssistReply>
{
    static AssistReply decode(const nlohmann::json &j);
};
} // namespace json

} // namespace nuvra
