/*
 * Checks the reply decoders against a second, table-driven statement of their rules. The first
 * input byte picks a reply type, and exercise runs the rest of the body through decodeBody and
 * through the fits functions, which must agree on whether the reply is acceptable. When it is, the
 * same overloads compare the decoded value with the parsed JSON member by member. The tables, the
 * same overloads and the switch at the end have to change together with the record types.
 */
#include "FuzzCheck.h"
#include "copilot/CopilotRecords.h"
#include "service/WireRecords.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

// Input: one digit picking the reply type (so corpus files stay readable), then the reply body. Every body
// goes through the client's own path (json::decodeBody, as APIClient::decodeReply does) and is judged against
// the decoding rules written down a second time here, independently of the decoders.
using Json = nlohmann::json;
using namespace nuvra;
using fuzz::check;

namespace {

enum class Kind { text, flag, integer, number, plan, segments };

// A field that is not required may be absent or null; a required one may be neither. A value that
// is present must fit its kind in both cases.
struct Field
{
    const char *key;
    Kind kind;
    bool required;
};

using Fields = std::vector<Field>;

const Fields planFields{{"id", Kind::text, true},
                        {"name", Kind::text, true},
                        {"minutesLimit", Kind::integer, false},
                        {"minutesUsed", Kind::integer, false}};
const Fields profileFields{{"name", Kind::text, false},     {"email", Kind::text, false},
                           {"verified", Kind::flag, false}, {"isAdmin", Kind::flag, false},
                           {"plan", Kind::plan, false},     {"avatarUrl", Kind::text, false}};
const Fields meetingFields{{"id", Kind::text, true},        {"title", Kind::text, true},
                           {"platform", Kind::text, false}, {"createdAt", Kind::text, true},
                           {"status", Kind::text, true},    {"kind", Kind::text, false},
                           {"hasNotes", Kind::flag, false}, {"segmentCount", Kind::integer, false}};
const Fields segmentFields{{"start", Kind::number, true},
                           {"end", Kind::number, true},
                           {"name", Kind::text, false},
                           {"text", Kind::text, true}};
const Fields transcriptFields{
    {"status", Kind::text, true}, {"segments", Kind::segments, true}, {"limitReached", Kind::flag, false}};
const Fields authFields{{"key", Kind::text, true}};
const Fields errorFields{{"error", Kind::text, false}};
const Fields assistantFields{{"context", Kind::text, false}};
const Fields assistFields{{"text", Kind::text, false}, {"empty", Kind::flag, false}};

bool isWhole64(const Json &j)
{
    // Tested first because is_number_integer is also true for unsigned values, and would let those
    // above the signed maximum through.
    if (j.is_number_unsigned())
        return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (j.is_number_integer())
        return true;
    if (j.is_number_float()) {
        const double v = j.get<double>();
        // The upper bound is exclusive: 2^63 is one more than the largest qint64, and that largest
        // value has no exact double. The lower bound, -2^63, is itself a valid qint64.
        return std::floor(v) == v && v >= -0x1p63 && v < 0x1p63;
    }
    return false;
}

// Declared ahead because fits and fitsRecord call each other: a plan or a segment is a record
// inside a record.
bool fitsRecord(const Json &j, const Fields &fields);

bool fits(const Json &j, Kind kind)
{
    switch (kind) {
    case Kind::text:
        return j.is_string();
    case Kind::flag:
        return j.is_boolean();
    case Kind::integer:
        return isWhole64(j);
    case Kind::number:
        return j.is_number();
    case Kind::plan:
        return fitsRecord(j, planFields);
    case Kind::segments:
        return j.is_array() &&
               std::all_of(j.begin(), j.end(), [](const Json &s) { return fitsRecord(s, segmentFields); });
    }
    return false;
}

// Keys that the table does not name are ignored, so a reply with additional fields still fits.
bool fitsRecord(const Json &j, const Fields &fields)
{
    if (!j.is_object())
        return false;
    for (const Field &field : fields) {
        const auto it = j.find(field.key);
        if (it == j.end() || it->is_null()) {
            if (field.required)
                return false;
        } else if (!fits(*it, field.kind)) {
            return false;
        }
    }
    return true;
}

// The decoded value against the reply it came from (which fits the rules).
bool same(const QString &value, const Json &j)
{
    return value.toStdString() == j.get_ref<const std::string &>();
}

bool same(bool value, const Json &j)
{
    return value == j.get<bool>();
}

// Compares in the representation the parser chose for the number, which is unsigned for a whole
// number without a minus sign.
bool same(qint64 value, const Json &j)
{
    // The sign check matters because the cast alone would make -1 equal to 18446744073709551615.
    if (j.is_number_unsigned())
        return static_cast<std::uint64_t>(value) == j.get<std::uint64_t>() && value >= 0;
    if (j.is_number_integer())
        return value == j.get<std::int64_t>();
    return static_cast<double>(value) == j.get<double>();
}

bool same(double value, const Json &j)
{
    return value == j.get<double>();
}

// The templates below call these overloads, and argument-dependent lookup does not search this
// unnamed namespace, so they must be declared before the templates. The sameReply templates stand
// after all the overloads for the same reason.
bool same(const Plan &value, const Json &j);
bool same(const Segment &value, const Json &j);
bool same(const std::vector<Segment> &values, const Json &j);

// An absent key and a null must both decode to no value; anything else must decode to a value
// equal to it.
template <typename T> bool same(const std::optional<T> &value, const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return !value;
    return value && same(*value, *it);
}

// Serves members that are not optional. at() throws when the key is absent, so such a member needs
// a required field in its table.
template <typename T> bool same(const T &value, const Json &object, const char *key)
{
    return same(value, object.at(key));
}

// The order of the segments counts as well as their number.
bool same(const std::vector<Segment> &values, const Json &j)
{
    if (values.size() != j.size())
        return false;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!same(values[i], j[i]))
            return false;
    return true;
}

