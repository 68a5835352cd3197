/*
 * Decodes single JSON values strictly and reports a mismatch as a DecodeError, whose text gains
 * the path to the value as it passes up through the enclosing decoders.
 */
#include "service/JsonDecoding.h"

#include <cmath>
#include <limits>

namespace nuvra::json {

namespace {
[[noreturn]] void wrongType(const char *expected, const nlohmann::json &j)
{
    throw DecodeError(std::string("type must be ") + expected + ", but is " + j.type_name());
}
} // namespace

QString Decoder<QString>::decode(const nlohmann::json &j)
{
    if (!j.is_string())
        wrongType("string", j);
    return QString::fromStdString(j.get_ref<const std::string &>());
}

bool Decoder<bool>::decode(const nlohmann::json &j)
{
    if (!j.is_boolean())
        wrongType("boolean", j);
    return j.get<bool>();
}

qint64 Decoder<qint64>::decode(const nlohmann::json &j)
{
    // Must come before the signed case: is_number_integer is also true for unsigned values, and
    // one above the signed maximum would turn negative there.
    if (j.is_number_unsigned()) {
        const auto value = j.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw DecodeError("number " + j.dump() + " does not fit in a signed 64-bit integer");
        return static_cast<qint64>(value);
    }
    if (j.is_number_integer())
        return j.get<std::int64_t>();
    if (j.is_number_float()) {
        // A whole number written with a fraction or an exponent (12.0, 1e3) is still a whole number.
        const double value = j.get<double>();
        // NaN differs from itself and is refused here; an infinity passes and fails the range
        // check.
        if (std::trunc(value) != value)
            throw DecodeError("number " + j.dump() + " is not a whole number");
        // The lower bound, -2^63, is itself valid. The upper one, 2^63, is one past the maximum,
        // hence >=. Casting a value outside this range would be undefined.
        if (value < -9223372036854775808.0 || value >= 9223372036854775808.0)
            throw DecodeError("number " + j.dump() + " does not fit in a signed 64-bit integer");
        return static_cast<qint64>(value);
    }
    wrongType("number", j);
}

double Decoder<double>::decode(const nlohmann::json &j)
{
    if (!j.is_number())
        wrongType("number", j);
    return j.get<double>();
}

void requireObject(const nlohmann::json &j)
{
    if (!j.is_object())
        wrongType("object", j);
}

void rethrowWithKey(const char *key, const std::exception &e)
{
    const char *what = e.what();
    // A message that starts with a path is joined without a colon: ".name: value is null" in
    // element 2 of "items" becomes ".items[2].name: value is null".
    const bool nested = what[0] == '.' || what[0] == '[';
    throw DecodeError(std::string(".") + key + (nested ? "" : ": ") + what);
}

} // namespace nuvra::json
