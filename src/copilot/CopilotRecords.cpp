/*
 * Decodes the assistant's replies: requireObject checks the value first, then the fields are read
 * as optionals of their types.
 */
#include "copilot/CopilotRecords.h"

namespace nuvra::json {

AssistantConfig Decoder<AssistantConfig>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {optional<QString>(j, "context")};
}

AssistReply Decoder<AssistReply>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {optional<QString>(j, "text"), optional<bool>(j, "empty")};
}

} // namespace nuvra::json