bool same(const Plan &value, const Json &j)
{
    return same(value.id, j, "id") && same(value.name, j, "name") &&
           same(value.minutesLimit, j, "minutesLimit") && same(value.minutesUsed, j, "minutesUsed");
}

bool same(const Segment &value, const Json &j)
{
    return same(value.start, j, "start") && same(value.end, j, "end") && same(value.name, j, "name") &&
           same(value.text, j, "text");
}

// supportsAvatar follows the presence of the key, not its value: {"avatarUrl":null} must give no
// URL but supportsAvatar true, while {} must give false.
bool same(const UserProfile &value, const Json &j)
{
    return same(value.name, j, "name") && same(value.email, j, "email") &&
           same(value.verified, j, "verified") && same(value.isAdmin, j, "isAdmin") &&
           same(value.plan, j, "plan") && same(value.avatarUrl, j, "avatarUrl") &&
           value.supportsAvatar == j.contains("avatarUrl");
}

bool same(const MeetingSummary &value, const Json &j)
{
    return same(value.id, j, "id") && same(value.title, j, "title") && same(value.platform, j, "platform") &&
           same(value.createdAt, j, "createdAt") && same(value.status, j, "status") &&
           same(value.kind, j, "kind") && same(value.hasNotes, j, "hasNotes") &&
           same(value.segmentCount, j, "segmentCount");
}

bool same(const std::vector<MeetingSummary> &values, const Json &j)
{
    if (values.size() != j.size())
        return false;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!same(values[i], j[i]))
            return false;
    return true;
}

bool same(const TranscriptTail &value, const Json &j)
{
    return same(value.status, j, "status") && same(value.segments, j, "segments") &&
           same(value.limitReached, j, "limitReached");
}

bool same(const AuthResponse &value, const Json &j)
{
    return same(value.key, j, "key");
}

bool same(const ErrorBody &value, const Json &j)
{
    return same(value.error, j, "error");
}

