#pragma once

#include "service/JsonDecoding.h"

#include <QString>

#include <optional>
#include <vector>

// The records the service's JSON replies decode into. Plain values, never encoded back to JSON.
namespace nuvra {

struct Plan
{
    QString id;
    QString name;
    std::optional<qint64> minutesLimit;
    std::optional<qint64> minutesUsed;

    bool operator==(const Plan &) const = default;
};

// The signed-in user (GET /api/me).
struct UserProfile
{
    std::optional<QString> name;
    std::optional<QString> email;
    std::optional<bool> verified;
    std::optional<bool> isAdmin;
    std::optional<Plan> plan;
    std::optional<QString> avatarUrl;
    // The reply carried the "avatarUrl" key at all, even as null.
    bool supportsAvatar = false;

    bool operator==(const UserProfile &) const = default;
};

// One meeting as the service lists it.
struct MeetingSummary
{
    QString id;
    QString title;
    std::optional<QString> platform;
    QString createdAt; // the service's own text form, never parsed
    QString status;    // "recording" while being recorded
    std::optional<QString> kind;
    std::optional<bool> hasNotes;
    std::optional<qint64> segmentCount;

    bool operator==(const MeetingSummary &) const = default;
};

struct Segment
{
    double start = 0; // seconds from the start of the meeting
    double end = 0;
    std::optional<QString> name; // absent: the service did not name the speaker
    QString text;

    bool operator==(const Segment &) const = default;
};

struct TranscriptTail
{
    QString status;
    std::vector<Segment> segments; // in the service's order
    std::optional<bool> limitReached;

    bool operator==(const TranscriptTail &) const = default;
};

struct AuthResponse
{
    QString key;
};

// The body of a non-2xx reply, read only for its message.
struct ErrorBody
{
    std::optional<QString> error;
};

// A reply whose content does not matter: any JSON value (but still JSON: an empty body does not decode).
struct Empty
{
};

namespace json {
template <>
struct Decoder<Plan>
{
    static Plan decode(const nlohmann::json &j);
};
template <>
struct Decoder<UserProfile>
{
    static UserProfile decode(const nlohmann::json &j);
};
template <>
struct Decoder<MeetingSummary>
{
    static MeetingSummary decode(const nlohmann::json &j);
};
template <>
struct Decoder<Segment>
{
    static Segment decode(const nlohmann::json &j);
};
template <>
struct Decoder<TranscriptTail>
{
    static TranscriptTail decode(const nlohmann::json &j);
};
template <>
struct Decoder<AuthResponse>
{
    static AuthResponse decode(const nlohmann::json &j);
};
template <>
struct Decoder<ErrorBody>
{
    static ErrorBody decode(const nlohmann::json &j);
};
template <>
struct Decoder<Empty>
{
    static Empty decode(const nlohmann::json &) { return {}; }
};
} // namespace json

} // namespace nuvra
