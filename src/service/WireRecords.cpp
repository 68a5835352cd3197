/*
 * Turns the service's parsed JSON replies into the plain records of the header. Each decoder first
 * demands a JSON object, then fills its record in one braced list, reading the keys a record
 * cannot do without through required and the others through optional. The lists go by position, so
 * their order must follow the order in which the members are declared.
 */
#include "service/WireRecords.h"

namespace nuvra::json {

Plan Decoder<Plan>::decode(const nlohmann::json &j)
{
    requireObject(j);
    // id and name share a type, and so do the two minute counts: swapping such neighbours here
    // would still compile.
    return {required<QString>(j, "id"), required<QString>(j, "name"), optional<qint64>(j, "minutesLimit"),
            optional<qint64>(j, "minutesUsed")};
}

UserProfile Decoder<UserProfile>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {optional<QString>(j, "name"),      optional<QString>(j, "email"), optional<bool>(j, "verified"),
            optional<bool>(j, "isAdmin"),      optional<Plan>(j, "plan"),     optional<QString>(j, "avatarUrl"),
            j.contains("avatarUrl")};
}

MeetingSummary Decoder<MeetingSummary>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {required<QString>(j, "id"),        required<QString>(j, "title"),  optional<QString>(j, "platform"),
            required<QString>(j, "createdAt"), required<QString>(j, "status"), optional<QString>(j, "kind"),
            optional<bool>(j, "hasNotes"),     optional<qint64>(j, "segmentCount")};
}

Segment Decoder<Segment>::decode(const nlohmann::json &j)
{
    requireObject(j);
    // start and end are both double: swapped, they compile and give a segment that ends before it
    // starts.
    return {required<double>(j, "start"), required<double>(j, "end"), optional<QString>(j, "name"),
            required<QString>(j, "text")};
}

TranscriptTail Decoder<TranscriptTail>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {required<QString>(j, "status"), required<std::vector<Segment>>(j, "segments"),
            optional<bool>(j, "limitReached")};
}

AuthResponse Decoder<AuthResponse>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {required<QString>(j, "key")};
}

ErrorBody Decoder<ErrorBody>::decode(const nlohmann::json &j)
{
    requireObject(j);
    return {optional<QString>(j, "error")};
}

} // namespace nuvra::json