bool same(const AssistantConfig &value, const Json &j)
{
    return same(value.context, j, "context");
}

bool same(const AssistReply &value, const Json &j)
{
    return same(value.text, j, "text") && same(value.empty, j, "empty");
}

bool same(const Empty &, const Json &)
{
    return true;
}

template <typename T> bool sameReply(const T &value, const Json &j)
{
    return same(value, j);
}

// A null reply must decode to an empty optional, and any other accepted reply to a filled one.
template <typename T> bool sameReply(const std::optional<T> &value, const Json &j)
{
    return j.is_null() ? !value : value && same(*value, j);
}

// Runs one body through the decoder for T and through fitsReply. A disagreement in either
// direction aborts, as does a decoded value that differs from the reply or a refusal without a
// message.
template <typename T> void exercise(const QByteArray &body, bool (*fitsReply)(const Json &))
{
    const Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
    const bool parses = !parsed.is_discarded();
    // The decoder is called directly here for its exceptions alone, and its result is dropped. An
    // exception of another type is not caught and ends the run.
    if (parses) {
        // Only these reach the client as a decoding failure by design; anything else would be a bug in a
        // decoder.
        try {
            (void)nuvra::json::Decoder<T>::decode(parsed);
        } catch (const nuvra::json::DecodeError &) {
        } catch (const nlohmann::json::exception &) {
        }
    }

    std::string error;
    const std::optional<T> decoded = nuvra::json::decodeBody<T>(body, &error);
    // fitsReply is asked only about a body that parsed; one that is not JSON must be refused
    // whatever the type.
    const bool follows = parses && fitsReply(parsed);
    check(decoded.has_value() || !follows, "refused a reply that follows the rules");
    check(!decoded.has_value() || follows, "decoded a reply that breaks the rules");
    if (decoded)
        check(sameReply(*decoded, parsed), "decoded value differs from the reply");
    else
        check(!error.empty(), "a refused reply has no error message");
}

// Turns a field table into a plain function, which is the form exercise takes its rule in.
template <const Fields &fields> bool record(const Json &j)
{
    return fitsRecord(j, fields);
}

template <const Fields &fields> bool recordOrNull(const Json &j)
{
    return j.is_null() || fitsRecord(j, fields);
}

bool meetingList(const Json &j)
{
    return j.is_array() &&
           std::all_of(j.begin(), j.end(), [](const Json &m) { return fitsRecord(m, meetingFields); });
}

bool anyValue(const Json &)
{
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The digits '0' to '9' select cases 0 to 9. Other bytes wrap around and still select one: '/'
    // is one below '0', so it becomes 255 and selects case 5.
    const QByteArray body(reinterpret_cast<const char *>(data) + 1, static_cast<qsizetype>(size - 1));
    // The reply types the client asks APIClient::call for.
    switch (static_cast<unsigned char>(data[0] - '0') % 10) {
    case 0:
        exercise<MeetingSummary>(body, record<meetingFields>);
        break;
    case 1:
        exercise<std::vector<MeetingSummary>>(body, meetingList);
        break;
    case 2:
        exercise<TranscriptTail>(body, record<transcriptFields>);
        break;
    case 3:
        exercise<AuthResponse>(body, record<authFields>);
        break;
    case 4:
        exercise<std::optional<UserProfile>>(body, recordOrNull<profileFields>);
        break;
    case 5:
        // Any JSON value is accepted, but the body must still parse, so an empty body has to be
        // refused.
        exercise<Empty>(body, anyValue);
        break;
    case 6:
        exercise<std::optional<Empty>>(body, anyValue);
        break;
    case 7:
        exercise<ErrorBody>(body, record<errorFields>);
        break;
    case 8:
        exercise<std::optional<AssistantConfig>>(body, recordOrNull<assistantFields>);
        break;
    case 9:
        exercise<AssistReply>(body, record<assistFields>);
        break;
    }
    return 0;
}
