#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Strict decoding of the service's JSON replies: exact keys, no lenient conversions (a number is never read as
// text, nor text or a boolean as a number), whole numbers that fit in 64 bits for integers, a missing or null
// required key fails the whole reply. Keys a record does not list are ignored.
namespace nuvra::json {

class DecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One record type's decoder: a specialization with `static T decode(const nlohmann::json &)` that throws
// DecodeError (or the JSON library's own exceptions) on a mismatch.
template <typename T>
struct Decoder;

template <>
struct Decoder<QString>
{
    static QString decode(const nlohmann::json &j);
};
template <>
struct Decoder<bool>
{
    static bool decode(const nlohmann::json &j);
};
template <>
struct Decoder<qint64>
{
    static qint64 decode(const nlohmann::json &j);
};
template <>
struct Decoder<double>
{
    static double decode(const nlohmann::json &j);
};

// A JSON array of T.
template <typename T>
struct Decoder<std::vector<T>>
{
    static std::vector<T> decode(const nlohmann::json &j)
    {
        if (!j.is_array())
            throw DecodeError(std::string("type must be array, but is ") + j.type_name());
        std::vector<T> values;
        values.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            try {
                values.push_back(Decoder<T>::decode(j[i]));
            } catch (const std::exception &e) {
                throw DecodeError("[" + std::to_string(i) + "]" + (e.what()[0] == '[' || e.what()[0] == '.' ? "" : ": ") + e.what());
            }
        }
        return values;
    }
};

// T or the JSON value null (absent).
template <typename T>
struct Decoder<std::optional<T>>
{
    static std::optional<T> decode(const nlohmann::json &j)
    {
        if (j.is_null())
            return std::nullopt;
        return Decoder<T>::decode(j);
    }
};

// Field readers for the members of a JSON object; errors name the key.
template <typename T>
T required(const nlohmann::json &object, const char *key);
template <typename T>
std::optional<T> optional(const nlohmann::json &object, const char *key);

void requireObject(const nlohmann::json &j);
[[noreturn]] void rethrowWithKey(const char *key, const std::exception &e);

template <typename T>
T required(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodeError(std::string("key '") + key + "' not found");
    if (it->is_null())
        throw DecodeError(std::string(".") + key + ": value is null");
    try {
        return Decoder<T>::decode(*it);
    } catch (const std::exception &e) {
        rethrowWithKey(key, e);
    }
}

template <typename T>
std::optional<T> optional(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    try {
        return Decoder<T>::decode(*it);
    } catch (const std::exception &e) {
        rethrowWithKey(key, e);
    }
}

// Parses a reply body and decodes it as T; the error is the JSON library's message (with the key path).
template <typename T>
std::optional<T> decodeBody(const QByteArray &body, std::string *error)
{
    try {
        return Decoder<T>::decode(nlohmann::json::parse(body.begin(), body.end()));
    } catch (const std::exception &e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
}

} // namespace nuvra::json
